// Window benchmark: start-up to the page's first paint, idle memory of the program with its web
// processes, and the round trip of one backend command called from the page. Prints figures; never a
// test. Under a private Xvfb, with the program started by WebKitWebDriver (--automation):
//   node bench/window_startup.mjs --program build/app/glintrove [--runs 5] [--calls 200]
//
// Start-up: the program's start time comes from /proc (its start in clock ticks after boot, set against
// the current uptime and wall clock; 10 ms steps); the first paint is the page's paint timing entry
// (first-contentful-paint, else first-paint) added to performance.timeOrigin, both wall-clock times.
// Memory: 3 s after the first paint, RSS and PSS (smaps_rollup) of glintrove and every process below it
// (WebKitWebProcess, WebKitNetworkProcess), summed. Round trip: `calls` sequential strength_config calls
// through the page's message handler, timed with performance.now() in the page after 20 unmeasured
// ones. WebKit coarsens performance.now() to whole milliseconds here, so beside the median of single
// calls the median of the means of groups of 10 calls is printed, and judged against the target.
// The CPU time used by the program and its web processes up to the first paint is printed too: unlike
// the wall-clock figures, it hardly grows when other work loads the machine.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import {
  descendants,
  killProcess,
  makeWorkDir,
  processesOfRuntimeDir,
  programEnvironment,
  removeWorkDir,
  startDriver,
  startSessionBus,
  startXvfb,
  stillRunning,
  waitFor,
} from '../app/tests/e2e/harness.mjs';
import { Session } from '../app/tests/e2e/webdriver.mjs';

const TARGETS = { startupMs: 1000, memoryMb: 450, roundTripMs: 2 };
const IDLE_MS = 3000;
const WARM_UP_CALLS = 20;

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// Wall-clock time (ms since 1970) at which process `pid` started.
function processStartEpochMs(pid) {
  const now = Date.now();
  const uptimeS = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  return now - (uptimeS - startTicks / CLOCK_TICKS) * 1000;
}

