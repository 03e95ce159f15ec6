// The page's load beside the Qt app's launch, on the same 10,000-stroke history, and the size of
// what the page loads; bench/web.sh runs it. Prints one JSON object.
//   node bench/web-load.mjs BUILD WEB_BUILD
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {spawn, execFileSync} from 'node:child_process';
import zlib from 'node:zlib';

const [build, webBuild] = process.argv.slice(2).map((p) => path.resolve(p));
process.env.KELVARO_SERVER_BINARY = path.join(build, 'bin/kelvaro-server');
process.env.KELVARO_APP_BINARY = path.join(build, 'bin/kelvaro');
process.env.KELVARO_WEB_SITE = path.join(webBuild, 'site');
process.env.KELVARO_TEST_OUTPUT = path.join(build, 'bench');
const {freePort, launchBrowser, Painter, Server, tempDir} =
    await import('../tests/web/harness.mjs');

const ROUNDS = 3;
const canvas = 'bench@20261224000000000';
const dir = tempDir('load');
const server = new Server(dir, await freePort());
await server.start();

// The same strokes as the redraw benchmark, appended over a few keep-alive connections.
const lines = execFileSync(path.join(build, 'bench-bin/kelvaro-redraw'), ['--lines'],
                           {maxBuffer: 1 << 28}).toString().split('\n').filter((l) => l);
let next = 0;
await Promise.all(Array.from({length: 8}, async () => {
  while (next < lines.length) await server.command(`${canvas}: append: ${lines[next++]}`);
}));

// The Qt app: a first run saves the history in its profile; then each launch until its first
// script line, which runs once the window is shown with the history drawn.
function qtLaunch(script) {
  return new Promise((resolve, reject) => {
    const file = path.join(dir, `qt-${Date.now()}.script`);
    fs.writeFileSync(file, script);
    const start = process.hrtime.bigint();
    const p = spawn(process.env.KELVARO_APP_BINARY,
                    ['--server', server.url, '--profile', path.join(dir, 'qt'), '--script', file],
                    {env: {...process.env, QT_QPA_PLATFORM: 'offscreen'}, stdio: ['ignore', 'pipe', 'ignore']});
    let out = '', first = null;
    p.stdout.on('data', (d) => {
      if (first === null) first = Number(process.hrtime.bigint() - start) / 1e6;
      out += d;
    });
    p.once('error', reject);
    p.once('exit', () => resolve({ms: first, out}));
  });
}
const opened = await qtLaunch('search bench\nwait-load\nopen 0\nwait-load\nprint strokes\n');
if (!opened.out.includes('strokes: 10000')) throw new Error('the Qt app did not open the canvas');
const native = [];
for (let i = 0; i < ROUNDS; ++i) native.push((await qtLaunch('print strokes\n')).ms);

// The page: opened once by its link (the history is saved as the page goes), then reloaded.
const browser = await launchBrowser();
const page = await Painter.open(browser, `${server.url}#${canvas}`);
if ((await page.value('strokes')) !== '10000') throw new Error('the page did not open the canvas');
const web = [];
for (let i = 0; i < ROUNDS; ++i) {
  await page.reload();
  await page.page.waitForFunction(() => Module.kelvaroFirstFrame !== undefined);
  web.push(await page.page.evaluate(() => Module.kelvaroFirstFrame));
  if ((await page.value('strokes')) !== '10000') throw new Error('the reload lost strokes');
}
await browser.close();
await server.stop();

// What the page loads, each file compressed as a server would send it.
const files = ['index.html', 'kelvaro.js', 'kelvaro.wasm'];
let raw = 0, gzip = 0;
for (const f of files) {
  const bytes = fs.readFileSync(path.join(process.env.KELVARO_WEB_SITE, f));
  raw += bytes.length;
  gzip += zlib.gzipSync(bytes, {level: 9}).length;
}
const best = (xs) => Math.min(...xs);
console.log(JSON.stringify({
  strokes: lines.length, rounds: ROUNDS,
  native_launch_ms: native, page_first_frame_ms: web,
  load_ratio: best(web) / best(native),
  page_bytes: raw, page_gzip_bytes: gzip,
}));
