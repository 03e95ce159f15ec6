// What the browser tests share: the real kelvaro-server on 127.0.0.1 (on a port chosen once, so
// that it can stop and start again under the page's address), Debian's chromium driven over its
// DevTools protocol as a phone (360 x 640 CSS pixels, device pixel ratio 3, touch), touches at
// canvas points, the app's own script lines for what a test reads back, the Qt app in scripted
// runs, and PNG pictures to compare.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';

export const SERVER = process.env.KELVARO_SERVER_BINARY;
export const QT_APP = process.env.KELVARO_APP_BINARY;
export const SITE = process.env.KELVARO_WEB_SITE;
export const CHROMIUM = process.env.KELVARO_CHROMIUM || '/usr/bin/chromium';
export const OUTPUT = path.join(process.env.KELVARO_TEST_OUTPUT || os.tmpdir(), 'web');

// The phone: its viewport, its pixels per CSS pixel, a touch screen.
export const PHONE = {width: 360, height: 640, deviceScaleFactor: 3, isMobile: true,
                      hasTouch: true};
const PHONE_AGENT =
    'Mozilla/5.0 (Linux; Android 14; Phone) AppleWebKit/537.36 (KHTML, like Gecko) ' +
    'Chrome/120.0 Mobile Safari/537.36';
// The canvas in the window's points: under the status line.
const CANVAS_TOP = 24;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function tempDir(name) {
  fs.mkdirSync(OUTPUT, {recursive: true});
  return fs.mkdtempSync(path.join(OUTPUT, name + '-'));
}

// Waits until cond() holds (it may be async), at most `ms`; returns whether it did.
export async function until(cond, ms = 15000, step = 25) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return true;
    if (Date.now() >= end) return false;
    await sleep(step);
  }
}

// kelvaro-server with a SQLite file of its own, serving the web build's files (or those of
// another directory laid out as the build's).
export class Server {
  constructor(dir, port, site = SITE) {
    this.dir = dir;
    this.port = port;
    this.site = site;
    this.url = `http://127.0.0.1:${port}/`;
    this.process = null;
  }

  async start() {
    for (const f of ['index.html', 'kelvaro.js', 'kelvaro.wasm', 'sw.js'])
      if (!fs.existsSync(path.join(this.site || '', f)))
        throw new Error(`no web build in ${this.site} (run make web)`);
    const log = fs.openSync(path.join(this.dir, 'server.log'), 'a');
    const args = ['--port', String(this.port), '--db', path.join(this.dir, 'server.sqlite3'),
                  '--threads', '2', '--web', this.site];
    this.process = spawn(SERVER, args, {stdio: ['ignore', 'pipe', log]});
    const started = new Promise((resolve, reject) => {
      let seen = '';
      this.process.stdout.on('data', (d) => {
        seen += d;
        if (seen.includes('listening on')) resolve();
      });
      this.process.once('exit', (code) => reject(new Error(`kelvaro-server exited (${code})`)));
    });
    await Promise.race([started, sleep(10000).then(() => {
      throw new Error('kelvaro-server did not start');
    })]);
  }

  async stop() {
    if (!this.process) return;
    const p = this.process;
    this.process = null;
    const ended = new Promise((resolve) => p.once('exit', resolve));
    p.kill('SIGTERM');
    await ended;
  }

  // One command line, posted as the app posts it; the reply's lines.
  async command(line) {
    const r = await fetch(this.url, {method: 'POST', body: line,
                                     headers: {'Content-Type': 'text/plain; charset=utf-8'}});
    const text = await r.text();
    if (r.status !== 200) throw new Error(`${line}: ${r.status} ${text}`);
    return text.split('\n').filter((l) => l.length > 0);
  }

  // The stroke lines the server holds for a canvas.
  async strokes(canvas) {
    return (await this.command(`${canvas}: get_strokes: `)).filter((l) => l.includes('points:'));
  }

  // At `scale` pixels a point.
  async picture(canvas, scale = 1) {
    const query = scale !== 1 ? `?scale=${scale}` : '';
    const r = await fetch(`${this.url}canvas/${encodeURIComponent(canvas)}.png${query}`);
    if (r.status !== 200) throw new Error(`picture of ${canvas}: ${r.status}`);
    return decodePng(Buffer.from(await r.arrayBuffer()));
  }
}

// What a test file shares: a server of its own (in a fresh directory named after the file) and
// a browser; stopServerAndBrowser ends both.
export async function startServerAndBrowser(name) {
  const dir = tempDir(name);
  const server = new Server(dir, await freePort());
  await server.start();
  return {dir, server, browser: await launchBrowser()};
}

export async function stopServerAndBrowser(server, browser) {
  if (browser) await browser.close();
  if (server) await server.stop();
}

