// The left panel: the source folder, the scan, its summary and the pair list with its selection.
import { memo, useId, useMemo } from 'react';
import type { FilePair, ScanFolderResponse } from '../../api/types';
import type { RuntimeMap } from '../runs/records';
import { PairList } from './PairList';

export interface FolderPanelProps {
  sourceFolder: string;
  running: boolean;
  scanResult: ScanFolderResponse | null;
  runtime: RuntimeMap;
  selection: readonly string[];
  activePair: FilePair | null;
  onSourceFolderChange: (path: string) => void;
  onChoose: () => void;
  onScan: () => void;
  onActivate: (pair: FilePair, toggle: boolean) => void;
  onToggle: (dng: string) => void;
  onSelectAll: () => void;
  onClear: () => void;
}

export function hasRafPair(pairs: readonly FilePair[]): boolean {
  return pairs.some((pair) => pair.dng.toLowerCase().endsWith('.raf'));
}

export const FolderPanel = memo(function FolderPanel(props: FolderPanelProps) {
  const { sourceFolder, running, scanResult, runtime, selection, activePair } = props;
  const id = useId();
  const pairs = scanResult?.pairs ?? [];
  const scanDisabled = sourceFolder === '' || running;
  const selectedCount = selection.length;
  const allSelected = useMemo(() => {
    const chosen = new Set(selection);
    return pairs.every((pair) => chosen.has(pair.dng));
  }, [pairs, selection]);

  return (
    <section className="panel folder-panel" aria-labelledby={`${id}-heading`}>
      <p className="kicker">Folder</p>
      <h2 id={`${id}-heading`}>Shoot Scan</h2>

      <div className="field">
        <label htmlFor={`${id}-source`}>Source folder</label>
        <input
          id={`${id}-source`}
          type="text"
          value={sourceFolder}
          placeholder="Select a folder with RAW + JPEG pairs"
          spellCheck={false}
          autoComplete="off"
          onChange={(event) => props.onSourceFolderChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !scanDisabled) {
              event.preventDefault();
              props.onScan();
            }
          }}
        />
      </div>
      <div className="button-row">
        <button type="button" className="button" onClick={props.onChoose}>
          Choose
        </button>
        <button type="button" className="button button-primary" disabled={scanDisabled} onClick={props.onScan}>
          Scan Folder
        </button>
      </div>
      <p className="note">
        Current RAW support: Adobe DNG and direct Fujifilm RAF beta, paired with a matching SOOC JPEG.
      </p>
      {hasRafPair(pairs) && (
        <p className="card card-warning">
          Direct Fujifilm RAF support is still beta. Adobe DNG remains the most stable path, and some RAF files may
          need extra review.
        </p>
      )}

      <dl className="card metric-grid summary-card">
        <div className="metric">
          <dt>Matched pairs</dt>
          <dd>{pairs.length}</dd>
        </div>
        <div className="metric">
          <dt>Unmatched RAWs</dt>
          <dd>{scanResult?.unmatchedDngs.length ?? 0}</dd>
        </div>
        <div className="metric">
          <dt>Unmatched JPEGs</dt>
          <dd>{scanResult?.unmatchedJpegs.length ?? 0}</dd>
        </div>
      </dl>

      <div className="list-toolbar">
        <p className="list-count" aria-live="polite">
          {selectedCount} selected for processing
        </p>
        <div className="button-row">
          <button
            type="button"
            className="button button-small"
            disabled={pairs.length === 0 || allSelected}
            onClick={props.onSelectAll}
          >
            Select All
          </button>
          <button
            type="button"
            className="button button-small"
            disabled={selectedCount === 0}
            onClick={props.onClear}
          >
            Clear
          </button>
        </div>
      </div>
      {pairs.length > 0 && (
        <PairList
          folderPath={scanResult?.folderPath ?? ''}
          pairs={pairs}
          runtime={runtime}
          selection={selection}
          activePair={activePair}
          onActivate={props.onActivate}
          onToggle={props.onToggle}
        />
      )}
      <p className="note">
        Use the checkboxes to choose which pairs to process. Click a row to inspect it in the report panel.
        Command-click also toggles selection.
      </p>
    </section>
  );
});
