// Placeholder until the pair report panel lands; its props are the contract with the screen.
import type { FilePair, OutputFlavor, OutputMode } from '../../api/types';
import type { PairRuntime } from '../../shared/runtime';

export interface ReportPanelProps {
  pair: FilePair | null;
  runtime: PairRuntime | undefined;
  outputMode: OutputMode;
  outputFlavor: OutputFlavor;
}

export function ReportPanel(_props: ReportPanelProps) {
  return <section aria-label="Pair Report" />;
}