export async function launchBrowser() {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    // The tests run as root in a container, where chromium's sandbox cannot start; no GPU.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
           '--disable-background-timer-throttling', '--disable-renderer-backgrounding'],
  });
}

// A painter: a page of its own browser context (its own storage), emulating the phone (upright
// unless another viewport is given). A new painter's first launch asks for a nickname: unless
// {welcome: false}, it keeps the suggestion, as a painter who taps "Start painting" does.
export class Painter {
  // `beforeLoad(page)`, when given, runs before the page is loaded (to add a script of the
  // test's own to every document).
  static async open(browser, url, {viewport = PHONE, welcome = true, beforeLoad = null} = {}) {
    const context = await browser.createBrowserContext();
    const p = await Painter.inContext(context, url, viewport, beforeLoad);
    if (welcome) await p.script('welcome');
    return p;
  }

  // Another page of the same context (the same storage and service worker).
  static async inContext(context, url, viewport = PHONE, beforeLoad = null) {
    const page = await context.newPage();
    const p = new Painter(context, page);
    await page.emulate({viewport, userAgent: PHONE_AGENT});
    if (beforeLoad) await beforeLoad(page);
    await p.load(url);
    return p;
  }

  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(String(e && e.message || e)));
  }

  async load(url) {
    await this.page.goto(url, {waitUntil: 'load'});
    await this.ready();
  }

  async reload() {
    await this.page.reload({waitUntil: 'load'});
    await this.ready();
  }

  // The app has launched: its window is bound and its first frame drawn.
  async ready() {
    await this.page.waitForFunction(
        () => document.querySelector('.kv-window canvas') !== null &&
              typeof Module !== 'undefined' && Module.calledRun === true,
        {timeout: 20000});
    await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }

  // Script lines through the app's own controls; the lines they printed.
  async script(text) {
    return this.page.evaluate(async (t) => {
      const before = kelvaro.output().length;
      const status = await kelvaro.script(t);
      return {status, out: kelvaro.output().slice(before)};
    }, text);
  }

  async value(name) {
    const {out} = await this.script(`print ${name}`);
    const line = out.find((l) => l.startsWith(name + ': '));
    return line === undefined ? undefined : line.slice(name.length + 2);
  }

  async waitSync(seconds = 15) {
    const {out} = await this.script(`wait-sync ${seconds}`);
    return out.includes('sync: done');
  }

  // The page position (CSS pixels) of a point of the window (points).
  async pagePoint(x, y) {
    const box = await this.page.evaluate(() => {
      const r = document.querySelector('.kv-window').getBoundingClientRect();
      const w = parseFloat(document.querySelector('.kv-window').style.width);
      return {left: r.left, top: r.top, fit: r.width / w};
    });
    return {x: box.left + x * box.fit, y: box.top + y * box.fit};
  }

  // One finger through the canvas points given, [x, y] each: down at the first, moved through
  // the others, lifted at the last.
  async stroke(points) {
    const touch = this.page.touchscreen;
    const at = [];
    for (const [x, y] of points) at.push(await this.pagePoint(x, y + CANVAS_TOP));
    await touch.touchStart(at[0].x, at[0].y);
    for (const p of at.slice(1)) await touch.touchMove(p.x, p.y);
    await touch.touchEnd();
    // A lift is filed under its millisecond: two within one would be one stroke.
    await sleep(3);
  }

  // A tap, with the finger, on the centre of the visible element that `find` picks.
  async tapElement(find, arg) {
    const handle = await this.page.waitForFunction(find, {timeout: 5000}, arg);
    const box = await handle.boundingBox();
    if (!box) throw new Error('nothing to tap');
    await this.page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
    await this.settle();
  }

  // A visible button (or segment, or list row) by its text.
  async tap(text) {
    await this.tapElement((t) => {
      const all = document.querySelectorAll('.kv-window button, .kv-window li');
      return Array.from(all).find((b) => b.textContent === t && b.offsetParent !== null &&
                                         b.getBoundingClientRect().width > 0) || null;
    }, text);
  }

  // A visible row of a list by its first line (a row may show a line of detail and a picture
  // beside it).
  async tapRow(text) {
    await this.tapElement((t) => {
      return Array.from(document.querySelectorAll('.kv-window li')).find((li) => {
        const first = li.querySelector('.kv-row-text');
        return first && first.textContent === t && li.offsetParent !== null;
      }) || null;
    }, text);
  }

  // A tap at a point of the window (points).
  async tapAt(x, y) {
    const p = await this.pagePoint(x, y);
    await this.page.touchscreen.tap(p.x, p.y);
    await this.settle();
  }

  // Screens have slid in and the page has drawn.
  async settle() {
    await sleep(320);
    await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }

  // Types into the visible text field with that placeholder, as the phone's keyboard does,
  // then the return key.
  async type(placeholder, text) {
    await this.tapElement((t) => {
      const f = Array.from(document.querySelectorAll('.kv-window input')).find(
          (i) => i.placeholder === t && i.offsetParent !== null);
      return f || null;
    }, placeholder);
    await this.page.keyboard.down('Control');
    await this.page.keyboard.press('KeyA');
    await this.page.keyboard.up('Control');
    await this.page.keyboard.press('Backspace');
    await this.page.keyboard.type(text);
    await this.page.keyboard.press('Enter');
    await this.settle();
  }

  // The canvas's composed picture as RGBA rows, 320 x 480.
  // The canvas's pixels a point, and its picture at that scale.
  async scale() {
    return this.page.evaluate(() => kelvaro.scale());
  }

  async picture() {
    const scale = await this.scale();
    const b64 = await this.page.evaluate(() => kelvaro.picture());
    const argb = Buffer.from(b64, 'base64');
    const rgba = Buffer.alloc(argb.length);
    for (let i = 0; i < argb.length; i += 4) {
      rgba[i] = argb[i + 1];
      rgba[i + 1] = argb[i + 2];
      rgba[i + 2] = argb[i + 3];
      rgba[i + 3] = argb[i];
    }
    return {width: 320 * scale, height: 480 * scale, rgba};
  }

  async close() {
    await this.context.close();
  }
}

