import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import type { UpdateCheckResult } from '../../api/types';
import { invoke, openUrl } from '../../platform';
import { DOWNLOAD_PAGE_URL, INSTALLED_VERSION } from './config';
import { AboutDialog, INITIAL_UPDATE_CHECK, UpdateDialog, runUpdateCheck, type AboutTab, type UpdateCheckState } from './index';
import { RELEASE_HISTORY } from './releases';

vi.mock('../../platform', () => ({ invoke: vi.fn(), openUrl: vi.fn(), revealItem: vi.fn(), listen: vi.fn(), pickFolder: vi.fn() }));

const invokeMock = vi.mocked(invoke);
const openUrlMock = vi.mocked(openUrl);

const newer: UpdateCheckResult = {
  currentVersion: '1.3.4',
  latestVersion: '1.4.0',
  updateAvailable: true,
  publishedAt: '2026-05-20',
  downloadUrl: 'https://glintrove.fernwaystudio.com/releases/1.4.0',
  releaseNotes: ['Faster alignment on large files.', 'Sharper gain maps.'],
};

// The About dialog and the update notice wired the way the screen wires them.
function Screen({ initialTab = 'about' as AboutTab }) {
  const [open, setOpen] = useState(true);
  const [tab, setTab] = useState<AboutTab>(initialTab);
  const [check, setCheck] = useState<UpdateCheckState>(INITIAL_UPDATE_CHECK);
  return (
    <>
      {open && (
        <AboutDialog
          tab={tab}
          onTabChange={setTab}
          onClose={() => setOpen(false)}
          updateCheck={check}
          onCheckForUpdates={() => void runUpdateCheck((change) => setCheck(change))}
        />
      )}
      {check.dialogResult && (
        <UpdateDialog result={check.dialogResult} onClose={() => setCheck((state) => ({ ...state, dialogResult: null }))} />
      )}
    </>
  );
}

// May 20, 2026 as the user's locale writes it.
const MAY_20 = new Date(Date.UTC(2026, 4, 20)).toLocaleDateString(undefined, {
  year: 'numeric',
  month: 'short',
  day: 'numeric',
  timeZone: 'UTC',
});

function aboutDialog() {
  return screen.getByRole('dialog', { name: 'Glintrove' });
}

beforeEach(() => {
  invokeMock.mockReset();
  openUrlMock.mockReset();
  openUrlMock.mockResolvedValue(undefined);
});

