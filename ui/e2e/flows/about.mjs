// The About dialog: its tabs, Escape with two dialogs open, and the update check with its three outcomes.
import assert from 'node:assert/strict';

import { calls, configureFake, eventually, shoot, stemAt } from '../lib/harness.mjs';
import {
  aboutDialog, anyDialog, button, dialog, expectNoText, expectText, scan, valueOf, waitForRows, warningDialog,
} from '../lib/screen.mjs';

const UP_TO_DATE = {
  currentVersion: '1.3.4', latestVersion: '1.3.4', updateAvailable: false, publishedAt: '2026-04-29', downloadUrl: null, releaseNotes: [],
};
const AVAILABLE = {
  currentVersion: '1.3.4', latestVersion: '1.4.0', updateAvailable: true, publishedAt: '2026-05-20',
  downloadUrl: 'https://glintrove.fernwaystudio.com/download/1.4.0',
  releaseNotes: ['Faster batch runs on large shoots.', 'Fujifilm RAF support leaves beta.'],
};

const TABS = [
  ['Overview', ['Local-first HDR gain-map JPEG builder for RAW + JPEG photographers.', 'Independence and trademarks', 'Privacy at a glance']],
  ['Updates', ['Installed', 'This Mac is currently running Glintrove 1.3.4.', 'Not checked yet', 'Use the button below to check for a newer release.', 'Changelog']],
  ['Open Source', ['Glintrove Third-Party Notices']],
  ['Privacy', ['Glintrove Privacy Summary']],
  ['Terms', ['Glintrove Terms of Service']],
];

async function openAbout(page) {
  await button(page, 'About').click();
  await aboutDialog(page).waitFor();
  return aboutDialog(page);
}

async function selectTab(about, name) {
  const tab = about.getByRole('tab', { name, exact: true });
  await tab.click();
  await eventually(async () => assert.equal(await tab.getAttribute('aria-selected'), 'true'));
}

