// The app in a real browser: Debian's chromium as a phone, against the real kelvaro-server,
// which serves the page. Each painter is a browser context of its own (its own storage).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {
  crop, decodePng, differingPixels, Painter, PHONE, qtApp, sleep, startServerAndBrowser,
  stopServerAndBrowser, until, valueOf, OUTPUT,
} from './harness.mjs';

// The phone on its side.
const LANDSCAPE = {...PHONE, width: 640, height: 360, isLandscape: true};

let dir, server, browser;

before(async () => ({dir, server, browser} = await startServerAndBrowser('app')));
after(() => stopServerAndBrowser(server, browser));

// The pen button is the toolbar's colour swatch, titled with the pen's width.
async function openPenDialog(painter) {
  await painter.tapElement(() => {
    const swatches = Array.from(document.querySelectorAll('.kv-window button.kv-custom'));
    return swatches.find((b) => /^[0-9]+$/.test(b.textContent) && b.offsetParent !== null) ||
           null;
  });
}

// The topmost visible button with that title (a screen may lie over another).
async function tapTop(painter, title) {
  await painter.tapElement((t) => {
    return Array.from(document.querySelectorAll('.kv-window button')).find((b) => {
      if (b.textContent !== t || b.offsetParent === null) return false;
      const r = b.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return top === b || b.contains(top);
    }) || null;
  }, title);
}

