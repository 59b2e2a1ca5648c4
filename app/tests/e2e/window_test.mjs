// End-to-end flows of the real `glintrove` window, driven through WebKitWebDriver on a generated shoot
// with the real pipeline. One flow per run:
//   node window_test.mjs FLOW --program PATH --fixturegen PATH --prober PATH --screenshots DIR
// FLOW is one of the names in `flows` below; CTest runs each as a test of its own.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, realpathSync, renameSync, statSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { generateShoot, screenshotRoot, stillRunning, visibleWindows, waitFor, writePng } from './harness.mjs';
import { PIPELINE_NAME, Run } from './window.mjs';
import { xpathLiteral as lit } from './webdriver.mjs';

const PRESETS = ['Subtle', 'Balanced', 'Punchy', 'Aggressive'];
const OUTPUT_FOLDER = 'UltraHDR Output';
// Long enough for a real pipeline run, with room for a slow, shared machine.
const PAIR_TIMEOUT_MS = 120_000;

// Three pairs small enough that the pipeline takes a second or two for each on two cores (`size` for a flow
// that must act while a pair runs, on machines where small pairs are done at once); an extra RAW without
// its JPEG and an extra JPEG without its RAW.
function shootOf(run, name, size = { width: 1200, height: 800 }) {
  const folder = path.join(run.work, name);
  const pairs = generateShoot(run.options.fixturegen, folder, [
    { stem: 'IMG_0001', ...size },
    { stem: 'IMG_0002', ...size },
    { stem: 'IMG_0003', ...size },
    { stem: 'IMG_0004', width: 320, height: 240, drop: 'jpeg' },
    { stem: 'IMG_0005', width: 320, height: 240, drop: 'raw' },
  ]);
  return { folder: realpathSync(folder), pairs: pairs.slice(0, 3) };
}

function outputOf(shoot, stem) {
  return path.join(shoot.folder, OUTPUT_FOLDER, `${stem}_ultraHDR.jpg`);
}

// Our own prober reads the file as a gain-map JPEG.
function probe(prober, file) {
  const result = spawnSync(prober, ['-m', '1', '-j', file, '-P'], { encoding: 'utf8' });
  assert.equal(result.status, 0, `ultrahdr_app could not probe ${file}: ${result.stderr}`);
  const lines = result.stdout.split('\n');
  assert.equal(lines[0].trim(), 'Ultra HDR Image: Yes', result.stdout);
  const boost = /--maxContentBoost (\S+)/.exec(result.stdout);
  assert.ok(boost && Number(boost[1]) > 1, `no gain above 1 in ${result.stdout}`);
}

async function scan(window, shoot) {
  await window.typeInto('Source folder', shoot.folder);
  await window.click('Scan Folder');
  await waitFor(async () => (await window.metric('Matched pairs')) === '3', { what: '"Matched pairs" 3' });
}

async function startThroughWarning(window, action, label) {
  await window.click(action);
  const dialog = window.dialog('Processing Warning');
  await window.session.find(`${dialog}//*[normalize-space(.)='About to process']`);
  assert.equal(await window.metric('About to process', 'dialog'), label);
  await window.click('Start Processing', dialog);
  await waitFor(async () => (await window.dialogCount()) === 0, { what: 'the warning to close' });
}

async function statuses(window) {
  return Object.fromEntries((await window.rows()).map((row) => [row.stem, row.status]));
}

async function waitForStatuses(window, expected, what) {
  return waitFor(
    async () => {
      const now = await statuses(window);
      return Object.entries(expected).every(([stem, status]) => now[stem] === status) && now;
    },
    { timeoutMs: PAIR_TIMEOUT_MS, what },
  );
}

async function screenshot(run, window, name) {
  const dir = run.options.screenshots;
  // Previews load on their own time; a picture without them still serves.
  await waitFor(() => window.session.execute(() => [...document.images].every((image) => image.complete)), {
    timeoutMs: 5000,
    what: 'the images to load',
  }).catch(() => {});
  writePng(path.join(dir, `${name}.png`), await window.session.screenshot());
  screenshotRoot(run.xvfb.display, path.join(dir, `${name}-screen.png`));
}

