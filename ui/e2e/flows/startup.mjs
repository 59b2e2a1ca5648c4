// Start-up: the stored settings and the backend's strength presets decide what the screen starts on, and
// every change is written back as the whole record.
import assert from 'node:assert/strict';

import { calls, eventually, readSettings } from '../lib/harness.mjs';
import { button, isActive, outputField, sourceField, valueOf } from '../lib/screen.mjs';

const ULTRA_NOTE = /^Full-resolution HDR JPEG with the original SOOC JPEG preserved as the base image\./;
const WEB_NOTE = /^Smaller HDR JPEG for websites and portfolio delivery\./;
const SETTING_KEYS = [
  'folderPath', 'outputDir', 'outputMode', 'outputFlavor', 'skipExisting', 'strength', 'ultraHdrStrength',
  'webHdrStrength', 'suppressPerformanceWarning',
].sort();

async function readout(page) {
  return valueOf(page.locator('body'), 'HDR strength');
}

async function expectReadout(page, name, percent) {
  await eventually(async () => {
    const text = (await readout(page)) ?? '';
    assert.ok(text.includes(name) && text.includes(percent), `strength readout "${text}" should show ${name} and ${percent}`);
  });
}

async function presetLabels(page, labels) {
  // The preset buttons, in the order the backend sent them.
  const found = [];
  for (const label of labels) {
    const box = await button(page, label).boundingBox();
    assert.ok(box, `preset button ${label} is missing`);
    found.push({ label, x: box.x, y: box.y });
  }
  const inOrder = [...found].sort((a, b) => a.y - b.y || a.x - b.x).map((f) => f.label);
  assert.deepEqual(inOrder, labels);
}

const CASES = [
  {
    name: 'web-hdr flavor, chosen output folder, skip off',
    settings: {
      folderPath: '/Shoots/Day1', outputDir: '/Exports/HDR', outputMode: 'separateFolder', outputFlavor: 'web-hdr',
      skipExisting: false, strength: 0.5, webHdrStrength: -0.25, suppressPerformanceWarning: false,
    },
    expect: { source: '/Shoots/Day1', output: '/Exports/HDR', web: true, readout: ['Subtle', '-25%'], skip: false, slider: '-0.25' },
    // Ultra HDR falls back to the stored `strength`.
    after: { click: 'Ultra HDR Master', readout: ['Punchy', '50%'], stored: { outputFlavor: 'ultraHdr', strength: 0.5, ultraHdrStrength: 0.5, webHdrStrength: -0.25, outputDir: '/Exports/HDR' } },
  },
  {
    name: 'unreadable stored text',
    settings: '{"folderPath": "/Shoots/Day1",',
    expect: { source: '', output: '', web: false, readout: ['Aggressive', '100%'], skip: true, slider: '1' },
    after: { click: 'Web HDR', readout: ['Balanced', '0%'], stored: { outputFlavor: 'webHdr', webHdrStrength: 0, ultraHdrStrength: 1, folderPath: '', skipExisting: true } },
  },
  {
    name: 'appleNative flavor and PascalCase mode',
    settings: { outputFlavor: 'appleNative', outputMode: 'AlongsideOriginals', folderPath: '/Shoots/Day1', ultraHdrStrength: 0.37 },
    expect: { source: '/Shoots/Day1', output: null, web: false, readout: ['Custom 37%', '37%'], skip: true, slider: '0.37' },
    // Back in the separate-folder mode, the output folder follows the source folder (none was chosen).
    after: { click: 'Separate folder', output: '/Shoots/Day1/UltraHDR Output', readout: ['Custom 37%', '37%'], stored: { outputMode: 'separateFolder', outputFlavor: 'ultraHdr' } },
  },
];

