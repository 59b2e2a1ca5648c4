// The About dialog: the installed build, support and website, the update check with the release history,
// and the legal documents, one tab each.
import { useId, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { Modal } from '../../shared/Modal';
import { DOWNLOAD_PAGE_URL, INSTALLED_VERSION, SUPPORT_EMAIL, WEBSITE_URL, displayAddress } from './config';
import { dateText } from './dates';
import { LEGAL_DOCUMENTS, type LegalDocument } from './legal';
import type { NoticeComponent, ThirdPartyNotices } from './noticeTypes';
import { RELEASE_HISTORY } from './releases';
import { openPage, type UpdateCheckState } from './updateCheck';
import './about.css';

export type AboutTab = 'about' | 'updates' | 'notices' | 'privacy' | 'terms';

export interface AboutDialogProps {
  tab: AboutTab;
  onTabChange: (tab: AboutTab) => void;
  onClose: () => void;
  updateCheck: UpdateCheckState;
  onCheckForUpdates: () => void;
}

export const ABOUT_TABS: readonly { id: AboutTab; label: string }[] = [
  { id: 'about', label: 'Overview' },
  { id: 'updates', label: 'Updates' },
  ...LEGAL_DOCUMENTS.map((document) => ({ id: document.tab, label: document.label })),
];

function InfoCard({ title, value, text }: { title: string; value: string; text: string }) {
  return (
    <div className="about-card">
      <p className="about-card-title">{title}</p>
      <p className="about-card-value">{value}</p>
      <p className="about-card-text">{text}</p>
    </div>
  );
}

function Note({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="note-card about-note">
      <h3 className="note-title">{title}</h3>
      {children}
    </section>
  );
}

function OverviewTab() {
  return (
    <>
      <div className="about-cards">
        <InfoCard title="Product" value="Glintrove" text="Local-first HDR gain-map JPEG builder for RAW + JPEG photographers." />
        <InfoCard title="Version" value={INSTALLED_VERSION} text="Current desktop build of the HDR pipeline and app shell." />
        <InfoCard title="Support" value={SUPPORT_EMAIL} text="Fernway Studio support and launch communication." />
        <InfoCard title="Website" value={displayAddress(WEBSITE_URL)} text="Main studio site and product portfolio home." />
      </div>
      <Note title="Independence and trademarks">
        <p>
          <strong>Glintrove</strong> is an independent product by Fernway Studio. It is not affiliated with or endorsed
          by Fujifilm, Ricoh, Google, Apple, Adobe, Leica, or the makers of RAW-capable cameras, operating systems, and
          photo software. Product names and trademarks belong to their respective owners.
        </p>
      </Note>
      <Note title="Privacy at a glance">
        <p>
          The current desktop build processes image files locally on this machine. Photo content is not uploaded for HDR
          conversion. The app stores local settings on-device and may show linked legal text for open-source notices,
          privacy, and terms.
        </p>
      </Note>
    </>
  );
}

function UpdatesTab({ updateCheck, onCheckForUpdates }: Pick<AboutDialogProps, 'updateCheck' | 'onCheckForUpdates'>) {
  const { busy, lastResult, statusText } = updateCheck;
  return (
    <>
      <div className="about-cards">
        <InfoCard
          title="Installed"
          value={INSTALLED_VERSION}
          text={`This Mac is currently running Glintrove ${INSTALLED_VERSION}.`}
        />
        <InfoCard
          title="Latest Checked"
          value={lastResult ? lastResult.latestVersion : 'Not checked yet'}
          text={
            lastResult
              ? `Last result: ${lastResult.updateAvailable ? 'update available' : 'up to date'}.`
              : 'Use the button below to check for a newer release.'
          }
        />
      </div>
      <div className="modal-actions about-actions">
        <button type="button" className="button button-primary" disabled={busy} onClick={onCheckForUpdates}>
          {busy ? 'Checking...' : 'Check For Updates'}
        </button>
        <button type="button" className="button" onClick={() => openPage(DOWNLOAD_PAGE_URL)}>
          Open Download Page
        </button>
      </div>
      <div aria-live="polite">
        {statusText !== null && (
          <Note title="Update status">
            <p>{statusText}</p>
          </Note>
        )}
      </div>
      {lastResult?.updateAvailable && (
        <Note title={`Version ${lastResult.latestVersion} is available`}>
          <p>Released {dateText(lastResult.publishedAt)}. Download the latest build when you're ready.</p>
        </Note>
      )}
      <Note title="Changelog">
        <ol className="about-changelog">
          {RELEASE_HISTORY.map((release) => (
            <li key={release.version} className="about-release">
              <p className="about-release-title">
                <strong>Version {release.version}</strong> <span className="about-release-date">{dateText(release.date)}</span>
              </p>
              <p className="about-release-headline">{release.headline}</p>
              <ul>
                {release.notes.map((note) => (
                  <li key={note}>{note}</li>
                ))}
              </ul>
            </li>
          ))}
        </ol>
      </Note>
    </>
  );
}

function NoticeSection({ component }: { component: NoticeComponent }) {
  return (
    <section className="about-notice">
      <h4 className="about-notice-title">
        {component.name}
        {component.version && <span className="about-notice-version"> {component.version}</span>}
      </h4>
      <p className="about-notice-use">{component.use}</p>
      <dl className="about-notice-facts">
        <dt>{component.origin === 'npm' ? 'npm package' : 'Debian package'}</dt>
        <dd>{component.packageName}</dd>
        {component.homepage && (
          <>
            <dt>Homepage</dt>
            <dd>{component.homepage}</dd>
          </>
        )}
        <dt>Licence</dt>
        <dd>{component.licence}</dd>
        {component.otherLicences.length > 0 && (
          <>
            <dt>Individual files</dt>
            <dd>{component.otherLicences.join('; ')}</dd>
          </>
        )}
      </dl>
      {component.note && <p className="about-notice-note">{component.note}</p>}
      {component.copyright.length > 0 && (
        <ul className="about-notice-copyright">
          {component.copyright.map((line) => (
            <li key={line}>{line}</li>
          ))}
          {component.moreCopyright && <li>{component.moreCopyright}</li>}
        </ul>
      )}
    </section>
  );
}

// The notices in sections, one per component, then the licence texts, each closed until it is opened:
// the browser lays out only the texts someone opens.
function NoticesDocument({ notices, labelledBy }: { notices: ThirdPartyNotices; labelledBy: string }) {
  return (
    <section className="about-notices" tabIndex={0} aria-labelledby={labelledBy}>
      <p className="about-notices-intro">{notices.intro}</p>
      {notices.components.map((component) => (
        <NoticeSection key={`${component.origin}:${component.packageName}`} component={component} />
      ))}
      <section className="about-notice">
        <h4 className="about-notice-title">Licence texts</h4>
        {notices.licences.map((licence) => (
          <details key={`${licence.name}:${licence.usedBy.join(',')}`} className="about-licence">
            {/* The tab index puts it among what the dialog keeps Tab within; a summary has none of its own. */}
            <summary tabIndex={0}>
              {licence.name}
              <span className="about-licence-users"> ({licence.usedBy.join(', ')})</span>
            </summary>
            <pre>{licence.text}</pre>
          </details>
        ))}
      </section>
    </section>
  );
}

function LegalTab({ document }: { document: LegalDocument }) {
  const id = useId();
  return (
    <>
      <h3 id={id} className="about-legal-title">
        {document.title}
      </h3>
      {document.kind === 'notices' ? (
        <NoticesDocument notices={document.notices} labelledBy={id} />
      ) : (
        <pre className="about-legal" tabIndex={0} aria-labelledby={id}>
          {document.text}
        </pre>
      )}
    </>
  );
}

export function AboutDialog({ tab, onTabChange, onClose, updateCheck, onCheckForUpdates }: AboutDialogProps) {
  const id = useId();
  const tabButtons = useRef(new Map<AboutTab, HTMLButtonElement>());
  const tabId = (which: AboutTab) => `${id}-tab-${which}`;
  const panelId = (which: AboutTab) => `${id}-panel-${which}`;
  const current = ABOUT_TABS.some((entry) => entry.id === tab) ? tab : 'about';
  const legal = LEGAL_DOCUMENTS.find((document) => document.tab === current);

  // Arrow keys move between the tabs (and select them), Home and End go to the first and the last.
  function onTabKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    const at = ABOUT_TABS.findIndex((entry) => entry.id === current);
    let next: number;
    if (event.key === 'ArrowRight') next = (at + 1) % ABOUT_TABS.length;
    else if (event.key === 'ArrowLeft') next = (at - 1 + ABOUT_TABS.length) % ABOUT_TABS.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = ABOUT_TABS.length - 1;
    else return;
    event.preventDefault();
    const target = ABOUT_TABS[next].id;
    onTabChange(target);
    tabButtons.current.get(target)?.focus();
  }

  return (
    <Modal labelledBy={`${id}-heading`} onClose={onClose} className="about-dialog">
      <div className="about-header">
        <div>
          <p className="kicker">About</p>
          <h2 id={`${id}-heading`}>Glintrove</h2>
        </div>
        <button type="button" className="button" onClick={onClose}>
          Close
        </button>
      </div>
      <div className="about-tabs" role="tablist" aria-label="About sections" onKeyDown={onTabKeyDown}>
        {ABOUT_TABS.map((entry) => {
          const selected = entry.id === current;
          return (
            <button
              key={entry.id}
              ref={(element) => {
                if (element) tabButtons.current.set(entry.id, element);
                else tabButtons.current.delete(entry.id);
              }}
              type="button"
              role="tab"
              id={tabId(entry.id)}
              aria-selected={selected}
              aria-controls={selected ? panelId(entry.id) : undefined}
              tabIndex={selected ? 0 : -1}
              className={selected ? 'about-tab about-tab-active' : 'about-tab'}
              onClick={() => onTabChange(entry.id)}
            >
              {entry.label}
            </button>
          );
        })}
      </div>
      <div
        className="about-panel"
        role="tabpanel"
        id={panelId(current)}
        aria-labelledby={tabId(current)}
        tabIndex={current === 'about' ? 0 : undefined}
      >
        {current === 'about' && <OverviewTab />}
        {current === 'updates' && <UpdatesTab updateCheck={updateCheck} onCheckForUpdates={onCheckForUpdates} />}
        {legal && <LegalTab document={legal} />}
      </div>
    </Modal>
  );
}
