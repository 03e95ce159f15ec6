// The app as a phone installs it: a newcomer's first launch asks for a nickname; the page is
// installable (its manifest, icons and service worker, as Chromium's own check sees them); it
// opens with its canvas while the server is gone, and the strokes painted meanwhile arrive once
// it is back; a new build on the server replaces the page, its script and its module together.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {
  freePort, OUTPUT, Painter, Server, SITE, sleep, startServerAndBrowser, stopServerAndBrowser,
  tempDir, until,
} from './harness.mjs';

const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

let server, browser;

before(async () => ({server, browser} = await startServerAndBrowser('install')));
after(() => stopServerAndBrowser(server, browser));

// The worker of the page's address is active (it has kept the build's files).
async function workerReady(p) {
  return p.page.evaluate(() => navigator.serviceWorker.ready.then((r) => r.active !== null));
}

// The canvas's picture is not white at the canvas point (x, y).
function painted(picture, x, y, scale) {
  const at = ((y * scale) * picture.width + x * scale) * 4;
  return picture.rgba[at] < 200 || picture.rgba[at + 1] < 200 || picture.rgba[at + 2] < 200;
}

describe('the installed app', () => {
  test('a first launch asks for a nickname with a suggestion, and takes the one typed',
       async () => {
    const p = await Painter.open(browser, server.url, {welcome: false});
    const suggestion = await p.page.evaluate(() => {
      const f = Array.from(document.querySelectorAll('.kv-window input')).find(
          (i) => i.placeholder === 'Your nickname' && i.offsetParent !== null);
      return f ? f.value : null;
    });
    assert.match(suggestion, /^[a-z]+-[a-z]+$/);
    assert.equal(await p.value('nickname'), '');
    await p.page.screenshot({path: path.join(OUTPUT, 'welcome-phone.png')});
    await p.type('Your nickname', 'Hanne');
    assert.equal(await p.value('nickname'), 'Hanne');
    await p.stroke([[40, 40], [120, 90]]);
    assert.ok(await p.waitSync());
    assert.match(await p.value('canvas_id'), /^Hanne@\d{17}$/);
    await p.reload();
    assert.equal(await p.value('nickname'), 'Hanne');  // asked once
    assert.equal(await p.value('strokes'), '1');
    await p.close();
  });

  test('the page is installable and opens offline with its canvas; what waited arrives once',
       async () => {
    // A browser installs nothing from a private window, which every other context is.
    const p = await Painter.inContext(browser.defaultBrowserContext(), server.url);
    await p.script('welcome');
    assert.ok(await until(() => workerReady(p)), 'the service worker is active');
    const cdp = await p.page.createCDPSession();
    const {installabilityErrors} = await cdp.send('Page.getInstallabilityErrors');
    assert.deepEqual(installabilityErrors, []);
    const manifest = await cdp.send('Page.getAppManifest');
    assert.deepEqual(manifest.errors, []);

    await p.script('new-canvas');
    await p.stroke([[40, 40], [120, 60]]);
    assert.ok(await p.waitSync());
    const canvas = await p.value('canvas_id');
    await server.stop();
    await p.stroke([[60, 300], [200, 320]]);
    assert.ok(await until(async () => (await p.value('sync')) === 'offline · 1 waiting'));

    await p.reload();  // no server: the page, its script and module come from the worker
    assert.deepEqual(p.errors, []);
    assert.equal(await p.value('canvas_id'), canvas);
    assert.equal(await p.value('strokes'), '2');
    assert.ok(await until(async () => (await p.value('sync')) === 'offline · 1 waiting'),
              await p.value('sync'));
    const picture = await p.picture();
    const scale = await p.scale();
    assert.ok(painted(picture, 80, 50, scale), 'the stroke that was sent shows');
    assert.ok(painted(picture, 130, 310, scale), 'the stroke that waits shows');
    await p.page.screenshot({path: path.join(OUTPUT, 'offline-phone.png')});

    await server.start();
    assert.ok(await p.waitSync(30));
    assert.equal((await server.strokes(canvas)).length, 2);
    await sleep(1000);  // a second send would have landed by now
    assert.equal((await server.strokes(canvas)).length, 2);
    await p.page.close();
  });

  test('a new build replaces the page, the script and the module together', async () => {
    const site = tempDir('site');
    for (const f of fs.readdirSync(SITE)) fs.copyFileSync(path.join(SITE, f), path.join(site, f));
    // A build told apart by a mark in the page and in the script, its worker written as the
    // build writes it.
    const build = (mark) => {
      fs.appendFileSync(path.join(site, 'index.html'), `<!-- ${mark} -->\n`);
      fs.appendFileSync(path.join(site, 'kelvaro.js'), `\nvar kelvaroBuildMark = '${mark}';\n`);
      execFileSync('cmake', [`-DSITE=${site}`, `-DTEMPLATE=${SOURCE}/web/sw.js.in`, '-P',
                             `${SOURCE}/web/ServiceWorker.cmake`]);
    };
    // What the page shows and what its script is, as the worker hands them out.
    const marks = (p) => p.page.evaluate(async () => {
      const comments = document.createTreeWalker(document, NodeFilter.SHOW_COMMENT);
      let page = null;
      while (comments.nextNode()) page = /^ (build \d) $/.exec(comments.currentNode.nodeValue);
      const script = await (await fetch('kelvaro.js')).text();
      const inScript = Array.from(script.matchAll(/kelvaroBuildMark = '(build \d)'/g));
      return [page && page[1], typeof kelvaroBuildMark === 'undefined' ? null : kelvaroBuildMark,
              inScript.length > 0 ? inScript[inScript.length - 1][1] : null];
    });
    build('build 1');
    const own = new Server(tempDir('own'), await freePort(), site);
    await own.start();
    try {
      let p = await Painter.open(browser, own.url);
      assert.ok(await until(() => workerReady(p)));
      assert.deepEqual(await marks(p), ['build 1', 'build 1', 'build 1']);
      const {context} = p;
      await p.page.close();

      build('build 2');
      // The open page keeps its build while the new one is fetched and checked beside it.
      p = await Painter.inContext(context, own.url);
      assert.deepEqual(await marks(p), ['build 1', 'build 1', 'build 1']);
      assert.ok(await until(() => p.page.evaluate(
          () => navigator.serviceWorker.getRegistration().then((r) => r && r.waiting !== null))));
      await p.page.close();
      // Once no page of the old build is open, the next launch is all of the new one.
      let seen = null;
      for (let i = 0; i < 20 && (seen === null || seen[0] !== 'build 2'); ++i) {
        p = await Painter.inContext(context, own.url);
        seen = await marks(p);
        if (seen[0] !== 'build 2') await p.page.close();
        await sleep(100);
      }
      assert.deepEqual(seen, ['build 2', 'build 2', 'build 2']);
      await p.close();
    } finally {
      await own.stop();
    }
  });
});
