// The small previews of a finished output: its primary image and its gain map, fetched from the backend
// once per output and kept while the panel lives.
import { useEffect, useRef, useState } from 'react';
import type { OutputPreview, PipelineReport } from '../../api/types';
import { invoke } from '../../platform';
import { numberMember, outputPath } from './format';

// Previews are data URLs of some tens of kilobytes each; the newest few are enough to flip between pairs.
const CACHE_LIMIT = 24;

// Identifies one written output. A re-run may write a new file under the same path, so the key also holds
// what differs between two runs of the same pair (size of the written file, strength).
export function previewKey(report: PipelineReport | null | undefined): string | null {
  const path = outputPath(report);
  if (!report || !path) return null;
  return [path, numberMember(report.output_size_bytes) ?? '', numberMember(report.strength) ?? ''].join('\u0000');
}

function isPreview(value: unknown): value is OutputPreview {
  const candidate = value as OutputPreview | null;
  return (
    candidate !== null &&
    typeof candidate === 'object' &&
    typeof candidate.primary === 'string' &&
    typeof candidate.gainMap === 'string' &&
    candidate.primary.startsWith('data:image/') &&
    candidate.gainMap.startsWith('data:image/')
  );
}

export type PreviewState = { kind: 'none' } | { kind: 'loading' } | { kind: 'ready'; preview: OutputPreview };

const NONE: PreviewState = { kind: 'none' };
const LOADING: PreviewState = { kind: 'loading' };

// The preview of the report's output. A request is made when the shown output changes, answers for an
// output that is no longer shown are kept for later but not shown, and a failed request shows nothing.
export function useOutputPreview(report: PipelineReport | null | undefined): PreviewState {
  const key = previewKey(report);
  const path = outputPath(report);
  const cache = useRef(new Map<string, OutputPreview>());
  const inFlight = useRef(new Map<string, Promise<OutputPreview | null>>());
  const [state, setState] = useState<{ key: string | null; value: PreviewState }>({ key: null, value: NONE });

  useEffect(() => {
    if (key === null || path === null) return;
    const cached = cache.current.get(key);
    if (cached) {
      setState({ key, value: { kind: 'ready', preview: cached } });
      return;
    }
    let shown = true;
    setState({ key, value: LOADING });
    let request = inFlight.current.get(key);
    if (!request) {
      request = invoke<unknown>('output_preview', { path })
        .then((answer) => (isPreview(answer) ? answer : null))
        .catch(() => null)
        .then((preview) => {
          inFlight.current.delete(key);
          if (preview) {
            cache.current.set(key, preview);
            if (cache.current.size > CACHE_LIMIT) {
              const oldest = cache.current.keys().next().value;
              if (oldest !== undefined) cache.current.delete(oldest);
            }
          }
          return preview;
        });
      inFlight.current.set(key, request);
    }
    void request.then((preview) => {
      if (!shown) return;
      setState({ key, value: preview ? { kind: 'ready', preview } : NONE });
    });
    return () => {
      shown = false;
    };
  }, [key, path]);

  return key !== null && state.key === key ? state.value : NONE;
}
