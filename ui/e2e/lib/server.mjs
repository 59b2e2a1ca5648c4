// A static server for the built page, answering like the desktop program's asset scheme: a known file is
// served as it is, an unknown path without an extension gets /index.html (the page routes itself), and a
// missing asset (a path with an extension) is a 404, so that a broken asset reference fails loudly instead
// of loading HTML as a script.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';

const MIME_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.map': 'application/json',
};

async function isFile(file) {
  try {
    return (await stat(file)).isFile();
  } catch {
    return false;
  }
}

// Maps a request path to a file inside root, or null when the path would leave it.
function fileInRoot(root, requestPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(requestPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const file = path.resolve(root, '.' + path.posix.normalize('/' + decoded));
  return file === root || file.startsWith(root + path.sep) ? file : null;
}

export async function resolveRequest(root, url) {
  const requestPath = new URL(url, 'http://127.0.0.1').pathname;
  const wanted = requestPath === '/' ? '/index.html' : requestPath;
  const file = fileInRoot(root, wanted);
  if (file && (await isFile(file))) return { status: 200, file };
  if (path.posix.extname(wanted) === '') return { status: 200, file: path.join(root, 'index.html') };
  return { status: 404, file: null };
}

// Serves root on 127.0.0.1 with a port of the system's choosing. Resolves { origin, close() }.
export async function serveDirectory(root) {
  const absoluteRoot = path.resolve(root);
  const server = createServer(async (request, response) => {
    try {
      if (request.method !== 'GET' && request.method !== 'HEAD') {
        response.writeHead(405).end();
        return;
      }
      const { status, file } = await resolveRequest(absoluteRoot, request.url ?? '/');
      if (!file) {
        response.writeHead(status, { 'content-type': 'text/plain' }).end('not found');
        return;
      }
      const body = await readFile(file);
      const type = MIME_TYPES[path.extname(file)] ?? 'application/octet-stream';
      response.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
      response.end(request.method === 'HEAD' ? undefined : body);
    } catch (error) {
      response.writeHead(500, { 'content-type': 'text/plain' }).end(String(error));
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
