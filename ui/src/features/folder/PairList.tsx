// The matched pairs, one row each: a grid whose rows are the pairs. The grid itself takes focus; the
// arrow keys, Home and End move the active pair and Space toggles its selection.
import { memo, useEffect, useId, useMemo, useRef, type KeyboardEvent, type MouseEvent } from 'react';
import type { FilePair } from '../../api/types';
import { stageTitle, statusTone } from '../../shared/display';
import type { PairRuntime } from '../../shared/runtime';
import type { RuntimeMap } from '../runs/records';
import { samePair } from '../runs/requests';
import { repeatedStemPlaces } from './places';

interface PairRowProps {
  id: string;
  pair: FilePair;
  // Where the RAW lies, shown when another row has the same stem.
  place: string | undefined;
  runtime: PairRuntime | undefined;
  active: boolean;
  checked: boolean;
  onActivate: (pair: FilePair, toggle: boolean) => void;
  onToggle: (dng: string) => void;
}

// A row renders again only when its own pair, record or highlight changes.
const PairRow = memo(function PairRow({ id, pair, place, runtime, active, checked, onActivate, onToggle }: PairRowProps) {
  const status = runtime?.status ?? pair.status;
  const detail = runtime?.message || stageTitle(runtime?.stage);
  const classes = ['pair-row'];
  if (active) classes.push('pair-row-active');
  if (checked) classes.push('pair-row-checked');
  return (
    <div
      id={id}
      role="row"
      className={classes.join(' ')}
      aria-selected={checked}
      aria-current={active ? 'true' : undefined}
      onClick={(event: MouseEvent) => onActivate(pair, event.ctrlKey || event.metaKey)}
    >
      <div role="gridcell" className="pair-check">
        <input
          type="checkbox"
          tabIndex={-1}
          checked={checked}
          aria-label={`Select ${place ?? pair.stem} for processing`}
          onClick={(event) => event.stopPropagation()}
          onChange={() => onToggle(pair.dng)}
        />
      </div>
      <div role="gridcell" className="pair-name" title={place === undefined ? undefined : pair.dng}>
        <span className="pair-stem">{pair.stem}</span>
        {place !== undefined && <span className="pair-place">{place}</span>}
        <span className="pair-detail">{detail}</span>
      </div>
      <div role="gridcell" className="pair-status">
        <span className={`badge badge-${statusTone(status)}`}>{status}</span>
      </div>
    </div>
  );
});

export interface PairListProps {
  // The scanned folder, against which the rows of repeated stems show where their RAW lies.
  folderPath: string;
  pairs: readonly FilePair[];
  runtime: RuntimeMap;
  selection: readonly string[];
  activePair: FilePair | null;
  onActivate: (pair: FilePair, toggle: boolean) => void;
  onToggle: (dng: string) => void;
}

export function PairList({ folderPath, pairs, runtime, selection, activePair, onActivate, onToggle }: PairListProps) {
  const prefix = useId();
  const gridRef = useRef<HTMLDivElement>(null);
  const selected = useMemo(() => new Set(selection), [selection]);
  const places = useMemo(() => repeatedStemPlaces(pairs, folderPath), [pairs, folderPath]);
  const activeIndex = activePair ? pairs.findIndex((pair) => samePair(pair, activePair)) : -1;
  const rowId = (index: number) => `${prefix}-pair-${index}`;

  useEffect(() => {
    if (activeIndex < 0 || document.activeElement !== gridRef.current) return;
    document.getElementById(rowId(activeIndex))?.scrollIntoView?.({ block: 'nearest' });
  }, [activeIndex]);

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (pairs.length === 0) return;
    const last = pairs.length - 1;
    let target: number | null = null;
    switch (event.key) {
      case 'ArrowDown':
        target = activeIndex < 0 ? 0 : Math.min(activeIndex + 1, last);
        break;
      case 'ArrowUp':
        target = activeIndex < 0 ? 0 : Math.max(activeIndex - 1, 0);
        break;
      case 'Home':
        target = 0;
        break;
      case 'End':
        target = last;
        break;
      case ' ':
        event.preventDefault();
        if (activeIndex >= 0) onToggle(pairs[activeIndex].dng);
        return;
      default:
        return;
    }
    event.preventDefault();
    if (target !== activeIndex) onActivate(pairs[target], false);
  }

  return (
    <div
      ref={gridRef}
      role="grid"
      aria-label="Matched pairs"
      aria-multiselectable="true"
      aria-rowcount={pairs.length}
      aria-activedescendant={activeIndex >= 0 ? rowId(activeIndex) : undefined}
      tabIndex={0}
      className="pair-list"
      onKeyDown={onKeyDown}
    >
      {pairs.map((pair, index) => (
        <PairRow
          key={pair.dng}
          id={rowId(index)}
          pair={pair}
          place={places.get(pair.dng)}
          runtime={runtime.get(pair.dng)}
          active={index === activeIndex}
          checked={selected.has(pair.dng)}
          onActivate={onActivate}
          onToggle={onToggle}
        />
      ))}
    </div>
  );
}
