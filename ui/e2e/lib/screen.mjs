// Finding the screen's parts by what the user sees: roles, accessible names and the screen's own texts.
import assert from 'node:assert/strict';

import { eventually } from './harness.mjs';

export const button = (scope, name) => scope.getByRole('button', { name, exact: true });
export const sourceField = (page) => page.getByRole('textbox', { name: 'Source folder', exact: true });
export const outputField = (page) => page.getByRole('textbox', { name: 'Output folder', exact: true });
export const pairCheckbox = (page, stem) => page.getByRole('checkbox', { name: `Select ${stem} for processing`, exact: true });
export const dialog = (page, name) => page.getByRole('dialog', { name, exact: true });
export const anyDialog = (page) => page.getByRole('dialog');
export const warningDialog = (page) => dialog(page, 'This run can temporarily slow down your computer.');
export const aboutDialog = (page) => dialog(page, 'Glintrove');

// The row of a pair in the pair list: the nearest list item around its checkbox.
export const pairRow = (page, stem) =>
  pairCheckbox(page, stem).locator('xpath=ancestor::*[@role="option" or @role="row" or self::li or self::tr][1]');

// The report panel: the region named after its kicker, or the section that holds the kicker.
export function reportPanel(page) {
  return page
    .locator('section, [role="region"], aside')
    .filter({ has: page.getByText('Pair Report', { exact: true }) })
    .or(page.getByRole('region', { name: 'Pair Report' }))
    .last();
}

export async function reportHeading(page) {
  const text = await reportPanel(page).getByRole('heading').first().textContent();
  return text.trim();
}

// The value shown next to a label inside scope (a metric, a summary count, a card title and its text).
export async function valueOf(scope, label) {
  return scope.evaluate((root, wanted) => {
    const norm = (t) => (t || '').replace(/\s+/g, ' ').trim();
    const leaves = [...root.querySelectorAll('*')].filter(
      (el) => norm(el.textContent) === wanted && ![...el.children].some((c) => norm(c.textContent) === wanted),
    );
    for (const leaf of leaves) {
      let node = leaf;
      while (node.parentElement && node.parentElement !== root && norm(node.parentElement.textContent) === wanted) node = node.parentElement;
      if (node.nextElementSibling) return norm(node.nextElementSibling.textContent);
      const parentText = norm(node.parentElement?.textContent);
      if (parentText.startsWith(wanted) && parentText !== wanted) return parentText.slice(wanted.length).trim();
    }
    return null;
  }, label);
}

export async function selectionCount(page) {
  const text = await page.getByText(/\d+ selected for processing/).first().textContent();
  return Number(text.match(/(\d+) selected for processing/)[1]);
}

// Types a folder and scans it, with Enter in the field or the "Scan Folder" button.
export async function scan(page, folder, { via = 'button' } = {}) {
  await sourceField(page).fill(folder);
  if (via === 'enter') await sourceField(page).press('Enter');
  else await button(page, 'Scan Folder').click();
}

export async function waitForRows(page, stems) {
  for (const stem of stems) await pairCheckbox(page, stem).waitFor();
}

// The stems of the pair list, top to bottom.
export async function listedStems(page) {
  const names = await page.getByRole('checkbox', { name: /^Select .+ for processing$/ }).evaluateAll((boxes) =>
    boxes.map((box) => box.getAttribute('aria-label') || box.labels?.[0]?.textContent || box.closest('label')?.textContent || ''),
  );
  return names.map((name) => name.replace(/^\s*Select /, '').replace(/ for processing\s*$/, ''));
}

// Asserts that the pair's row shows the status (its badge text).
export async function expectRowStatus(page, stem, status, timeout = 10000) {
  await eventually(async () => {
    // The texts of the row's innermost elements, so that "Idle" and "Pending" stay two words (whether or not
    // the row is scrolled into view and rendered).
    const lines = await pairRow(page, stem).evaluate((row) =>
      [...row.querySelectorAll('*')].filter((el) => el.children.length === 0).map((el) => el.textContent.trim()));
    assert.ok(lines.includes(status), `row ${stem} should show ${status}: ${JSON.stringify(lines)}`);
  }, { timeout });
}

