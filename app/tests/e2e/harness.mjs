// What a run of the window's end-to-end tests stands on: a private X server, a private home for the
// program's state, WebKitWebDriver on a free port, a generated shoot, a look at the process tree, and a
// cleanup that leaves nothing running.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

// Waits until `probe` answers something truthy and returns it; fails with `what` and the last answer.
export async function waitFor(probe, { timeoutMs = 30_000, intervalMs = 100, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last seen: ${seen})`);
    }
    await sleep(intervalMs);
  }
}

// A TCP port that nothing listens on at the moment.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts a helper that dies with this process even when it is killed without a chance to clean up
// (a test time-out), so that no X server or driver outlives its run.
const SETPRIV = ['/usr/bin/setpriv', '/bin/setpriv'].find((file) => existsSync(file));
function spawnGuarded(command, args, options) {
  return SETPRIV ? spawn(SETPRIV, ['--pdeathsig', 'KILL', command, ...args], options) : spawn(command, args, options);
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stopChild(child, graceMs = 3000) {
  if (!child || exited(child)) return;
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  if (await Promise.race([done.then(() => true), sleep(graceMs).then(() => false)])) return;
  child.kill('SIGKILL');
  await done;
}

// Xvfb on the first free display, which it reports itself through -displayfd.
export async function startXvfb() {
  const child = spawnGuarded('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  let reported = '';
  const display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Xvfb reported no display within 10 s: ${stderr}`)), 10_000);
    child.stdio[3].on('data', (chunk) => {
      reported += chunk;
      if (reported.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${reported.trim()}`);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended with status ${code}: ${stderr}`));
    });
  });
  child.removeAllListeners('exit');
  return { display, child, stop: () => stopChild(child) };
}

// A D-Bus session bus of the run's own, so that nothing is autolaunched on the X display and every
// service the bus starts (the accessibility bus, ...) stays below it.
export async function startSessionBus(env) {
  const child = spawnGuarded('dbus-daemon', ['--session', '--nofork', '--nosyslog', '--print-address=1'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('dbus-daemon printed no address within 10 s')), 10_000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(out.trim());
      }
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
  return {
    address,
    child,
    stop: async () => {
      for (const proc of descendants(child.pid).reverse()) killProcess(proc);
      await stopChild(child);
    },
  };
}

// Every process that still runs with `runtimeDir` as its XDG_RUNTIME_DIR, that is, anything started in a
// run's environment, wherever it was reparented.
export function processesOfRuntimeDir(runtimeDir) {
  const marker = `XDG_RUNTIME_DIR=${runtimeDir}\0`;
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (!readFileSync(`/proc/${entry}/environ`, 'latin1').includes(marker)) continue;
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      found.push({ pid: Number(entry), start: fields[19], name });
    } catch {
      // Ended meanwhile, or not ours to read.
    }
  }
  return found;
}

// The program's whole environment: the X display, and every place where it or WebKit keeps state inside
// `root`. Proxy variables are replaced: HTTPS goes through `httpsProxy` when given, loopback never does.
export function programEnvironment(root, display, { httpsProxy } = {}) {
  const dirs = {
    home: path.join(root, 'home'),
    data: path.join(root, 'data'),
    cache: path.join(root, 'cache'),
    config: path.join(root, 'config'),
    runtime: path.join(root, 'runtime'),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(https?|all|no|ftp)_proxy$/i.test(name)) delete env[name];
  }
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    DISPLAY: display,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config,
    XDG_RUNTIME_DIR: dirs.runtime,
    GDK_BACKEND: 'x11',
    no_proxy: '127.0.0.1,localhost,::1',
  });
  if (httpsProxy) env.https_proxy = httpsProxy;
  return { env, dirs };
}

