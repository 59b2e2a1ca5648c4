// Types of the notices generator, for the tests that import it.
import type { ThirdPartyNotices } from '../src/features/about/noticeTypes';

export interface DebianComponent {
  name: string;
  use: string;
  packages: string[];
  licence: string;
  compiledIn?: boolean;
}

export interface NpmComponent {
  name: string;
  version: string | null;
  homepage: string | null;
  licence: string;
  licenceText: string | null;
}

export interface PackageInfo {
  version: string | null;
  homepage: string | null;
}

export interface ParsedCopyright {
  files: { patterns: string[]; copyright: string[]; licence: string }[];
  texts: Map<string, string>;
}

export interface ResolvedDebianComponent extends DebianComponent {
  packageName: string | null;
  version: string | null;
  homepage: string | null;
  copyright: string | null;
  parsed: ParsedCopyright | null;
}

export const COPYRIGHT_LINES_SHOWN: number;
export const DEBIAN_COMPONENTS: DebianComponent[];
export function parseCopyright(text: string): ParsedCopyright | null;
export function licencesOfCopyright(text: string): string[] | null;
export function copyrightLines(lines: string[], limit?: number): { lines: string[]; more: boolean };
export function requirementsOf(expression: string): string[][][];
export function commonLicenceName(term: string): string | null;
export function npmComponents(uiDir: string): NpmComponent[];
export function dpkgInfo(packageName: string): PackageInfo;
export function debianComponents(
  docRoot: string,
  infoOf?: (packageName: string) => PackageInfo,
  components?: DebianComponent[],
): ResolvedDebianComponent[];
export function buildNotices(input: {
  productVersion: string;
  npm: NpmComponent[];
  debian: ResolvedDebianComponent[];
  licenceRoot?: string;
}): ThirdPartyNotices;
export function renderNoticesText(notices: ThirdPartyNotices): string;
export function generateNotices(options?: {
  uiDir?: string;
  docRoot?: string;
  licenceRoot?: string;
  infoOf?: (packageName: string) => PackageInfo;
}): { notices: ThirdPartyNotices; missing: string[] };
export function moduleSource(notices: ThirdPartyNotices): string;