describe('AboutDialog', () => {
  it('moves between tabs with the arrow keys, Home and End', async () => {
    const user = userEvent.setup();
    render(<Screen />);
    const tablist = screen.getByRole('tablist', { name: 'About sections' });
    expect(within(tablist).getAllByRole('tab').map((tab) => tab.textContent)).toEqual([
      'Overview',
      'Updates',
      'Open Source',
      'Privacy',
      'Terms',
    ]);
    const overview = screen.getByRole('tab', { name: 'Overview' });
    expect(overview).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByRole('tabpanel', { name: 'Overview' })).toHaveTextContent('Local-first HDR gain-map JPEG builder');

    overview.focus();
    await user.keyboard('{ArrowRight}');
    const updates = screen.getByRole('tab', { name: 'Updates' });
    expect(updates).toHaveAttribute('aria-selected', 'true');
    expect(updates).toHaveFocus();
    expect(overview).toHaveAttribute('tabindex', '-1');
    expect(screen.getByRole('tabpanel', { name: 'Updates' })).toHaveTextContent('Latest Checked');

    await user.keyboard('{ArrowLeft}{ArrowLeft}');
    expect(screen.getByRole('tab', { name: 'Terms' })).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByRole('tab', { name: 'Terms' })).toHaveFocus();
    await user.keyboard('{Home}');
    expect(overview).toHaveAttribute('aria-selected', 'true');
    await user.keyboard('{End}');
    expect(screen.getByRole('tab', { name: 'Terms' })).toHaveAttribute('aria-selected', 'true');
  });

  it('shows the overview cards and notes', () => {
    render(<Screen />);
    const panel = screen.getByRole('tabpanel');
    for (const text of [
      'Product',
      `Version${INSTALLED_VERSION}Current desktop build of the HDR pipeline and app shell.`,
      'support@fernwaystudio.com',
      'fernwaystudio.com',
      'Main studio site and product portfolio home.',
      'Glintrove is an independent product by Fernway Studio.',
      'Product names and trademarks belong to their respective owners.',
      'Photo content is not uploaded for HDR conversion.',
    ]) {
      expect(panel).toHaveTextContent(text);
    }
    expect(panel).not.toHaveTextContent('https://');
  });

  it.each([
    ['Privacy', 'Glintrove Privacy Summary'],
    ['Terms', 'Glintrove Terms of Service'],
  ])('the %s tab shows "%s" as scrolling preformatted text', async (label, title) => {
    const user = userEvent.setup();
    render(<Screen />);
    await user.click(screen.getByRole('tab', { name: label }));
    const panel = within(screen.getByRole('tabpanel', { name: label }));
    expect(panel.getByRole('heading', { name: title })).toBeInTheDocument();
    const text = panel.getByLabelText(title);
    expect(text.tagName).toBe('PRE');
    expect(text.textContent).toMatch(/^Applies to Glintrove \d/);
    expect(text.textContent).not.toContain(title);
  });

  it('shows the notices as a section per bundled package and linked library, then the licence texts, closed', async () => {
    const user = userEvent.setup();
    render(<Screen />);
    await user.click(screen.getByRole('tab', { name: 'Open Source' }));
    const panel = within(screen.getByRole('tabpanel', { name: 'Open Source' }));
    expect(panel.getByRole('heading', { level: 3, name: 'Glintrove Third-Party Notices' })).toBeInTheDocument();
    const notices = panel.getByRole('region', { name: 'Glintrove Third-Party Notices' });
    expect(notices).toHaveAttribute('tabindex', '0');
    expect(notices.querySelector('pre:not(details pre)')).toBeNull();
    expect(within(notices).getByText(/^Glintrove \d+\.\d+\.\d+ is built with/)).toBeInTheDocument();

    const headings = within(notices)
      .getAllByRole('heading', { level: 4 })
      .map((heading) => heading.textContent ?? '');
    for (const component of ['react', 'react-dom', 'scheduler', 'WebKitGTK', 'LibRaw', 'libjpeg-turbo', 'ExifTool']) {
      expect(headings.some((heading) => heading === component || heading.startsWith(`${component} `))).toBe(true);
    }
    // Development tools never reach the page's script.
    expect(headings.filter((heading) => /^(vite|vitest|typescript|jsdom)\b/.test(heading))).toEqual([]);
    expect(headings[headings.length - 1]).toBe('Licence texts');

    const react = headings.find((heading) => heading.startsWith('react '))!;
    const reactSection = within(within(notices).getByRole('heading', { name: react }).parentElement!);
    expect(reactSection.getByText('npm package').nextElementSibling).toHaveTextContent(/^react$/);
    expect(reactSection.getByText('Licence').nextElementSibling).toHaveTextContent(/^MIT$/);
    expect(reactSection.getByText('Copyright (c) Meta Platforms, Inc. and affiliates.')).toBeInTheDocument();

    // Every licence text is closed until opened; React's names the packages that use it.
    const texts = notices.querySelectorAll('details');
    expect(texts.length).toBeGreaterThan(0);
    expect([...texts].filter((details) => details.open)).toEqual([]);
    const mit = [...texts].find((details) => details.querySelector('summary')!.textContent!.includes('react-dom'))!;
    expect(mit.querySelector('summary')).toHaveTextContent(/^MIT \(react, react-dom, scheduler\)$/);
    expect(mit.querySelector('pre')).toHaveTextContent('Permission is hereby granted, free of charge');
    await user.click(mit.querySelector('summary')!);
    expect(mit.open).toBe(true);
  });

  it('shows the whole release history, newest first, in its own order', async () => {
    render(<Screen initialTab="updates" />);
    const changelog = screen.getByRole('heading', { name: 'Changelog' }).parentElement!;
    const titles = [...changelog.querySelectorAll('.about-release-title strong')].map((title) => title.textContent);
    expect(titles).toEqual(RELEASE_HISTORY.map((release) => `Version ${release.version}`));
    expect(titles.indexOf('Version 1.1.0-rc.1')).toBe(titles.indexOf('Version 1.3.0') + 1);
    expect(titles.indexOf('Version 1.0.5')).toBe(titles.indexOf('Version 1.1.0-rc.1') + 1);
    expect(titles).toHaveLength(11);
    const newest = changelog.querySelector('.about-release')!;
    expect(newest).toHaveTextContent('Fixes portrait JPEG orientation handling.');
    for (const release of RELEASE_HISTORY) {
      expect(release.notes.length).toBeGreaterThanOrEqual(2);
      expect(release.notes.length).toBeLessThanOrEqual(3);
    }
  });

  it('keeps the installed version and the newest release in step', () => {
    expect(INSTALLED_VERSION).toBe('1.3.4');
    expect(RELEASE_HISTORY[0].version).toBe(INSTALLED_VERSION);
  });

  it('reports an up-to-date check without opening the update dialog', async () => {
    invokeMock.mockResolvedValue({ ...newer, latestVersion: '1.3.4', updateAvailable: false });
    const user = userEvent.setup();
    render(<Screen initialTab="updates" />);
    const panel = screen.getByRole('tabpanel', { name: 'Updates' });
    expect(panel).toHaveTextContent('Not checked yet');
    expect(panel).toHaveTextContent('Use the button below to check for a newer release.');
    expect(panel).toHaveTextContent('This Mac is currently running Glintrove 1.3.4.');
    await user.click(screen.getByRole('button', { name: 'Check For Updates' }));
    expect(await within(panel).findByText("You're up to date on version 1.3.4.")).toBeInTheDocument();
    expect(panel).toHaveTextContent('Last result: up to date.');
    expect(panel).not.toHaveTextContent(/is available/);
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
  });

  it('shows "Checking..." on a disabled button while the check runs', async () => {
    let answer: (value: UpdateCheckResult) => void = () => {};
    invokeMock.mockImplementation(() => new Promise((resolve) => (answer = resolve as typeof answer)));
    const user = userEvent.setup();
    render(<Screen initialTab="updates" />);
    await user.click(screen.getByRole('button', { name: 'Check For Updates' }));
    expect(screen.getByRole('button', { name: 'Checking...' })).toBeDisabled();
    answer({ ...newer, updateAvailable: false, latestVersion: '1.3.4' });
    expect(await screen.findByRole('button', { name: 'Check For Updates' })).toBeEnabled();
  });

  it('shows a failed check as the update status and opens nothing', async () => {
    invokeMock.mockRejectedValue(new Error('Update server returned an error: HTTP status 404'));
    const user = userEvent.setup();
    render(<Screen initialTab="updates" />);
    await user.click(screen.getByRole('button', { name: 'Check For Updates' }));
    const status = await screen.findByRole('heading', { name: 'Update status' });
    expect(status.parentElement).toHaveTextContent('Update server returned an error: HTTP status 404');
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(screen.getByRole('tabpanel')).toHaveTextContent('Not checked yet');
  });

  it('opens the download page from the Updates tab', async () => {
    const user = userEvent.setup();
    render(<Screen initialTab="updates" />);
    await user.click(screen.getByRole('button', { name: 'Open Download Page' }));
    expect(openUrlMock).toHaveBeenCalledWith(DOWNLOAD_PAGE_URL);
  });
});