export const flows = [
  ...CASES.map((c) => ({
    name: `start-up: ${c.name}`,
    async run(t) {
      const page = await t.open({ settings: c.settings });
      await expectReadout(page, ...c.expect.readout);
      const configCalls = await calls(page, 'strength_config');
      assert.equal(configCalls.length, 1, 'strength_config is asked once');
      assert.equal(await sourceField(page).inputValue(), c.expect.source);
      if (c.expect.output === null) assert.equal(await outputField(page).count(), 0, 'no output folder field beside the originals');
      else assert.equal(await outputField(page).inputValue(), c.expect.output);
      assert.equal(await isActive(button(page, 'Web HDR')), c.expect.web);
      assert.equal(await isActive(button(page, 'Ultra HDR Master')), !c.expect.web);
      assert.equal(await page.getByText(c.expect.web ? WEB_NOTE : ULTRA_NOTE).count(), 1);
      assert.equal(await page.getByRole('checkbox', { name: 'Skip existing outputs during batch runs' }).isChecked(), c.expect.skip);
      const slider = page.getByRole('slider');
      assert.deepEqual(
        await slider.evaluate((el) => [el.min, el.max, el.step, el.value]),
        ['-0.25', '1', '0.01', c.expect.slider],
      );
      await presetLabels(page, ['Subtle', 'Balanced', 'Punchy', 'Aggressive']);

      await button(page, c.after.click).click();
      await expectReadout(page, ...c.after.readout);
      if (c.after.output) assert.equal(await outputField(page).inputValue(), c.after.output);
      await eventually(async () => {
        const stored = await readSettings(page);
        assert.deepEqual(Object.keys(stored).sort(), SETTING_KEYS);
        for (const [key, value] of Object.entries(c.after.stored)) assert.deepEqual(stored[key], value, `stored ${key}`);
      });

      // What was saved is what the next start shows.
      await page.reload();
      await expectReadout(page, ...c.after.readout);
      assert.equal(await sourceField(page).inputValue(), c.expect.source);
    },
  })),
  {
    name: 'start-up: presets, range and default strength come from the backend',
    async run(t) {
      const page = await t.open({
        bridge: {
          strengthConfig: {
            minStrength: -0.5, maxStrength: 2.0, defaultStrength: 0.75, defaultLabel: 'Bright',
            presets: [{ label: 'Low', strength: 0.0 }, { label: 'Bright', strength: 0.75 }],
          },
        },
      });
      await expectReadout(page, 'Bright', '75%');
      await presetLabels(page, ['Low', 'Bright']);
      assert.equal(await button(page, 'Aggressive').count(), 0, 'no preset of its own');
      assert.deepEqual(await page.getByRole('slider').evaluate((el) => [el.min, el.max, el.value]), ['-0.5', '2', '0.75']);
      assert.ok(await isActive(button(page, 'Bright')));
      assert.ok(!(await isActive(button(page, 'Low'))));
      await button(page, 'Low').click();
      await expectReadout(page, 'Low', '0%');
      assert.ok(await isActive(button(page, 'Low')));
    },
  },
  {
    name: 'start-up: slider, flavor switch keeps each strength',
    async run(t) {
      const page = await t.open({ settings: null });
      await expectReadout(page, 'Aggressive', '100%');
      const slider = page.getByRole('slider');
      // A value between presets is "Custom"; each flavor keeps its own strength.
      await slider.focus();
      for (let i = 0; i < 20; i += 1) await slider.press('ArrowLeft');
      await expectReadout(page, 'Custom 80%', '80%');
      for (const label of ['Subtle', 'Balanced', 'Punchy', 'Aggressive']) assert.ok(!(await isActive(button(page, label))), label);
      await button(page, 'Web HDR').click();
      await expectReadout(page, 'Balanced', '0%');
      await button(page, 'Ultra HDR Master').click();
      await expectReadout(page, 'Custom 80%', '80%');
      const stored = await readSettings(page);
      assert.equal(stored.ultraHdrStrength, 0.8);
      assert.equal(stored.strength, 0.8);
      assert.equal(stored.webHdrStrength, 0);
    },
  },
];