describe('painting on the phone', () => {
  test('a touch stroke reaches the server, and the page shows what the server draws', async () => {
    const p = await Painter.open(browser, server.url);
    await p.stroke([[40, 60], [80, 90], [120, 140], [200, 150], [260, 300]]);
    await p.script('pen color=2f6b7f width=14 density=220 layer=1');
    await p.stroke([[250, 40], [200, 200], [60, 420]]);
    assert.ok(await p.waitSync());
    const canvas = await p.value('canvas_id');
    // Named after the nickname the first launch suggested and the painter kept.
    const nickname = await p.value('nickname');
    assert.match(nickname, /^[a-z]+-[a-z]+$/);
    assert.match(canvas, new RegExp(`^${nickname}@\\d{17}$`));
    assert.equal((await server.strokes(canvas)).length, 2);
    assert.equal(await p.value('strokes'), '2');

    // The display is sharp on the phone: its canvas has a backing pixel for each of the
    // device's pixels, and the page neither scrolls nor zooms under a finger.
    const look = await p.page.evaluate(() => {
      // The canvas's display, 480 points high (the loading wheel and the pen's preview draw
      // into canvases of their own).
      const c = Array.from(document.querySelectorAll('.kv-window canvas')).find(
          (e) => parseFloat(e.parentElement.style.height) === 480);
      const r = c.getBoundingClientRect();
      return {pixels: c.width, css: r.width, dpr: devicePixelRatio,
              touchAction: getComputedStyle(document.querySelector('.kv-window')).touchAction,
              scrollable: document.scrollingElement.scrollHeight > innerHeight};
    });
    assert.equal(look.dpr, 3);
    assert.equal(look.pixels, Math.round(look.css * look.dpr));
    // 1.125 of the phone's CSS pixels a point, three device pixels each: the canvas is drawn
    // at the smallest whole scale at or above 3.375.
    assert.equal(await p.scale(), 4);
    assert.equal(look.touchAction, 'none');
    assert.equal(look.scrollable, false);
    // The link of the page names the canvas.
    assert.ok(await until(() => decodeURIComponent(new URL(p.page.url()).hash.slice(1)) === canvas));

    // A stroke is drawn piece by piece under the finger; the page drawn again from its
    // history shows what the server draws from its own.
    await p.reload();
    assert.equal(await p.value('strokes'), '2');
    assert.equal(differingPixels(await p.picture(), await server.picture(canvas, 4)), 0);
    await p.page.screenshot({path: path.join(OUTPUT, 'phone.png')});
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a second finger pinches: the first one\'s stroke ends as it comes, the picture zooms',
       async () => {
    const p = await Painter.open(browser, server.url);
    const cdp = await p.page.createCDPSession();
    const at = async (x, y, id) => ({...(await p.pagePoint(x, y + 24)), id});
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', {type, touchPoints: points});
    const displayTransform = () => p.page.evaluate(() => {
      const c = Array.from(document.querySelectorAll('.kv-window canvas')).find(
          (e) => parseFloat(e.parentElement.style.height) === 480);
      return getComputedStyle(c.parentElement).transform;
    });
    await touch('touchStart', [await at(40, 40, 1)]);
    await touch('touchMove', [await at(100, 100, 1)]);
    await touch('touchStart', [await at(100, 100, 1), await at(250, 400, 2)]);
    await touch('touchMove', [await at(60, 60, 1), await at(280, 460, 2)]);  // spread apart
    await touch('touchEnd', [await at(60, 60, 1)]);  // the second finger is left on the screen
    await touch('touchMove', [await at(280, 280, 2)]);
    await touch('touchEnd', []);
    assert.ok(await p.waitSync());
    const lines = await server.strokes(await p.value('canvas_id'));
    assert.equal(lines.length, 1);
    const points = lines[0].slice(lines[0].indexOf('points:') + 'points:'.length).trim().split(' ');
    assert.equal(points[0], '40-40');
    assert.equal(points[points.length - 1], '100-100');
    for (const pt of points) {
      const [x, y] = pt.split('-').map(Number);
      assert.ok(x <= 100 && y <= 100, `a point of the pinch: ${pt}`);
    }
    const zoomed = await displayTransform();
    assert.notEqual(zoomed, 'none');
    const scale = +/matrix\(([^,]+),/.exec(zoomed)[1];
    assert.ok(scale > 1, zoomed);  // the fingers went apart: larger
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the pen dialog picks a colour through the picker, and the next stroke has it',
       async () => {
    const p = await Painter.open(browser, server.url);
    await openPenDialog(p);
    await p.tap('Colour');  // the segment opens the picker
    // Hue slider first, then a point of the saturation-brightness box (window points).
    const hue = await p.page.$$eval('.kv-window input[type=range]', (all) =>
      all.filter((i) => i.offsetParent !== null).map((i) => {
        const r = i.getBoundingClientRect();
        return {x: r.left + r.width * 0.66, y: r.top + r.height / 2};
      }));
    assert.ok(hue.length >= 1);
    await p.page.touchscreen.tap(hue[0].x, hue[0].y);
    await p.tapAt(16 + 250, 52 + 116 + 60);
    await tapTop(p, 'Apply');  // the picker
    await tapTop(p, 'Apply');  // the pen dialog
    const pen = await p.value('pen');
    const color = /color=([0-9a-f]{8})/.exec(pen)[1];
    assert.notEqual(color, 'ff000000');
    assert.notEqual(color, 'ffffffff');

    await p.stroke([[30, 30], [160, 240]]);
    assert.ok(await p.waitSync());
    const lines = await server.strokes(await p.value('canvas_id'));
    assert.equal(lines.length, 1);
    assert.ok(lines[0].includes(`color=${color}`), lines[0]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the eyedropper picks the colour under the finger, and zoom mode moves the picture',
       async () => {
    const p = await Painter.open(browser, server.url);
    const mode = () => p.page.evaluate(() => {
      const on = document.querySelector('.kv-kind-3 > button[aria-checked="true"]');
      return on && on.textContent;
    });
    await p.script('pen color=cc3300 width=20 density=255');
    await p.stroke([[40, 240], [280, 240]]);
    await p.script('pen color=black');
    // Right after a stroke, as a quick finger goes from the canvas to the toolbar.
    await p.tap('Spuit');
    assert.equal(await mode(), 'Spuit');
    await p.stroke([[160, 240], [161, 240]]);
    assert.match(await p.value('pen'), /color=ffcc3300/);
    assert.equal(await mode(), 'Pen');  // the eyedropper hands back to the pen

    await p.tap('Zoom');
    assert.equal(await mode(), 'Zoom');
    const displayTransform = () => p.page.evaluate(() => {
      const c = Array.from(document.querySelectorAll('.kv-window canvas')).find(
          (e) => parseFloat(e.parentElement.style.height) === 480);
      return getComputedStyle(c.parentElement).transform;
    });
    assert.equal(await displayTransform(), 'none');
    const slider = await p.page.$$eval('.kv-window input[type=range]', (all) =>
      all.filter((i) => i.offsetParent !== null).map((i) => {
        const r = i.getBoundingClientRect();
        return {x: r.left + r.width * 0.8, y: r.top + r.height / 2};
      }));
    assert.equal(slider.length, 1);  // the zoom slider shows over the canvas's foot
    await p.page.touchscreen.tap(slider[0].x, slider[0].y);
    await p.settle();
    assert.notEqual(await displayTransform(), 'none');
    await p.stroke([[100, 100], [140, 160]]);  // a drag pans, it paints nothing
    assert.equal(await p.value('strokes'), '1');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a nickname typed on the keyboard, a search, and a canvas opened from its row or link',
       async () => {
    const canvas = 'kiwi@20261224000000000';
    await server.command(`${canvas}: append:  client_time:5 server_time:0 user_name:kiwi@1 ` +
                         'pen_properties:color=ffcc2200,width=9,density=255 layer:0 ' +
                         'points: 20-20 300-460');
    const p = await Painter.open(browser, server.url);
    await p.tap('Canvas');
    await p.type('Nickname', 'webber');
    assert.equal(await p.value('nickname'), 'webber');
    await p.type('Nickname to find', 'kiwi');
    // Its row: the nickname, the local date and time the canvas was last painted, and the
    // server's picture of it, once those have arrived.
    const row = await p.page.waitForFunction(() => {
      const li = Array.from(document.querySelectorAll('.kv-window li')).find(
          (e) => e.querySelector('.kv-row-text')?.textContent === 'kiwi');
      const img = li && li.querySelector('img');
      const painted = li && li.querySelector('.kv-row-detail')?.textContent.startsWith('painted');
      return painted && img && img.complete && img.naturalWidth > 0 ?
        {detail: li.querySelector('.kv-row-detail').textContent, w: img.naturalWidth,
         h: img.naturalHeight} : null;
    }, {timeout: 10000});
    const shown = await row.jsonValue();
    assert.match(shown.detail, /^painted \d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.deepEqual([shown.w, shown.h], [320, 480]);
    await p.tapRow('kiwi');
    await p.script('wait-load');
    assert.equal(await p.value('canvas_id'), canvas);
    assert.equal(await p.value('strokes'), '1');
    assert.equal(differingPixels(await p.picture(), await server.picture(canvas, 4)), 0);
    assert.deepEqual(p.errors, []);
    await p.close();

    // The link opens that canvas, on a phone that never saw it.
    const q = await Painter.open(browser, `${server.url}#${canvas}`);
    await q.script('wait-load');
    assert.equal(await q.value('canvas_id'), canvas);
    assert.equal(await q.value('strokes'), '1');
    await q.close();

    // A link whose id the server would refuse opens nothing: the strokes painted next still
    // reach the server, on a canvas of the painter's own.
    for (const bad of ['a%20b', 'a%0Ab', 'points', 'x'.repeat(257), '%00']) {
      const r = await Painter.open(browser, `${server.url}#${bad}`);
      assert.equal(await r.value('canvas_id'), '', bad);
      await r.stroke([[10, 10], [50, 50]]);
      assert.ok(await r.waitSync(), bad);
      const mine = await r.value('canvas_id');
      assert.match(mine, new RegExp(`^${await r.value('nickname')}@\\d{17}$`), bad);
      assert.equal((await server.strokes(mine)).length, 1, bad);
      await r.close();
    }
  });
  // Opening a canvas of many strokes by its link: the page goes on drawing frames, shows the
  // server's picture of the canvas and never a blank canvas after it, and makes no synchronous
  // request; its strokes arrive whole.
  test('a big canvas opened by its link is never blank and blocks nothing', async () => {
    const canvas = 'big@20261225000000000';
    // Each stroke zigzags across the middle: 300 of them make a reply of about 3.5 MB, within
    // what the server lets one address write at once.
    const across = Array.from({length: 1000}, (_, i) =>
      `${Math.round(i * 0.32)}-${i % 2 ? 236 : 244}`).join(' ');
    const lines = [];
    for (let i = 0; i < 300; ++i) {
      const colour = (0x204080 + i * 0x010305).toString(16).slice(-6);
      lines.push(`${canvas}: append:  client_time:${i + 1} server_time:0 user_name:big@1 ` +
                 `pen_properties:color=ff${colour},width=25,density=255 layer:${i % 3} ` +
                 `points: ${across}`);
    }
    for (let i = 0; i < lines.length; i += 25)
      await Promise.all(lines.slice(i, i + 25).map((l) => server.command(l)));
    const p = await Painter.open(browser, `${server.url}#${canvas}`, {beforeLoad: (page) =>
      page.evaluateOnNewDocument(() => {
        window.blocking = 0;
        const open = XMLHttpRequest.prototype.open;
        XMLHttpRequest.prototype.open = function(method, url, async, ...rest) {
          if (async === false) ++window.blocking;
          return open.call(this, method, url, async !== false, ...rest);
        };
        // Each frame: whether the canvas's middle shows anything but white, and whether the
        // overlay of what is loading shows.
        window.frames = [];
        const look = () => {
          const shown = document.querySelector('.kv-window canvas');
          if (shown && shown.width > 0) {
            const d = shown.getContext('2d').getImageData(shown.width / 2, shown.height / 2, 1, 1)
                          .data;
            const loading = Array.from(document.querySelectorAll('.kv-window *')).some(
                (e) => e.textContent === 'Opening big…' && e.offsetParent !== null);
            window.frames.push({painted: d[3] === 255 && d[0] + d[1] + d[2] < 3 * 250, loading});
          }
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      })});
    await p.script('wait-load 60');
    assert.equal(await p.value('canvas_id'), canvas);
    assert.equal(await p.value('strokes'), String(lines.length));
    const {blocking, frames} = await p.page.evaluate(
        () => ({blocking: window.blocking, frames: window.frames}));
    assert.equal(blocking, 0, 'no synchronous request');
    const first = frames.findIndex((f) => f.painted);
    assert.ok(first >= 0, 'the canvas shows the picture');
    const seen = frames.map((f) => (f.painted ? 'P' : '.') + (f.loading ? 'L' : '')).join(' ');
    assert.ok(frames.slice(first).every((f) => f.painted), `never blank once shown: ${seen}`);
    // A synchronous request would hold every frame until its reply.
    assert.ok(frames.filter((f) => f.loading).length >= 2, `frames went on while it loaded: ${seen}`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

// The notice over the canvas, once one shows.
async function noticeOf(painter) {
  const handle = await painter.page.waitForFunction(() => {
    const l = Array.from(document.querySelectorAll('.kv-window .kv-kind-1')).find(
        (e) => e.offsetParent !== null && /^(link copied|saved |no link|could not)/.test(
            e.textContent));
    return l ? l.textContent : null;
  }, {timeout: 5000});
  return handle.jsonValue();
}

describe('a phone on its side', () => {
  test('the canvas lies beside the toolbar, text and targets stay large, two fingers pan',
       async () => {
    const p = await Painter.open(browser, server.url, {viewport: LANDSCAPE});
    await p.stroke([[60, 60], [160, 200], [300, 250]]);
    assert.ok(await p.waitSync());
    await p.page.evaluate(() => document.fonts.ready);
    const look = await p.page.evaluate(() => {
      const root = document.querySelector('.kv-window');
      const fit = root.getBoundingClientRect().width / parseFloat(root.style.width);
      const shown = (e) => e.offsetParent !== null && e.getBoundingClientRect().top < innerHeight &&
                           e.getBoundingClientRect().width > 0;
      const texts = Array.from(root.querySelectorAll('.kv-kind-1, button')).filter(
          (e) => shown(e) && e.textContent.trim() !== '');
      const targets = Array.from(root.querySelectorAll('button, input')).filter(shown);
      const display = Array.from(root.querySelectorAll('canvas')).find(
          (e) => parseFloat(e.parentElement.style.height) === 480).getBoundingClientRect();
      const modes = Array.from(root.querySelectorAll('.kv-kind-3')).find(shown)
          .getBoundingClientRect();
      return {
        fit,
        smallestText: Math.min(...texts.map((e) => parseFloat(getComputedStyle(e).fontSize) * fit)),
        smallestTarget: Math.min(...targets.map((e) => Math.min(e.getBoundingClientRect().width,
                                                                e.getBoundingClientRect().height))),
        targets: targets.length,
        display: {left: display.left, top: display.top, right: display.right,
                  bottom: display.bottom},
        modes: {left: modes.left, top: modes.top},
        rootHeight: root.getBoundingClientRect().height,
      };
    });
    assert.ok(look.smallestText >= 12, JSON.stringify(look));
    assert.ok(look.targets >= 5 && look.smallestTarget >= 44, JSON.stringify(look));
    // The window fills the screen's height; the whole picture shows, left of the toolbar.
    assert.ok(look.rootHeight >= 359, JSON.stringify(look));
    assert.ok(look.display.top >= 24 * look.fit - 0.5 && look.display.bottom <= 360.5,
              JSON.stringify(look));
    assert.ok(look.display.left >= -0.5 && look.display.right <= look.modes.left + 0.5,
              JSON.stringify(look));
    fs.mkdirSync(OUTPUT, {recursive: true});
    await p.page.screenshot({path: path.join(OUTPUT, 'phone-landscape.png')});

    // Two fingers moving together move the picture by as much, and paint nothing.
    const cdp = await p.page.createCDPSession();
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', {type, touchPoints: points});
    const transform = () => p.page.evaluate(() => {
      const c = Array.from(document.querySelectorAll('.kv-window canvas')).find(
          (e) => parseFloat(e.parentElement.style.height) === 480);
      const m = new DOMMatrix(getComputedStyle(c.parentElement).transform);
      return {a: m.a, e: m.e, f: m.f};
    });
    const before = await transform();
    const a = {x: 120, y: 150, id: 1}, b = {x: 220, y: 150, id: 2};
    await touch('touchStart', [a]);
    await touch('touchStart', [a, b]);
    for (let k = 1; k <= 3; ++k)
      await touch('touchMove', [{...a, x: a.x + 10 * k, y: a.y + 5 * k},
                                {...b, x: b.x + 10 * k, y: b.y + 5 * k}]);
    await touch('touchEnd', []);
    await p.settle();
    const after = await transform();
    assert.ok(Math.abs((after.e - before.e) * look.fit - 30) < 0.5, `${before.e},${before.f} -> ${after.e},${after.f}`);
    assert.ok(Math.abs((after.f - before.f) * look.fit - 15) < 0.5, `${before.e},${before.f} -> ${after.e},${after.f}`);
    assert.equal(after.a, before.a);
    assert.equal(await p.value('strokes'), '1');

    // A two-finger tap undoes, a three-finger tap redoes.
    await touch('touchStart', [a, b]);
    await touch('touchEnd', []);
    assert.equal(await p.value('strokes'), '0');
    await touch('touchStart', [a, b, {x: 300, y: 150, id: 3}]);
    await touch('touchEnd', []);
    assert.equal(await p.value('strokes'), '1');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('sharing and the keyboard', () => {
  test('the canvas screen copies the page\'s link and downloads the picture as a PNG',
       async () => {
    const p = await Painter.open(browser, server.url);
    await p.script('pen color=2f6b7f width=12 density=255');
    await p.stroke([[30, 40], [200, 300], [290, 460]]);
    assert.ok(await p.waitSync());
    const canvas = await p.value('canvas_id');
    // What reaches the clipboard and what the page hands to the browser's downloads.
    await p.page.evaluate(() => {
      window.shared = {copied: [], downloads: []};
      if (navigator.clipboard) {
        navigator.clipboard.writeText = (t) => {
          window.shared.copied.push(t);
          return Promise.resolve();
        };
      }
      const copy = document.execCommand.bind(document);
      document.execCommand = (name, ...rest) => {
        if (name === 'copy') window.shared.copied.push(document.activeElement.value);
        return copy(name, ...rest);
      };
      HTMLAnchorElement.prototype.click = function() {
        window.shared.downloads.push({name: this.download, href: this.href});
      };
    });
    await p.tap('Canvas');
    await p.tap('Copy link');
    assert.equal(await noticeOf(p), 'link copied');
    await p.tap('Save picture…');
    await p.tap('4×');
    assert.equal(await noticeOf(p), `saved ${canvas}.png`);
    const shared = await p.page.evaluate(() => window.shared);
    assert.deepEqual(shared.copied, [`${server.url}#${canvas}`]);
    assert.equal(shared.downloads.length, 1);
    assert.equal(shared.downloads[0].name, `${canvas}.png`);
    const png = Buffer.from(shared.downloads[0].href.replace(/^data:image\/png;base64,/, ''),
                            'base64');
    assert.equal(differingPixels(decodePng(png), await server.picture(canvas, 4)), 0);

    // The link copied opens the canvas on another phone.
    const q = await Painter.open(browser, shared.copied[0]);
    await q.script('wait-load');
    assert.equal(await q.value('canvas_id'), canvas);
    assert.equal(await q.value('strokes'), '1');
    await q.close();
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('keys undo, zoom and close screens, and the wheel zooms about the pointer', async () => {
    const p = await Painter.open(browser, server.url);
    const displayTransform = () => p.page.evaluate(() => {
      const c = Array.from(document.querySelectorAll('.kv-window canvas')).find(
          (e) => parseFloat(e.parentElement.style.height) === 480);
      return getComputedStyle(c.parentElement).transform;
    });
    const screenOpen = () => p.page.evaluate(() => Array.from(
        document.querySelectorAll('.kv-window input')).some(
        (i) => i.placeholder === 'Nickname' && i.offsetParent !== null &&
               i.getBoundingClientRect().top < innerHeight));
    await p.stroke([[40, 40], [280, 400]]);
    await p.stroke([[40, 400], [280, 40]]);
    assert.equal(await p.value('strokes'), '2');
    await p.page.keyboard.down('Control');
    await p.page.keyboard.press('KeyZ');
    await p.page.keyboard.up('Control');
    assert.equal(await p.value('strokes'), '1');
    // Ctrl+Shift+Z redoes and never undoes; so does Ctrl+Y.
    for (let i = 0; i < 2; ++i) {
      await p.page.keyboard.down('Control');
      await p.page.keyboard.down('Shift');
      await p.page.keyboard.press('KeyZ');
      await p.page.keyboard.up('Shift');
      await p.page.keyboard.up('Control');
      assert.equal(await p.value('strokes'), '2');
    }
    await p.script('undo');
    await p.page.keyboard.down('Control');
    await p.page.keyboard.press('KeyY');
    await p.page.keyboard.up('Control');
    assert.equal(await p.value('strokes'), '2');
    await p.script('undo');

    // Space with a drag, and the middle button, move the picture and paint nothing.
    const from = await p.pagePoint(100, 124), to = await p.pagePoint(140, 164);
    for (const way of ['space', 'middle']) {
      if (way === 'space') await p.page.keyboard.down('Space');
      const button = way === 'space' ? 'left' : 'middle';
      await p.page.mouse.move(from.x, from.y);
      await p.page.mouse.down({button});
      await p.page.mouse.move(to.x, to.y, {steps: 4});
      await p.page.mouse.up({button});
      if (way === 'space') await p.page.keyboard.up('Space');
      await p.settle();
      assert.match(await displayTransform(), /^matrix\(1, 0, 0, 1, 40, 40\)$/, way);
      assert.equal(await p.value('strokes'), '1', way);
      await p.page.keyboard.press('Digit0');
    }

    await p.page.keyboard.press('Equal');  // "=" zooms in as "+" does
    assert.notEqual(await displayTransform(), 'none');
    await p.page.keyboard.press('Digit0');
    assert.equal(await displayTransform(), 'none');
    const at = await p.pagePoint(100, 124);
    await p.page.mouse.move(at.x, at.y);
    await p.page.mouse.wheel({deltaY: -200});
    await p.settle();
    assert.notEqual(await displayTransform(), 'none');
    await p.page.keyboard.press('Digit0');

    // Escape closes the screen on top; typed into its text field, the keys are the field's.
    await p.tap('Canvas');
    assert.ok(await screenOpen());
    await p.type('Nickname', 'zed0');
    assert.equal(await p.value('nickname'), 'zed0');
    assert.equal(await displayTransform(), 'none');
    await p.page.keyboard.press('Escape');
    await p.settle();
    assert.equal(await screenOpen(), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('painting together', () => {
  test('a browser painter and a Qt painter end with the same strokes and the server\'s pixels',
       async () => {
    const web = await Painter.open(browser, server.url);
    await web.script('nickname wendy');
    await web.stroke([[20, 400], [300, 60]]);
    assert.ok(await web.waitSync());
    const canvas = await web.value('canvas_id');
    assert.match(canvas, /^wendy@/);

    const qt = await qtApp(server, dir, 'quentin',
                           'nickname quentin\nsearch wendy\nwait-load\nopen 0\nwait-load\n' +
                           'press 40 40\ndrag 120 200\ndrag 280 420\nrelease 0 0\n' +
                           'wait-sync\nprint canvas_id\nprint strokes\n');
    assert.equal(qt.status, 0, qt.err);
    assert.equal(valueOf(qt.out, 'canvas_id'), canvas);
    assert.equal(valueOf(qt.out, 'strokes'), '2');

    // The browser's next reply brings the Qt painter's stroke.
    await web.stroke([[160, 20], [160, 460]]);
    assert.ok(await web.waitSync());
    assert.ok(await until(async () => (await web.value('strokes')) === '3'));

    const shot = path.join(dir, 'quentin.png');
    const again = await qtApp(server, dir, 'quentin',
                               `search wendy\nwait-load\nopen 0\nwait-load\nwait-sync\nprint strokes\n` +
                               `screenshot ${shot}\n`);
    assert.equal(again.status, 0, again.err);
    assert.equal(valueOf(again.out, 'strokes'), '3');
    assert.equal((await server.strokes(canvas)).length, 3);

    await web.reload();
    assert.equal(await web.value('strokes'), '3');
    const qtCanvas = crop(decodePng(fs.readFileSync(shot)), 0, 24, 320, 480);
    assert.equal(differingPixels(await web.picture(), await server.picture(canvas, 4)), 0);
    assert.equal(differingPixels(qtCanvas, await server.picture(canvas)), 0);
    await web.close();
  });
  test('the page follows the canvas live: a Qt painter\'s strokes and undo arrive unasked',
       async () => {
    const web = await Painter.open(browser, server.url);
    await web.script('nickname lena');
    await web.stroke([[30, 30], [290, 450]]);
    assert.ok(await web.waitSync());
    const canvas = await web.value('canvas_id');
    assert.ok(await until(async () => (await web.value('live')) === 'yes'));

    const qt = await qtApp(server, dir, 'otto',
                           'nickname otto\nsearch lena\nwait-load\nopen 0\nwait-load\n' +
                           'press 290 30\ndrag 30 450\nrelease 0 0\n' +
                           'press 160 30\ndrag 160 450\nrelease 0 0\nwait-sync\n' +
                           'undo\nwait-sync\nprint strokes\n');
    assert.equal(qt.status, 0, qt.err);
    assert.equal(valueOf(qt.out, 'strokes'), '2');
    // Nothing painted here meanwhile: the change stream brought both appends and the delete.
    const {out} = await web.script('wait-strokes 2 10');
    assert.ok(out.includes('strokes: 2'), out.join('\n'));
    assert.ok(await until(async () =>
      differingPixels(await web.picture(), await server.picture(canvas, 4)) === 0));
    assert.deepEqual(web.errors, []);
    await web.close();
  });
});

describe('nothing is lost', () => {
  test('a reload keeps the nickname, the canvas, the history and the unsent strokes',
       async () => {
    const p = await Painter.open(browser, server.url);
    await p.script('nickname ruthé');
    await p.stroke([[50, 50], [250, 50]]);
    assert.ok(await p.waitSync());
    const canvas = await p.value('canvas_id');

    // The server stays out of reach for commands, the page itself still loads.
    await p.page.setRequestInterception(true);
    const refuse = (r) => (r.method() === 'POST' ? r.abort('connectionrefused') : r.continue());
    p.page.on('request', refuse);
    await p.stroke([[50, 150], [250, 150]]);
    await p.stroke([[50, 250], [250, 250]]);
    await sleep(200);
    assert.equal(await p.value('queue'), '2');
    const picture = await p.picture();

    await p.reload();
    assert.equal(await p.value('nickname'), 'ruthé');  // its bytes kept exactly
    assert.equal(await p.value('canvas_id'), canvas);
    assert.equal(await p.value('strokes'), '3');
    assert.equal(await p.value('queue'), '2');
    assert.equal(differingPixels(await p.picture(), picture), 0);
    assert.equal((await server.strokes(canvas)).length, 1);

    p.page.off('request', refuse);
    await p.page.setRequestInterception(false);
    assert.ok(await p.waitSync(40));
    assert.equal((await server.strokes(canvas)).length, 3);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a page hidden and then discarded without notice keeps its history', async () => {
    const p = await Painter.open(browser, server.url);
    await p.script('nickname hilde');
    await p.stroke([[20, 20], [300, 20]]);
    await p.stroke([[20, 60], [300, 60]]);
    assert.ok(await p.waitSync());
    const canvas = await p.value('canvas_id');
    // The phone switches to another app: the page is hidden, then dropped with no pagehide.
    await p.page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', {value: 'hidden', configurable: true});
      document.dispatchEvent(new Event('visibilitychange'));
    });
    // What the next page of this browser finds, with the server out of its reach.
    const next = await p.context.newPage();
    await next.emulate({viewport: PHONE});
    await next.setRequestInterception(true);
    next.on('request', (r) => (r.method() === 'POST' ? r.abort('connectionrefused') : r.continue()));
    const q = new Painter(p.context, next);
    await q.load(server.url);
    assert.equal(await q.value('canvas_id'), canvas);
    assert.equal(await q.value('strokes'), '2');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('strokes painted while the server is stopped arrive once it is back', async () => {
    const p = await Painter.open(browser, server.url);
    await p.script('nickname stan');
    await p.stroke([[10, 10], [300, 300]]);
    assert.ok(await p.waitSync());
    const canvas = await p.value('canvas_id');

    await server.stop();
    await p.stroke([[300, 10], [10, 300]]);
    await p.stroke([[160, 10], [160, 300]]);
    await sleep(1500);
    assert.equal(await p.value('queue'), '2');
    await server.start();
    assert.ok(await p.waitSync(40));
    assert.equal((await server.strokes(canvas)).length, 3);
    await p.reload();
    assert.equal(differingPixels(await p.picture(), await server.picture(canvas, 4)), 0);
    await p.close();
  });
});

describe('strokes in progress and the link', () => {
  // Needs the server's preview route and its presence events.
  test('the page names who is on the canvas and shows their stroke in progress as it will be',
       async () => {
    const web = await Painter.open(browser, server.url);
    await web.script('nickname vera');
    await web.stroke([[30, 30], [290, 60]]);
    assert.ok(await web.waitSync());
    assert.ok(await until(async () => (await web.value('live')) === 'yes'));

    // karl holds his finger still before lifting it: the stroke stays in progress meanwhile.
    const qt = qtApp(server, dir, 'karl',
                     'nickname karl\nsearch vera\nopen 0\npen width=9 density=160\n' +
                     'press 40 300\ndrag 100 320\ndrag 160 300\ndrag 220 340\ndrag 280 310\n' +
                     'sleep 3000\nrelease 0 0\nwait-sync\n');
    const look = ['100 320', '160 300', '220 340', '130 310', '250 325']
                     .map((p) => `pixel ${p}`).join('\n');
    let r = await web.script('wait-link 30 live · karl');
    assert.deepEqual(r.out, ['link: live · karl']);
    r = await web.script('wait-preview 5 30\n' + look);
    assert.equal(r.out[0], 'preview: karl/5');
    const during = r.out.slice(1);
    for (const line of during) assert.doesNotMatch(line, /: ffffff$/);
    const done = await qt;
    assert.equal(done.status, 0, done.err);
    r = await web.script('wait-strokes 2 10\nprint previews\n' + look);
    assert.deepEqual(r.out, ['strokes: 2', 'previews: none', ...during]);
    assert.deepEqual(web.errors, []);
    await web.close();
  });

  test('the status line says "reconnecting…" while the server is away, and "live" soon after',
       async () => {
    const web = await Painter.open(browser, server.url);
    await web.script('nickname wim');
    await web.stroke([[30, 30], [290, 60]]);
    assert.ok(await web.waitSync());
    let r = await web.script('wait-link 30 live');
    assert.match(r.out[0], /^link: live/);
    await server.stop();
    r = await web.script('wait-link 1 reconnecting…');
    assert.deepEqual(r.out, ['link: reconnecting…']);
    await sleep(4000);  // longer than the stream's longest back-off
    await server.start();
    r = await web.script('wait-link 3 live');
    assert.match(r.out[0], /^link: live/);
    assert.deepEqual(web.errors, []);
    await web.close();
  });
});
