#!/usr/bin/env node
// Writes the third-party notices that the About dialog shows: the npm packages that end up in the page's
// script and the Debian libraries and programs that the desktop program links or runs, each with its
// licence. npm licences come from package-lock.json and node_modules; Debian licences from the packages'
// copyright files, with the licence names below as the fallback when a copyright file is missing.
//
// It runs before every build, type check and test run (npm pre-scripts) and writes a git-ignored module,
// so the notices always describe the packages of the machine that builds. It rewrites the module only
// when its content changed.
//
//   node scripts/third-party-notices.mjs [--out FILE] [--doc-root DIR] [--stdout]

import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const DEFAULT_OUT = path.join(UI_DIR, 'src', 'features', 'about', 'notices.generated.ts');
const DEFAULT_DOC_ROOT = '/usr/share/doc';

// The Debian components of this build, in the order the notices list them. `packages` are the package
// names that carry the component's copyright file, tried in order (names differ between Debian releases);
// `licence` is written when none of them has a copyright file on the building machine.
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
  },
  {
    name: 'ExifTool',
    use: 'A separate program that the HDR pipeline runs to read RAW file tags.',
    packages: ['libimage-exiftool-perl'],
    licence: 'Artistic-1.0-Perl or GPL-1.0-or-later',
  },
];

const RULE = '-'.repeat(100);
const LICENCE_FILES = ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'LICENCE', 'LICENCE.md', 'license', 'license.md'];

function readText(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

// The licence names of a machine-readable Debian copyright file (copyright-format 1.0): the licence of
// each Files paragraph, the one for "*" first, without the paragraphs that cover only the packaging
// (debian/*). Null when the file is not in that format or names no licence.
export function licencesOfCopyright(text) {
  if (!/^Format:\s*\S*copyright-format/m.test(text)) return null;
  const paragraphs = text.replace(/\r\n?/g, '\n').split(/\n[ \t]*\n/);
  const main = [];
  const rest = [];
  for (const paragraph of paragraphs) {
    const files = /^Files:[ \t]*(.*(?:\n[ \t]+.*)*)/m.exec(paragraph);
    const licence = /^License:[ \t]*(.*)$/m.exec(paragraph);
    if (!files || !licence || licence[1].trim() === '') continue;
    const patterns = files[1].split(/\s+/).filter(Boolean);
    if (patterns.every((pattern) => pattern.startsWith('debian/'))) continue;
    (patterns.includes('*') ? main : rest).push(licence[1].trim());
  }
  const names = [...new Set([...main, ...rest])];
  return names.length > 0 ? names : null;
}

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
    components.push({ name, version: entry.version ?? null, licence: entry.license ?? 'see the package', licenceText });
  }
  return components.sort((a, b) => a.name.localeCompare(b.name));
}

export function dpkgVersion(packageName) {
  try {
    const version = execFileSync('dpkg-query', ['-W', '-f=${Version}', packageName], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).trim();
    return version || null;
  } catch {
    return null;
  }
}

// Each Debian component with the copyright file of the first of its packages that has one.
export function debianComponents(docRoot, versionOf = dpkgVersion, components = DEBIAN_COMPONENTS) {
  return components.map((component) => {
    for (const packageName of component.packages) {
      const copyright = readText(path.join(docRoot, packageName, 'copyright'));
      if (copyright === null) continue;
      return {
        ...component,
        packageName,
        version: versionOf(packageName),
        licences: licencesOfCopyright(copyright) ?? [component.licence],
        copyright,
      };
    }
    return { ...component, packageName: null, version: null, licences: [component.licence], copyright: null };
  });
}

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

export function renderNotices({ productVersion, npm, debian }) {
  const out = [];
  out.push('Glintrove Third-Party Notices', '');
  out.push(
    wrap(
      `Glintrove ${productVersion} is built with, links or runs the third-party components listed below. ` +
        'Each is used under its own licence, and nothing in the Glintrove Terms of Service limits the rights ' +
        'that licence gives you. The licence and the copyright notices of every component follow the list. ' +
        'For the Debian packages they are the Debian copyright files of the packages this build was made with.',
    ),
    '',
  );
  out.push('Components', '');
  for (const component of npm) out.push(`  ${titled(component.name, component.version)} (npm) - ${component.licence}`);
  for (const component of debian) {
    out.push(`  ${titled(component.name, component.version)} (Debian) - ${component.licences[0]}`);
  }

  for (const component of npm) {
    out.push('', RULE, titled(component.name, component.version), '');
    out.push(`Part of the page's script. npm package "${component.name}".`);
    out.push(`Licence: ${component.licence}`, '');
    out.push(component.licenceText?.trimEnd() ?? 'The licence text was not available when this build was made.');
  }

  for (const component of debian) {
    out.push('', RULE, titled(component.name, component.version), '');
    out.push(component.use);
    out.push(`Licence: ${component.licences[0]}`);
    if (component.licences.length > 1) {
      out.push(wrap(`Parts are also under: ${component.licences.slice(1).join('; ')}`, 100, '  '));
    }
    out.push('');
    if (component.copyright !== null) {
      out.push(`Debian package ${component.packageName}, copyright file:`, '');
      out.push(component.copyright.trimEnd());
    } else {
      out.push(
        wrap(
          `The Debian copyright file (package ${component.packages[0]}) was not available when this build was ` +
            'made, so the licence is given by name only.',
        ),
      );
    }
  }
  return `${out.join('\n')}\n`;
}

export function generateNotices({ uiDir = UI_DIR, docRoot = DEFAULT_DOC_ROOT, versionOf = dpkgVersion } = {}) {
  const productVersion = JSON.parse(readFileSync(path.join(uiDir, 'package.json'), 'utf8')).version;
  const npm = npmComponents(uiDir);
  const debian = debianComponents(docRoot, versionOf);
  const missing = [
    ...npm.filter((component) => component.licenceText === null).map((component) => `npm package ${component.name}`),
    ...debian.filter((component) => component.copyright === null).map((component) => component.name),
  ];
  return { text: renderNotices({ productVersion, npm, debian }), missing };
}

export function moduleSource(text) {
  return (
    '// Generated by scripts/third-party-notices.mjs before every build, type check and test run; do not edit.\n' +
    `export const THIRD_PARTY_NOTICES: string = ${JSON.stringify(text)};\n`
  );
}

function main(argv) {
  let out = DEFAULT_OUT;
  let docRoot = DEFAULT_DOC_ROOT;
  let toStdout = false;
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--out' && argv[i + 1]) out = path.resolve(argv[++i]);
    else if (arg === '--doc-root' && argv[i + 1]) docRoot = path.resolve(argv[++i]);
    else if (arg === '--stdout') toStdout = true;
    else {
      console.error(`third-party-notices: unknown argument ${arg}`);
      return 2;
    }
  }
  const { text, missing } = generateNotices({ docRoot });
  for (const what of missing) {
    console.error(`third-party-notices: no licence file for ${what}; its licence is given by name only`);
  }
  if (toStdout) {
    process.stdout.write(text);
    return 0;
  }
  const source = moduleSource(text);
  if (readText(out) !== source) {
    mkdirSync(path.dirname(out), { recursive: true });
    writeFileSync(out, source);
  }
  return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
