// The release number in `rootDir`/CMakeLists.txt (project(glintrove VERSION ...)).
export function projectVersion(rootDir: string): string;
