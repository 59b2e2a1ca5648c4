// What every browser flow shares: a fresh context and page with the fake bridge and a long-task observer
// installed before the page loads, the record of every request the page makes, and small helpers for
// waiting, reading the fake's call log, screenshots and accessibility checks.
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { installFakeBridge } from './fake-bridge.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const E2E_DIR = path.resolve(here, '..');
export const UI_DIR = path.resolve(E2E_DIR, '..');
export const REPO_DIR = path.resolve(UI_DIR, '..');
export const FIXTURES_DIR = path.join(E2E_DIR, 'fixtures');

export const SETTINGS_KEY = 'hdr-builder-settings-v1';

// The backend's answer to strength_config.
export const STRENGTH_CONFIG = {
  minStrength: -0.25,
  maxStrength: 1.0,
  defaultStrength: 1.0,
  defaultLabel: 'Aggressive',
  presets: [
    { label: 'Subtle', strength: -0.25 },
    { label: 'Balanced', strength: 0.0 },
    { label: 'Punchy', strength: 0.5 },
    { label: 'Aggressive', strength: 1.0 },
  ],
};

let fixtureCache = null;

// Recorded pipeline reports and preview pictures, read once.
export async function fixtures() {
  if (fixtureCache) return fixtureCache;
  const json = async (name) => JSON.parse(await readFile(path.join(FIXTURES_DIR, name), 'utf8'));
  const dataUrl = async (name) => `data:image/jpeg;base64,${(await readFile(path.join(FIXTURES_DIR, name))).toString('base64')}`;
  fixtureCache = {
    reports: { ultrahdr: await json('report-ultrahdr.json'), 'web-hdr': await json('report-web-hdr.json') },
    preview: { primary: await dataUrl('preview-primary.jpg'), gainMap: await dataUrl('preview-gainmap.jpg') },
  };
  return fixtureCache;
}

export async function bridgeConfig(overrides = {}) {
  const { reports, preview } = await fixtures();
  return { strengthConfig: STRENGTH_CONFIG, reports, preview, folders: {}, ...overrides };
}

// A shoot of `count` pairs named DSCF0001... under folder, for the fake's scan_folder.
export function shoot(count, extra = {}) {
  return { count, prefix: 'DSCF', ...extra };
}

export const stemAt = (i) => `DSCF${String(i).padStart(4, '0')}`;

export function screenshotDir() {
  return process.env.GLINTROVE_SCREENSHOT_DIR || path.join(REPO_DIR, 'build', 'screenshots', 'page');
}

function installLongTaskObserver() {
  window.__longTasks = [];
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    // No long-task timing in this browser: the figures stay empty.
  }
}

function seedStorage({ key, text }) {
  // Only on the first load of the tab, so that a reload sees what the page itself saved.
  if (sessionStorage.getItem('e2e-seeded')) return;
  sessionStorage.setItem('e2e-seeded', '1');
  if (text === null) localStorage.removeItem(key);
  else localStorage.setItem(key, text);
}

// Retries an assertion until it passes or the time is up; the last failure is the one reported.
export async function eventually(check, { timeout = 10000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, interval));
    }
  }
}

export class FlowContext {
  constructor({ browser, origin, name, log }) {
    this.browser = browser;
    this.origin = origin;
    this.name = name;
    this.log = log;
    this.contexts = [];
    this.outsideRequests = [];
    this.failedResponses = [];
    this.pageErrors = [];
    this.axeFailures = [];
  }