// One scripted, headless run of the Qt app against that server to its end; its output lines.
export function qtApp(server, dir, profile, script, extra = []) {
  const file = path.join(dir, `${profile}-${Date.now()}.script`);
  fs.writeFileSync(file, script);
  return new Promise((resolve, reject) => {
    const env = {...process.env, QT_QPA_PLATFORM: 'offscreen'};
    const args = ['--server', server.url, '--profile', path.join(dir, profile), '--scale', '1',
                  '--script', file, ...extra];
    const p = spawn(QT_APP, args, {env, stdio: ['ignore', 'pipe', 'pipe']});
    let out = '', err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), 60000);
    p.once('error', reject);
    p.once('exit', (status) => {
      clearTimeout(timer);
      resolve({status, out: out.split('\n').filter((l) => l.length > 0), err});
    });
  });
}

export function valueOf(lines, name) {
  const line = lines.find((l) => l.startsWith(name + ': '));
  return line === undefined ? undefined : line.slice(name.length + 2);
}

// A PNG of 8-bit grey, RGB, grey+alpha or RGBA pixels, not interlaced, as {width, height,
// rgba}.
export function decodePng(buf) {
  if (buf.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
  let at = 8, width = 0, height = 0, type = 0;
  const idat = [];
  while (at < buf.length) {
    const length = buf.readUInt32BE(at), kind = buf.toString('latin1', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error('unsupported PNG');
      type = data[9];
    } else if (kind === 'IDAT') {
      idat.push(data);
    }
    at += 12 + length;
  }
  const channels = {0: 1, 2: 3, 4: 2, 6: 4}[type];
  if (!channels) throw new Error('unsupported PNG colour type ' + type);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels, out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride), row = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const f = raw[y * (stride + 1)], line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? row[i - channels] : 0, b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let v = line[i];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[i] = v & 255;
    }
    for (let x = 0; x < width; ++x) {
      const s = x * channels, d = (y * width + x) * 4;
      const grey = channels <= 2;
      out[d] = row[s];
      out[d + 1] = grey ? row[s] : row[s + 1];
      out[d + 2] = grey ? row[s] : row[s + 2];
      out[d + 3] = channels === 4 ? row[s + 3] : channels === 2 ? row[s + 1] : 255;
    }
    [prev, row] = [row, prev];
  }
  return {width, height, rgba: out};
}

// The part of a picture at (x, y) of that size.
export function crop(picture, x, y, width, height) {
  const rgba = Buffer.alloc(width * height * 4);
  for (let r = 0; r < height; ++r)
    picture.rgba.copy(rgba, r * width * 4, ((y + r) * picture.width + x) * 4,
                      ((y + r) * picture.width + x + width) * 4);
  return {width, height, rgba};
}

// Pixels whose colour differs (alpha left aside: the pictures compared are opaque), or -1 when
// the sizes do.
export function differingPixels(a, b) {
  if (a.width !== b.width || a.height !== b.height) return -1;
  let n = 0;
  for (let i = 0; i < a.rgba.length; i += 4)
    if (a.rgba[i] !== b.rgba[i] || a.rgba[i + 1] !== b.rgba[i + 1] || a.rgba[i + 2] !== b.rgba[i + 2])
      ++n;
  return n;
}
