// The real `glintrove` window under a test's control: a private X server and home, WebKitWebDriver, the
// program started by the driver with --automation, and a page object that finds things the way a user
// does, by their visible texts.

import path from 'node:path';

import {
  descendants,
  killProcess,
  makeWorkDir,
  programEnvironment,
  removeWorkDir,
  processesOfRuntimeDir,
  startDriver,
  startSessionBus,
  startXvfb,
  stillRunning,
  waitFor,
  freePort,
} from './harness.mjs';
import { Keys, Session, xpathLiteral as lit } from './webdriver.mjs';

export const PROGRAM_NAME = 'glintrove';
export const PIPELINE_NAME = 'glintrove-hdr-pipeline';

// The page's own texts are found by their visible text; these read them back in the page.
// The value shown under or beside `label`: the element after the one whose whole text is the label,
// looked for in the top dialog (scope "dialog"), in the section holding the text `scope`, or everywhere.
function readMetric(label, scope) {
  const exact = (node, text) => node.textContent.trim() === text;
  const innermost = (root, text) =>
    [...root.querySelectorAll('*')].filter((node) => exact(node, text) && ![...node.children].some((child) => exact(child, text)));
  let root = document;
  if (scope === 'dialog') {
    root = [...document.querySelectorAll('[role="dialog"]')].at(-1) ?? null;
  } else if (scope) {
    root = innermost(document.body, scope).map((node) => node.closest('section')).find(Boolean) ?? null;
  }
  if (!root) return null;
  for (const node of innermost(root, label)) {
    const value = node.nextElementSibling;
    if (value) return value.textContent.trim();
  }
  return null;
}

// The rows of the pair list, by their checkboxes ("Select STEM for processing"); a row's status is its
// last cell. Read from the document, not from what is painted: rows render lazily.
function readRows() {
  const boxes = [...document.querySelectorAll('input[type="checkbox"][aria-label^="Select "][aria-label$=" for processing"]')];
  return boxes.map((box) => {
    const stem = box.getAttribute('aria-label').slice('Select '.length, -' for processing'.length);
    const row = box.closest('[role="row"]');
    const cells = row ? [...row.querySelectorAll('[role="gridcell"]')] : [];
    return { stem, checked: box.checked, status: cells.at(-1)?.textContent.trim() ?? '' };
  });
}

// The texts of the innermost elements whose text starts with `prefix` (source text, not the painted
// one, which text-transform may change).
function readLines(prefix) {
  const starts = (node) => node.textContent.trim().startsWith(prefix);
  return [...document.body.querySelectorAll('*')]
    .filter((node) => starts(node) && ![...node.children].some(starts))
    .map((node) => node.textContent.trim());
}

export class Window {
  constructor(session, program, run) {
    this.session = session;
    this.program = program; // the glintrove process this session started
    this.run = run;
  }

  button(text, within = '') {
    return this.session.find(`${within}//button[normalize-space(.)=${lit(text)}]`);
  }

  async click(text, within = '') {
    await (await this.button(text, within)).click();
  }

  dialog(kicker) {
    return `//*[@role='dialog'][.//*[normalize-space(text())=${lit(kicker)}]]`;
  }

  // The text field labelled `label`.
  field(label) {
    const l = lit(label);
    return this.session.find(`//input[@id=//label[normalize-space(.)=${l}]/@for] | //label[normalize-space(.)=${l}]//input`);
  }

  async typeInto(label, text) {
    const input = await this.field(label);
    await input.click();
    // Select what is there and type over it, as a user would.
    await input.sendKeys('\uE009a\uE009');
    await input.sendKeys(text);
    await waitFor(async () => (await input.property('value')) === text, { what: `"${label}" to read ${text}` });
  }

  metric(label, scopeText) {
    return this.session.execute(readMetric, label, scopeText ?? null);
  }

  rows() {
    return this.session.execute(readRows);
  }

  linesStartingWith(prefix) {
    return this.session.execute(readLines, prefix);
  }

  // The page's whole text as written (element texts run together without separators).
  bodyText() {
    return this.session.execute(() => document.body.textContent);
  }

