// @vitest-environment node
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  COPYRIGHT_LINES_SHOWN,
  DEBIAN_COMPONENTS,
  buildNotices,
  commonLicenceName,
  debianComponents,
  generateNotices,
  licencesOfCopyright,
  moduleSource,
  requirementsOf,
  type DebianComponent,
} from '../../../scripts/third-party-notices.mjs';

const FORMAT = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n';

const MACHINE_READABLE = `${FORMAT}Upstream-Name: LibRaw

Files: RawSpeed/rawspeed_xmldata.cpp
Copyright: 2008-2010, LibRaw LLC
License: CC-BY-SA-3.0

Files: *
Copyright: 2008-2010, LibRaw LLC
License: LGPL-2.1 or CDDL-1.0

Files: debian/*
Copyright: 2011, Devid Filoni
License: GPL-2+

Files: src/a.c
       src/b.c
Copyright: 2020, Someone
License: LGPL-2.1 or CDDL-1.0

License: LGPL-2.1
 This library is free software.
`;

describe('licencesOfCopyright', () => {
  it('lists the licence of "*" first, then the other parts, without the packaging and without repeats', () => {
    expect(licencesOfCopyright(MACHINE_READABLE)).toEqual(['LGPL-2.1 or CDDL-1.0', 'CC-BY-SA-3.0']);
  });

  it('answers null for a copyright file that is not machine-readable', () => {
    expect(licencesOfCopyright('This package was debianized by someone.\n\nLicense: MIT\n')).toBeNull();
  });
});

describe('licence expressions', () => {
  it.each([
    ['MIT', [[['MIT']]]],
    ['LGPL-2.1 or CDDL-1.0', [[['LGPL-2.1'], ['CDDL-1.0']]]],
    // "and" binds tighter than "or".
    ['Artistic or GPL-1+ and BSD-3-clause', [[['Artistic'], ['GPL-1+', 'BSD-3-clause']]]],
    // A comma makes the looser of the two bind loosest.
    ['GPL-2+ or Artistic-2.0, and BSD-3-clause', [[['GPL-2+'], ['Artistic-2.0']], [['BSD-3-clause']]]],
    ['LGPL-2+ and ZPL-2.1', [[['LGPL-2+', 'ZPL-2.1']]]],
    ['GPL-2+ with Bison exception or MIT', [[['GPL-2+ with Bison exception'], ['MIT']]]],
  ])('%s needs %j', (expression, requirements) => {
    expect(requirementsOf(expression)).toEqual(requirements);
  });

  it.each([
    ['LGPL-2.1+', 'LGPL-2.1'],
    ['LGPL-2.1-or-later', 'LGPL-2.1'],
    ['GPL-2.0-only', 'GPL-2'],
    ['LGPL-2', 'LGPL-2'],
    ['GPL-2+ with Autoconf exception', 'GPL-2'],
    ['Artistic-1.0-Perl', 'Artistic'],
    ['apache-2.0', 'Apache-2.0'],
    ['GPL', null],
    ['BSD-3-clause', null],
    ['MIT', null],
  ])("%s is Debian's common licence text %s", (term, common) => {
    expect(commonLicenceName(term)).toBe(common);
  });
});

