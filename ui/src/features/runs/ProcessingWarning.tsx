// Asks before a run starts, because RAW decoding and encoding can load the machine heavily.
import { useId } from 'react';
import { Modal } from '../../shared/Modal';
import type { RunRequest } from './requests';

export interface ProcessingWarningProps {
  request: RunRequest;
  suppress: boolean;
  onSuppressChange: (value: boolean) => void;
  onCancel: () => void;
  onStart: () => void;
}

export function ProcessingWarning({ request, suppress, onSuppressChange, onCancel, onStart }: ProcessingWarningProps) {
  const id = useId();
  return (
    <Modal labelledBy={`${id}-heading`} onClose={onCancel} escapePriority={1} className="warning-dialog">
      <p className="kicker">Processing Warning</p>
      <h2 id={`${id}-heading`}>This run can temporarily slow down your computer.</h2>
      <p>
        RAW decoding and HDR gain-map encoding can use a lot of RAM and CPU, especially for large files or multi-file
        batches.
      </p>
      <p>
        On lower-end machines, the app or even the computer may look temporarily unresponsive while processing. This is
        expected. Please wait for the run to finish before assuming it has stalled or force quitting the app.
      </p>
      <div className="note-card">
        <p className="note-title">About to process</p>
        <p>{request.label}</p>
      </div>
      <p className="note">
        Once the run starts, you can still use <strong>Cancel Batch</strong>, but stopping may take a moment.
      </p>
      <label className="check">
        <input type="checkbox" checked={suppress} onChange={(event) => onSuppressChange(event.target.checked)} />
        <span>Don't show this warning again on this machine</span>
      </label>
      <div className="modal-actions">
        <button type="button" className="button" onClick={onCancel}>
          Not Now
        </button>
        <button type="button" className="button button-primary" data-autofocus onClick={onStart}>
          Start Processing
        </button>
      </div>
    </Modal>
  );
}