  dialogCount() {
    return this.session.execute(() => document.querySelectorAll('[role="dialog"]').length);
  }

  async pressEscape() {
    await this.session.request('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: Keys.ESCAPE }, { type: 'keyUp', value: Keys.ESCAPE }] }],
    });
    await this.session.request('DELETE', '/actions');
  }

  // The program's own processes right now (web processes, pipeline runs), below the glintrove process.
  children() {
    return descendants(this.program.pid);
  }
}

// One run of a flow: everything started here is ended by `close`, which also fails the run when any
// program process outlived its session.
export class Run {
  constructor(options) {
    this.options = options;
    this.seen = new Map(); // every process seen below the driver, by pid and start time
    this.sessions = [];
  }

  async open() {
    this.work = makeWorkDir();
    this.xvfb = await startXvfb();
    // HTTPS leaves through a proxy address where nothing listens: the update server cannot be reached.
    this.closedPort = await freePort();
    const { env, dirs } = programEnvironment(this.work, this.xvfb.display, {
      httpsProxy: `http://127.0.0.1:${this.closedPort}`,
    });
    this.bus = await startSessionBus(env);
    env.DBUS_SESSION_BUS_ADDRESS = this.bus.address;
    this.env = env;
    this.dirs = dirs;
    this.driver = await startDriver(env, path.join(this.work, 'webdriver.log'));
    this.sampler = setInterval(() => this.sample(), 150);
    return this;
  }

  sample() {
    if (!this.driver) return;
    for (const proc of descendants(this.driver.child.pid)) this.seen.set(`${proc.pid}/${proc.start}`, proc);
  }

  // Starts the program through the driver; `args` come after --automation.
  async start(args = []) {
    const session = await Session.start(this.driver.url, this.options.program, ['--automation', ...args]);
    this.sessions.push(session);
    await session.setImplicitWait(15_000);
    await session.setScriptTimeout(60_000);
    this.sample();
    const programs = descendants(this.driver.child.pid).filter((proc) => proc.name === PROGRAM_NAME);
    if (programs.length !== 1) {
      throw new Error(`expected one ${PROGRAM_NAME} process below the driver, found ${JSON.stringify(programs)}`);
    }
    return new Window(session, programs[0], this);
  }

  // Ends the session and waits until the program and everything it started have ended.
  async stop(window) {
    const family = [window.program, ...window.children()];
    await window.session.end();
    this.sessions = this.sessions.filter((session) => session !== window.session);
    await waitFor(() => family.every((proc) => !stillRunning(proc)), {
      timeoutMs: 15_000,
      what: `${PROGRAM_NAME} and its processes to end with the session (${family.map((p) => p.name).join(', ')})`,
    });
  }

  async close() {
    const problems = [];
    clearInterval(this.sampler);
    this.sample();
    for (const session of this.sessions) {
      try {
        await session.end();
      } catch (error) {
        problems.push(`ending a session: ${error.message}`);
      }
    }
    const ours = [...this.seen.values()].filter((proc) => proc.name === PROGRAM_NAME || proc.name === PIPELINE_NAME);
    try {
      await waitFor(() => ours.every((proc) => !stillRunning(proc)), { timeoutMs: 15_000, what: 'the program to end' });
    } catch {
      const left = ours.filter(stillRunning);
      problems.push(`still running after the sessions ended: ${left.map((p) => `${p.name} (${p.pid})`).join(', ')}`);
      left.forEach(killProcess);
    }
    await this.driver?.stop();
    for (const proc of this.seen.values()) killProcess(proc);
    await this.bus?.stop();
    await this.xvfb?.stop();
    // Anything else started in the run's environment and reparented away: helper daemons are only
    // ended, but a program process that escaped its parent is a fault.
    for (const proc of this.dirs ? processesOfRuntimeDir(this.dirs.runtime) : []) {
      if (proc.name.startsWith(PROGRAM_NAME)) problems.push(`${proc.name} (${proc.pid}) outlived its parent`);
      killProcess(proc);
    }
    if (this.work) removeWorkDir(this.work);
    return problems;
  }
}
