// Layouts: three panels side by side on a wide window, one column below 1180 px, a stacked top bar and
// full-width dialog buttons below 800 px, the page at most 1640 px wide and centred, the dark theme; with
// screenshots of each for a person to look at.
import assert from 'node:assert/strict';

import { eventually, setColorScheme, shoot, stemAt, waitForHold } from '../lib/harness.mjs';
import {
  backgroundLuminance, badgeStyle, button, expectRowStatus, panelBoxes, scan, startRun, waitForRows, warningDialog,
} from '../lib/screen.mjs';

const DAY1 = '/Shoots/Day1';
const NEAR = 2;

const LAYOUTS = [
  { name: 'wide', width: 1460, height: 940, columns: 3 },
  { name: 'stacked', width: 1100, height: 760, columns: 1 },
  { name: 'narrow', width: 760, height: 900, columns: 1, stackedTopBar: true },
  { name: 'very-wide', width: 1900, height: 1000, columns: 3 },
];

function assertColumns(layout, boxes) {
  const { folder, settings, report, workspace } = boxes;
  if (layout.columns === 3) {
    assert.ok(Math.abs(folder.y - settings.y) <= NEAR && Math.abs(settings.y - report.y) <= NEAR, 'panels start on one line');
    assert.ok(folder.right <= settings.x + 1 && settings.right <= report.x + 1, 'folder, settings, report from left to right');
    assert.ok(folder.width >= 320 - 1 && settings.width >= 320 - 1 && report.width >= 360 - 1, 'minimum widths');
    assert.ok(report.width > folder.width && folder.width > settings.width, 'report widest, settings narrowest');
  } else {
    assert.ok(Math.abs(folder.x - settings.x) <= NEAR && Math.abs(settings.x - report.x) <= NEAR, 'panels share one column');
    assert.ok(Math.abs(folder.width - report.width) <= NEAR && Math.abs(settings.width - report.width) <= NEAR, 'same width');
    assert.ok(folder.bottom <= settings.y + 1 && settings.bottom <= report.y + 1, 'folder above settings above report');
  }
  assert.ok(workspace.width <= 1640 + 0.5, `page at most 1640 px wide (${workspace.width})`);
}

async function assertTopBar(page, layout) {
  const heading = await page.getByRole('heading', { name: 'Batch processing for RAW + JPEG pairs' }).boundingBox();
  const about = await button(page, 'About').boundingBox();
  if (layout.stackedTopBar) assert.ok(about.y >= heading.y + heading.height - 1, 'the top bar stacks below 800 px');
  else assert.ok(about.y < heading.y + heading.height && about.x > heading.x + heading.width, 'About beside the heading');
}

// Done green, Error red, Pending neutral; Processing pulses every 1.6 s.
async function assertBadgeTones(page) {
  const done = await badgeStyle(page, stemAt(1), 'Done');
  assert.ok(done.g > done.r && done.g > done.b, `Done badge is green: ${JSON.stringify(done)}`);
  const error = await badgeStyle(page, stemAt(3), 'Error');
  assert.ok(error.r > error.g && error.r > error.b, `Error badge is red: ${JSON.stringify(error)}`);
  const pending = await badgeStyle(page, stemAt(5), 'Pending');
  assert.ok(Math.max(pending.r, pending.g, pending.b) - Math.min(pending.r, pending.g, pending.b) < 40, `Pending badge is neutral: ${JSON.stringify(pending)}`);
  const processing = await badgeStyle(page, stemAt(4), 'Processing');
  assert.equal(processing.animationDuration, '1.6s');
  assert.equal(processing.animationIterationCount, 'infinite');
}

export const flows = [
  {
    name: 'layout: wide, stacked and narrow windows, light and dark, during a run',
    timeout: 90_000,
    async run(t) {
      const page = await t.open({
        bridge: { folders: { [DAY1]: shoot(6) }, failures: { [stemAt(3)]: 'Pipeline exited with status 1: LibRaw could not unpack DSCF0003.dng' }, hold: { stem: stemAt(4), stage: 'encode_started' } },
      });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(6)]);
      await startRun(page, 'Process All');
      await waitForHold(page);
      await expectRowStatus(page, stemAt(3), 'Error');

      for (const layout of LAYOUTS) {
        await page.setViewportSize({ width: layout.width, height: layout.height });
        for (const scheme of ['light', 'dark']) {
          await setColorScheme(page, scheme);
          await eventually(async () => assertColumns(layout, await panelBoxes(page)));
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `${layout.name}: the page scrolls sideways by ${overflow} px`);
          const luminance = await backgroundLuminance(page);
          if (scheme === 'light') assert.ok(luminance > 0.5, `light theme background luminance ${luminance.toFixed(3)}`);
          else assert.ok(luminance < 0.2, `dark theme background luminance ${luminance.toFixed(3)}`);
          await t.screenshot(page, `run-${layout.name}-${layout.width}x${layout.height}-${scheme}`, { fullPage: layout.columns === 1 });
          if (layout.name === 'wide') await assertBadgeTones(page);
        }
        await assertTopBar(page, layout);
        if (layout.name === 'very-wide') {
          const { workspace } = await panelBoxes(page);
          const left = workspace.x;
          const right = layout.width - workspace.right;
          assert.ok(Math.abs(left - right) <= NEAR + 16, `page centred (${left.toFixed(0)} / ${right.toFixed(0)} px)`);
        }
      }
      await page.evaluate(() => window.__fakeBridge.release());
    },
  },
  {
    name: 'layout: narrow window gives dialog buttons the full width',
    async run(t) {
      const page = await t.open({ viewport: { width: 760, height: 900 }, bridge: { folders: { [DAY1]: shoot(2) } } });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(2)]);
      await button(page, 'Process All').click();
      const warning = warningDialog(page);
      await warning.waitFor();
      await t.screenshot(page, 'processing-warning-narrow-760');
      const widths = await warning.evaluate((card) => {
        const style = getComputedStyle(card);
        const inner = card.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        const buttons = [...card.querySelectorAll('button')].filter((b) => ['Not Now', 'Start Processing'].includes(b.textContent.trim()));
        return { inner, buttons: buttons.map((b) => b.getBoundingClientRect().width) };
      });
      assert.equal(widths.buttons.length, 2);
      for (const width of widths.buttons) assert.ok(width >= widths.inner - 2, `button ${width} px of ${widths.inner} px`);
      // Wide windows keep them side by side.
      await page.setViewportSize({ width: 1460, height: 940 });
      const [a, b] = await Promise.all([button(warning, 'Not Now').boundingBox(), button(warning, 'Start Processing').boundingBox()]);
      assert.ok(Math.abs(a.y - b.y) <= NEAR, 'buttons in one row on a wide window');
      await t.screenshot(page, 'processing-warning-wide-1460');
    },
  },
];
