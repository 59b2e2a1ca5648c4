#!/usr/bin/env node
// Does Chromium read and apply the gain map of a JPEG? Headless Chromium has no HDR display, so the probe
// draws windows of each image into a half-float canvas in linear sRGB twice: at an HDR headroom of 0 (the
// SDR rendering) and at a headroom of 16 stops (the gain map fully applied), and compares the two. A file
// whose gain map Chromium uses shows luminance gains above 1 where the map brightens; a plain JPEG (or a
// gain map Chromium ignores) shows 1 everywhere.
//
//   node tools/browser-gainmap-probe.mjs [--grid N] FILE.jpg...
//
// Prints, per file, its decoded size and the luminance gain (HDR over SDR) over an N x N grid of 8 x 8
// windows (default 12): 1st, 50th and 99th percentile and the largest, and the windows' HDR values as JSON
// for comparison with a decoder's output. Exits 1 when a file cannot be decoded. Needs the page's npm modules
// (ui/node_modules, for playwright-core) and Debian's chromium (or CHROMIUM_PATH). The canvas headroom
// (globalHDRHeadroom) is an experimental web platform feature, switched on here by its command-line flag.

import { createReadStream, existsSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import process from 'node:process';
import { fileURLToPath } from 'node:url';

const uiDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'ui');
const { chromium } = createRequire(path.join(uiDir, 'package.json'))('playwright-core');

const args = process.argv.slice(2);
let grid = 12;
if (args[0] === '--grid') {
  grid = Number.parseInt(args[1], 10);
  args.splice(0, 2);
}
if (args.length === 0 || !(grid >= 1)) {
  console.error('usage: browser-gainmap-probe.mjs [--grid N] FILE.jpg...');
  process.exit(2);
}
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
if (!existsSync(executablePath)) {
  console.error(`browser-gainmap-probe: no Chromium at ${executablePath}; install Debian's chromium or set CHROMIUM_PATH.`);
  process.exit(2);
}

// Files are served by their position in the argument list, on the loopback interface only.
const server = http.createServer((request, response) => {
  const index = Number.parseInt(request.url.slice(1), 10);
  if (request.url === '/') {
    response.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>probe</title>');
  } else if (Number.isInteger(index) && index >= 0 && index < args.length) {
    response.writeHead(200, { 'content-type': 'image/jpeg' });
    createReadStream(args[index]).pipe(response);
  } else {
    response.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const points = [];
for (let j = 0; j < grid; ++j) for (let i = 0; i < grid; ++i) points.push([(i + 0.5) / grid, (j + 0.5) / grid]);

const luminance = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
const percentile = (sorted, p) => sorted[Math.round(p * (sorted.length - 1))];

let failed = false;
const browser = await chromium.launch({ executablePath, args: ['--enable-experimental-web-platform-features'] });
try {
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  for (const [index, file] of args.entries()) {
    const result = await page.evaluate(
      async ({ url, points }) => {
        const image = new Image();
        image.src = url;
        try {
          await image.decode();
        } catch (error) {
          return { error: String(error) };
        }
        const { naturalWidth: width, naturalHeight: height } = image;
        const canvas = document.createElement('canvas');
        canvas.width = 16;
        canvas.height = 16;
        const context = canvas.getContext('2d', { colorSpace: 'srgb-linear', colorType: 'float16' });
        if (!('globalHDRHeadroom' in context)) return { error: 'this Chromium has no canvas HDR headroom' };
        const windows = (headroom) => {
          context.globalHDRHeadroom = headroom;
          return points.map(([fx, fy]) => {
            context.clearRect(0, 0, 16, 16);
            context.drawImage(image, Math.floor(fx * width) - 8, Math.floor(fy * height) - 8, 16, 16, 0, 0, 16, 16);
            const { data } = context.getImageData(4, 4, 8, 8, { colorSpace: 'srgb-linear', pixelFormat: 'rgba-float16' });
            const sum = [0, 0, 0];
            for (let k = 0; k < data.length; k += 4) for (let c = 0; c < 3; ++c) sum[c] += Number(data[k + c]);
            return sum.map((v) => v / (data.length / 4));
          });
        };
        return { width, height, sdr: windows(0), hdr: windows(16) };
      },
      { url: `${origin}/${index}`, points },
    );
    if (result.error) {
      console.log(`${file}: not decoded: ${result.error}`);
      failed = true;
      continue;
    }
    const gains = result.sdr
      .map((sdr, k) => [luminance(sdr), luminance(result.hdr[k])])
      .filter(([sdr]) => sdr > 0.01)
      .map(([sdr, hdr]) => hdr / sdr)
      .sort((a, b) => a - b);
    if (gains.length === 0) {
      console.log(`${file}: ${result.width}x${result.height}, no window bright enough to measure a gain`);
      continue;
    }
    const [p1, p50, p99, max] = [0.01, 0.5, 0.99, 1].map((p) => percentile(gains, p).toFixed(4));
    const applied = gains[gains.length - 1] > 1.01;
    console.log(
      `${file}: ${result.width}x${result.height}, gain map ${applied ? 'applied' : 'not applied'}; ` +
        `luminance gain p1/p50/p99/max ${p1}/${p50}/${p99}/${max} over ${gains.length} windows`,
    );
    console.log(JSON.stringify({ file, grid, hdr: result.hdr.map((v) => v.map((x) => +x.toFixed(5))) }));
  }
} finally {
  await browser.close();
  server.close();
}
process.exit(failed ? 1 : 0);
