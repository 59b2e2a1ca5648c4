#!/usr/bin/env node
// Writes the third-party notices that the About dialog shows: the npm packages that end up in the page's
// script and the Debian libraries and programs that the desktop program links or runs.
//
// Each component is listed with its version, homepage, licence names and copyright lines; the full text of
// every licence follows once, however many components use it. npm licences come from package-lock.json and
// the packages' LICENSE files; Debian ones from the packages' machine-readable copyright files, with the
// licence texts of /usr/share/common-licenses where Debian keeps one and the copyright file's own License
// paragraph otherwise. A missing or free-form copyright file falls back to the licence names listed below.
//
// The notices stay compact: a component's copyright lines are capped (the copyright file, installed with
// the package, has them all), and the licence texts given are those of each component as a whole (its
// "Files: *" paragraph), one alternative of an "or". The licences of individual files are named.
//
// It runs before every build, type check and test run (npm pre-scripts) and writes a git-ignored module,
// so the notices always describe the packages of the machine that builds. It rewrites the module only
// when its content changed.
//
//   node scripts/third-party-notices.mjs [--out FILE] [--doc-root DIR] [--licence-root DIR] [--stdout]

import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { projectVersion } from './project-version.mjs';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const DEFAULT_OUT = path.join(UI_DIR, 'src', 'features', 'about', 'notices.generated.ts');
// Where Debian installs the packages' copyright files and its common licence texts. The notices always
// name these standard places, whatever directories a run reads.
const DEFAULT_DOC_ROOT = '/usr/share/doc';
const DEFAULT_LICENCE_ROOT = '/usr/share/common-licenses';

// At most this many copyright lines per component; the rest are in the package's copyright file.
export const COPYRIGHT_LINES_SHOWN = 10;

// The Debian components of this build, in the order the notices list them. `packages` are the package
// names that carry the component's copyright file, tried in order (names differ between Debian releases);
// `licence` is written when none of them has a copyright file on the building machine. A `compiledIn`
// component is compiled into the programs and its package is not installed with them, so its notices
// are given in full: every copyright line and the texts of the licences of all its files.
export const DEBIAN_COMPONENTS = [
  {
    name: 'WebKitGTK',
    use: 'Web engine that shows the page in the program window.',
    packages: ['libwebkit2gtk-4.1-0'],
    licence: 'LGPL-2.1-or-later and BSD-2-Clause',
  },
  {
    name: 'GTK 3',
    use: 'Window, dialogs and toolkit of the desktop program.',
    packages: ['libgtk-3-0', 'libgtk-3-0t64'],
    licence: 'LGPL-2.1-or-later',
  },
  {
    name: 'GLib',
    use: 'Event loop, D-Bus and utility library of the desktop program.',
    packages: ['libglib2.0-0', 'libglib2.0-0t64'],
    licence: 'LGPL-2.1-or-later',
  },
  {
    name: 'LibRaw',
    use: 'Decodes the RAW files.',
    packages: ['libraw20', 'libraw23', 'libraw23t64'],
    licence: 'LGPL-2.1 or CDDL-1.0',
  },
  {
    name: 'libjpeg-turbo',
    use: 'Reads and writes JPEG images.',
    packages: ['libjpeg62-turbo', 'libturbojpeg0'],
    licence: 'IJG and BSD-3-Clause and Zlib',
  },
  {
    name: 'libarchive',
    use: 'Unpacks the HDR pipeline that ships inside the program.',
    packages: ['libarchive13', 'libarchive13t64'],
    licence: 'BSD-2-Clause',
  },
  {
    name: 'libcurl',
    use: 'Fetches the release manifest when you check for updates.',
    packages: ['libcurl4', 'libcurl4t64'],
    licence: 'curl',
  },
  {
    name: 'OpenSSL',
    use: 'TLS for the update check, and checksums.',
    packages: ['libssl3', 'libssl3t64'],
    licence: 'Apache-2.0',
  },
  {
    name: 'Brotli',
    use: "Decompresses the page's files inside the program.",
    packages: ['libbrotli1'],
    licence: 'MIT',
  },
  {
    name: '{fmt}',
    use: 'Text formatting.',
    packages: ['libfmt9', 'libfmt10'],
    licence: 'MIT',
  },
  {
    name: 'JSON for Modern C++ (nlohmann-json)',
    use: 'Reads and writes JSON; header-only, compiled into the programs.',
    packages: ['nlohmann-json3-dev'],
    licence: 'MIT',
    compiledIn: true,
  },
  {
    name: 'ExifTool',
    use: 'A separate program that the HDR pipeline runs to read RAW file tags.',
    packages: ['libimage-exiftool-perl'],
    licence: 'Artistic-1.0-Perl or GPL-1.0-or-later',
  },
];