// The share of pixels that differ between two screenshots of the same size (ImageMagick's compare).
function differingPixels(a, b) {
  const result = spawnSync('compare', ['-metric', 'AE', '-fuzz', '8%', a, b, 'null:'], { encoding: 'utf8' });
  const count = Number.parseFloat(result.stderr);
  if (result.status === 2 || !Number.isFinite(count)) throw new Error(`compare failed: ${result.stderr}`);
  const [width, height] = spawnSync('identify', ['-format', '%w %h', a], { encoding: 'utf8' }).stdout.split(' ').map(Number);
  return count / (width * height);
}

function listing(dir) {
  return existsSync(dir) ? readdirSync(dir).sort() : [];
}

function outputFiles(shoot) {
  return listing(path.join(shoot.folder, OUTPUT_FOLDER));
}

// What runs of the pipeline left in the program's work area (nothing once they have ended).
function leftArtifacts(run) {
  return listing(path.join(run.dirs.data, 'com.fernwaystudio.glintrove', 'artifacts'));
}

const flows = {
  // The page comes from the program's embedded assets, `strength_config` fills the presets, a folder given
  // on the command line becomes the source folder, and the stored settings survive a restart.
  async startup(run) {
    mkdirSync(path.join(run.work, 'shoot'));
    const shoot = { folder: realpathSync(path.join(run.work, 'shoot')) };
    let window = await run.start([shoot.folder]);
    await window.button('Aggressive');
    const page = await window.session.execute(() => ({
      protocol: location.protocol,
      origin: location.origin,
      files: [...document.querySelectorAll('script[src], link[href]')].map((node) => node.src || node.href),
      title: document.title,
      size: [window.innerWidth, window.innerHeight],
    }));
    assert.ok(!['http:', 'https:', 'file:', 'data:', 'about:'].includes(page.protocol), `the page came from ${page.origin}`);
    assert.ok(page.files.some((file) => file.endsWith('.js')), `no script in ${page.files}`);
    for (const file of page.files) assert.ok(file.startsWith(`${page.origin}/`), `${file} is not one of the program's assets`);
    // The window has its own title, whatever the page's title is, and its initial inner size.
    assert.equal(page.title, 'Vuzor OZA Vevirur');
    assert.deepEqual(page.size, [1460, 940]);
    const windows = visibleWindows(run.xvfb.display, 'Glintrove');
    assert.equal(windows.length, 1, `visible windows titled Glintrove: ${JSON.stringify(windows)}`);
    assert.deepEqual([windows[0].width, windows[0].height], [1460, 940]);

    const presets = await window.session.execute(
      (names) => [...document.querySelectorAll('button')].map((b) => b.textContent.trim()).filter((t) => names.includes(t)),
      PRESETS,
    );
    assert.deepEqual(presets, PRESETS);
    // The default strength 1.0 is the preset "Aggressive" at 100 %.
    assert.equal(await (await window.button('Aggressive')).attribute('aria-pressed'), 'true');
    assert.equal(await window.metric('HDR strength'), 'Aggressive100%');

    assert.equal(await (await window.field('Source folder')).property('value'), shoot.folder);
    assert.equal(await (await window.field('Output folder')).property('value'), path.join(shoot.folder, OUTPUT_FOLDER));
    await run.stop(window);

    // Started again without a folder: the stored settings bring the folder back.
    window = await run.start();
    await window.button('Aggressive');
    await waitFor(async () => (await (await window.field('Source folder')).property('value')) === shoot.folder, {
      what: 'the stored source folder after a restart',
    });
    await run.stop(window);
  },

  // A scan shows what the backend found; one selected pair goes through the warning and the real
  // pipeline, and the report shows the validated output that our prober can read.
  async process_selected(run) {
    const shoot = shootOf(run, 'shoot');
    const window = await run.start();
    await scan(window, shoot);
    assert.equal(await window.metric('Unmatched RAWs'), '1');
    assert.equal(await window.metric('Unmatched JPEGs'), '1');
    const rows = await window.rows();
    assert.deepEqual(
      rows.map(({ stem, checked, status }) => [stem, checked, status]),
      [
        ['IMG_0001', true, 'Pending'],
        ['IMG_0002', false, 'Pending'],
        ['IMG_0003', false, 'Pending'],
      ],
    );
    assert.match(await window.bodyText(), /1 selected for processing/);

    await startThroughWarning(window, 'Process Selected', '1 selected pair · IMG_0001');
    await waitForStatuses(window, { IMG_0001: 'Done' }, 'IMG_0001 to be Done');
    assert.deepEqual(await statuses(window), { IMG_0001: 'Done', IMG_0002: 'Pending', IMG_0003: 'Pending' });

    await waitFor(async () => (await window.metric('Validation', 'Pair Report')) === 'Pass', {
      what: 'the report to show "Validation" "Pass"',
    });
    assert.equal(await window.metric('Status', 'Pair Report'), 'Done');
    const output = outputOf(shoot, 'IMG_0001');
    assert.equal(await window.metric('Output JPEG', 'Pair Report'), output);
    assert.deepEqual(outputFiles(shoot), ['IMG_0001_ultraHDR.jpg']);
    assert.ok(statSync(output).size > statSync(shoot.pairs[0].jpeg).size, 'the output is no larger than its JPEG');
    probe(run.options.prober, output);
    await screenshot(run, window, 'processed-pair');
    await run.stop(window);
  },

  // "Process All", cancelled while the second pair runs: the first is done, the others canceled, no
  // pipeline process and no partial file remain; "Retry Failed" then finishes exactly those two.
  async batch_cancel(run) {
    // Pairs large enough that the second one still runs when the click arrives, however many cores run it.
    const shoot = shootOf(run, 'shoot', { width: 6000, height: 4000 });
    const window = await run.start();
    await scan(window, shoot);
    await startThroughWarning(window, 'Process All', '3 matched pairs');

    const pipelineFor = (stem) =>
      window.children().find((proc) => proc.name === PIPELINE_NAME && proc.args.some((arg) => arg.includes(stem)));
    const second = await waitFor(
      async () => {
        const lines = await window.linesStartingWith('Processing 2/3 · IMG_0002');
        return lines.length > 0 && pipelineFor('IMG_0002');
      },
      { timeoutMs: PAIR_TIMEOUT_MS, what: 'the second pair to run in a pipeline process' },
    );
    assert.deepEqual(outputFiles(shoot), ['IMG_0001_ultraHDR.jpg'], 'the first pair is written before the second starts');
    await window.click('Cancel Batch');

    const summary = '1/3 done · 0 skipped · 0 failed · 2 canceled';
    await waitFor(async () => (await window.linesStartingWith(summary)).length === 1, {
      timeoutMs: 30_000,
      what: `the line "${summary}"`,
    });
    assert.deepEqual(await statuses(window), { IMG_0001: 'Done', IMG_0002: 'Canceled', IMG_0003: 'Canceled' });
    assert.deepEqual(
      window.children().filter((proc) => proc.name === PIPELINE_NAME),
      [],
      'a pipeline process outlived the cancel',
    );
    assert.ok(!stillRunning(second), `the second pair's pipeline (${second.pid}) still runs`);
    assert.deepEqual(outputFiles(shoot), ['IMG_0001_ultraHDR.jpg'], 'a canceled pair left a file behind');
    assert.deepEqual(leftArtifacts(run), [], 'a canceled run left its work files behind');
    assert.equal(await (await window.button('Retry Failed')).enabled(), true);
    await screenshot(run, window, 'batch-canceled');

    await startThroughWarning(window, 'Retry Failed', '2 failed or canceled pairs');
    await waitForStatuses(window, { IMG_0002: 'Done', IMG_0003: 'Done' }, 'the retried pairs to be Done');
    const done = '2/2 done · 0 skipped · 0 failed · 0 canceled';
    await waitFor(async () => (await window.linesStartingWith(done)).length === 1, { what: `the line "${done}"` });
    assert.deepEqual(await statuses(window), { IMG_0001: 'Done', IMG_0002: 'Done', IMG_0003: 'Done' });
    assert.deepEqual(outputFiles(shoot), ['IMG_0001_ultraHDR.jpg', 'IMG_0002_ultraHDR.jpg', 'IMG_0003_ultraHDR.jpg']);
    for (const { stem } of shoot.pairs) probe(run.options.prober, outputOf(shoot, stem));
    assert.deepEqual(leftArtifacts(run), []);
    await screenshot(run, window, 'batch-done');
    await run.stop(window);
  },

  // The page's process dies while a batch runs: the running pair's pipeline is stopped and leaves nothing
  // behind, and the page comes back as it started, with the stored settings. (WebDriver ends its session
  // when the page crashes, so the reloaded page is compared with the first one on the screen.)
  async page_crash(run) {
    const shoot = shootOf(run, 'shoot');
    const window = await run.start([shoot.folder]);
    await window.button('Aggressive');
    await waitFor(async () => (await (await window.field('Source folder')).property('value')) === shoot.folder, {
      what: 'the source folder from the command line',
    });
    // The screen lags the page a little: the reference is the first of two screenshots that agree.
    const shots = path.join(run.work, 'shots');
    const first = path.join(shots, 'first.png');
    screenshotRoot(run.xvfb.display, first);
    await waitFor(
      () => {
        const next = path.join(shots, 'first-next.png');
        screenshotRoot(run.xvfb.display, next);
        const same = differingPixels(first, next) === 0;
        if (!same) renameSync(next, first);
        return same;
      },
      { timeoutMs: 30_000, intervalMs: 300, what: 'the first page to settle on the screen' },
    );
    await scan(window, shoot);
    await startThroughWarning(window, 'Process All', '3 matched pairs');
    const pipeline = await waitFor(() => window.children().find((proc) => proc.name === PIPELINE_NAME), {
      timeoutMs: PAIR_TIMEOUT_MS,
      what: 'a pipeline process',
    });
    const [page] = window.children().filter((proc) => proc.name === 'WebKitWebProcess');
    assert.ok(page, 'no page process below the program');
    process.kill(page.pid, 'SIGKILL');

    await waitFor(() => !stillRunning(pipeline), { timeoutMs: 30_000, what: 'the running pipeline to end' });
    await waitFor(() => window.children().every((proc) => proc.name !== PIPELINE_NAME), {
      timeoutMs: 30_000,
      what: 'no pipeline process to remain',
    });
    let shot = 0;
    await waitFor(
      () => {
        const file = path.join(shots, `after-${shot++}.png`);
        screenshotRoot(run.xvfb.display, file);
        return differingPixels(first, file) < 0.01;
      },
      { timeoutMs: 60_000, intervalMs: 500, what: 'the reloaded page to look as it did at the start' },
    );
    assert.ok(
      window.children().some((proc) => proc.name === 'WebKitWebProcess' && proc.pid !== page.pid),
      'no new page process',
    );
    // The batch did not go on without its page; the pair that was running left no file and no work files.
    assert.ok(outputFiles(shoot).length < 3, `the batch went on after its page was gone: ${outputFiles(shoot)}`);
    for (const file of outputFiles(shoot)) assert.match(file, /^IMG_000[12]_ultraHDR\.jpg$/);
    assert.deepEqual(leftArtifacts(run), [], 'the stopped run left its work files behind');

    process.kill(window.program.pid, 'SIGTERM');
    await waitFor(() => !stillRunning(window.program), { timeoutMs: 15_000, what: 'the program to end on SIGTERM' });
  },

  // The About dialog's tabs, and an update check that cannot reach the update server.
  async about(run) {
    const window = await run.start();
    await window.click('About');
    const dialog = "//*[@role='dialog']";
    const tab = (label) => window.session.find(`${dialog}//*[(@role='tab' or self::button)][normalize-space(.)=${lit(label)}]`);
    await window.session.find(`${dialog}//*[normalize-space(text())='Local-first HDR gain-map JPEG builder for RAW + JPEG photographers.']`);

    const documents = [
      ['Open Source', 'Glintrove Third-Party Notices'],
      ['Privacy', 'Glintrove Privacy Summary'],
      ['Terms', 'Glintrove Terms of Service'],
    ];
    // The document titles that stand on their own (as headings) in the shown tab panel.
    const shownTitles = () =>
      window.session.execute(
        (titles) =>
          [...document.querySelectorAll('[role="dialog"] [role="tabpanel"] *')]
            .map((node) => node.textContent.trim())
            .filter((text) => titles.includes(text)),
        documents.map(([, title]) => title),
      );
    for (const [label, title] of documents) {
      await (await tab(label)).click();
      await waitFor(async () => (await shownTitles()).includes(title), { what: `"${title}" under "${label}"` });
      assert.deepEqual([...new Set(await shownTitles())], [title]);
      assert.equal(await (await tab(label)).attribute('aria-selected'), 'true');
    }

    await (await tab('Updates')).click();
    await waitFor(async () => (await window.metric('Latest Checked', 'dialog')) !== null, { what: 'the Updates tab' });
    assert.match(await window.bodyText(), /This Mac is currently running Glintrove 1\.3\.4\./);
    assert.match(await window.metric('Latest Checked', 'dialog'), /^Not checked yet/);
    await window.click('Check For Updates', dialog);
    const status = await waitFor(async () => window.metric('Update status', 'dialog'), {
      timeoutMs: 30_000,
      what: 'an "Update status" note',
    });
    assert.match(status, /^Could not contact the update server: \S/);
    assert.equal(await window.dialogCount(), 1, 'a failed check opened a dialog');
    assert.match(await window.metric('Latest Checked', 'dialog'), /^Not checked yet/);
    assert.equal(await (await window.button('Check For Updates', dialog)).enabled(), true);
    await screenshot(run, window, 'about-update-failed');

    await (await tab('Overview')).click();
    await window.session.find(`${dialog}//*[normalize-space(text())='Local-first HDR gain-map JPEG builder for RAW + JPEG photographers.']`);
    await window.pressEscape();
    await waitFor(async () => (await window.dialogCount()) === 0, { what: 'Escape to close the About dialog' });
    await run.stop(window);
  },
};

async function main() {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      program: { type: 'string' },
      fixturegen: { type: 'string' },
      prober: { type: 'string' },
      screenshots: { type: 'string' },
    },
  });
  const [name] = positionals;
  const flow = flows[name];
  if (!flow || !values.program || !values.fixturegen || !values.prober || !values.screenshots) {
    console.error(`usage: window_test.mjs {${Object.keys(flows).join('|')}} --program P --fixturegen F --prober U --screenshots DIR`);
    process.exit(2);
  }
  const run = new Run(values);
  let failure = null;
  try {
    await run.open();
    await flow(run);
  } catch (error) {
    failure = error;
  }
  let problems = [];
  try {
    problems = await run.close();
  } catch (error) {
    problems.push(`cleanup failed: ${error.stack}`);
  }
  if (failure) {
    console.error(`${name}: FAILED\n${failure.stack}`);
    if (run.driver) console.error(`--- WebKitWebDriver and program output ---\n${run.driver.log()}`);
  }
  for (const problem of problems) console.error(`${name}: ${problem}`);
  if (failure || problems.length > 0) process.exit(1);
  console.log(`${name}: passed`);
}

await main();