// WebKitWebDriver on a free loopback port, ready for a session.
export async function startDriver(env, logFile) {
  for (let attempt = 0; ; ++attempt) {
    const port = await freePort();
    const child = spawnGuarded('WebKitWebDriver', [`--port=${port}`, '--host=local'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    const keep = (chunk) => {
      log += chunk;
      if (logFile) writeFileSync(logFile, log);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    const url = `http://127.0.0.1:${port}`;
    try {
      await waitFor(
        async () => {
          if (exited(child)) throw new Error(`WebKitWebDriver ended: ${log}`);
          const status = await (await fetch(`${url}/status`, { signal: AbortSignal.timeout(1000) })).json();
          return status.value?.ready;
        },
        { timeoutMs: 10_000, what: 'WebKitWebDriver to answer /status' },
      );
      return { url, child, log: () => log, stop: () => stopChild(child) };
    } catch (error) {
      await stopChild(child);
      if (attempt >= 2) throw error;
    }
  }
}

// A fresh folder for one test run; removed at the end unless GLINTROVE_E2E_KEEP is set.
export function makeWorkDir() {
  return mkdtempSync(path.join(os.tmpdir(), 'glintrove-e2e-'));
}

// Writes pairs with fixturegen: `pairs` are {stem, width, height, drop?: 'jpeg' | 'raw'}; a dropped file
// leaves an unmatched RAW or JPEG behind. Answers the pairs' file paths.
export function generateShoot(fixturegen, folder, pairs) {
  mkdirSync(folder, { recursive: true });
  const written = [];
  for (const { stem, width, height, drop } of pairs) {
    const result = spawnSync(
      fixturegen,
      ['pair', '--out', folder, '--stem', stem, '--width', String(width), '--height', String(height), '--seed', String(written.length + 1)],
      { encoding: 'utf8' },
    );
    if (result.status !== 0) throw new Error(`fixturegen failed for ${stem}: ${result.stderr}`);
    const truth = JSON.parse(result.stdout);
    const dng = truth.dng_path;
    const jpeg = truth.jpeg_path;
    if (typeof dng !== 'string' || typeof jpeg !== 'string') throw new Error(`fixturegen named no files: ${result.stdout}`);
    if (drop === 'jpeg') rmSync(jpeg);
    if (drop === 'raw') rmSync(dng);
    written.push({ stem, dng, jpeg });
  }
  return written;
}

// The processes below `rootPid`, from /proc: pid, parent, the name of the program (argv[0]'s last part, or
// the executable's), its arguments, its start time (to tell a reused pid apart).
export function descendants(rootPid) {
  const all = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (args.at(-1) === '') args.pop();
      let name = path.basename(args[0] ?? '');
      if (!name) {
        try {
          name = path.basename(readlinkSync(`/proc/${entry}/exe`));
        } catch {
          name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        }
      }
      all.set(Number(entry), { pid: Number(entry), ppid: Number(fields[1]), state: fields[0], start: fields[19], name, args });
    } catch {
      // The process ended while it was being read.
    }
  }
  const found = [];
  const queue = [rootPid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const proc of all.values()) {
      if (proc.ppid === parent && proc.state !== 'Z') {
        found.push(proc);
        queue.push(proc.pid);
      }
    }
  }
  return found;
}

// Whether the process recorded as `proc` (pid and start time) still runs.
export function stillRunning(proc) {
  try {
    const stat = readFileSync(`/proc/${proc.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[19] === proc.start && fields[0] !== 'Z';
  } catch {
    return false;
  }
}

export function killProcess(proc) {
  if (!stillRunning(proc)) return;
  try {
    process.kill(proc.pid, 'SIGKILL');
  } catch {
    // Gone already.
  }
}

// The visible X windows whose title is exactly `title`: id and size.
export function visibleWindows(display, title) {
  const env = { ...process.env, DISPLAY: display };
  const regex = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', regex], { encoding: 'utf8', env });
  if (found.error) throw found.error;
  return found.stdout
    .split('\n')
    .filter(Boolean)
    .map((id) => {
      const geometry = spawnSync('xdotool', ['getwindowgeometry', id], { encoding: 'utf8', env }).stdout;
      const size = /Geometry: (\d+)x(\d+)/.exec(geometry);
      return { id, width: Number(size?.[1]), height: Number(size?.[2]) };
    });
}

// Takes a picture of the whole X screen (the window as the window manager-less server shows it).
export function screenshotRoot(display, file) {
  mkdirSync(path.dirname(file), { recursive: true });
  const result = spawnSync('import', ['-display', display, '-window', 'root', file], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`import failed: ${result.stderr}`);
}

export function writePng(file, bytes) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

export function removeWorkDir(dir) {
  if (process.env.GLINTROVE_E2E_KEEP) {
    console.log(`kept ${dir}`);
    return;
  }
  rmSync(dir, { recursive: true, force: true });
}
