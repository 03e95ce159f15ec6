// The app in a real browser: Debian's chromium as a phone, against the real kelvaro-server,
// which serves the page. Each painter is a browser context of its own (its own storage).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {
  crop, decodePng, differingPixels, freePort, launchBrowser, Painter, PHONE, qtApp, Server, sleep,
  tempDir, until, valueOf, OUTPUT,
} from './harness.mjs';

let dir, server, browser;

before(async () => {
  dir = tempDir('app');
  server = new Server(dir, await freePort());
  await server.start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// The pen button is the toolbar's colour swatch (it has no title).
async function openPenDialog(painter) {
  await painter.tapElement(() => {
    const swatches = Array.from(document.querySelectorAll('.kv-window button.kv-custom'));
    return swatches.find((b) => b.textContent === '' && b.offsetParent !== null) || null;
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
    assert.match(canvas, /^public@\d{17}$/);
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
    // Its row: the nickname, the local date and time the canvas was made, and the server's
    // picture of it once that has arrived.
    const row = await p.page.waitForFunction(() => {
      const li = Array.from(document.querySelectorAll('.kv-window li')).find(
          (e) => e.querySelector('.kv-row-text')?.textContent === 'kiwi');
      const img = li && li.querySelector('img');
      return img && img.complete && img.naturalWidth > 0 ?
        {detail: li.querySelector('.kv-row-detail').textContent, w: img.naturalWidth,
         h: img.naturalHeight} : null;
    }, {timeout: 10000});
    const shown = await row.jsonValue();
    assert.match(shown.detail, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.deepEqual([shown.w, shown.h], [320, 480]);
    await p.tapRow('kiwi');
    assert.equal(await p.value('canvas_id'), canvas);
    assert.equal(await p.value('strokes'), '1');
    assert.equal(differingPixels(await p.picture(), await server.picture(canvas, 4)), 0);
    assert.deepEqual(p.errors, []);
    await p.close();

    // The link opens that canvas, on a phone that never saw it.
    const q = await Painter.open(browser, `${server.url}#${canvas}`);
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
      assert.match(mine, /^public@\d{17}$/, bad);
      assert.equal((await server.strokes(mine)).length, 1, bad);
      await r.close();
    }
  });
});

// The notice over the canvas, once one shows.
async function noticeOf(painter) {
  const handle = await painter.page.waitForFunction(() => {
    const l = Array.from(document.querySelectorAll('.kv-window .kv-kind-1')).find(
        (e) => e.offsetParent !== null && /^(link copied|picture saved|no link|could not)/.test(
            e.textContent));
    return l ? l.textContent : null;
  }, {timeout: 5000});
  return handle.jsonValue();
}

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
    assert.equal(await noticeOf(p), 'link copied: the canvas in the app on the server');
    await p.tap('Save picture…');
    await p.tap('4×');
    assert.equal(await noticeOf(p), `picture saved: ${canvas}.png`);
    const shared = await p.page.evaluate(() => window.shared);
    assert.deepEqual(shared.copied, [`${server.url}#${canvas}`]);
    assert.equal(shared.downloads.length, 1);
    assert.equal(shared.downloads[0].name, `${canvas}.png`);
    const png = Buffer.from(shared.downloads[0].href.replace(/^data:image\/png;base64,/, ''),
                            'base64');
    assert.equal(differingPixels(decodePng(png), await server.picture(canvas, 4)), 0);

    // The link copied opens the canvas on another phone.
    const q = await Painter.open(browser, shared.copied[0]);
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
                           'nickname quentin\nsearch wendy\nopen 0\n' +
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
                               `search wendy\nopen 0\nwait-sync\nprint strokes\n` +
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
                           'nickname otto\nsearch lena\nopen 0\n' +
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
