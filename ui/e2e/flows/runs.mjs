// Runs: selecting pairs, the Processing Warning, one pair and whole batches with live progress events,
// cancelling, retrying what failed, and what the pair list and the report panel show afterwards.
import assert from 'node:assert/strict';

import { calls, configureFake, eventually, readSettings, shoot, stemAt, waitForHold } from '../lib/harness.mjs';
import {
  button, expectNoText, expectRowStatus, expectText, listedStems, liveLine, pairCheckbox, pairRow, reportHeading,
  reportPanel, scan, selectionCount, startRun, summaryLine, valueOf, waitForRows, warningDialog,
} from '../lib/screen.mjs';

const DAY1 = '/Shoots/Day1';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function scanShoot(page, count, folder = DAY1) {
  await scan(page, folder);
  await waitForRows(page, [stemAt(1), stemAt(count)]);
}

const pairOf = (i, folder = DAY1) => ({ stem: stemAt(i), dng: `${folder}/${stemAt(i)}.dng`, jpeg: `${folder}/${stemAt(i)}.jpg` });

async function expectSummary(page, text) {
  await eventually(async () => assert.equal((await summaryLine(page).textContent())?.trim(), text), { timeout: 10000 });
}

async function clickRow(page, stem, modifiers = []) {
  await pairRow(page, stem).getByText(stem, { exact: true }).click({ modifiers });
}