function memoryKb(pid, field) {
  const file = field === 'Rss' ? `/proc/${pid}/status` : `/proc/${pid}/smaps_rollup`;
  const key = field === 'Rss' ? 'VmRSS' : field;
  try {
    const line = readFileSync(file, 'utf8')
      .split('\n')
      .find((l) => l.startsWith(`${key}:`));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

// User + system CPU time so far of the processes, in ms.
function cpuMs(procs) {
  let ticks = 0;
  for (const p of procs) {
    try {
      const stat = readFileSync(`/proc/${p.pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // Ended.
    }
  }
  return (ticks / CLOCK_TICKS) * 1000;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const fmt = (n, digits = 1) => n.toFixed(digits);

async function firstPaintEpochMs(session) {
  return waitFor(
    () =>
      session.execute(() => {
        const paints = performance.getEntriesByType('paint');
        const paint = paints.find((e) => e.name === 'first-contentful-paint') ?? paints.find((e) => e.name === 'first-paint');
        if (!paint) return null;
        // Where the time went, in ms after the page's navigation began (its time origin).
        const [nav] = performance.getEntriesByType('navigation');
        const phases = nav
          ? { response: nav.responseEnd, interactive: nav.domInteractive, scripts: nav.domContentLoadedEventEnd }
          : null;
        return { at: performance.timeOrigin + paint.startTime, origin: performance.timeOrigin, paintAt: paint.startTime, name: paint.name, phases };
      }),
    { timeoutMs: 30_000, intervalMs: 50, what: 'a paint timing entry' },
  );
}

async function roundTrips(session, calls) {
  return session.executeAsync(
    (count, warmUp, done) => {
      const handler = window.webkit.messageHandlers.glintrove;
      const call = () => handler.postMessage({ command: 'strength_config', args: {} });
      (async () => {
        for (let i = 0; i < warmUp; ++i) await call();
        const samples = [];
        const groups = [];
        const begin = performance.now();
        for (let i = 0; i < count; i += 10) {
          const g = performance.now();
          for (let j = i; j < Math.min(count, i + 10); ++j) {
            const t = performance.now();
            await call();
            samples.push(performance.now() - t);
          }
          groups.push((performance.now() - g) / Math.min(10, count - i));
        }
        return { samples, groups, totalMs: performance.now() - begin };
      })().then(done, (error) => done({ error: String(error) }));
    },
    calls,
    WARM_UP_CALLS,
  );
}

async function oneRun(driver, program, calls) {
  const session = await Session.start(driver.url, program, ['--automation']);
  await session.setScriptTimeout(120_000);
  let family = [];
  try {
    const [main] = descendants(driver.child.pid).filter((p) => p.name === 'glintrove');
    if (!main) throw new Error('no glintrove process below the driver');
    const startedAt = processStartEpochMs(main.pid);
    const paint = await firstPaintEpochMs(session);
    const startupMs = paint.at - startedAt;
    const startupFamily = [main, ...descendants(main.pid)];
    const startupCpuMs = cpuMs(startupFamily);
    const startupCpuBy = startupFamily.map((p) => `${p.name} ${fmt(cpuMs([p]), 0)}`).join(', ');

    await sleep(Math.max(0, paint.at + IDLE_MS - Date.now()));
    family = [main, ...descendants(main.pid)];
    const processes = family.map((p) => ({ name: p.name, rssKb: memoryKb(p.pid, 'Rss'), pssKb: memoryKb(p.pid, 'Pss') }));

    const trips = await roundTrips(session, calls);
    if (trips.error) throw new Error(`strength_config from the page failed: ${trips.error}`);
    const navigationMs = paint.origin - startedAt;
    const phases = paint.phases
      ? `navigation began ${fmt(navigationMs, 0)} ms after start; then page received ${fmt(paint.phases.response, 0)}, ` +
        `parsed ${fmt(paint.phases.interactive, 0)}, scripts run ${fmt(paint.phases.scripts, 0)}, painted ${fmt(paint.paintAt, 0)} ms`
      : `navigation began ${fmt(navigationMs, 0)} ms after start`;
    return { startupMs, startupCpuMs, startupCpuBy, paint: paint.name, phases, processes, trips };
  } finally {
    await session.end();
    await waitFor(() => family.every((p) => !stillRunning(p)), { timeoutMs: 15_000, what: 'the program to end' }).catch(() =>
      family.forEach(killProcess),
    );
  }
}

async function main() {
  const { values } = parseArgs({
    options: {
      program: { type: 'string' },
      floor: { type: 'string' },
      runs: { type: 'string', default: '5' },
      calls: { type: 'string', default: '200' },
    },
  });
  if (!values.program) {
    console.error('usage: window_startup.mjs --program PATH [--floor PATH] [--runs N] [--calls N]');
    process.exit(2);
  }
  const program = path.resolve(values.program);
  const runs = Number(values.runs);
  const calls = Number(values.calls);

  const work = makeWorkDir();
  const xvfb = await startXvfb();
  let driver = null;
  let bus = null;
  const { env, dirs } = programEnvironment(work, xvfb.display);
  try {
    bus = await startSessionBus(env);
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    driver = await startDriver(env);
    const results = [];
    for (let i = 0; i < runs; ++i) {
      const r = await oneRun(driver, program, calls);
      const rss = r.processes.reduce((s, p) => s + p.rssKb, 0) / 1024;
      const pss = r.processes.reduce((s, p) => s + p.pssKb, 0) / 1024;
      const singles = r.trips.samples;
      results.push({ ...r, rssMb: rss, pssMb: pss, tripMean: r.trips.totalMs / singles.length });
      console.log(
        `run ${i + 1}: first paint ${fmt(r.startupMs, 0)} ms after start (${r.paint}), ${fmt(r.startupCpuMs, 0)} ms CPU by then [${r.startupCpuBy}] (${r.phases}); ` +
          `memory ${fmt(rss, 0)} MB RSS / ${fmt(pss, 0)} MB PSS [${r.processes
            .map((p) => `${p.name} ${fmt(p.rssKb / 1024, 0)}/${fmt(p.pssKb / 1024, 0)}`)
            .join(', ')}]; strength_config median ${fmt(median(singles), 3)} ms, mean ${fmt(r.trips.totalMs / singles.length, 3)} ms, ` +
          `median of 10-call means ${fmt(median(r.trips.groups), 3)} ms, p95 ${fmt(percentile(singles, 95), 3)} ms`,
      );
    }
    // The smallest WebKitGTK window (bench/window_floor.cpp) under the same display: what the platform itself
    // takes to a first paint on this machine.
    const floors = [];
    if (values.floor) {
      for (let i = 0; i < runs; ++i) {
        const line = execFileSync(path.resolve(values.floor), [], { env, encoding: 'utf8', timeout: 60_000 });
        floors.push(JSON.parse(line.trim().split('\n').pop()));
      }
      console.log(
        `smallest WebKitGTK window: ${floors.map((f) => `navigation ${fmt(f.navigationMs, 0)} ms, paint ${fmt(f.paintMs, 0)} ms`).join('; ')}`,
      );
    }
    const startup = median(results.map((r) => r.startupMs));
    const startupCpu = median(results.map((r) => r.startupCpuMs));
    const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    const rss = median(results.map((r) => r.rssMb));
    const pss = median(results.map((r) => r.pssMb));
    const trip = median(results.flatMap((r) => r.trips.samples));
    const grouped = median(results.flatMap((r) => r.trips.groups));
    const mean = median(results.map((r) => r.tripMean));
    const verdict = (ok) => (ok ? 'within target' : 'OVER TARGET');
    console.log(`\nload average at the end: ${load} on ${os.cpus().length} cores (wall-clock figures grow with it)`);
    if (process.env.WEBKIT_DISABLE_COMPOSITING_MODE) console.log('WEBKIT_DISABLE_COMPOSITING_MODE is set for these runs');
    console.log(
      `window start-up to first paint, median of ${runs}: ${fmt(startup, 0)} ms (target ${TARGETS.startupMs} ms: ` +
        `${verdict(startup <= TARGETS.startupMs)}); CPU time of the program and its web processes by then: ${fmt(startupCpu, 0)} ms`,
    );
    if (floors.length > 0) {
      console.log(
        `smallest WebKitGTK window to first paint, median of ${floors.length}: ${fmt(median(floors.map((f) => f.paintMs)), 0)} ms ` +
          `(navigation began at ${fmt(median(floors.map((f) => f.navigationMs)), 0)} ms): the platform's floor on this machine`,
      );
    }
    console.log(
      `idle memory after ${IDLE_MS / 1000} s, median of ${runs}: ${fmt(rss, 0)} MB RSS summed, ${fmt(pss, 0)} MB PSS summed ` +
        `(target ${TARGETS.memoryMb} MB: RSS ${verdict(rss <= TARGETS.memoryMb)}, PSS ${verdict(pss <= TARGETS.memoryMb)})`,
    );
    console.log(
      `strength_config round trip from the page, ${runs} x ${calls} calls: median ${fmt(trip, 3)} ms (single calls; ` +
        `performance.now() steps of up to 1 ms), median of 10-call means ${fmt(grouped, 3)} ms, mean ${fmt(mean, 3)} ms ` +
        `(target ${TARGETS.roundTripMs} ms: ${verdict(grouped <= TARGETS.roundTripMs)})`,
    );
  } finally {
    await driver?.stop();
    await bus?.stop();
    await xvfb.stop();
    processesOfRuntimeDir(dirs.runtime).forEach(killProcess);
    removeWorkDir(work);
  }
}

await main();