describe('update available', () => {
  it('shows the status, the release note and the update dialog with its notes', async () => {
    invokeMock.mockResolvedValue(newer);
    const user = userEvent.setup();
    render(<Screen initialTab="updates" />);
    await user.click(screen.getByRole('button', { name: 'Check For Updates' }));

    const dialog = await screen.findByRole('dialog', { name: 'Glintrove 1.4.0 is ready to download.' });
    expect(dialog).toHaveTextContent('Update Available');
    expect(dialog).toHaveTextContent(`You're currently on version 1.3.4. Release date: ${MAY_20}.`);
    expect(within(dialog).getByRole('heading', { name: "What's new" })).toBeInTheDocument();
    expect(within(dialog).getAllByRole('listitem').map((item) => item.textContent)).toEqual(newer.releaseNotes);

    const panel = within(aboutDialog()).getByRole('tabpanel');
    expect(panel).toHaveTextContent('Version 1.4.0 is available.');
    expect(panel).toHaveTextContent('Last result: update available.');
    expect(within(panel).getByRole('heading', { name: 'Version 1.4.0 is available' }).parentElement).toHaveTextContent(
      `Released ${MAY_20}. Download the latest build when you're ready.`,
    );

    await user.click(within(dialog).getByRole('button', { name: 'Open Download Page' }));
    expect(openUrlMock).toHaveBeenCalledWith('https://glintrove.fernwaystudio.com/releases/1.4.0');
    expect(screen.queryByRole('dialog', { name: /ready to download/ })).not.toBeInTheDocument();
    expect(aboutDialog()).toBeInTheDocument();
  });

  it('Escape closes the update dialog first, then the About dialog', async () => {
    invokeMock.mockResolvedValue(newer);
    const user = userEvent.setup();
    render(<Screen initialTab="updates" />);
    await user.click(screen.getByRole('button', { name: 'Check For Updates' }));
    await screen.findByRole('dialog', { name: /ready to download/ });
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog', { name: /ready to download/ })).not.toBeInTheDocument();
    expect(aboutDialog()).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });
});

describe('UpdateDialog', () => {
  it.each([
    [null, 'Date unavailable'],
    ['soon', 'soon'],
  ])('shows a release date of %j as "%s"', (publishedAt, shown) => {
    render(<UpdateDialog result={{ ...newer, publishedAt }} onClose={() => {}} />);
    expect(screen.getByRole('dialog')).toHaveTextContent(`Release date: ${shown}.`);
  });

  it('falls back to the download page, closes, and stays quiet when the page cannot be opened', async () => {
    openUrlMock.mockRejectedValue(new Error('No browser could open the page.'));
    const onClose = vi.fn();
    const user = userEvent.setup();
    render(<UpdateDialog result={{ ...newer, downloadUrl: null, releaseNotes: [] }} onClose={onClose} />);
    expect(screen.queryByText("What's new")).not.toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Open Download Page' }));
    expect(openUrlMock).toHaveBeenCalledWith(DOWNLOAD_PAGE_URL);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('"Later" closes without opening anything', async () => {
    const onClose = vi.fn();
    const user = userEvent.setup();
    render(<UpdateDialog result={newer} onClose={onClose} />);
    await user.click(screen.getByRole('button', { name: 'Later' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(openUrlMock).not.toHaveBeenCalled();
  });
});
