// A long batch under a stream of progress events: 150 pairs, an event every 20 ms for the running pair,
// for a few seconds, then a cancel. Prints the page's long tasks and how fast a click is answered meanwhile;
// the figures are reported, not asserted. What is asserted is that the screen ends in the right state.
import assert from 'node:assert/strict';
import os from 'node:os';

import { eventually, fakeEvents, shoot, stemAt } from '../lib/harness.mjs';
import {
  button, expectRowStatus, liveLine, reportPanel, scan, selectionCount, summaryLine, valueOf, waitForRows,
} from '../lib/screen.mjs';

const DAY1 = '/Shoots/Day1';
const PAIRS = 150;
const STREAM_MS = 4000;
const QUIET_MS = 2000;

// Clicks a button inside the page and measures, with the page's own clock, the time until the first frame
// that shows the expected text.
function clickToFrame(page, action, expectedText) {
  return page.evaluate(
    ([name, text]) =>
      new Promise((resolve) => {
        const target = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
        const started = performance.now();
        target.click();
        const check = () => {
          if (document.body.textContent.includes(text)) resolve(performance.now() - started);
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    [action, expectedText],
  );
}

export const flows = [
  {
    name: 'streaming: 150 pairs, an event every 20 ms, then Cancel Batch',
    timeout: 120_000,
    async run(t) {
      const page = await t.open({
        settings: { suppressPerformanceWarning: true },
        bridge: { folders: { [DAY1]: shoot(PAIRS) }, timing: { eventIntervalMs: 20, eventsPerPair: 40, pauseMs: 120, queuedDelayMs: 2 } },
      });
      await scan(page, DAY1);
      await waitForRows(page, [stemAt(1), stemAt(PAIRS)]);
      // A quiet window first: what the machine's load alone costs the page.
      const quietFrom = await page.evaluate(() => performance.now());
      await page.waitForTimeout(QUIET_MS);
      const started = await page.evaluate(() => performance.now());
      await button(page, 'Process All').click();
      await liveLine(page).waitFor();

      // First only the stream, then clicks while it goes on: how long until the screen shows their effect.
      await page.waitForTimeout(STREAM_MS);
      const streamEnded = await page.evaluate(() => performance.now());
      const clicks = [];
      const deadline = Date.now() + STREAM_MS;
      while (Date.now() < deadline) {
        for (const [action, expected] of [['Clear', 0], ['Select All', PAIRS]]) {
          clicks.push(await clickToFrame(page, action, `${expected} selected for processing`));
          assert.equal(await selectionCount(page), expected);
        }
        await page.waitForTimeout(400);
      }
      await button(page, 'Cancel Batch').click();
      await summaryLine(page).waitFor({ timeout: 20000 });
      const ended = await page.evaluate(() => performance.now());

      const events = await fakeEvents(page);
      const done = events.filter((e) => e.stage === 'completed').length;
      assert.ok(done >= 2, `only ${done} pairs finished while streaming`);
      assert.equal((await summaryLine(page).textContent()).trim(), `${done}/${PAIRS} done · 0 skipped · 0 failed · ${PAIRS - done} canceled`);
      await expectRowStatus(page, stemAt(done), 'Done');
      await expectRowStatus(page, stemAt(done + 1), 'Canceled');
      await expectRowStatus(page, stemAt(PAIRS), 'Canceled');
      // The first pair had 42 events; the screen keeps the newest 12.
      await eventually(async () => assert.equal(await valueOf(reportPanel(page), 'Events'), '12'));

      const longTasks = (from, to) =>
        page.evaluate(([a, b]) => window.__longTasks.filter((task) => task.start >= a && task.start <= b), [from, to]);
      const describe = (tasks) => {
        const longest = tasks.reduce((max, task) => Math.max(max, task.duration), 0);
        const over50 = tasks.filter((task) => task.duration > 50).length;
        const total = tasks.reduce((sum, task) => sum + task.duration, 0);
        return `longest ${longest.toFixed(0)} ms, ${over50} over 50 ms, ${total.toFixed(0)} ms in all`;
      };
      const relayed = events.filter((e) => e.status === 'Processing').length;
      clicks.sort((a, b) => a - b);
      t.log(`streamed ${events.length} events (${relayed} progress) over ${((ended - started) / 1000).toFixed(1)} s; ${done} pairs done`);
      t.log(`long tasks on the idle page (${(QUIET_MS / 1000).toFixed(0)} s, for comparison): ${describe(await longTasks(quietFrom, started))}`);
      t.log(`long tasks while only events arrive (${(STREAM_MS / 1000).toFixed(0)} s): ${describe(await longTasks(started, streamEnded))}`);
      // What each long task of the stream followed: the newest event before it.
      for (const task of await longTasks(started, streamEnded)) {
        const before = events.filter((e) => e.at <= task.start).pop();
        if (before) t.log(`  ${task.duration.toFixed(0)} ms task ${(task.start - before.at).toFixed(0)} ms after ${before.stage} ${before.status} of ${before.stem}`);
      }
      t.log(`long tasks with clicks and the cancel: ${describe(await longTasks(streamEnded, ended))}`);
      t.log(`click to next frame: median ${clicks[Math.floor(clicks.length / 2)].toFixed(0)} ms, worst ${clicks[clicks.length - 1].toFixed(0)} ms over ${clicks.length} clicks`);
      t.log(`machine load average while measuring: ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
    },
  },
];
