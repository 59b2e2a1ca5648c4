// Types of the notices generator, for the tests that import it.

export interface DebianComponent {
  name: string;
  use: string;
  packages: string[];
  licence: string;
}

export interface NpmComponent {
  name: string;
  version: string | null;
  licence: string;
  licenceText: string | null;
}

export interface ResolvedDebianComponent extends DebianComponent {
  packageName: string | null;
  version: string | null;
  licences: string[];
  copyright: string | null;
}

export const DEBIAN_COMPONENTS: DebianComponent[];
export function licencesOfCopyright(text: string): string[] | null;
export function npmComponents(uiDir: string): NpmComponent[];
export function dpkgVersion(packageName: string): string | null;
export function debianComponents(
  docRoot: string,
  versionOf?: (packageName: string) => string | null,
  components?: DebianComponent[],
): ResolvedDebianComponent[];
export function renderNotices(input: { productVersion: string; npm: NpmComponent[]; debian: ResolvedDebianComponent[] }): string;
export function generateNotices(options?: {
  uiDir?: string;
  docRoot?: string;
  versionOf?: (packageName: string) => string | null;
}): { text: string; missing: string[] };
export function moduleSource(text: string): string;
