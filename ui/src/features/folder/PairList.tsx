// The matched pairs, one row each: a grid whose rows are the pairs. The grid itself takes focus; the
// arrow keys, Home and End move the active pair and Space toggles its selection.
import { memo, useEffect, useId, useMemo, useRef, type KeyboardEvent, type MouseEvent } from 'react';
import type { FilePair } from '../../api/types';
import { stageTitle, statusTone } from '../../shared/display';
import type { PairRuntime } from '../../shared/runtime';
import type { RuntimeMap } from '../runs/records';
import { samePair } from '../runs/requests';

interface PairRowProps {
  id: string;
  pair: FilePair;
  runtime: PairRuntime | undefined;
  active: boolean;
  checked: boolean;
  onActivate: (pair: FilePair, toggle: boolean) => void;
  onToggle: (stem: string) => void;
}

// A row renders again only when its own pair, record or highlight changes.
const PairRow = memo(function PairRow({ id, pair, runtime, active, checked, onActivate, onToggle }: PairRowProps) {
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
          aria-label={`Select ${pair.stem} for processing`}
          onClick={(event) => event.stopPropagation()}
          onChange={() => onToggle(pair.stem)}
        />
      </div>
      <div role="gridcell" className="pair-name">
        <span className="pair-stem">{pair.stem}</span>
        <span className="pair-detail">{detail}</span>
      </div>
      <div role="gridcell" className="pair-status">
        <span className={`badge badge-${statusTone(status)}`}>{status}</span>
      </div>
    </div>
  );
});

export interface PairListProps {
  pairs: readonly FilePair[];
  runtime: RuntimeMap;
  selection: readonly string[];
  activePair: FilePair | null;
  onActivate: (pair: FilePair, toggle: boolean) => void;
  onToggle: (stem: string) => void;
}

export function PairList({ pairs, runtime, selection, activePair, onActivate, onToggle }: PairListProps) {
  const prefix = useId();
  const gridRef = useRef<HTMLDivElement>(null);
  const selected = useMemo(() => new Set(selection), [selection]);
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
        if (activeIndex >= 0) onToggle(pairs[activeIndex].stem);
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
          key={`${pair.dng}\u0000${pair.jpeg}`}
          id={rowId(index)}
          pair={pair}
          runtime={runtime.get(pair.stem)}
          active={index === activeIndex}
          checked={selected.has(pair.stem)}
          onActivate={onActivate}
          onToggle={onToggle}
        />
      ))}
    </div>
  );
}
