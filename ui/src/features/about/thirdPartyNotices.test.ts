// @vitest-environment node
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { DEBIAN_COMPONENTS, generateNotices, licencesOfCopyright } from '../../../scripts/third-party-notices.mjs';

const MACHINE_READABLE = `Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: LibRaw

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

describe('generateNotices', () => {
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

  it('lists the bundled packages and every Debian component, with the table licence where a copyright file is missing', () => {
    write('ui/package.json', JSON.stringify({ version: '9.8.7' }));
    write(
      'ui/package-lock.json',
      JSON.stringify({
        packages: {
          '': { name: 'glintrove-ui' },
          'node_modules/react': { version: '19.0.0', license: 'MIT' },
          'node_modules/tiny-lib': { version: '1.2.3', license: 'ISC' },
          'node_modules/vite': { version: '7.0.0', license: 'MIT', dev: true },
          'node_modules/fsevents': { version: '2.3.3', license: 'MIT', devOptional: true },
        },
      }),
    );
    write('ui/node_modules/react/LICENSE', 'MIT License\n\nCopyright (c) Meta Platforms, Inc. and affiliates.\n');
    // The second candidate package carries LibRaw's copyright file on this "machine".
    write(`doc/${DEBIAN_COMPONENTS.find((c) => c.name === 'LibRaw')!.packages[1]}/copyright`, MACHINE_READABLE);

    const { text, missing } = generateNotices({
      uiDir: path.join(root, 'ui'),
      docRoot: path.join(root, 'doc'),
      versionOf: (name) => (name.startsWith('libraw') ? '0.21.1-1' : null),
    });

    expect(text.startsWith('Glintrove Third-Party Notices\n\nGlintrove 9.8.7 ')).toBe(true);
    expect(text).toContain('\n  react 19.0.0 (npm) - MIT\n');
    expect(text).toContain('\n  tiny-lib 1.2.3 (npm) - ISC\n');
    expect(text).not.toContain('vite');
    expect(text).not.toContain('fsevents');
    expect(text).toContain('Copyright (c) Meta Platforms, Inc. and affiliates.');

    expect(text).toContain('\n  LibRaw 0.21.1-1 (Debian) - LGPL-2.1 or CDDL-1.0\n');
    expect(text).toContain('Parts are also under: CC-BY-SA-3.0');
    expect(text).toContain('Files: RawSpeed/rawspeed_xmldata.cpp');

    for (const component of DEBIAN_COMPONENTS.filter((c) => c.name !== 'LibRaw')) {
      expect(text).toContain(`\n  ${component.name} (Debian) - ${component.licence}\n`);
    }
    expect(text).toContain(`The Debian copyright file (package ${DEBIAN_COMPONENTS[0].packages[0]}) was not available`);
    expect(missing).toContain('npm package tiny-lib');
    expect(missing).toContain('WebKitGTK');
    expect(missing).not.toContain('LibRaw');
  });
});
