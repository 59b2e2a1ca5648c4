// Picking and scanning a folder: the pair list, the counts, the first pair made active and selected, the
// scan's failure, the folder pickers and the default output folder.
import assert from 'node:assert/strict';

import { calls, eventually } from '../lib/harness.mjs';
import {
  button, expectNoText, expectText, listedStems, outputField, pairCheckbox, reportHeading, reportPanel, scan,
  selectionCount, sourceField, valueOf, waitForRows,
} from '../lib/screen.mjs';

const RAF_WARNING =
  'Direct Fujifilm RAF support is still beta. Adobe DNG remains the most stable path, and some RAF files may need extra review.';

const FOLDERS = {
  '/Shoots/Day1': {
    stems: ['IMG_0002', 'dscf0001', 'DSCF0003'],
    unmatchedDngs: ['/Shoots/Day1/lonely.dng'],
    unmatchedJpegs: ['/Shoots/Day1/b.jpg', '/Shoots/Day1/a.jpg'],
  },
  '/Shoots/Fuji': { stems: ['DSCF0100'], rawExt: '.RAF', jpegExt: '.JPG' },
  '/Shoots/Empty': { count: 0 },
};

async function counts(page) {
  const body = page.locator('body');
  return [await valueOf(body, 'Matched pairs'), await valueOf(body, 'Unmatched RAWs'), await valueOf(body, 'Unmatched JPEGs')];
}

export const flows = [
  {
    name: 'scan: Enter scans; rows in scan order; first pair active and selected; failure keeps the list',
    async run(t) {
      const page = await t.open({ bridge: { folders: FOLDERS } });
      assert.ok(await button(page, 'Scan Folder').isDisabled(), 'Scan Folder needs a folder');
      assert.deepEqual(await counts(page), ['0', '0', '0']);

      await scan(page, '/Shoots/Day1', { via: 'enter' });
      const order = ['DSCF0003', 'IMG_0002', 'dscf0001'];
      await waitForRows(page, order);
      assert.deepEqual(await calls(page, 'scan_folder').then((c) => c.map((x) => x.args)), [{ path: '/Shoots/Day1' }]);
      assert.deepEqual(await listedStems(page), order);
      assert.deepEqual(await counts(page), ['3', '1', '2']);
      assert.equal(await reportHeading(page), 'DSCF0003');
      assert.equal(await selectionCount(page), 1);
      assert.ok(await pairCheckbox(page, 'DSCF0003').isChecked());
      assert.ok(!(await pairCheckbox(page, 'IMG_0002').isChecked()));
      assert.equal(await outputField(page).inputValue(), '/Shoots/Day1/UltraHDR Output');
      await expectNoText(page, RAF_WARNING);

      // A failed scan shows its text and leaves the previous list on screen.
      await scan(page, '/Shoots/Missing');
      await expectText(page, 'Folder not found: /Shoots/Missing');
      assert.deepEqual(await listedStems(page), order);
      assert.equal(await reportHeading(page), 'DSCF0003');

      // The next scan clears the error.
      await scan(page, '/Shoots/Fuji');
      await waitForRows(page, ['DSCF0100']);
      await expectText(page, RAF_WARNING);
      await eventually(async () => expectNoText(page, 'Folder not found: /Shoots/Missing'));
      assert.deepEqual(await listedStems(page), ['DSCF0100']);
    },
  },
  {
    name: 'scan: a folder without pairs empties the list and the report panel',
    async run(t) {
      const page = await t.open({ bridge: { folders: FOLDERS } });
      await scan(page, '/Shoots/Day1');
      await waitForRows(page, ['DSCF0003']);
      await scan(page, '/Shoots/Empty');
      await eventually(async () => assert.deepEqual(await listedStems(page), []));
      assert.deepEqual(await counts(page), ['0', '0', '0']);
      assert.equal(await selectionCount(page), 0);
      assert.equal(await reportHeading(page), 'No Pair Selected');
      await expectText(reportPanel(page), 'Scan a folder to inspect matched RAW + JPEG pairs.');
      for (const action of ['Process Selected', 'Process All', 'Retry Failed', 'Cancel Batch']) {
        assert.ok(await button(page, action).isDisabled(), `${action} is disabled`);
      }
    },
  },
  {
    name: 'scan: folder pickers set the source and output folders',
    async run(t) {
      const page = await t.open({ bridge: { folders: FOLDERS, dialogAnswers: ['/Shoots/Day2', null, '/Exports/Picked'] } });
      await button(page, 'Choose').click();
      await eventually(async () => assert.equal(await sourceField(page).inputValue(), '/Shoots/Day2'));
      assert.equal(await outputField(page).inputValue(), '/Shoots/Day2/UltraHDR Output');

      // A cancelled picker changes nothing.
      await button(page, 'Choose').click();
      await eventually(async () => assert.equal((await calls(page, 'plugin:dialog|open')).length, 2));
      assert.equal(await sourceField(page).inputValue(), '/Shoots/Day2');

      await button(page, 'Choose Output Folder').click();
      await eventually(async () => assert.equal(await outputField(page).inputValue(), '/Exports/Picked'));
      // A chosen output folder no longer follows the source folder.
      await sourceField(page).fill('/Shoots/Day1');
      assert.equal(await outputField(page).inputValue(), '/Exports/Picked');

      const dialogs = (await calls(page, 'plugin:dialog|open')).map((c) => c.args);
      assert.deepEqual(dialogs, [
        { title: 'Choose a folder with RAW + JPEG pairs', directory: true, multiple: false },
        { title: 'Choose a folder with RAW + JPEG pairs', directory: true, multiple: false },
        { title: 'Choose an output folder for HDR JPEGs', directory: true, multiple: false },
      ]);
    },
  },
];
