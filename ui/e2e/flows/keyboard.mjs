// Keyboard use: Tab reaches every control with a visible focus ring, the pair list moves with the arrow
// keys and toggles with Space, and dialogs keep focus inside and give it back when they close.
import assert from 'node:assert/strict';

import { calls, shoot, stemAt } from '../lib/harness.mjs';
import {
  aboutDialog, button, focused, pairCheckbox, reportHeading, scan, selectionCount, waitForRows, warningDialog,
} from '../lib/screen.mjs';

const DAY1 = '/Shoots/Day1';

// Presses Tab until `done(focus)` holds; gives the stops passed on the way.
async function tabUntil(page, done, { limit = 80, shift = false } = {}) {
  const stops = [];
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    const focus = await focused(page);
    stops.push(focus);
    if (focus && done(focus)) return stops;
  }
  throw new Error(`focus never arrived; stops: ${stops.map((s) => s && `${s.role || s.tag}:${s.name}`).join(' | ')}`);
}

async function focusRingVisible(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
    return outline || (style.boxShadow && style.boxShadow !== 'none');
  });
}

export const flows = [
  {
    name: 'keyboard: Tab reaches the controls with a visible focus ring',
    async run(t) {
      const page = await t.open({ bridge: { folders: { [DAY1]: shoot(3) } } });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(3)]);
      await page.locator('body').click({ position: { x: 1, y: 1 } });
      await page.evaluate(() => document.activeElement?.blur());

      const wanted = [
        'About', 'Source folder', 'Choose', 'Scan Folder', 'Select All', 'Clear',
        'Subtle', 'Balanced', 'Punchy', 'Aggressive', 'Ultra HDR Master', 'Web HDR', 'Separate folder',
        'Alongside originals', 'Output folder', 'Choose Output Folder', 'Skip existing outputs during batch runs',
        'Process Selected', 'Process All',
      ];
      const seen = new Set();
      const withoutRing = [];
      let slider = false;
      let pairList = false;
      for (let i = 0; i < 120; i += 1) {
        await page.keyboard.press('Tab');
        const focus = await focused(page);
        if (!focus) continue;
        if (seen.has(`${focus.tag}:${focus.name}`) && focus.name === 'About') break;
        seen.add(`${focus.tag}:${focus.name}`);
        if (focus.type === 'range') slider = true;
        if (['listbox', 'option', 'grid', 'row'].includes(focus.role) || /^Select DSCF\d+ for processing$/.test(focus.name)) pairList = true;
        if (!(await focusRingVisible(page))) withoutRing.push(focus.name || focus.tag);
      }
      const names = [...seen].map((s) => s.slice(s.indexOf(':') + 1));
      const missing = wanted.filter((name) => !names.some((n) => n === name || n.startsWith(name)));
      assert.deepEqual(missing, [], `Tab never reached these; stops: ${names.join(' | ')}`);
      assert.ok(slider, 'Tab reaches the strength slider');
      assert.ok(pairList, 'Tab reaches the pair list');
      assert.deepEqual(withoutRing, [], 'controls focused without a visible focus ring');
    },
  },
  {
    name: 'keyboard: arrows move the active pair, Space toggles it',
    async run(t) {
      const page = await t.open({ bridge: { folders: { [DAY1]: shoot(4) } } });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(4)]);
      // Into the pair list: the first stop past the toolbar that is the list or one of its rows.
      await button(page, 'Clear').focus();
      await page.keyboard.press('Shift+Tab');
      await tabUntil(page, (f) => ['listbox', 'option', 'grid', 'row'].includes(f.role) || f.name.startsWith('Select DSCF'));
      const startFocus = await focused(page);
      assert.equal(await reportHeading(page), stemAt(1));

      await page.keyboard.press('ArrowDown');
      assert.equal(await reportHeading(page), stemAt(2), 'ArrowDown shows the next pair');
      await page.keyboard.press('End');
      assert.equal(await reportHeading(page), stemAt(4), 'End shows the last pair');
      await page.keyboard.press('ArrowUp');
      assert.equal(await reportHeading(page), stemAt(3));
      await page.keyboard.press('Home');
      assert.equal(await reportHeading(page), stemAt(1));
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');

      // Space toggles the active pair (the third) in the selection, and again out of it.
      await page.keyboard.press('Space');
      assert.ok(await pairCheckbox(page, stemAt(3)).isChecked(), `Space selects the active pair (focus started on ${startFocus.role || startFocus.tag})`);
      assert.equal(await selectionCount(page), 2);
      await page.keyboard.press('Space');
      assert.ok(!(await pairCheckbox(page, stemAt(3)).isChecked()));
      assert.equal(await selectionCount(page), 1);
      assert.equal(await reportHeading(page), stemAt(3));
    },
  },
  {
    name: 'keyboard: dialogs keep focus inside and give it back',
    async run(t) {
      const page = await t.open({ bridge: { folders: { [DAY1]: shoot(2) } } });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(2)]);

      for (const [opener, dialogOf] of [['About', aboutDialog], ['Process Selected', warningDialog]]) {
        await button(page, opener).focus();
        await page.keyboard.press('Enter');
        const card = dialogOf(page);
        await card.waitFor();
        assert.ok((await focused(page))?.inDialog, `${opener}: focus moves into the dialog`);
        for (const shift of [false, true]) {
          for (let i = 0; i < 25; i += 1) {
            await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
            const focus = await focused(page);
            assert.ok(focus?.inDialog, `${opener}: focus left the dialog for ${focus?.tag}:${focus?.name}`);
          }
        }
        await page.keyboard.press('Escape');
        await card.waitFor({ state: 'detached' });
        const back = await focused(page);
        assert.equal(back?.name, opener, `${opener}: focus returns to the button that opened the dialog`);
      }
      assert.equal((await calls(page, 'process_pair')).length, 0);
    },
  },
];
