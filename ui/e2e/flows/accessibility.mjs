// axe-core on each screen state a user meets: the main screen after a scan (light and dark, wide and
// narrow), the Processing Warning, every tab of the About dialog and the update dialog. Serious and critical
// findings fail; the rest are printed. Screenshots of each dialog go with it.
import { setColorScheme, shoot, stemAt } from '../lib/harness.mjs';
import { aboutDialog, button, dialog, scan, startRun, waitForRows, warningDialog } from '../lib/screen.mjs';

const DAY1 = '/Shoots/Day1';
const AVAILABLE = {
  currentVersion: '1.3.4', latestVersion: '1.4.0', updateAvailable: true, publishedAt: '2026-05-20',
  downloadUrl: 'https://glintrove.fernwaystudio.com/download/1.4.0',
  releaseNotes: ['Faster batch runs on large shoots.', 'Fujifilm RAF support leaves beta.'],
};

export const flows = [
  {
    name: 'accessibility: main screen after a scan and a finished pair, light and dark',
    timeout: 120_000,
    async run(t) {
      const page = await t.open({ bridge: { folders: { [DAY1]: shoot(4, { rawExt: '.RAF' }) }, failures: { [stemAt(2)]: 'Could not decode RAW: unsupported compression.' } } });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(4)]);
      await t.axe(page, 'main screen after scan');
      await startRun(page, 'Process All');
      await page.getByText(/^\d+\/\d+ done · /).waitFor({ timeout: 10000 });
      await t.axe(page, 'main screen after a batch (light)');
      await setColorScheme(page, 'dark');
      await t.axe(page, 'main screen after a batch (dark)');
    },
  },
  {
    name: 'accessibility: narrow layout',
    async run(t) {
      const page = await t.open({ viewport: { width: 760, height: 900 }, bridge: { folders: { [DAY1]: shoot(3) } } });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(3)]);
      await t.screenshot(page, 'main-narrow-760-after-scan', { fullPage: true });
      await t.axe(page, 'narrow main screen');
    },
  },
  {
    name: 'accessibility: Processing Warning, About tabs, update dialog',
    timeout: 180_000,
    async run(t) {
      const page = await t.open({ bridge: { folders: { [DAY1]: shoot(2) }, update: { result: AVAILABLE } } });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(2)]);

      await button(page, 'Process All').click();
      await warningDialog(page).waitFor();
      await t.screenshot(page, 'processing-warning');
      await t.axe(page, 'Processing Warning');
      await button(warningDialog(page), 'Not Now').click();

      await button(page, 'About').click();
      const about = aboutDialog(page);
      await about.waitFor();
      for (const [tab, slug] of [['Overview', 'overview'], ['Updates', 'updates'], ['Open Source', 'open-source'], ['Privacy', 'privacy'], ['Terms', 'terms']]) {
        await about.getByRole('tab', { name: tab, exact: true }).click();
        await t.screenshot(page, `about-${slug}`);
        await t.axe(page, `About: ${tab}`);
      }
      await about.getByRole('tab', { name: 'Updates', exact: true }).click();
      await button(about, 'Check For Updates').click();
      const update = dialog(page, 'Glintrove 1.4.0 is ready to download.');
      await update.waitFor();
      await t.screenshot(page, 'update-dialog');
      await t.axe(page, 'update dialog');
      await button(update, 'Later').click();
      await t.screenshot(page, 'about-updates-after-check');
      await setColorScheme(page, 'dark');
      await t.screenshot(page, 'about-updates-dark');
      await t.axe(page, 'About: Updates (dark)');
    },
  },
];

