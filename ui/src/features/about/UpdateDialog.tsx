// Offers the download page when the update check found a newer release.
import { useId } from 'react';
import type { UpdateCheckResult } from '../../api/types';
import { Modal } from '../../shared/Modal';
import { DOWNLOAD_PAGE_URL } from './config';
import { dateText } from './dates';
import { openPage } from './updateCheck';
import './about.css';

export interface UpdateDialogProps {
  result: UpdateCheckResult;
  onClose: () => void;
}

export function UpdateDialog({ result, onClose }: UpdateDialogProps) {
  const id = useId();
  const notes = Array.isArray(result.releaseNotes) ? result.releaseNotes : [];

  function openDownloadPage() {
    // An empty address counts as none: the manifest had nothing to offer beyond the usual page.
    openPage(result.downloadUrl || DOWNLOAD_PAGE_URL);
    onClose();
  }

  return (
    <Modal labelledBy={`${id}-heading`} onClose={onClose} className="update-dialog">
      <p className="kicker">Update Available</p>
      <h2 id={`${id}-heading`}>Glintrove {result.latestVersion} is ready to download.</h2>
      <p>
        You're currently on version {result.currentVersion}. Release date: {dateText(result.publishedAt)}.
      </p>
      {notes.length > 0 && (
        <section className="note-card about-note">
          <h3 className="note-title">What's new</h3>
          <ul>
            {notes.map((note, index) => (
              <li key={index}>{note}</li>
            ))}
          </ul>
        </section>
      )}
      <div className="modal-actions">
        <button type="button" className="button" onClick={onClose}>
          Later
        </button>
        <button type="button" className="button button-primary" data-autofocus onClick={openDownloadPage}>
          Open Download Page
        </button>
      </div>
    </Modal>
  );
}