  // A fresh context and page on the built page. options: bridge (fake config overrides), settings (object,
  // text, or null for none), viewport, colorScheme, timezoneId, locale.
  async open(options = {}) {
    const context = await this.browser.newContext({
      viewport: options.viewport ?? { width: 1460, height: 940 },
      colorScheme: options.colorScheme ?? 'light',
      locale: options.locale ?? 'en-US',
      timezoneId: options.timezoneId ?? 'UTC',
      reducedMotion: options.reducedMotion ?? 'no-preference',
    });
    this.contexts.push(context);
    context.setDefaultTimeout(10000);
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(`${this.origin}/`)) return route.continue();
      this.outsideRequests.push(url);
      return route.abort();
    });
    const page = await context.newPage();
    page.on('pageerror', (error) => this.pageErrors.push(error));
    page.on('response', (response) => {
      if (response.status() >= 400) this.failedResponses.push(`${response.status()} ${response.url()}`);
    });
    page.on('console', (message) => {
      if (message.type() === 'error') this.log(`console error: ${message.text()}`);
    });
    await page.addInitScript(installLongTaskObserver);
    await page.addInitScript(installFakeBridge, await bridgeConfig(options.bridge));
    if (options.settings !== undefined) {
      const text = options.settings === null || typeof options.settings === 'string' ? options.settings : JSON.stringify(options.settings);
      await page.addInitScript(seedStorage, { key: SETTINGS_KEY, text });
    }
    await page.goto(`${this.origin}${options.path ?? '/'}`);
    return page;
  }

  async close() {
    for (const context of this.contexts) await context.close().catch(() => {});
    this.contexts = [];
  }

  // Problems that fail any flow: requests that left the page's origin, failed loads, uncaught errors.
  verifyPageHealth() {
    assert.deepEqual(this.outsideRequests, [], 'the page requested something outside its own origin');
    assert.deepEqual(this.failedResponses, [], 'a request of the page failed');
    assert.deepEqual(this.pageErrors.map(String), [], 'the page threw an uncaught error');
    assert.deepEqual(this.axeFailures, [], 'axe found serious or critical violations');
  }

  async screenshot(page, name, options = {}) {
    const dir = screenshotDir();
    await mkdir(dir, { recursive: true });
    const file = path.join(dir, `${name}.png`);
    // Shots of the window show it as it opens, scrolled to the top.
    if (!options.keepScroll) await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: file, fullPage: options.fullPage ?? false });
    this.log(`screenshot ${path.relative(process.cwd(), file) || file}`);
    return file;
  }

  // Runs axe-core on the page (or inside `include`); serious or critical findings fail the flow, the rest are printed.
  async axe(page, label, { include } = {}) {
    const axePath = path.join(UI_DIR, 'node_modules', 'axe-core', 'axe.min.js');
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axePath });
    const result = await page.evaluate(async (selector) => {
      const outcome = await window.axe.run(selector ? { include: [[selector]] } : document, {
        resultTypes: ['violations'],
      });
      return outcome.violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        help: v.help,
        targets: v.nodes.slice(0, 4).map((n) => n.target.join(' ')),
        detail: [...v.nodes[0].any, ...v.nodes[0].all, ...v.nodes[0].none][0]?.message ?? '',
        count: v.nodes.length,
      }));
    }, include ?? null);
    const blocking = result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    for (const v of result) {
      this.log(`axe ${label}: ${v.impact} ${v.id} (${v.count}) ${v.help} — ${v.targets.join(' | ')}${v.detail ? ` — ${v.detail}` : ''}`);
    }
    if (result.length === 0) this.log(`axe ${label}: no violations`);
    // Recorded, not thrown, so that one finding does not hide the states checked after it; the flow fails at its end.
    for (const v of blocking) this.axeFailures.push(`${label}: ${v.impact} ${v.id}: ${v.help} — ${v.targets.join(' | ')}`);
  }
}

// The calls the fake bridge recorded, optionally of one command.
export async function calls(page, command) {
  return page.evaluate((name) => (name ? window.__fakeBridge.callsOf(name) : window.__fakeBridge.calls), command ?? null);
}

export async function fakeEvents(page) {
  return page.evaluate(() => window.__fakeBridge.events);
}

export async function configureFake(page, partial) {
  await page.evaluate((change) => window.__fakeBridge.configure(change), partial);
}

// Waits until the fake holds a pair at its configured stage; gives { jobId, stem, stage }.
export async function waitForHold(page, timeout = 10000) {
  const handle = await page.waitForFunction(() => window.__fakeBridge.holding, null, { timeout });
  return handle.jsonValue();
}

export async function readSettings(page) {
  return page.evaluate((key) => {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  }, SETTINGS_KEY);
}

// Switches the colour scheme and waits for the theme's colour transitions to finish, so that what is
// checked or photographed is the new theme and not a frame in between.
export async function setColorScheme(page, colorScheme) {
  await page.emulateMedia({ colorScheme });
  await page.evaluate(async () => {
    const transitions = document.getAnimations().filter((animation) => animation instanceof CSSTransition);
    await Promise.race([
      Promise.all(transitions.map((transition) => transition.finished.catch(() => {}))),
      new Promise((resolve) => setTimeout(resolve, 5000)),
    ]);
  });
}