export const flows = [
  {
    name: 'about: tabs and their contents; the release history in order',
    async run(t) {
      const page = await t.open();
      const about = await openAbout(page);
      const tablist = about.getByRole('tablist', { name: 'About sections' });
      const names = await tablist.getByRole('tab').allTextContents();
      assert.deepEqual(names.map((n) => n.trim()), TABS.map(([name]) => name));
      assert.equal(await tablist.getByRole('tab', { name: 'Overview' }).getAttribute('aria-selected'), 'true');
      assert.equal(await valueOf(about, 'Version'), '1.3.4');
      await expectText(about, 'Current desktop build of the HDR pipeline and app shell.');

      for (const [name, texts] of TABS) {
        const before = await page.evaluate(() => performance.now());
        await selectTab(about, name);
        for (const text of texts) await expectText(about, text);
        // The cost of showing each tab, for the record: its longest main-thread task.
        const longest = await page.evaluate(
          (from) => Math.max(0, ...window.__longTasks.filter((task) => task.start >= from).map((task) => task.duration)),
          before,
        );
        t.log(`tab ${name}: longest task ${longest.toFixed(0)} ms`);
      }
      // Newest first, the release candidate between 1.3.0 and 1.0.5.
      await selectTab(about, 'Updates');
      const text = await about.textContent();
      const versions = ['1.3.4', '1.3.3', '1.3.2', '1.3.0', '1.1.0-rc.1', '1.0.5', '1.0.4', '1.0.3', '1.0.2', '1.0.1', '1.0.0'];
      const positions = versions.map((v) => text.indexOf(`Version ${v}`, text.indexOf('Changelog')));
      assert.ok(positions.every((p) => p >= 0), `every release is listed: ${positions}`);
      assert.deepEqual([...positions].sort((a, b) => a - b), positions, 'releases newest first');
      await expectText(about, 'Release candidate for the RAF merge and reliability work.');

      await button(about, 'Close').click();
      await about.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'about: update check up to date, available with notes, failure',
    async run(t) {
      // A date-only release date must not move a day in a time zone west of UTC.
      const page = await t.open({ timezoneId: 'America/Los_Angeles', bridge: { update: { result: UP_TO_DATE }, timing: { updateDelayMs: 2000 } } });
      const about = await openAbout(page);
      await selectTab(about, 'Updates');

      await button(about, 'Check For Updates').click();
      assert.ok(await button(about, 'Checking...').isDisabled());
      await expectText(about, "You're up to date on version 1.3.4.");
      await expectText(about, 'Last result: up to date.');
      assert.equal(await anyDialog(page).count(), 1, 'no update dialog when up to date');

      await configureFake(page, { update: { result: AVAILABLE } });
      await button(about, 'Check For Updates').click();
      const update = dialog(page, 'Glintrove 1.4.0 is ready to download.');
      await update.waitFor();
      await expectText(update, 'Update Available');
      await expectText(update, "You're currently on version 1.3.4. Release date: May 20, 2026.");
      await expectText(update, "What's new");
      const notes = (await update.getByRole('listitem').allTextContents()).map((n) => n.trim());
      assert.deepEqual(notes, AVAILABLE.releaseNotes);
      await button(update, 'Later').click();
      await update.waitFor({ state: 'detached' });
      await expectText(about, 'Version 1.4.0 is available.');
      await expectText(about, 'Version 1.4.0 is available');
      await expectText(about, "Released May 20, 2026. Download the latest build when you're ready.");
      await expectText(about, 'Last result: update available.');

      // "Open Download Page" in the update dialog opens the release's own address and closes.
      await button(about, 'Check For Updates').click();
      await update.waitFor();
      await button(update, 'Open Download Page').click();
      await update.waitFor({ state: 'detached' });
      await eventually(async () =>
        assert.deepEqual((await calls(page, 'plugin:opener|open_url')).map((c) => c.args), [{ url: AVAILABLE.downloadUrl }]));

      // A failed check shows its text; the last result stays.
      await configureFake(page, { update: { error: 'Could not contact the update server: operation timed out' } });
      await button(about, 'Check For Updates').click();
      await expectText(about, 'Could not contact the update server: operation timed out');
      assert.equal(await anyDialog(page).count(), 1);
      await expectText(about, 'Last result: update available.');
      await expectText(about, '1.4.0');
      assert.equal((await calls(page, 'check_for_updates')).length, 4);
    },
  },
  {
    name: 'about: release dates that are missing or not dates',
    async run(t) {
      const page = await t.open({ bridge: { update: { result: { ...AVAILABLE, publishedAt: null, downloadUrl: null, releaseNotes: [] } } } });
      const about = await openAbout(page);
      await selectTab(about, 'Updates');
      await button(about, 'Check For Updates').click();
      let update = dialog(page, 'Glintrove 1.4.0 is ready to download.');
      await expectText(update, "You're currently on version 1.3.4. Release date: Date unavailable.");
      await expectNoText(update, "What's new");
      // Without an address of its own, the download page opens.
      await button(update, 'Open Download Page').click();
      await eventually(async () => assert.match((await calls(page, 'plugin:opener|open_url'))[0]?.args.url ?? '', /^https:\/\//));

      await configureFake(page, { update: { result: { ...AVAILABLE, publishedAt: 'soon' } } });
      await button(about, 'Check For Updates').click();
      update = dialog(page, 'Glintrove 1.4.0 is ready to download.');
      await expectText(update, "You're currently on version 1.3.4. Release date: soon.");
    },
  },
  // However the two dialogs came to be open together, the first Escape closes the warning.
  ...[['About', 'Process Selected'], ['Process Selected', 'About']].map(([first, second]) => ({
    name: `about: Escape closes the Processing Warning before the About dialog (${first} first)`,
    async run(t) {
      const page = await t.open({ bridge: { folders: { '/Shoots/Day1': shoot(2) } } });
      await scan(page, '/Shoots/Day1');
      await waitForRows(page, [stemAt(1)]);
      await button(page, first).click();
      await anyDialog(page).waitFor();
      // The second button is under the first dialog's backdrop; press it as a script would.
      await button(page, second).evaluate((el) => el.click());
      await warningDialog(page).waitFor();
      await aboutDialog(page).waitFor();

      await page.keyboard.press('Escape');
      await warningDialog(page).waitFor({ state: 'detached' });
      assert.ok(await aboutDialog(page).isVisible(), 'the About dialog stays after the first Escape');
      await page.keyboard.press('Escape');
      await aboutDialog(page).waitFor({ state: 'detached' });
      assert.equal((await calls(page, 'process_pair')).length, 0, 'Escape runs nothing');
    },
  })),
];
