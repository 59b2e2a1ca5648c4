// The right-hand panel: everything the page knows about the active pair, from its status and the pipeline's
// report to the failure text and the pair's recent progress events.
import { useState } from 'react';
import type { FilePair, OutputFlavor, OutputMode, PipelineReport } from '../../api/types';
import { revealItem } from '../../platform';
import { FailureDisplay } from '../../shared/FailureDisplay';
import { stageTitle, statusTone } from '../../shared/display';
import type { PairRuntime } from '../../shared/runtime';
import { flavorLabel, numberMember, outputPath, reportGrids, warningsOf, type Metric } from './format';
import { useOutputPreview } from './useOutputPreview';
import './report.css';

export interface ReportPanelProps {
  pair: FilePair | null;
  runtime: PairRuntime | undefined;
  outputMode: OutputMode;
  outputFlavor: OutputFlavor;
}

export const NO_PAIR_PLACEHOLDER = 'Scan a folder to inspect matched RAW + JPEG pairs.';
export const TIMELINE_PLACEHOLDER =
  'Scan a shoot folder, inspect the matched pairs, then run your selected set or the full batch. Stage events and alignment details will appear here.';
const RESEARCH_WARNING =
  'Internal research output. Glintrove currently ships Ultra HDR Master and Web HDR only; Apple-specific paths are kept hidden for internal comparison work.';
const WEB_NOTE =
  'Web HDR uses the fixed web-delivery preset for a smaller final JPEG. It stays visually close to the camera JPEG, but it is not the untouched SOOC master.';

function MetricGrid({ metrics, label }: { metrics: Metric[]; label: string }) {
  return (
    <dl className="report-grid" aria-label={label}>
      {metrics.map((metric) => (
        <div className="report-metric" key={metric.label}>
          <dt>{metric.label}</dt>
          <dd>{metric.value}</dd>
        </div>
      ))}
    </dl>
  );
}

function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function OutputCard({ path }: { path: string | null }) {
  // Keyed by the path by its parent, so an error never outlives the output it was about.
  const [revealError, setRevealError] = useState<string | null>(null);

  function reveal(target: string) {
    setRevealError(null);
    revealItem(target).catch((error: unknown) => setRevealError(errorText(error)));
  }

  return (
    <div className="report-card report-output">
      <p className="report-card-label">Output JPEG</p>
      <p className="report-path">{path ?? 'n/a'}</p>
      {path && (
        <button type="button" className="button report-reveal" onClick={() => reveal(path)}>
          Show in Folder
        </button>
      )}
      {revealError && <p className="report-reveal-error" role="alert">{revealError}</p>}
    </div>
  );
}

function OutputPreviews({ report }: { report: PipelineReport }) {
  const state = useOutputPreview(report);
  if (state.kind === 'none') return null;
  const width = numberMember(report.width);
  const height = numberMember(report.height);
  // The boxes take the output's proportions before the pictures arrive, so the panel does not jump.
  const aspectRatio = width && height && width > 0 && height > 0 ? `${width} / ${height}` : '3 / 2';
  const name = fileName(outputPath(report) ?? '');
  const ready = state.kind === 'ready' ? state.preview : null;
  return (
    <div className="report-previews" aria-busy={ready ? undefined : true}>
      <figure className="report-preview">
        <div className="report-preview-box" style={{ aspectRatio }}>
          {ready && (
            <img src={ready.primary} alt={`${name}: the camera JPEG that every viewer shows`} decoding="async" />
          )}
        </div>
        <figcaption>Camera JPEG</figcaption>
      </figure>
      <figure className="report-preview">
        <div className="report-preview-box" style={{ aspectRatio }}>
          {ready && (
            <img
              src={ready.gainMap}
              alt={`${name}: gain map, lighter where an HDR display brightens the picture`}
              decoding="async"
            />
          )}
        </div>
        <figcaption>Where HDR brightens</figcaption>
      </figure>
    </div>
  );
}

function ReportDetails({ report }: { report: PipelineReport }) {
  const flavor = report.output_flavor;
  const [tuning, geometry, checks] = reportGrids(report);
  const warnings = warningsOf(report);
  const path = outputPath(report);
  return (
    <>
      {(flavor === 'apple-friendly' || flavor === 'apple-native') && (
        <div className="report-card report-warning">{RESEARCH_WARNING}</div>
      )}
      {flavor === 'web-hdr' && <p className="report-note">{WEB_NOTE}</p>}
      <OutputCard key={path ?? ''} path={path} />
      {path && <OutputPreviews report={report} />}
      <MetricGrid metrics={tuning} label="Tuning" />
      <MetricGrid metrics={geometry} label="Geometry" />
      <MetricGrid metrics={checks} label="Validation" />
      {warnings.length > 0 && (
        <div className="report-card report-warning" aria-label="Warnings">
          {warnings.map((warning, index) => (
            <p key={index}>{warning}</p>
          ))}
        </div>
      )}
    </>
  );
}

function Timeline({ runtime }: { runtime: PairRuntime | undefined }) {
  const events = runtime?.events ?? [];
  if (events.length === 0) return <p className="report-placeholder">{TIMELINE_PLACEHOLDER}</p>;
  return (
    <ol className="report-timeline" aria-label="Timeline">
      {events.map((event, index) => (
        <li key={index} className="report-event">
          <span className={`report-dot report-tone-${statusTone(event.status)}`} aria-hidden="true" />
          <span>
            <strong>{stageTitle(event.stage)}</strong> <span className="report-event-message">{event.message}</span>
          </span>
        </li>
      ))}
    </ol>
  );
}

export function ReportPanel({ pair, runtime, outputMode, outputFlavor }: ReportPanelProps) {
  const report = runtime?.report ?? null;
  return (
    <section className="report-panel" aria-label="Pair Report">
      <p className="kicker report-kicker">Pair Report</p>
      <h2 className="report-heading">{pair ? pair.stem : 'No Pair Selected'}</h2>
      {!pair ? (
        <p className="report-placeholder">{NO_PAIR_PLACEHOLDER}</p>
      ) : (
        <>
          <MetricGrid
            label="Status"
            metrics={[
              { label: 'Status', value: runtime?.status ?? 'Pending' },
              { label: 'Last stage', value: stageTitle(runtime?.stage) },
              { label: 'Events', value: String(runtime?.events.length ?? 0) },
              { label: 'Output strategy', value: outputMode === 'alongsideOriginals' ? 'Alongside originals' : 'Separate folder' },
              {
                label: 'HDR flavor',
                value: report
                  ? flavorLabel(report.output_flavor)
                  : flavorLabel(outputFlavor === 'webHdr' ? 'web-hdr' : 'ultrahdr'),
              },
            ]}
          />
          {report && <ReportDetails report={report} />}
          {runtime?.error && <FailureDisplay text={runtime.error} />}
          <Timeline runtime={runtime} />
        </>
      )}
    </section>
  );
}