const LICENCE_FILES = ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'LICENCE', 'LICENCE.md', 'license', 'license.md'];

// The licence texts that Debian keeps in /usr/share/common-licenses, by file name. Only versioned names:
// an unversioned "GPL" in a copyright file does not say which text applies.
const COMMON_LICENCES = [
  'Apache-2.0', 'Artistic', 'CC0-1.0', 'GFDL-1.2', 'GFDL-1.3', 'GPL-1', 'GPL-2', 'GPL-3', 'LGPL-2', 'LGPL-2.1',
  'LGPL-3', 'MPL-1.1', 'MPL-2.0',
];
// Licences whose text is incomplete without another one.
const LICENCE_REQUIRES = { 'LGPL-3': ['GPL-3'] };

function readText(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

function debianDocFile(packageName) {
  return `${DEFAULT_DOC_ROOT}/${packageName}/copyright`;
}

// ---------------------------------------------------------------------------------------------------
// Debian copyright files (copyright-format 1.0)

// The paragraphs of a deb822 file, each a map from the lower-cased field name to the field's first line
// and its continuation lines.
function paragraphsOf(text) {
  const paragraphs = [];
  let fields = null;
  let field = null;
  for (const line of text.replace(/\r\n?/g, '\n').split('\n')) {
    if (line.trim() === '') {
      if (fields) paragraphs.push(fields);
      fields = null;
      field = null;
    } else if (/^[ \t]/.test(line)) {
      field?.lines.push(line);
    } else {
      const match = /^([^:\s]+):[ \t]*(.*)$/.exec(line);
      if (!match) continue;
      fields ??= new Map();
      field = { value: match[2].trim(), lines: [] };
      fields.set(match[1].toLowerCase(), field);
    }
  }
  if (fields) paragraphs.push(fields);
  return paragraphs;
}

// The text of continuation lines: their common indentation removed, " ." as an empty line.
function blockText(lines) {
  const indents = lines.filter((line) => line.trim() !== '').map((line) => /^[ \t]*/.exec(line)[0].length);
  const cut = indents.length > 0 ? Math.min(...indents) : 0;
  const out = lines.map((line) => (line.trim() === '.' ? '' : line.slice(cut).trimEnd()));
  while (out.length > 0 && out[out.length - 1] === '') out.pop();
  while (out.length > 0 && out[0] === '') out.shift();
  return out.join('\n');
}

function isPackaging(patterns) {
  return patterns.every((pattern) => pattern.startsWith('debian/'));
}

// A machine-readable copyright file: its Files paragraphs (without the ones that cover only the
// packaging, debian/*) with their patterns, copyright lines and licence, and the licence texts it gives,
// by lower-cased licence name. Null when the file is not in that format.
export function parseCopyright(text) {
  const paragraphs = paragraphsOf(text);
  const format = paragraphs[0]?.get('format')?.value ?? '';
  if (!/copyright-format|dep5/i.test(format)) return null;
  const files = [];
  const standalone = new Map();
  const inFiles = new Map();
  for (const fields of paragraphs.slice(1)) {
    const licence = fields.get('license');
    if (!licence) continue;
    const name = licence.value;
    const licenceText = blockText(licence.lines);
    const filesField = fields.get('files');
    if (licenceText && name) {
      const texts = filesField ? inFiles : standalone;
      if (!texts.has(name.toLowerCase())) texts.set(name.toLowerCase(), licenceText);
    }
    if (!filesField || !name) continue;
    const patterns = [filesField.value, ...filesField.lines].join(' ').split(/\s+/).filter(Boolean);
    if (patterns.length === 0 || isPackaging(patterns)) continue;
    const copyrightField = fields.get('copyright');
    const copyright = copyrightField
      ? [copyrightField.value, ...copyrightField.lines].map((line) => line.trim()).filter((line) => line && line !== '.')
      : [];
    files.push({ patterns, copyright, licence: name });
  }
  // A standalone License paragraph is the file's own text of that licence; a Files paragraph's text
  // stands in where there is none.
  const texts = new Map([...inFiles, ...standalone]);
  return { files, texts };
}

// The licence names of a machine-readable copyright file: the licence of each Files paragraph, the one
// for "*" first, without the paragraphs that cover only the packaging and without repeats. Null when the
// file is not in that format or names no licence.
export function licencesOfCopyright(text) {
  const parsed = parseCopyright(text);
  if (!parsed) return null;
  const names = uniqueLicences(parsed.files);
  return names.length > 0 ? names : null;
}

function uniqueLicences(files) {
  const main = files.filter((file) => file.patterns.includes('*')).map((file) => file.licence);
  const rest = files.filter((file) => !file.patterns.includes('*')).map((file) => file.licence);
  return uniqueNames([...main, ...rest]);
}

// Licence names without repeats; copyright files do not always spell a name the same way ("Zlib", "zlib").
function uniqueNames(names) {
  const seen = new Set();
  return names.filter((name) => !seen.has(name.toLowerCase()) && seen.add(name.toLowerCase()));
}

// The key under which two copyright lines are the same notice: case, "Copyright", "(C)" and "©",
// spacing and closing punctuation do not count.
function copyrightKey(line) {
  return line
    .toLowerCase()
    .replace(/\bcopyright\b|\(c\)|©/g, ' ')
    .replace(/[\s.,;:]+$/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

// A component's copyright lines: deduplicated, in the order given, at most `limit` of them. `more` tells
// whether some were left out.
export function copyrightLines(lines, limit = COPYRIGHT_LINES_SHOWN) {
  const seen = new Set();
  const unique = [];
  for (const raw of lines) {
    const line = raw.replace(/\s+/g, ' ').trim();
    const key = copyrightKey(line);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    // Copyright fields usually give only the years and the holder.
    unique.push(/^copyright\b/i.test(line) ? line : `Copyright ${line}`);
  }
  return { lines: unique.slice(0, limit), more: unique.length > limit };
}

// The copyright lines of a free-form copyright file or LICENSE file: the lines that begin with
// "Copyright" and then "(C)", "©" or a year ("Copyright notice" and "Copyright:" are not notices).
function copyrightStatements(text) {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => /^(copyright\s+(\(c\)|©|\d{4})|\(c\)\s*\d{4}|©\s*\d{4})/i.test(line));
}

// ---------------------------------------------------------------------------------------------------
// Licence expressions and texts

// A licence expression (copyright-format 1.0, or SPDX as in the table above) as the licences it needs:
// a list of requirements that all apply, each a list of alternatives, each the list of licences that
// alternative needs. "and" binds tighter than "or"; ", and" and ", or" bind loosest.
export function requirementsOf(expression) {
  const requirements = [];
  for (const group of expression.split(/\s*,\s*and\s+/i)) {
    const alternatives = group.includes(',')
      ? group.split(/\s*,\s*or\s+/i).map((part) => termsOf(part))
      : group.split(/\s+or\s+/i).map((part) => part.split(/\s+and\s+/i).map((term) => term.trim()).filter(Boolean));
    const usable = alternatives.filter((terms) => terms.length > 0);
    if (usable.length > 0) requirements.push(usable);
  }
  return requirements;
}

// Whether a licence expression is met by licences that all apply (lower-cased names).
function grantedBy(expression, terms) {
  return requirementsOf(expression).every((alternatives) =>
    alternatives.some((needed) => needed.every((term) => terms.has(term.toLowerCase()))),
  );
}

function termsOf(expression) {
  return expression
    .split(/\s*,?\s+(?:and|or)\s+/i)
    .map((term) => term.replace(/^[\s(]+|[\s)]+$/g, ''))
    .filter(Boolean);
}

// The name of Debian's common licence text for a licence name: "LGPL-2.1+", "LGPL-2.1-or-later" and
// "LGPL-2.1" are all LGPL-2.1. Null for licences Debian keeps no text of.
export function commonLicenceName(term) {
  let name = term.replace(/\s+with\s+.*$/i, '').trim();
  name = name.replace(/\+$/, '').replace(/-(or-later|only)$/i, '');
  name = name.replace(/^(L?GPL|GFDL)-(\d)\.0$/i, '$1-$2');
  if (/^Artistic-1\.0-Perl$/i.test(name)) name = 'Artistic';
  return COMMON_LICENCES.find((common) => common.toLowerCase() === name.toLowerCase()) ?? null;
}

function normalised(text) {
  return text.replace(/\s+/g, ' ').trim();
}

// The texts that make up one licence of a component: Debian's common text when it keeps one, the
// copyright file's own text otherwise; for "X with Y exception" also the file's text of the exception.
function textsOfTerm(term, ownTexts, licenceRoot) {
  const out = [];
  const base = term.replace(/\s+with\s+.*$/i, '').trim();
  const common = commonLicenceName(base);
  const commonNames = common ? [common, ...(LICENCE_REQUIRES[common] ?? [])] : [];
  for (const name of commonNames) {
    const text = readText(path.join(licenceRoot, name));
    if (text !== null && text.trim()) out.push({ key: `common:${name}`, name, text: text.trimEnd() });
  }
  const haveCommon = out.length > 0;
  const own = ownTexts?.get(term.toLowerCase());
  if (base !== term && own) out.push({ key: `text:${term.toLowerCase()}:${normalised(own)}`, name: term, text: own });
  else if (!haveCommon) {
    const text = own ?? ownTexts?.get(base.toLowerCase());
    if (text) out.push({ key: `text:${base.toLowerCase()}:${normalised(text)}`, name: base, text });
  }
  return out;
}

// Picks the licence texts the notices give: every requirement of every component's licence, and of each
// "or" the alternative whose texts are all at hand, preferring texts already given for another component,
// then the first. Each text is given once, with the components that use it.
function selectLicenceTexts(requests) {
  const chosen = new Map();
  const add = (entry, user) => {
    const known = chosen.get(entry.key);
    if (known) {
      if (!known.usedBy.includes(user)) known.usedBy.push(user);
    } else {
      chosen.set(entry.key, { name: entry.name, usedBy: [user], text: entry.text });
    }
  };
  const pending = [];
  for (const request of requests) {
    for (const alternatives of request.requirements) {
      const resolved = alternatives.map((terms) => terms.map((term) => request.textsOf(term)));
      if (resolved.length === 1) resolved[0].flat().forEach((entry) => add(entry, request.user));
      else pending.push({ resolved, user: request.user });
    }
  }
  for (const { resolved, user } of pending) {
    const complete = resolved.filter((terms) => terms.every((texts) => texts.length > 0));
    const candidates = complete.length > 0 ? complete : resolved;
    let best = candidates[0];
    let bestShared = -1;
    for (const terms of candidates) {
      const entries = terms.flat();
      const shared = entries.filter((entry) => chosen.has(entry.key)).length;
      if (entries.length > 0 && shared === entries.length && shared > bestShared) {
        best = terms;
        bestShared = shared;
      }
    }
    best.flat().forEach((entry) => add(entry, user));
  }
  return [...chosen.values()].sort(
    (a, b) => a.name.localeCompare(b.name, 'en', { sensitivity: 'base' }) || a.usedBy[0].localeCompare(b.usedBy[0]),
  );
}

// ---------------------------------------------------------------------------------------------------
// Components

// The npm packages that the page's script bundles: every package of the lock file that is not a
// development dependency.
export function npmComponents(uiDir) {
  const lock = JSON.parse(readFileSync(path.join(uiDir, 'package-lock.json'), 'utf8'));
  const components = [];
  for (const [key, entry] of Object.entries(lock.packages ?? {})) {
    if (!key.startsWith('node_modules/') || entry.dev || entry.devOptional || entry.link) continue;
    const name = key.slice(key.lastIndexOf('node_modules/') + 'node_modules/'.length);
    let licenceText = null;
    for (const file of LICENCE_FILES) {
      licenceText = readText(path.join(uiDir, key, file));
      if (licenceText !== null) break;
    }
    let homepage = null;
    try {
      const manifest = JSON.parse(readText(path.join(uiDir, key, 'package.json')) ?? '{}');
      if (typeof manifest.homepage === 'string' && /^https?:\/\//.test(manifest.homepage)) homepage = manifest.homepage;
    } catch {
      // No homepage then.
    }
    components.push({
      name,
      version: entry.version ?? null,
      homepage,
      licence: entry.license ?? 'see the package',
      licenceText: licenceText?.trimEnd() ?? null,
    });
  }
  return components.sort((a, b) => a.name.localeCompare(b.name));
}

// The version and homepage of an installed Debian package; nulls when dpkg does not know it.
export function dpkgInfo(packageName) {
  try {
    const [version = '', homepage = ''] = execFileSync('dpkg-query', ['-W', '-f=${Version}\n${Homepage}', packageName], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).split('\n');
    return { version: version.trim() || null, homepage: homepage.trim() || null };
  } catch {
    return { version: null, homepage: null };
  }
}

// Each Debian component with what its copyright file says: the first of its packages that has one.
export function debianComponents(docRoot, infoOf = dpkgInfo, components = DEBIAN_COMPONENTS) {
  return components.map((component) => {
    for (const packageName of component.packages) {
      const copyright = readText(path.join(docRoot, packageName, 'copyright'));
      if (copyright === null) continue;
      const info = infoOf(packageName);
      return { ...component, packageName, version: info.version, homepage: info.homepage, copyright, parsed: parseCopyright(copyright) };
    }
    return { ...component, packageName: null, version: null, homepage: null, copyright: null, parsed: null };
  });
}

// The notices of one Debian component and the licences whose texts it needs.
function debianNotice(component) {
  const { parsed, packageName } = component;
  const shownPackage = packageName ?? component.packages[0];
  const base = {
    name: component.name,
    origin: 'debian',
    packageName: shownPackage,
    version: component.version,
    homepage: component.homepage,
    use: component.use,
  };
  if (component.copyright === null) {
    return {
      notice: {
        ...base,
        licence: component.licence,
        otherLicences: [],
        copyright: [],
        moreCopyright: null,
        note:
          `The Debian copyright file of ${shownPackage} was not available when this build was made, so the licence ` +
          `is given as listed for this build; the copyright notices are in ${debianDocFile(shownPackage)}.`,
      },
      expressions: [component.licence],
      ownTexts: null,
    };
  }
  const limit = component.compiledIn ? Infinity : COPYRIGHT_LINES_SHOWN;
  if (parsed === null || parsed.files.length === 0) {
    const { lines, more } = copyrightLines(copyrightStatements(component.copyright), limit);
    return {
      notice: {
        ...base,
        licence: component.licence,
        otherLicences: [],
        copyright: lines,
        moreCopyright: more ? `and others; see ${debianDocFile(packageName)}` : null,
        note: `The licence is given as listed for this build; ${debianDocFile(packageName)} has it in full.`,
      },
      expressions: [component.licence],
      ownTexts: null,
    };
  }
  // The component as a whole is under the licence of its "*" paragraph; a copyright file that lists every
  // file on its own puts the whole component under all of its licences.
  const whole = parsed.files.filter((file) => file.patterns.includes('*'));
  const main = uniqueNames((whole.length > 0 ? whole : parsed.files).map((file) => file.licence));
  // Other files' licences that the component's own licence already grants add nothing to the list.
  const mainTerms = new Set(main.flatMap((name) => requirementsOf(name).flat(2)).map((term) => term.toLowerCase()));
  const others = uniqueLicences(parsed.files).filter((licence) => !grantedBy(licence, mainTerms));
  const ordered = [...whole, ...parsed.files.filter((file) => !whole.includes(file))];
  const { lines, more } = copyrightLines(ordered.flatMap((file) => file.copyright), limit);
  return {
    notice: {
      ...base,
      licence: main.join('; '),
      otherLicences: others,
      copyright: lines,
      moreCopyright: more ? `and others; see ${debianDocFile(packageName)}` : null,
      note: null,
    },
    expressions: component.compiledIn ? [...main, ...others] : main,
    ownTexts: parsed.texts,
  };
}

function npmNotice(component) {
  const { lines } = copyrightLines(component.licenceText ? copyrightStatements(component.licenceText) : [], Infinity);
  return {
    name: component.name,
    origin: 'npm',
    packageName: component.name,
    version: component.version,
    homepage: component.homepage,
    use: "Part of the page's script.",
    licence: component.licence,
    otherLicences: [],
    copyright: lines,
    moreCopyright: null,
    note: component.licenceText === null ? 'The licence text was not available when this build was made.' : null,
  };
}

export function buildNotices({ productVersion, npm, debian, licenceRoot = DEFAULT_LICENCE_ROOT }) {
  const requests = [];
  const components = [];
  for (const component of npm) {
    components.push(npmNotice(component));
    const entry = component.licenceText
      ? [{ key: `text:${component.licence.toLowerCase()}:${normalised(component.licenceText)}`, name: component.licence, text: component.licenceText }]
      : [];
    requests.push({ user: component.name, requirements: [[[component.licence]]], textsOf: () => entry });
  }
  for (const component of debian) {
    const { notice, expressions, ownTexts } = debianNotice(component);
    components.push(notice);
    for (const expression of expressions) {
      requests.push({
        user: component.name,
        requirements: requirementsOf(expression),
        textsOf: (term) => textsOfTerm(term, ownTexts, licenceRoot),
      });
    }
  }
  const intro =
    `Glintrove ${productVersion} is built with, links or runs the third-party components listed below. ` +
    'Each is used under its own licence, and nothing in the Glintrove Terms of Service limits the rights ' +
    'that licence gives you. Each component is listed with its licences and copyright notices; the full text ' +
    'of each licence follows the list, once. Where a licence offers a choice ("or"), the text of the licence ' +
    'chosen is given. For a Debian package, its copyright file, /usr/share/doc/<package>/copyright, holds ' +
    'all of its copyright notices and the texts of the licences of its individual files.';
  return { intro, components, licences: selectLicenceTexts(requests) };
}

// ---------------------------------------------------------------------------------------------------
// Output

function wrap(text, width = 100, indent = '') {
  const lines = [];
  let line = '';
  for (const word of text.split(/\s+/).filter(Boolean)) {
    if (line && line.length + 1 + word.length > width) {
      lines.push(line);
      line = indent + word;
    } else {
      line = line ? `${line} ${word}` : word;
    }
  }
  if (line) lines.push(line);
  return lines.join('\n');
}

function titled(name, version) {
  return version ? `${name} ${version}` : name;
}

// The notices as one plain-text document.
export function renderNoticesText(notices) {
  const rule = '-'.repeat(100);
  const out = ['Glintrove Third-Party Notices', '', wrap(notices.intro), ''];
  for (const component of notices.components) {
    out.push(rule, titled(component.name, component.version), '');
    out.push(component.origin === 'npm' ? `npm package ${component.packageName}` : `Debian package ${component.packageName}`);
    if (component.homepage) out.push(`Homepage: ${component.homepage}`);
    out.push(component.use, wrap(`Licence: ${component.licence}`, 100, '  '));
    if (component.otherLicences.length > 0) {
      out.push(wrap(`Individual files also under: ${component.otherLicences.join('; ')}`, 100, '  '));
    }
    if (component.note) out.push(wrap(component.note));
    if (component.copyright.length > 0) {
      out.push('', ...component.copyright);
      if (component.moreCopyright) out.push(component.moreCopyright);
    }
    out.push('');
  }
  out.push(rule, 'Licence texts', '');
  for (const licence of notices.licences) {
    out.push(rule, `${licence.name} - used by ${licence.usedBy.join(', ')}`, '', licence.text, '');
  }
  return `${out.join('\n')}`;
}

export function generateNotices({
  uiDir = UI_DIR,
  docRoot = DEFAULT_DOC_ROOT,
  licenceRoot = DEFAULT_LICENCE_ROOT,
  infoOf = dpkgInfo,
} = {}) {
  const productVersion = projectVersion(path.join(uiDir, '..'));
  const npm = npmComponents(uiDir);
  const debian = debianComponents(docRoot, infoOf);
  const missing = [
    ...npm.filter((component) => component.licenceText === null).map((component) => `npm package ${component.name}`),
    ...debian.filter((component) => component.copyright === null).map((component) => component.name),
  ];
  return { notices: buildNotices({ productVersion, npm, debian, licenceRoot }), missing };
}

export function moduleSource(notices) {
  return (
    '// Generated by scripts/third-party-notices.mjs before every build, type check and test run; do not edit.\n' +
    "import type { ThirdPartyNotices } from './noticeTypes';\n\n" +
    `export const THIRD_PARTY_NOTICES: ThirdPartyNotices = ${JSON.stringify(notices, null, 1)};\n`
  );
}

function main(argv) {
  let out = DEFAULT_OUT;
  let docRoot = DEFAULT_DOC_ROOT;
  let licenceRoot = DEFAULT_LICENCE_ROOT;
  let toStdout = false;
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--out' && argv[i + 1]) out = path.resolve(argv[++i]);
    else if (arg === '--doc-root' && argv[i + 1]) docRoot = path.resolve(argv[++i]);
    else if (arg === '--licence-root' && argv[i + 1]) licenceRoot = path.resolve(argv[++i]);
    else if (arg === '--stdout') toStdout = true;
    else {
      console.error(`third-party-notices: unknown argument ${arg}`);
      return 2;
    }
  }
  const { notices, missing } = generateNotices({ docRoot, licenceRoot });
  for (const what of missing) {
    console.error(`third-party-notices: no licence file for ${what}; its licence is given as listed for this build`);
  }
  if (toStdout) {
    process.stdout.write(`${renderNoticesText(notices)}\n`);
    return 0;
  }
  const source = moduleSource(notices);
  if (readText(out) !== source) {
    mkdirSync(path.dirname(out), { recursive: true });
    writeFileSync(out, source);
  }
  return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
