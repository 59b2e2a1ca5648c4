// One typed function per backend command. Command names and argument keys come from commands.json, the
// list the backend's command table is checked against, so a name or key that the backend does not know
// fails when this module loads instead of when a user clicks.
import { invoke } from '../platform';
import commands from './commands.json';
import type {
  BatchProcessResponse,
  OutputFlavorSupport,
  OutputPreview,
  ProcessOptions,
  ProcessPairInput,
  ProcessResponse,
  ScanFolderResponse,
  StrengthConfig,
  UpdateCheckResult,
} from './types';

interface CommandArg {
  key: string;
  type: string;
  optional: boolean;
}

interface Command {
  name: string;
  args: CommandArg[];
}

const TABLE: readonly Command[] = commands;

function command(name: string, expectedArgs: number): Command {
  const found = TABLE.find((entry) => entry.name === name);
  if (!found) throw new Error(`The backend has no command "${name}".`);
  if (found.args.length !== expectedArgs) {
    throw new Error(`The backend's "${name}" takes ${found.args.length} arguments, not ${expectedArgs}.`);
  }
  return found;
}

// Calls `cmd` with its arguments named by the table, positionally. An optional argument left undefined is
// not sent, so the backend applies its default. Failures reach the caller unchanged: the Error's message is
// the backend's text.
function call<T>(cmd: Command, values: unknown[]): Promise<T> {
  const args: Record<string, unknown> = {};
  cmd.args.forEach((arg, at) => {
    const value = values[at];
    if (value === undefined && arg.optional) return;
    args[arg.key] = value;
  });
  return invoke<T>(cmd.name, args);
}

const SCAN_FOLDER = command('scan_folder', 1);
const PROCESS_PAIR = command('process_pair', 3);
const PROCESS_BATCH = command('process_batch', 2);
const CANCEL_JOB = command('cancel_job', 1);
const STRENGTH_CONFIG = command('strength_config', 0);
const OUTPUT_FLAVOR_SUPPORT = command('output_flavor_support', 0);
const CHECK_FOR_UPDATES = command('check_for_updates', 0);
const OUTPUT_PREVIEW = command('output_preview', 1);

export function scanFolder(path: string): Promise<ScanFolderResponse> {
  return call(SCAN_FOLDER, [path]);
}

export function processPair(dngPath: string, jpegPath: string, options?: ProcessOptions): Promise<ProcessResponse> {
  return call(PROCESS_PAIR, [dngPath, jpegPath, options]);
}

export function processBatch(pairs: ProcessPairInput[], options?: ProcessOptions): Promise<BatchProcessResponse> {
  return call(PROCESS_BATCH, [pairs, options]);
}

// Answers whether a running job had that id; the job itself ends with its own answer.
export function cancelJob(jobId: string): Promise<boolean> {
  return call(CANCEL_JOB, [jobId]);
}

export function strengthConfig(): Promise<StrengthConfig> {
  return call(STRENGTH_CONFIG, []);
}

export function outputFlavorSupport(): Promise<OutputFlavorSupport> {
  return call(OUTPUT_FLAVOR_SUPPORT, []);
}

export function checkForUpdates(): Promise<UpdateCheckResult> {
  return call(CHECK_FOR_UPDATES, []);
}

export function outputPreview(path: string): Promise<OutputPreview> {
  return call(OUTPUT_PREVIEW, [path]);
}

// The names of the commands this module calls, for the check that it covers the whole table.
export const CALLED_COMMANDS: readonly string[] = [
  SCAN_FOLDER,
  PROCESS_PAIR,
  PROCESS_BATCH,
  CANCEL_JOB,
  STRENGTH_CONFIG,
  OUTPUT_FLAVOR_SUPPORT,
  CHECK_FOR_UPDATES,
  OUTPUT_PREVIEW,
].map((cmd) => cmd.name);
