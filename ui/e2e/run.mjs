// Browser tests of the built page: serves ui/dist on 127.0.0.1, drives the system's Chromium through
// playwright-core, and runs each flow in a fresh browser context with a fake desktop bridge.
//
//   npm run build && npm run test:browser [-- name-filter ...]
//
// Settings (environment): CHROMIUM_PATH (default /usr/bin/chromium), GLINTROVE_UI_DIST (default ui/dist),
// GLINTROVE_SCREENSHOT_DIR (default build/screenshots/page in the repository).
import { existsSync } from 'node:fs';
import path from 'node:path';
import process from 'node:process';

import { chromium } from 'playwright-core';

import { FlowContext, UI_DIR } from './lib/harness.mjs';
import { serveDirectory } from './lib/server.mjs';
import { flows as aboutFlows } from './flows/about.mjs';
import { flows as accessibilityFlows } from './flows/accessibility.mjs';
import { flows as keyboardFlows } from './flows/keyboard.mjs';
import { flows as layoutFlows } from './flows/layout.mjs';
import { flows as packagingFlows } from './flows/packaging.mjs';
import { flows as runFlows } from './flows/runs.mjs';
import { flows as scanFlows } from './flows/scan.mjs';
import { flows as startupFlows } from './flows/startup.mjs';
import { flows as streamingFlows } from './flows/streaming.mjs';

const ALL_FLOWS = [
  ...packagingFlows,
  ...startupFlows,
  ...scanFlows,
  ...runFlows,
  ...aboutFlows,
  ...layoutFlows,
  ...keyboardFlows,
  ...accessibilityFlows,
  ...streamingFlows,
];

const DEFAULT_FLOW_TIMEOUT_MS = 60_000;
const LAUNCH_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function selectFlows(filters) {
  if (filters.length === 0) return ALL_FLOWS;
  return ALL_FLOWS.filter((flow) => filters.some((filter) => flow.name.includes(filter)));
}

async function runFlow(flow, browser, origin, distDir) {
  const notes = [];
  const context = new FlowContext({ browser, origin, name: flow.name, log: (line) => notes.push(line) });
  context.distDir = distDir;
  const started = Date.now();
  let timer;
  try {
    await Promise.race([
      flow.run(context),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`timed out after ${(flow.timeout ?? DEFAULT_FLOW_TIMEOUT_MS) / 1000} s`)),
          flow.timeout ?? DEFAULT_FLOW_TIMEOUT_MS);
      }),
    ]);
    context.verifyPageHealth();
    return { ok: true, notes, ms: Date.now() - started };
  } catch (error) {
    return { ok: false, error, notes, ms: Date.now() - started };
  } finally {
    clearTimeout(timer);
    await context.close();
  }
}

function printResult(flow, result) {
  const seconds = (result.ms / 1000).toFixed(1);
  console.log(`${result.ok ? 'ok  ' : 'FAIL'} ${flow.name} (${seconds} s)`);
  for (const note of result.notes) console.log(`       ${note}`);
  if (!result.ok) {
    const text = String(result.error?.stack || result.error).split('\n').slice(0, 14).join('\n');
    console.log(text.replace(/^/gm, '       '));
  }
}

async function main() {
  const distDir = path.resolve(process.env.GLINTROVE_UI_DIST || path.join(UI_DIR, 'dist'));
  if (!existsSync(path.join(distDir, 'index.html'))) {
    console.error(`test:browser: no built page in ${distDir}; run \`npm run build\` in ui/ first.`);
    return 2;
  }
  const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
  if (!existsSync(executablePath)) {
    console.error(`test:browser: no Chromium at ${executablePath}; install Debian's chromium or set CHROMIUM_PATH.`);
    return 2;
  }
  const selected = selectFlows(process.argv.slice(2));
  if (selected.length === 0) {
    console.error(`test:browser: no flow matches ${process.argv.slice(2).join(' ')}`);
    return 2;
  }

  const server = await serveDirectory(distDir);
  let browser = null;
  const closeAll = async () => {
    await browser?.close().catch(() => {});
    await server.close();
  };
  const onSignal = () => {
    closeAll().finally(() => process.exit(130));
  };
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);

  const failed = [];
  try {
    browser = await chromium.launch({ executablePath, args: LAUNCH_ARGS });
    console.log(`page ${distDir} on ${server.origin}, Chromium ${browser.version()}`);
    for (const flow of selected) {
      const result = await runFlow(flow, browser, server.origin, distDir);
      printResult(flow, result);
      if (!result.ok) failed.push(flow.name);
    }
  } finally {
    await closeAll();
  }
  console.log(`\n${selected.length - failed.length} passed, ${failed.length} failed${failed.length ? `: ${failed.join(', ')}` : ''}`);
  return failed.length ? 1 : 0;
}

main().then(
  (code) => {
    process.exitCode = code;
  },
  (error) => {
    console.error(error);
    process.exitCode = 1;
  },
);