export async function expectText(scope, text, timeout = 10000) {
  await scope.getByText(text, { exact: true }).first().waitFor({ timeout });
}

export async function expectNoText(scope, text) {
  assert.equal(await scope.getByText(text, { exact: true }).count(), 0, `"${text}" should not be shown`);
}

// Opens the Processing Warning through a batch action and starts the run.
export async function startRun(page, action) {
  await button(page, action).click();
  await warningDialog(page).waitFor();
  await button(warningDialog(page), 'Start Processing').click();
  await warningDialog(page).waitFor({ state: 'detached' });
}

// The summary line of the last batch: "<ok>/<total> done · <skipped> skipped · <failed> failed · <canceled> canceled".
export const summaryLine = (page) => page.getByText(/^\d+\/\d+ done · \d+ skipped · \d+ failed · \d+ canceled$/);
export const liveLine = (page) => page.getByText(/^Processing \d+\/\d+ · /);

// Is the control shown as the current/active one (pressed, selected or checked)?
export async function isActive(locator) {
  return locator.evaluate((el) =>
    ['aria-pressed', 'aria-selected', 'aria-checked', 'aria-current'].some((attr) => {
      const value = el.getAttribute(attr);
      return value !== null && value !== 'false';
    }),
  );
}

// The element that has focus: its role-ish tag and accessible-ish name.
export async function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const labelled = el.getAttribute('aria-labelledby');
    const name =
      el.getAttribute('aria-label') ||
      (labelled && labelled.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ')) ||
      el.labels?.[0]?.textContent ||
      (el.tagName === 'INPUT' ? el.placeholder : el.textContent) ||
      '';
    return {
      tag: el.tagName.toLowerCase(),
      type: el.getAttribute('type'),
      role: el.getAttribute('role'),
      name: name.replace(/\s+/g, ' ').trim(),
      inDialog: Boolean(el.closest('[role="dialog"]')),
      dialog: el.closest('[role="dialog"]')?.getAttribute('aria-labelledby') ?? null,
    };
  });
}

// The boxes of the three panels (folder, settings, report): the children of the smallest element that holds
// all three, found by a text each of them shows.
export async function panelBoxes(page) {
  return page.evaluate(() => {
    const marker = (text) =>
      [...document.querySelectorAll('body *')].find(
        (el) => el.textContent.trim() === text && ![...el.children].some((c) => c.textContent.trim() === text),
      );
    const markers = ['Shoot Scan', 'HDR strength', 'Pair Report'].map(marker);
    if (markers.some((m) => !m)) return null;
    let workspace = markers[0].parentElement;
    while (workspace && !markers.every((m) => workspace.contains(m))) workspace = workspace.parentElement;
    const panels = markers.map((m) => [...workspace.children].find((child) => child.contains(m)));
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y + window.scrollY, width: r.width, height: r.height, right: r.right, bottom: r.bottom + window.scrollY };
    };
    return { workspace: box(workspace), folder: box(panels[0]), settings: box(panels[1]), report: box(panels[2]) };
  });
}

// Relative luminance (0 dark .. 1 light) of the page's background: the first opaque background from the body up.
export async function backgroundLuminance(page) {
  return page.evaluate(() => {
    for (let el = document.body; el; el = el.parentElement) {
      const match = getComputedStyle(el).backgroundColor.match(/rgba?\(([^)]+)\)/);
      if (!match) continue;
      const [r, g, b, a = 1] = match[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      if (a === 0) continue;
      const lin = (c) => {
        const s = c / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    }
    return 1; // nothing painted: the browser's white canvas
  });
}

// The text colour and animation of the status badge in a pair's row.
export async function badgeStyle(page, stem, status) {
  return pairRow(page, stem)
    .getByText(status, { exact: true })
    .evaluate((badge) => {
      const style = getComputedStyle(badge);
      const [r, g, b] = style.color.match(/[\d.]+/g).map(Number);
      return { r, g, b, animationDuration: style.animationDuration, animationIterationCount: style.animationIterationCount };
    });
}