export const flows = [
  {
    name: 'runs: selection controls, then one pair through the Processing Warning',
    async run(t) {
      const page = await t.open({ bridge: { folders: { [DAY1]: shoot(3) }, hold: { stem: stemAt(2), stage: 'encode_started' } } });
      await scanShoot(page, 3);

      await pairCheckbox(page, stemAt(2)).check();
      assert.equal(await selectionCount(page), 2);
      await button(page, 'Process Selected (2)').waitFor();
      // Ctrl-click selects and shows the pair; a plain click only shows it.
      await clickRow(page, stemAt(3), ['Control']);
      assert.equal(await selectionCount(page), 3);
      assert.equal(await reportHeading(page), stemAt(3));
      await clickRow(page, stemAt(1));
      assert.equal(await reportHeading(page), stemAt(1));
      assert.equal(await selectionCount(page), 3);
      assert.ok(await button(page, 'Select All').isDisabled(), 'all pairs are selected already');
      await button(page, 'Clear').click();
      assert.equal(await selectionCount(page), 0);
      assert.ok(await button(page, 'Clear').isDisabled());
      assert.ok(await button(page, 'Process Selected').isDisabled());
      await button(page, 'Select All').click();
      assert.equal(await selectionCount(page), 3);
      await button(page, 'Clear').click();
      await pairCheckbox(page, stemAt(2)).check();

      // "Not Now" runs nothing.
      await button(page, 'Process Selected').click();
      const warning = warningDialog(page);
      await warning.waitFor();
      assert.equal(await valueOf(warning, 'About to process'), `1 selected pair · ${stemAt(2)}`);
      await button(warning, 'Not Now').click();
      await warning.waitFor({ state: 'detached' });
      assert.equal((await calls(page, 'process_pair')).length, 0);

      await startRun(page, 'Process Selected');
      await waitForHold(page);
      assert.equal(await reportHeading(page), stemAt(2), 'the pair being processed is shown');
      await button(page, 'Running...').waitFor();
      for (const name of ['Running...', 'Process All', 'Scan Folder']) assert.ok(await button(page, name).isDisabled(), `${name} disabled while running`);
      assert.ok(await button(page, 'Cancel Batch').isEnabled());
      await eventually(async () => assert.equal((await liveLine(page).textContent()).trim(), `Processing 1/1 · ${stemAt(2)} · Encode Started`));
      await expectRowStatus(page, stemAt(2), 'Processing');
      // An event of another job changes nothing.
      await page.evaluate((stem) => window.__glintrove_emit('pipeline-progress', {
        jobId: 'job-of-someone-else', stem, dngPath: `/Shoots/Day1/${stem}.dng`, jpegPath: `/Shoots/Day1/${stem}.jpg`,
        index: 1, total: 1, stage: 'failed', status: 'Error', message: 'Pipeline failed.', resultJpgPath: null,
        warnings: [], error: 'not this job', report: null,
      }), stemAt(3));
      await page.waitForTimeout(300);
      await expectRowStatus(page, stemAt(3), 'Pending');
      await expectNoText(page, 'not this job');

      await page.evaluate(() => window.__fakeBridge.release());
      await expectRowStatus(page, stemAt(2), 'Done');
      const panel = reportPanel(page);
      const output = `${DAY1}/UltraHDR Output/${stemAt(2)}_ultraHDR.jpg`;
      await eventually(async () => assert.equal(await valueOf(panel, 'Validation'), 'Pass'));
      assert.equal(await valueOf(panel, 'Status'), 'Done');
      assert.equal(await valueOf(panel, 'Last stage'), 'Completed');
      assert.equal(await valueOf(panel, 'Profile'), 'aggressive');
      assert.equal(await valueOf(panel, 'Strength'), '1.00');
      await expectText(panel, output);
      await expectText(panel, 'Validation Passed');
      await button(page, 'Process Selected').waitFor();

      const pairCalls = await calls(page, 'process_pair');
      assert.equal(pairCalls.length, 1);
      assert.equal((await calls(page, 'process_batch')).length, 0, 'one pair never goes through process_batch');
      const { dngPath, jpegPath, options } = pairCalls[0].args;
      assert.deepEqual({ dngPath, jpegPath }, { dngPath: pairOf(2).dng, jpegPath: pairOf(2).jpeg });
      assert.match(options.jobId, UUID);
      assert.deepEqual({ ...options, jobId: 'J' }, {
        strength: 1, outputMode: 'separateFolder', outputFlavor: 'ultraHdr', outputDir: `${DAY1}/UltraHDR Output`,
        skipExisting: false, jobId: 'J',
      });

      // The finished output: its pictures are asked for once, and it can be shown in the file manager.
      await eventually(async () => assert.deepEqual((await calls(page, 'output_preview')).map((c) => c.args), [{ path: output }]));
      await panel.getByRole('img').first().waitFor();
      await button(panel, 'Show in Folder').click();
      await eventually(async () =>
        assert.deepEqual((await calls(page, 'plugin:opener|reveal_item_in_dir')).map((c) => c.args), [{ path: output }]));
    },
  },
  {
    name: 'runs: Process All streams events; Cancel Batch while the second pair runs',
    async run(t) {
      const page = await t.open({
        settings: { folderPath: DAY1, outputFlavor: 'webHdr', outputMode: 'alongsideOriginals', outputDir: '/Exports/Old' },
        bridge: {
          folders: { [DAY1]: shoot(3) },
          hold: { stem: stemAt(2), stage: 'encode_started' },
          timing: { cancelLatencyMs: 400 },
        },
      });
      await scanShoot(page, 3);
      await button(page, 'Process All').click();
      assert.equal(await valueOf(warningDialog(page), 'About to process'), '3 matched pairs');
      await button(warningDialog(page), 'Start Processing').click();

      await waitForHold(page);
      await eventually(async () => assert.equal((await liveLine(page).textContent()).trim(), `Processing 2/3 · ${stemAt(2)} · Encode Started`));
      await expectRowStatus(page, stemAt(1), 'Warning');
      await expectRowStatus(page, stemAt(2), 'Processing');
      assert.equal(await reportHeading(page), stemAt(1), 'the active pair stays when it is part of the run');

      await button(page, 'Cancel Batch').click();
      await page.getByText('Canceling...', { exact: true }).waitFor();
      await expectSummary(page, '1/3 done · 0 skipped · 0 failed · 2 canceled');
      // A web output always carries the pipeline's re-encoding warning.
      await expectRowStatus(page, stemAt(1), 'Warning');
      await expectRowStatus(page, stemAt(2), 'Canceled');
      await expectRowStatus(page, stemAt(3), 'Canceled');
      await expectText(pairRow(page, stemAt(3)), 'Processing canceled.');
      assert.ok(await button(page, 'Cancel Batch').isDisabled());
      assert.ok(await button(page, 'Retry Failed').isEnabled());

      const batch = (await calls(page, 'process_batch'))[0].args;
      assert.deepEqual(batch.pairs, [pairOf(1), pairOf(2), pairOf(3)]);
      assert.match(batch.options.jobId, UUID);
      assert.deepEqual({ ...batch.options, jobId: 'J' }, {
        strength: 0, outputMode: 'alongsideOriginals', outputFlavor: 'webHdr', skipExisting: true, jobId: 'J',
      }, 'beside the originals no output folder is sent');
      assert.deepEqual((await calls(page, 'cancel_job')).map((c) => c.args), [{ jobId: batch.options.jobId }]);

      // The finished first pair's web report.
      const panel = reportPanel(page);
      await eventually(async () => assert.equal(await valueOf(panel, 'HDR flavor'), 'Web HDR'));
      assert.equal(await valueOf(panel, 'Web preset'), '2048px long edge');
      assert.equal(await valueOf(panel, 'Web JPEG quality'), '84');
      assert.equal(await valueOf(panel, 'Output strategy'), 'Alongside originals');
      await expectText(panel, 'Web HDR uses the fixed web-delivery preset for a smaller final JPEG. It stays visually close to the camera JPEG, but it is not the untouched SOOC master.');
      // The strategy line follows the setting, not the report.
      await button(page, 'Separate folder').click();
      await eventually(async () => assert.equal(await valueOf(panel, 'Output strategy'), 'Separate folder'));
    },
  },
  {
    name: 'runs: Retry Failed runs exactly the failed and cancelled pairs, in scan order',
    async run(t) {
      const failure = 'exiftool failed: Error: Not a valid JPEG - /Shoots/Day1/DSCF0002.jpg';
      const page = await t.open({
        bridge: {
          folders: { [DAY1]: shoot(5) },
          failures: { [stemAt(2)]: failure },
          hold: { stem: stemAt(4), stage: 'normalization_done' },
        },
      });
      await scanShoot(page, 5);
      await startRun(page, 'Process All');
      await waitForHold(page);
      await button(page, 'Cancel Batch').click();
      await expectSummary(page, '2/5 done · 0 skipped · 1 failed · 2 canceled');
      const statuses = ['Done', 'Error', 'Done', 'Canceled', 'Canceled'];
      for (const [i, status] of statuses.entries()) await expectRowStatus(page, stemAt(i + 1), status);

      // The failed pair shows its failure in the report panel.
      await clickRow(page, stemAt(2));
      const panel = reportPanel(page);
      await expectText(panel, failure);
      assert.equal(await valueOf(panel, 'Status'), 'Error');
      assert.equal(await page.getByText(failure, { exact: true }).count(), 1, 'the failure is shown once');

      await configureFake(page, { failures: {}, hold: null });
      await button(page, 'Retry Failed').click();
      assert.equal(await valueOf(warningDialog(page), 'About to process'), '3 failed or canceled pairs');
      await button(warningDialog(page), 'Start Processing').click();
      await expectSummary(page, '3/3 done · 0 skipped · 0 failed · 0 canceled');
      const batches = await calls(page, 'process_batch');
      assert.equal(batches.length, 2);
      assert.deepEqual(batches[1].args.pairs, [pairOf(2), pairOf(4), pairOf(5)]);
      assert.notEqual(batches[1].args.options.jobId, batches[0].args.options.jobId, 'each run has its own job id');
      for (let i = 1; i <= 5; i += 1) await expectRowStatus(page, stemAt(i), 'Done');
      assert.ok(await button(page, 'Retry Failed').isDisabled());
    },
  },
  {
    name: 'runs: cancelled single pair, suppressed warning, skipped pair, Apple RAW failure',
    async run(t) {
      const appleFailure =
        'Apple RAW helper failed: probeFailed (defaultOutputImageAvailable=false): the RAW decoder produced no output image.';
      const page = await t.open({ bridge: { folders: { [DAY1]: shoot(3) }, hold: { stem: stemAt(1), stage: 'decode_started' } } });
      await scanShoot(page, 3);

      await button(page, 'Process Selected').click();
      await warningDialog(page).getByRole('checkbox', { name: "Don't show this warning again on this machine" }).check();
      await button(warningDialog(page), 'Start Processing').click();
      await waitForHold(page);
      await button(page, 'Cancel Batch').click();
      await expectRowStatus(page, stemAt(1), 'Canceled');
      await button(page, 'Process Selected').waitFor();
      await expectNoText(page, 'Processing canceled by user.');
      assert.equal((await readSettings(page)).suppressPerformanceWarning, true);

      // With the warning suppressed, runs start at once; a pair with a matching output is skipped.
      await configureFake(page, { hold: null, existing: [stemAt(2)] });
      await button(page, 'Select All').click();
      await button(page, 'Process Selected (3)').click();
      await expectSummary(page, '2/3 done · 1 skipped · 0 failed · 0 canceled');
      assert.equal(await warningDialog(page).count(), 0);
      await expectRowStatus(page, stemAt(2), 'Info');
      await expectText(pairRow(page, stemAt(2)), 'Skipped because the existing output already matches the selected HDR flavor.');
      assert.equal((await calls(page, 'process_batch'))[0].args.options.skipExisting, true);

      // A failed single pair: the Apple RAW failure card, shown once (the report panel has it).
      await configureFake(page, { failures: { [stemAt(3)]: appleFailure } });
      await button(page, 'Clear').click();
      await pairCheckbox(page, stemAt(3)).check();
      await button(page, 'Process Selected').click();
      await expectRowStatus(page, stemAt(3), 'Error');
      await expectText(page, 'Apple RAW could not decode this file on this Mac.');
      assert.equal(await page.getByText('Apple RAW could not decode this file on this Mac.', { exact: true }).count(), 1);
      assert.equal(await reportHeading(page), stemAt(3));
      await expectText(reportPanel(page), 'Support details');
      assert.ok(!(await reportPanel(page).getByText(appleFailure, { exact: true }).isVisible()), 'details start folded');
    },
  },
  {
    name: 'runs: two pairs of one stem in two subfolders are selected, run, reported and retried apart',
    async run(t) {
      const trip = '/Shoots/Trip';
      const failure = 'Could not decode RAW: unsupported compression.';
      const [day1, day2, other] = ['day1/DSCF0001', 'day2/DSCF0001', 'day2/DSCF0002'].map((place) => ({
        stem: place.slice(place.indexOf('/') + 1),
        dng: `${trip}/${place}.RAF`,
        jpeg: `${trip}/${place}.JPG`,
      }));
      const page = await t.open({
        bridge: {
          folders: { [trip]: { files: ['day2/DSCF0002', 'day2/DSCF0001', 'day1/DSCF0001'], rawExt: '.RAF', jpegExt: '.JPG' } },
          failures: { [day2.dng]: failure },
        },
      });
      await scan(page, trip);
      // Rows whose stems read the same name their RAW below the scanned folder, in the row and its checkbox.
      const [first, second] = ['day1/DSCF0001.RAF', 'day2/DSCF0001.RAF'];
      await waitForRows(page, [first, second, 'DSCF0002']);
      assert.deepEqual(await listedStems(page), [first, second, 'DSCF0002']);
      await expectText(pairRow(page, second), second);
      await t.axe(page, 'pair list with one stem twice', { include: '[role="grid"]' });
      const showRow = (place) => pairRow(page, place).getByText('DSCF0001', { exact: true }).click();

      await pairCheckbox(page, second).check();
      await pairCheckbox(page, first).uncheck();
      assert.equal(await selectionCount(page), 1);
      assert.ok(await pairCheckbox(page, second).isChecked());
      await button(page, 'Process Selected').click();
      assert.equal(await valueOf(warningDialog(page), 'About to process'), '1 selected pair · DSCF0001');
      await button(warningDialog(page), 'Start Processing').click();
      await expectRowStatus(page, second, 'Error');
      await expectRowStatus(page, first, 'Pending');
      assert.deepEqual((await calls(page, 'process_pair')).map((c) => c.args.dngPath), [day2.dng]);
      await expectText(reportPanel(page), failure);

      await startRun(page, 'Process All');
      await expectSummary(page, '2/3 done · 0 skipped · 1 failed · 0 canceled');
      await expectRowStatus(page, first, 'Done');
      await expectRowStatus(page, second, 'Error');
      await expectRowStatus(page, 'DSCF0002', 'Done');
      await showRow(first);
      assert.equal(await valueOf(reportPanel(page), 'Status'), 'Done');
      await expectNoText(reportPanel(page), failure);
      await showRow(second);
      assert.equal(await valueOf(reportPanel(page), 'Status'), 'Error');
      await expectText(reportPanel(page), failure);

      await configureFake(page, { failures: {} });
      await startRun(page, 'Retry Failed');
      await expectSummary(page, '1/1 done · 0 skipped · 0 failed · 0 canceled');
      assert.deepEqual((await calls(page, 'process_batch')).map((c) => c.args.pairs), [[day1, day2, other], [day2]]);
      await expectRowStatus(page, second, 'Done');
      await t.screenshot(page, 'same-stem-pairs-retried');
    },
  },
  {
    name: 'runs: more than 150 pairs disable the batch actions with their notes',
    async run(t) {
      const page = await t.open({ bridge: { folders: { [DAY1]: shoot(151) } } });
      await scanShoot(page, 151);
      assert.ok(await button(page, 'Process All').isDisabled());
      await expectText(page, 'Batch processing is disabled above 150 matched pairs. Use smaller shoot folders for full-batch runs.');
      await button(page, 'Select All').click();
      assert.ok(await button(page, 'Process Selected (151)').isDisabled());
      await expectText(page, 'Selected runs are capped at 150 files. Reduce the selection or split the shoot into smaller runs.');
      await pairCheckbox(page, stemAt(151)).uncheck();
      assert.ok(await button(page, 'Process Selected (150)').isEnabled());
      await expectNoText(page, 'Selected runs are capped at 150 files. Reduce the selection or split the shoot into smaller runs.');
    },
  },
];