describe('notices', () => {
  let root: string;
  beforeEach(() => {
    root = mkdtempSync(path.join(tmpdir(), 'notices-'));
  });
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  function write(relative: string, text: string) {
    const file = path.join(root, relative);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, text);
  }

  const noInfo = () => ({ version: null, homepage: null });

  // The notices of Debian components whose copyright files (by package name) are the given texts.
  function noticesOf(components: DebianComponent[], files: Record<string, string>) {
    for (const [packageName, text] of Object.entries(files)) write(`doc/${packageName}/copyright`, text);
    return buildNotices({
      productVersion: '1.0.0',
      npm: [],
      debian: debianComponents(path.join(root, 'doc'), noInfo, components),
      licenceRoot: path.join(root, 'common-licenses'),
    });
  }

  const component = (name: string, extra: Partial<DebianComponent> = {}): DebianComponent => ({
    name,
    use: `What ${name} does.`,
    packages: [`lib${name.toLowerCase()}1`],
    licence: 'MIT',
    ...extra,
  });

  const holders = (count: number) => Array.from({ length: count }, (_, i) => ` 20${10 + i} Holder ${i}`).join('\n');

  it.each([
    {
      what: 'repeats that differ only in "Copyright (C)", case, spacing or a closing period are given once, "*" first',
      copyright: `${FORMAT}
Files: src/x.c
Copyright: Copyright (C) 2019  Ada Example.
 2020 Other Person
License: MIT

Files: *
Copyright: 2019 Ada Example
 copyright (c) 2019 ada example
License: MIT

Files: debian/*
Copyright: 2021 The Packager
License: MIT
`,
      extra: {},
      lines: ['Copyright 2019 Ada Example', 'Copyright 2020 Other Person'],
      more: null,
    },
    {
      what: 'continuation lines indented by tabs, " ." lines and an empty first line',
      copyright: `${FORMAT}
Files: *
Copyright:
\t2001 First Holder
 .
\t   2002 Second Holder
License: MIT
`,
      extra: {},
      lines: ['Copyright 2001 First Holder', 'Copyright 2002 Second Holder'],
      more: null,
    },
    {
      what: 'exactly as many lines as are shown: no pointer to the rest',
      copyright: `${FORMAT}\nFiles: *\nCopyright:\n${holders(COPYRIGHT_LINES_SHOWN)}\nLicense: MIT\n`,
      extra: {},
      lines: Array.from({ length: COPYRIGHT_LINES_SHOWN }, (_, i) => `Copyright 20${10 + i} Holder ${i}`),
      more: null,
    },
    {
      what: 'one more than are shown: capped, with where the rest are',
      copyright: `${FORMAT}\nFiles: *\nCopyright:\n${holders(COPYRIGHT_LINES_SHOWN + 1)}\nLicense: MIT\n`,
      extra: {},
      lines: Array.from({ length: COPYRIGHT_LINES_SHOWN }, (_, i) => `Copyright 20${10 + i} Holder ${i}`),
      more: 'and others; see /usr/share/doc/libfixture1/copyright',
    },
    {
      what: 'a component compiled into the programs is given in full',
      copyright: `${FORMAT}\nFiles: *\nCopyright:\n${holders(COPYRIGHT_LINES_SHOWN + 2)}\nLicense: MIT\n`,
      extra: { compiledIn: true },
      lines: Array.from({ length: COPYRIGHT_LINES_SHOWN + 2 }, (_, i) => `Copyright 20${10 + i} Holder ${i}`),
      more: null,
    },
    {
      what: 'a free-form copyright file: its "Copyright" statements, with the listed licence',
      copyright: 'This package was debianized by someone.\n\nCopyright:\n\n  Copyright (C) 2004 Free Form\n  Copyright notice below.\n',
      extra: {},
      lines: ['Copyright (C) 2004 Free Form'],
      more: null,
    },
  ])('copyright lines: $what', ({ copyright, extra, lines, more }) => {
    const notices = noticesOf([component('Fixture', extra)], { libfixture1: copyright });
    expect(notices.components[0].copyright).toEqual(lines);
    expect(notices.components[0].moreCopyright).toBe(more);
  });

  it('gives each licence text once: common texts by name, short ones from the copyright file, one alternative of an "or"', () => {
    write('common-licenses/LGPL-2.1', 'GNU LESSER GENERAL PUBLIC LICENSE Version 2.1\n');
    write('common-licenses/GPL-2', 'GNU GENERAL PUBLIC LICENSE Version 2\n');
    write('common-licenses/Artistic', 'The "Artistic License"\n');
    write('common-licenses/GPL-1', 'GNU GENERAL PUBLIC LICENSE Version 1\n');
    const expat = (holder: string) => `License: Expat\n Copyright ${holder}\n .\n Permission is hereby granted, free of charge.\n`;
    const notices = noticesOf(
      [
        component('Alpha'),
        component('Beta'),
        component('Gamma'),
        component('Delta'),
        component('Epsilon'),
        component('Zeta', { compiledIn: true }),
      ],
      {
        // The licence of "*" and of other files; the file's pointer text to the common licence is not used.
        libalpha1: `${FORMAT}
Files: *
Copyright: 2001 Alpha
License: LGPL-2.1+ and Expat

Files: parser.c
Copyright: 2002 Bison
License: GPL-2+ with Bison exception

Files: extra.c
Copyright: 2003 Other
License: BSD-2-clause or Expat

Files: debian/*
Copyright: 2004 Packager
License: GPL-3+

License: LGPL-2.1+
 On Debian systems, the complete text is in /usr/share/common-licenses/LGPL-2.1.

${expat('2001 Alpha')}`,
        // CDDL-1.0 comes first, but LGPL-2.1 is given already.
        libbeta1: `${FORMAT}\nFiles: *\nCopyright: 2005 Beta\nLicense: CDDL-1.0 or LGPL-2.1\n\nLicense: CDDL-1.0\n COMMON DEVELOPMENT AND DISTRIBUTION LICENSE\n`,
        // Neither is given already: the first.
        libgamma1: `${FORMAT}\nFiles: *\nCopyright: 2006 Gamma\nLicense: Artistic or GPL-1+\n`,
        // The same Expat text as Alpha's, wrapped differently: the same licence text.
        libdelta1: `${FORMAT}\nFiles: *\nCopyright: 2007 Delta\nLicense: Expat\n Copyright 2001 Alpha\n .\n Permission is hereby granted,\n free of charge.\n`,
        // Every file listed on its own; a licence with an exception of its own wording.
        libepsilon1: `${FORMAT}
Files: a.c
Copyright: 2008 Epsilon
License: Expat with embedded exception

Files: b.c
Copyright: 2008 Epsilon
License: Zlib

License: Expat with embedded exception
 Permission is hereby granted. The embedded exception applies.

License: Zlib
 This software is provided 'as-is'.
`,
        // Compiled in: the licences of all its files.
        libzeta1: `${FORMAT}\nFiles: *\nCopyright: 2009 Zeta\nLicense: Expat\n\nFiles: tools/*\nCopyright: 2009 Tool\nLicense: BSD-3-clause\n\n${expat('2009 Zeta')}\nLicense: BSD-3-clause\n Redistribution and use are permitted.\n`,
      },
    );

    expect(notices.licences.map(({ name, usedBy, text }) => ({ name, usedBy, text }))).toEqual([
      { name: 'Artistic', usedBy: ['Gamma'], text: 'The "Artistic License"' },
      { name: 'BSD-3-clause', usedBy: ['Zeta'], text: 'Redistribution and use are permitted.' },
      { name: 'Expat', usedBy: ['Alpha', 'Delta'], text: 'Copyright 2001 Alpha\n\nPermission is hereby granted, free of charge.' },
      { name: 'Expat', usedBy: ['Zeta'], text: 'Copyright 2009 Zeta\n\nPermission is hereby granted, free of charge.' },
      { name: 'Expat with embedded exception', usedBy: ['Epsilon'], text: 'Permission is hereby granted. The embedded exception applies.' },
      { name: 'LGPL-2.1', usedBy: ['Alpha', 'Beta'], text: 'GNU LESSER GENERAL PUBLIC LICENSE Version 2.1' },
      { name: 'Zlib', usedBy: ['Epsilon'], text: "This software is provided 'as-is'." },
    ]);

    const [alpha, beta, , , epsilon] = notices.components;
    expect(alpha.licence).toBe('LGPL-2.1+ and Expat');
    // "BSD-2-clause or Expat" is granted by Expat already; the packaging's licence is not the component's.
    expect(alpha.otherLicences).toEqual(['GPL-2+ with Bison exception']);
    expect(beta.licence).toBe('CDDL-1.0 or LGPL-2.1');
    expect(epsilon.licence).toBe('Expat with embedded exception; Zlib');
  });

  it('adds the GPL text to the LGPL-3 and the common text to a licence with an exception', () => {
    write('common-licenses/LGPL-3', 'GNU LESSER GENERAL PUBLIC LICENSE Version 3\n');
    write('common-licenses/GPL-3', 'GNU GENERAL PUBLIC LICENSE Version 3\n');
    write('common-licenses/GPL-2', 'GNU GENERAL PUBLIC LICENSE Version 2\n');
    const notices = noticesOf([component('Alpha'), component('Beta')], {
      libalpha1: `${FORMAT}\nFiles: *\nCopyright: 2001 Alpha\nLicense: LGPL-3+\n`,
      libbeta1: `${FORMAT}\nFiles: *\nCopyright: 2002 Beta\nLicense: GPL-2+ with Font exception\n\nLicense: GPL-2+ with Font exception\n As a special exception, embedding this font does not make the document GPL.\n`,
    });
    expect(notices.licences.map(({ name, usedBy }) => `${name}: ${usedBy.join(', ')}`)).toEqual([
      'GPL-2: Beta',
      'GPL-2+ with Font exception: Beta',
      'GPL-3: Alpha',
      'LGPL-3: Alpha',
    ]);
  });

  it('lists the bundled packages and every Debian component, with the table licence where a copyright file is missing', () => {
    write('CMakeLists.txt', 'project(glintrove VERSION 9.8.7 LANGUAGES C CXX)\n');
    write(
      'ui/package-lock.json',
      JSON.stringify({
        packages: {
          '': { name: 'glintrove-ui' },
          'node_modules/react': { version: '19.0.0', license: 'MIT' },
          'node_modules/react-dom': { version: '19.0.0', license: 'MIT' },
          'node_modules/tiny-lib': { version: '1.2.3', license: 'ISC' },
          'node_modules/vite': { version: '7.0.0', license: 'MIT', dev: true },
          'node_modules/fsevents': { version: '2.3.3', license: 'MIT', devOptional: true },
        },
      }),
    );
    const reactLicence = 'MIT License\n\nCopyright (c) Meta Platforms, Inc. and affiliates.\n';
    write('ui/node_modules/react/LICENSE', reactLicence);
    write('ui/node_modules/react/package.json', JSON.stringify({ homepage: 'https://react.dev/' }));
    write('ui/node_modules/react-dom/LICENSE', reactLicence);
    write('common-licenses/LGPL-2.1', 'GNU LESSER GENERAL PUBLIC LICENSE Version 2.1\n');
    // The second candidate package carries LibRaw's copyright file on this "machine".
    const libraw = DEBIAN_COMPONENTS.find((c) => c.name === 'LibRaw')!;
    write(`doc/${libraw.packages[1]}/copyright`, MACHINE_READABLE);

    const { notices, missing } = generateNotices({
      uiDir: path.join(root, 'ui'),
      docRoot: path.join(root, 'doc'),
      licenceRoot: path.join(root, 'common-licenses'),
      infoOf: (name) => (name.startsWith('libraw') ? { version: '0.21.1-1', homepage: 'https://www.libraw.org' } : noInfo()),
    });

    expect(notices.intro).toMatch(/^Glintrove 9\.8\.7 /);
    expect(notices.components.map((c) => c.name)).toEqual([
      'react',
      'react-dom',
      'tiny-lib',
      ...DEBIAN_COMPONENTS.map((c) => c.name),
    ]);
    expect(notices.components[0]).toMatchObject({
      origin: 'npm',
      version: '19.0.0',
      homepage: 'https://react.dev/',
      licence: 'MIT',
      copyright: ['Copyright (c) Meta Platforms, Inc. and affiliates.'],
    });
    expect(notices.components[2]).toMatchObject({ licence: 'ISC', note: 'The licence text was not available when this build was made.' });

    expect(notices.components.find((c) => c.name === 'LibRaw')).toMatchObject({
      origin: 'debian',
      packageName: libraw.packages[1],
      version: '0.21.1-1',
      homepage: 'https://www.libraw.org',
      licence: 'LGPL-2.1 or CDDL-1.0',
      otherLicences: ['CC-BY-SA-3.0'],
      copyright: ['Copyright 2008-2010, LibRaw LLC', 'Copyright 2020, Someone'],
      note: null,
    });
    for (const listed of DEBIAN_COMPONENTS.filter((c) => c.name !== 'LibRaw')) {
      const notice = notices.components.find((c) => c.name === listed.name)!;
      expect(notice.licence).toBe(listed.licence);
      expect(notice.packageName).toBe(listed.packages[0]);
      expect(notice.note).toContain(`/usr/share/doc/${listed.packages[0]}/copyright`);
    }

    // One text for the two React packages, and one LGPL-2.1 for LibRaw and the listed licences of the others.
    expect(notices.licences.map(({ name, usedBy }) => `${name}: ${usedBy.join(', ')}`)).toEqual([
      'LGPL-2.1: WebKitGTK, GTK 3, GLib, LibRaw',
      'MIT: react, react-dom',
    ]);
    expect(missing).toEqual(['npm package tiny-lib', ...DEBIAN_COMPONENTS.filter((c) => c.name !== 'LibRaw').map((c) => c.name)]);

    // The module is plain data for the page.
    expect(moduleSource(notices)).toContain(`export const THIRD_PARTY_NOTICES: ThirdPartyNotices = ${JSON.stringify(notices, null, 1)};`);
  });
});
