// The built page as the desktop program embeds it: four files with hashed asset names, the page's title,
// nothing fetched from anywhere but its own origin, and the opener module loaded only when first used.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';

import { calls, eventually } from '../lib/harness.mjs';
import { aboutDialog, button } from '../lib/screen.mjs';

const HASHED = /^[A-Za-z0-9_-]+-[A-Za-z0-9_-]{8}\.(js|css)$/;

export const flows = [
  {
    name: 'packaging: dist holds index.html, one script, one style sheet and the opener chunk',
    async run(t) {
      const top = (await readdir(t.distDir)).sort();
      assert.deepEqual(top, ['assets', 'index.html']);
      const assets = (await readdir(path.join(t.distDir, 'assets'))).sort();
      assert.equal(assets.length, 3, `assets/ holds ${assets.join(', ')}`);
      for (const name of assets) assert.match(name, HASHED, `${name} has no content hash`);
      const scripts = assets.filter((name) => name.endsWith('.js'));
      const sheets = assets.filter((name) => name.endsWith('.css'));
      assert.equal(scripts.length, 2);
      assert.equal(sheets.length, 1);

      const html = await readFile(path.join(t.distDir, 'index.html'), 'utf8');
      const referenced = [...html.matchAll(/(?:src|href)="\/assets\/([^"]+)"/g)].map((m) => m[1]).sort();
      const entry = scripts.filter((name) => referenced.includes(name));
      assert.equal(entry.length, 1, `index.html loads exactly one script: ${referenced.join(', ')}`);
      assert.ok(referenced.includes(sheets[0]), 'index.html loads the style sheet');
      assert.doesNotMatch(html, /https?:\/\/(?!127\.0\.0\.1)/, 'index.html refers to another host');
      t.log(`assets: ${assets.join(', ')}`);
    },
  },
  {
    name: 'packaging: title, same-origin requests, opener chunk loaded on first use',
    async run(t) {
      const page = await t.open({ bridge: { update: { result: {
        currentVersion: '1.3.4', latestVersion: '1.4.0', updateAvailable: true, publishedAt: '2026-05-20',
        downloadUrl: 'https://glintrove.fernwaystudio.com/download/1.4.0', releaseNotes: [],
      } } } });
      const requested = [];
      page.on('request', (request) => requested.push(new URL(request.url()).pathname));
      assert.equal(await page.title(), 'Vuzor OZA Vevirur');
      await button(page, 'About').waitFor();

      const assets = (await readdir(path.join(t.distDir, 'assets'))).sort();
      const html = await readFile(path.join(t.distDir, 'index.html'), 'utf8');
      const lazy = assets.filter((name) => name.endsWith('.js') && !html.includes(name));
      assert.equal(lazy.length, 1, 'one script is not loaded by index.html');
      assert.ok(!requested.includes(`/assets/${lazy[0]}`), 'the opener chunk loaded before it was needed');

      await button(page, 'About').click();
      await aboutDialog(page).getByRole('tab', { name: 'Updates', exact: true }).click();
      await button(aboutDialog(page), 'Open Download Page').click();
      await eventually(async () => {
        assert.ok(requested.includes(`/assets/${lazy[0]}`), 'the opener chunk was not loaded on first use');
        const opened = await calls(page, 'plugin:opener|open_url');
        assert.equal(opened.length, 1);
        assert.match(opened[0].args.url, /^https:\/\/[^/]+/);
      });
    },
  },
];
