// The release number of the project: project(glintrove VERSION x.y.z) in the root CMakeLists.txt, the one
// place it is written. The page's build (the About dialog) and the notices generator read it here.
import { readFileSync } from 'node:fs';
import path from 'node:path';

export function projectVersion(rootDir) {
  const cmake = readFileSync(path.join(rootDir, 'CMakeLists.txt'), 'utf8');
  const found = /project\(\s*glintrove\s+VERSION\s+([0-9][0-9A-Za-z.+-]*)/.exec(cmake);
  if (!found) throw new Error(`${path.join(rootDir, 'CMakeLists.txt')} names no project(glintrove VERSION ...)`);
  return found[1];
}
