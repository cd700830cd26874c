// Host bridge and window script: send rules, echo guard, fitting, stored window size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as H from './harness.mjs';

let srv, browser;
before(async () => { srv = await H.startServer(); browser = await H.launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

// A bare page with the bridge and the window script only; the test attaches with its own handlers.
async function barePage({ viewport = { width: 1240, height: 820 }, clock = false } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install({ time: 1000000 });
  await page.addInitScript(() => {
    const b = { sent: [], listeners: {},
      emitEvent(id, m) { b.sent.push(JSON.parse(JSON.stringify(m))); },
      addEventListener(id, fn) { (b.listeners[id] = b.listeners[id] || []).push(fn); } };
    window.__JUCE__ = { backend: b };
    window.__push = (d) => { for (const f of b.listeners.zvState || []) f(d); };
    window.__sent = () => b.sent.slice();
    window.__clear = () => { b.sent.length = 0; };
  });
  // The face's own script is left out: this page is the bridge alone.
  await page.route('**/kst.js', (r) => r.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  await page.goto(srv.base + '/');
  if (clock) await page.clock.pauseAt(2000000);
  await page.evaluate(() => {
    window.__log = { ui: [], state: [], throwNext: false };
    window.ZVHost.attach({
      app: document.getElementById('app'), width: 1240, height: 820, hide: ['.pvCtl'],
      onUi: (t) => window.__log.ui.push(t),
      onState: (d) => {
        window.__log.state.push(d.n);
        if (window.__log.throwNext) { window.__log.throwNext = false; throw new Error('face failure'); }
      }
    });
    // As the face does: the window script right after attaching.
    window.ZVWindow.init(document.getElementById('app'), 1240, 820, 'bare');
  });
  return { context, page, errors };
}

test('before the first push set and ui are held back, grab and msg go out', async () => {
  const { context, page } = await barePage();
  await page.evaluate(() => {
    window.ZVHost.set('in', 3);
    window.ZVHost.saveUi('{"exp":[]}');
    window.ZVHost.grab('in', true);
    window.ZVHost.grab('in', false);
    window.ZVHost.msg({ cmd: 'order', order: ['eq'] });
  });
  const out = await page.evaluate(() => window.__sent());
  assert.deepEqual(out, [
    { t: 'ready' },
    { t: 'zoom', v: 1 },
    { t: 'grab', id: 'in', v: true },
    { t: 'grab', id: 'in', v: false },
    { t: 'msg', v: { cmd: 'order', order: ['eq'] } }
  ]);
  assert.equal(await page.evaluate(() => window.ZVHost.started), false);
  await page.evaluate(() => { window.__clear(); window.__push({ n: 1, p: {}, x: {} }); });
  assert.equal(await page.evaluate(() => window.ZVHost.started), true);
  await page.evaluate(() => { window.ZVHost.set('in', 3); window.ZVHost.saveUi('abc'); });
  assert.deepEqual(await page.evaluate(() => window.__sent()), [
    { t: 'set', id: 'in', v: 3 }, { t: 'ui', v: 'abc' }
  ]);
  await context.close();
});

test('view text is cut to 8000 characters; typed arrays in msg become plain lists', async () => {
  const { context, page } = await barePage();
  await page.evaluate(() => {
    window.__push({ n: 1 });
    window.__clear();
    window.ZVHost.saveUi('x'.repeat(9000));
    window.ZVHost.msg({ cmd: 'data', data: new Float32Array([0.5, -0.25, 1]), keep: 'yes' });
  });
  const out = await page.evaluate(() => window.__sent());
  assert.equal(out[0].t, 'ui');
  assert.equal(out[0].v.length, 8000);
  assert.deepEqual(out[1], { t: 'msg', v: { cmd: 'data', data: [0.5, -0.25, 1], keep: 'yes' } });
  await context.close();
});

test('fresh is false for 250 ms after a set and true afterwards; an id never set is fresh', async () => {
  const { context, page } = await barePage({ clock: true });
  await page.evaluate(() => { window.__push({ n: 1 }); window.ZVHost.set('blend', 50); });
  assert.equal(await page.evaluate(() => window.ZVHost.fresh('blend')), false);
  assert.equal(await page.evaluate(() => window.ZVHost.fresh('out')), true);
  await page.clock.runFor(240);
  assert.equal(await page.evaluate(() => window.ZVHost.fresh('blend')), false);
  await page.clock.runFor(20);
  assert.equal(await page.evaluate(() => window.ZVHost.fresh('blend')), true);
  await context.close();
});

test('a push handler that throws does not stop the next push', async () => {
  const { context, page, errors } = await barePage();
  await page.evaluate(() => {
    window.__log.throwNext = true;
    window.__push({ n: 1, ui: 'first' });
    window.__push({ n: 2 });
    window.__push('not an object');
    window.__push(null);
    window.__push({ n: 3, ui: 'third' });
  });
  const log = await page.evaluate(() => window.__log);
  assert.deepEqual(log.state, [1, 2, 3]);
  assert.deepEqual(log.ui, ['first', 'third']);
  assert.deepEqual(errors, []);
  await context.close();
});

const fitCases = [
  { name: '1550 x 1025 window', viewport: { width: 1550, height: 1025 }, scale: 1.25 },
  { name: '620 x 820 window', viewport: { width: 620, height: 820 }, scale: 0.5 },
  { name: '620 x 410 window', viewport: { width: 620, height: 410 }, scale: 0.5 }
];
for (const c of fitCases) {
  test(`fitting: ${c.name} scales the face by ${c.scale}`, async () => {
    const { context, page } = await barePage({ viewport: c.viewport });
    const r = await page.evaluate(() => {
      const app = document.getElementById('app');
      const b = app.getBoundingClientRect();
      return { zoom: app.style.zoom, computed: getComputedStyle(app).zoom, transform: app.style.transform,
        box: [b.x, b.y, b.width, b.height] };
    });
    // The face sits at the top left and fills the window's width or height.
    assert.deepEqual(r.box, [0, 0, 1240 * c.scale, 820 * c.scale]);
    assert.equal(parseFloat(r.zoom), c.scale);
    assert.equal(parseFloat(r.computed), c.scale);
    assert.equal(r.transform, `scale(${c.scale})`);
    // Writes to the root's zoom have no effect while hosted.
    assert.equal(await page.evaluate(() => {
      const app = document.getElementById('app');
      app.style.zoom = '3';
      return app.style.zoom;
    }), String(c.scale));
    await context.close();
  });
}

test('a push with clip 0.9 shrinks the fitted area; clip 0.1 or 1.5 is ignored', async () => {
  const { context, page } = await barePage({ viewport: { width: 1550, height: 1025 } });
  const state = () => page.evaluate(() => ({
    clip: window.ZVHost.clip,
    zoom: parseFloat(document.getElementById('app').style.zoom),
    w: parseFloat(document.body.style.width),
    h: parseFloat(document.body.style.height)
  }));
  await page.evaluate(() => window.__push({ n: 1, clip: 0.9 }));
  let s = await state();
  assert.equal(s.clip, 0.9);
  assert.ok(Math.abs(s.zoom - 1.125) < 1e-9, String(s.zoom));
  assert.ok(Math.abs(s.w - 1395) < 1e-6 && Math.abs(s.h - 922.5) < 1e-6, JSON.stringify(s));
  for (const bad of [0.1, 1.5, 'x']) {
    await page.evaluate((c) => window.__push({ n: 2, clip: c }), bad);
    s = await state();
    assert.equal(s.clip, 0.9);
    assert.ok(Math.abs(s.zoom - 1.125) < 1e-9);
  }
  await page.evaluate(() => window.__push({ n: 3, clip: 1 }));
  assert.equal((await state()).zoom, 1.25);
  await context.close();
});

test('hosted: preview controls hidden, root marked, ready last in start-up', async () => {
  const { context, page } = await barePage();
  const r = await page.evaluate(() => ({
    hosted: document.body.classList.contains('hosted'),
    hidden: getComputedStyle(document.getElementById('pvCtl')).visibility,
    mark: document.getElementById('app').hasAttribute('data-zvhost'),
    sent: window.__sent()
  }));
  assert.equal(r.hosted, true);
  assert.equal(r.hidden, 'hidden');
  assert.equal(r.mark, true);
  assert.deepEqual(r.sent, [{ t: 'ready' }, { t: 'zoom', v: 1 }]);
  await context.close();
});

test('the face asks once for the stored window size 1.25 right after ready', async () => {
  const f = await H.openFace(browser, srv.base, { storage: { 'zvwin2.ombrel-kestrow': '1.25' } });
  const out = await H.sent(f.page);
  assert.deepEqual(out, [{ t: 'ready' }, { t: 'zoom', v: 1.25 }]);
  await f.close();
});

test('window menu inside the application: 125 % stores "1.25" and asks once; Fit asks for 1', async () => {
  // On the page's own clock, which stands still here: 600 ms after a request the menu takes the size the
  // window really has (100 % here, the window is not resized), after which Fit (100 %) would ask nothing.
  // On a loaded machine that much real time may pass between two choices.
  const f = await H.openFace(browser, srv.base, { clock: true });
  const { page } = f;
  assert.deepEqual(await H.sent(page), [{ t: 'ready' }, { t: 'zoom', v: 1 }]);
  await H.clearSent(page);
  await page.selectOption('#winSize', '1.25');
  assert.equal(await page.evaluate(() => localStorage.getItem('zvwin2.ombrel-kestrow')), '1.25');
  assert.deepEqual(await H.sent(page), [{ t: 'zoom', v: 1.25 }]);
  // Applying the same size again sends nothing.
  await page.evaluate(() => window.dispatchEvent(new Event('zvwindow')));
  assert.deepEqual(await H.sent(page), [{ t: 'zoom', v: 1.25 }]);
  await H.clearSent(page);
  await page.selectOption('#winSize', 'fit');
  assert.deepEqual(await H.sent(page), [{ t: 'zoom', v: 1 }]);
  await f.close();
});

// The window-size menu shows the size the window really has once the window has settled: a window still at
// a size of its own when the first reading is due (a host busy loading a session, its editor not yet at
// the size asked) reads as Fit, and shows the size asked once it has it; a host that keeps another size
// shows that one. Nothing more is asked of the editor meanwhile.
test('window menu inside the application: shows the size the window has once it settles, read again after each resize', async () => {
  const { context, page } = await barePage({ viewport: { width: 200, height: 200 }, clock: true });
  const menu = () => page.evaluate(() => document.getElementById('winSize').value);
  await page.evaluate(() => {
    window.__resizes = 0;
    window.addEventListener('resize', () => { window.__resizes += 1; });
  });
  // A new window size, once the page has had its resize event (looked for in real time: the page's clock
  // is the test's); then the time for the window to settle, on the page's clock.
  const settle = async (viewport) => {
    if (viewport) {
      const before = await page.evaluate(() => window.__resizes);
      await page.setViewportSize(viewport);
      const end = Date.now() + 30000;
      while (Date.now() < end && await page.evaluate((n) => window.__resizes === n, before))
        await new Promise((r) => setTimeout(r, 20));
      assert.notEqual(await page.evaluate(() => window.__resizes), before, 'the page had no resize event');
    }
    await page.clock.runFor(700);
  };
  assert.equal(await menu(), '1');
  await settle();
  assert.equal(await menu(), 'fit', 'a window of 200 x 200 is no size of the menu');
  await settle({ width: 1240, height: 820 });
  assert.equal(await menu(), '1', 'the window reached the size asked');
  await settle({ width: 1116, height: 738 });
  assert.equal(await menu(), '0.9', 'the host gave the window another size');
  await settle({ width: 1000, height: 662 });
  assert.equal(await menu(), 'fit');
  await settle({ width: 1240, height: 820 });
  assert.equal(await menu(), '1');
  assert.deepEqual(await page.evaluate(() => window.__sent()), [{ t: 'ready' }, { t: 'zoom', v: 1 }]);

  // 125 % asked, the window kept at 100 %: the menu says so, and says 125 % once the host gives it.
  await page.selectOption('#winSize', '1.25');
  await settle();
  assert.equal(await menu(), '1');
  await settle({ width: 1550, height: 1025 });
  assert.equal(await menu(), '1.25');
  assert.deepEqual((await page.evaluate(() => window.__sent())).slice(2), [{ t: 'zoom', v: 1.25 }]);

  // Fit asked (the design size): the menu keeps Fit while the window has that size.
  await page.selectOption('#winSize', 'fit');
  await settle({ width: 1240, height: 820 });
  assert.equal(await menu(), 'fit');
  assert.deepEqual((await page.evaluate(() => window.__sent())).slice(3), [{ t: 'zoom', v: 1 }]);
  await context.close();
});

const windowCases = [
  { mode: '1', zoom: Math.min(1000 / 1256, 700 / 836) },
  { mode: 'fit', zoom: Math.min(1000 / 1256, 700 / 836) },
  { mode: '1.5', zoom: 1.5 },
  { mode: '0.75', zoom: 0.75 },
  { mode: 'bogus', zoom: Math.min(1000 / 1256, 700 / 836) }
];
for (const c of windowCases) {
  test(`window script in a 1000 x 700 browser page: stored "${c.mode}" shows the face at ${c.zoom.toFixed(3)}`, async () => {
    const f = await H.openFace(browser, srv.base, {
      hosted: false, viewport: { width: 1000, height: 700 }, storage: { 'zvwin2.ombrel-kestrow': c.mode }
    });
    const z = await f.page.evaluate(() => parseFloat(document.getElementById('app').style.zoom));
    assert.ok(Math.abs(z - c.zoom) < 1e-6, `${z} vs ${c.zoom}`);
    assert.equal(c.zoom.toFixed(3), z.toFixed(3));
    await f.close();
  });
}

test('window menu in the browser: choosing 150 % then 100 % then Fit', async () => {
  const f = await H.openFace(browser, srv.base, { hosted: false, viewport: { width: 1000, height: 700 } });
  const { page } = f;
  const zoom = () => page.evaluate(() => parseFloat(document.getElementById('app').style.zoom));
  const menu = await page.evaluate(() => ({
    values: [...document.getElementById('winSize').options].map((o) => o.value),
    texts: [...document.getElementById('winSize').options].map((o) => o.textContent),
    title: document.getElementById('winSize').title
  }));
  assert.deepEqual(menu.values, ['0.75', '0.9', '1', '1.1', '1.25', '1.5', 'fit']);
  assert.deepEqual(menu.texts, ['75 %', '90 %', '100 %', '110 %', '125 %', '150 %', 'Fit']);
  assert.equal(menu.title, 'Window size \u2014 designed at 1240 \u00d7 820');
  await page.selectOption('#winSize', '1.5');
  assert.equal(await zoom(), 1.5);
  await page.selectOption('#winSize', '1');
  assert.equal((await zoom()).toFixed(3), '0.796');
  await page.selectOption('#winSize', 'fit');
  assert.equal((await zoom()).toFixed(3), '0.796');
  assert.equal(await page.evaluate(() => localStorage.getItem('zvwin2.ombrel-kestrow')), 'fit');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('pvCtl')).visibility), 'visible');
  await f.close();
});
