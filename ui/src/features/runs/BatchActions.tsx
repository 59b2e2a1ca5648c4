// The batch actions at the foot of the settings panel, the lines under them and the screen error.
import { memo, useId } from 'react';
import { FailureDisplay } from '../../shared/FailureDisplay';
import type { BatchActions as Actions, RunRequest } from './requests';

export interface BatchActionsProps {
  actions: Actions;
  running: boolean;
  canceling: boolean;
  lines: readonly string[];
  // The failure to show here, or null (also when the report panel already shows it).
  error: string | null;
  onRequest: (request: RunRequest) => void;
  onCancel: () => void;
}

export const BatchActions = memo(function BatchActions({
  actions,
  running,
  canceling,
  lines,
  error,
  onRequest,
  onCancel,
}: BatchActionsProps) {
  const id = useId();
  return (
    <div className="group batch-actions" role="group" aria-labelledby={`${id}-label`}>
      <p id={`${id}-label`} className="group-label">
        Batch actions
      </p>
      <div className="button-row">
        <button
          type="button"
          className="button button-primary"
          disabled={actions.selected.disabled}
          onClick={() => onRequest(actions.selected.request)}
        >
          {actions.selected.text}
        </button>
        <button
          type="button"
          className="button"
          disabled={actions.all.disabled}
          onClick={() => onRequest(actions.all.request)}
        >
          {actions.all.text}
        </button>
        <button
          type="button"
          className="button"
          disabled={actions.retry.disabled}
          onClick={() => onRequest(actions.retry.request)}
        >
          {actions.retry.text}
        </button>
        <button type="button" className="button button-danger" disabled={!running} onClick={onCancel}>
          {canceling ? (
            <>
              <span className="spinner" aria-hidden="true" />
              Canceling...
            </>
          ) : (
            'Cancel Batch'
          )}
        </button>
      </div>
      <div className="run-lines">
        {lines.map((line) => (
          <p key={line} className="run-line">
            {line}
          </p>
        ))}
      </div>
      {error !== null && <FailureDisplay text={error} />}
    </div>
  );
});
