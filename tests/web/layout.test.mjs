// Layout and style: ids, fonts, fixed pane widths, knob rows, hosted and preview differences, screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import * as H from './harness.mjs';

const ALL = ['gate', 'denoise', 'eq', 'comp', 'deess', 'sat', 'tape', 'afilter', 'fxboard', 'delay', 'verb', 'limit'];
let srv, browser;
before(async () => { srv = await H.startServer(); browser = await H.launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

const IDS = ['app', 'flPrev', 'flavour', 'flNext', 'power', 'vault', 'vaultCount', 'rackPane', 'rackList', 'ley',
  'empty', 'chainText', 'rackState', 'mKnobs', 'hero', 'mIn', 'mOut', 'nIn', 'nOut', 'latMs', 'modCount', 'status',
  'play', 'source', 'audioFile', 'winSize', 'pvCtl', 'brassCap', 'obsidian', 'heroRim'];

// Boxes of the fixed parts, in design pixels relative to the face root.
const boxes = (page) => page.evaluate(() => {
  const app = document.getElementById('app').getBoundingClientRect();
  const k = app.width / 1240;
  const rel = (sel) => {
    const b = document.querySelector(sel).getBoundingClientRect();
    return [b.left - app.left, b.top - app.top, b.width, b.height].map((v) => Math.round(v / k * 10) / 10);
  };
  return { top: rel('.top'), vault: rel('.pane.vault'), rack: rel('.pane.rack'), master: rel('.pane.master'),
    foot: rel('.foot'), app: [app.width / k, app.height / k] };
});

test('every id the scripts use exists; the page loads every file of the table it needs', async () => {
  const f = await H.openFace(browser, srv.base);
  const missing = await f.page.evaluate((ids) => ids.filter((i) => !document.getElementById(i)), IDS);
  assert.deepEqual(missing, []);
  const r = await f.page.evaluate(() => ({
    title: document.title, lang: document.documentElement.lang,
    scripts: [...document.scripts].map((s) => s.getAttribute('src')),
    css: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
    fill: document.getElementById('mIn').firstElementChild.className,
    hold: document.getElementById('mIn').lastElementChild.className,
    globals: ['ZVHost', 'ZVWindow', 'Ombrel', 'KST_CATALOG', 'KST'].filter((g) => !window[g]),
    leaked: ['registerProcessor', 'OmbrelFrame'].filter((g) => g in window)
  }));
  assert.equal(r.title, 'Ombrel Kestrow \u2014 Zelvano');
  assert.equal(r.lang, 'en');
  assert.deepEqual(r.scripts, ['ombrel.js', 'zv-host.js', 'zv-window.js', 'ombrel-audio.js', 'ombrel-worklet.js',
    'kst-catalog.js', 'kst.js']);
  assert.deepEqual(r.css, ['kst.css']);
  assert.equal(r.fill, 'fill');
  assert.equal(r.hold, 'hold');
  assert.deepEqual(r.globals, []);
  assert.deepEqual(r.leaked, []);
  // Inside the application the page never asks for the module preview scripts.
  assert.ok(!srv.requests.some((n) => n.endsWith('-dsp.js')), srv.requests.join(' '));
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('the preview scripts load as page scripts without side effects', async () => {
  const f = await H.openFace(browser, srv.base, { hosted: false });
  const r = await f.page.evaluate(async (names) => {
    const before = Object.keys(window).length;
    for (const n of names) {
      await new Promise((ok, bad) => {
        const s = document.createElement('script');
        s.src = n;
        s.onload = ok;
        s.onerror = () => bad(new Error(n));
        document.body.appendChild(s);
      });
    }
    return Object.keys(window).length - before;
  }, ['gate', 'denoise', 'comp', 'deess', 'sat', 'tape', 'afilter', 'fxboard', 'delay', 'verb', 'limit']
    .map((m) => `${m}-dsp.js`));
  assert.equal(r, 0);
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('the fonts load from the page files', async () => {
  const f = await H.openFace(browser, srv.base);
  const r = await f.page.evaluate(async () => {
    const loaded = [];
    for (const spec of ['400 20px Italiana', '400 12px Montserrat', '500 12px Montserrat', '600 12px Montserrat']) {
      const faces = await document.fonts.load(spec, 'Kestrow');
      loaded.push(faces.map((x) => `${x.family} ${x.weight} ${x.status}`).join(','));
    }
    await document.fonts.ready;
    return {
      loaded,
      checks: ['400 20px Italiana', '400 12px Montserrat', '500 12px Montserrat', '600 12px Montserrat']
        .map((s) => document.fonts.check(s, 'Kestrow'))
    };
  });
  const want = [['Italiana', '400'], ['Montserrat', '400'], ['Montserrat', '500'], ['Montserrat', '600']];
  want.forEach(([fam, w], i) => {
    assert.match(r.loaded[i], new RegExp(`^"?${fam}"? ${w} loaded$`), r.loaded[i]);
  });
  assert.deepEqual(r.checks, [true, true, true, true]);
  for (const n of ['Italiana-n400.woff2', 'Montserrat-n400.woff2', 'Montserrat-n500.woff2', 'Montserrat-n600.woff2']) {
    assert.ok(srv.requests.includes(n), n);
  }
  await f.close();
});

test('panes keep their widths and places however long the chain; only the cabinet scrolls; no knob row wraps', async () => {
  const f = await H.openFace(browser, srv.base);
  const { page } = f;
  await H.push(page, H.firstPush(['eq']));
  const short = await boxes(page);
  assert.deepEqual(short.app, [1240, 820]);
  assert.equal(short.vault[2], 188);
  assert.equal(short.master[2], 224);
  assert.equal(short.rack[2], 1240 - 40 - 188 - 224 - 28);
  assert.equal(short.top[3], 70);
  assert.equal(short.foot[3], 36);
  // The processor pushes its chain every 33 ms, and the face ignores a reported order shortly after it
  // sent one: push until the face shows all twelve cases, within a deadline.
  const cases = () => page.evaluate(() => document.querySelectorAll('.case').length);
  for (const end = Date.now() + 10000; (await cases()) !== 12 && Date.now() < end;) {
    await H.push(page, H.firstPush(ALL));
    await new Promise((r) => setTimeout(r, 33));
  }
  assert.equal(await cases(), 12);
  // Every case open: the drawers too.
  await page.evaluate(() => document.querySelectorAll('.case .mini.exp').forEach((b) => b.click()));
  await page.waitForFunction(() => document.querySelectorAll('.case.open').length === 12, null, { timeout: 10000 });
  const long = await boxes(page);
  assert.deepEqual(long, short);
  const pane = await page.evaluate(() => {
    const p = document.getElementById('rackPane');
    return { scroll: p.scrollHeight, client: p.clientHeight, over: getComputedStyle(p).overflowY };
  });
  assert.ok(pane.scroll > pane.client, JSON.stringify(pane));
  assert.equal(pane.over, 'auto');
  const rows = await page.evaluate(() => [...document.querySelectorAll('.case .knobs')].map((row) => {
    const tops = [...row.children].map((k) => Math.round(k.getBoundingClientRect().top));
    return { id: row.parentElement.dataset.id, n: row.children.length, one: new Set(tops).size <= 1,
      fits: row.scrollWidth <= row.clientWidth };
  }));
  assert.equal(rows.length, 12);
  for (const r of rows) {
    assert.ok(r.one, `${r.id} knob row wraps`);
    assert.ok(r.fits, `${r.id} knob row overflows`);
  }
  const master = await page.evaluate(() => {
    const tops = [...document.querySelectorAll('#mKnobs .knob')].map((k) => Math.round(k.getBoundingClientRect().top));
    return new Set(tops).size;
  });
  assert.equal(master, 1);
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('cases: drawers, notes, classes and the reduced-motion switch', async () => {
  const f = await H.openFace(browser, srv.base, { reducedMotion: 'reduce' });
  const { page } = f;
  await H.push(page, H.firstPush(ALL));
  const r = await page.evaluate(() => {
    const out = {};
    for (const c of document.querySelectorAll('.case')) {
      out[c.dataset.id] = {
        noteOnly: c.classList.contains('noteOnly'),
        drawer: [...c.querySelectorAll('.drawer [data-id]')].map((k) => k.dataset.id.split('_')[1]),
        main: [...c.querySelectorAll('.knobs [data-id]')].map((k) => k.dataset.id.split('_')[1])
      };
    }
    return out;
  });
  assert.deepEqual(r.eq.drawer, ['lcon', 'lcfreq', 'lcslope', 'lsfreq', 'lmfreq', 'lmq', 'hmfreq', 'hmq', 'hsfreq', 'hcon', 'hcfreq']);
  assert.deepEqual(r.eq.main, ['lsgain', 'lmgain', 'hmgain', 'hsgain', 'output']);
  assert.deepEqual(r.fxboard.drawer, ['chOn', 'phOn', 'trOn']);
  assert.equal(r.eq.noteOnly, false);
  assert.equal(r.fxboard.noteOnly, false);
  for (const id of ['gate', 'denoise', 'comp', 'deess', 'sat', 'tape', 'afilter', 'delay', 'verb', 'limit']) {
    assert.equal(r[id].noteOnly, true, id);
    assert.deepEqual(r[id].drawer, [], id);
  }
  // An expanded note-only case shows its note; the EQ's note never shows.
  await page.click('.case[data-id="verb"] .mini.exp');
  await page.click('.case[data-id="eq"] .mini.exp');
  const note = await page.evaluate(() => ({
    verb: getComputedStyle(document.querySelector('.case[data-id="verb"] .note')).display,
    text: document.querySelector('.case[data-id="verb"] .note').textContent,
    eqNote: document.querySelector('.case[data-id="eq"] .note'),
    eqDrawer: getComputedStyle(document.querySelector('.case[data-id="eq"] .drawer')).display
  }));
  assert.equal(note.verb, 'block');
  assert.equal(note.text, 'Temples and catacombs' + 'Shadow · air' +
    'The mouth of a hollow that deepens with decay; the tail drifts out as breath on cold air.');
  assert.equal(note.eqNote, null);
  assert.equal(note.eqDrawer, 'block');
  // Reduced motion: switching a module off greys its scene at once.
  const tr = await page.evaluate(() => getComputedStyle(document.querySelector('.case .glass canvas')).transitionDuration);
  assert.equal(tr, '0s');
  await f.close();
});

test('medallion tooltips and notes carry each world\'s history line as written', async () => {
  const HISTORY = {
    gate: 'The portcullis of an old keep', denoise: 'The monastery\'s vow of silence',
    eq: 'The rock record, layer on layer', comp: 'Ice cores, the archive of years', deess: 'The oracles\' hush',
    sat: 'The sun-forge, early metalwork', tape: 'Scrolls and manuscripts', afilter: 'Tide mills',
    fxboard: 'The druids\' seasonal rites', delay: 'Roman aqueducts', verb: 'Temples and catacombs',
    limit: 'The lightning rod, bronze-age storm shrines'
  };
  const cat = H.loadCatalog();
  const f = await H.openFace(browser, srv.base);
  const { page } = f;
  await H.push(page, H.firstPush(ALL));
  const r = await page.evaluate(() => {
    const out = {};
    for (const m of document.querySelectorAll('.medal')) {
      const note = document.querySelector(`.case[data-id="${m.dataset.id}"] .nHist`);
      out[m.dataset.id] = { title: m.title, note: note ? note.textContent : null };
    }
    return out;
  });
  for (const m of cat) {
    assert.equal(r[m.id].title, `${m.name} \u00b7 ${m.world} \u00b7 ${HISTORY[m.id]}`, m.id);
    if (m.id !== 'eq' && m.id !== 'fxboard') assert.equal(r[m.id].note, HISTORY[m.id], m.id);
  }
  await f.close();
});

test('hosted and preview: the preview controls', async () => {
  const hosted = await H.openFace(browser, srv.base);
  const h = await hosted.page.evaluate(() => ({
    vis: getComputedStyle(document.getElementById('pvCtl')).visibility,
    disp: getComputedStyle(document.getElementById('pvCtl')).display,
    status: getComputedStyle(document.getElementById('status')).paddingLeft
  }));
  assert.notEqual(h.vis === 'hidden' || h.disp === 'none', false);
  assert.equal(h.status, '0px');
  await hosted.close();
  const pv = await H.openFace(browser, srv.base, { hosted: false });
  const p = await pv.page.evaluate(() => ({
    vis: getComputedStyle(document.getElementById('pvCtl')).visibility,
    disp: getComputedStyle(document.getElementById('pvCtl')).display,
    status: document.getElementById('status').textContent
  }));
  assert.equal(p.vis, 'visible');
  assert.notEqual(p.disp, 'none');
  assert.equal(p.status, 'Preview \u00b7 press Play');
  await pv.close();
});

test('screenshot of the face at 1240 x 820', async () => {
  const f = await H.openFace(browser, srv.base);
  await H.push(f.page, H.firstPush());
  await f.page.evaluate(() => document.fonts.ready);
  const file = path.join(H.artifactsDir(), 'face-1240x820.png');
  await f.page.screenshot({ path: file });
  const png = fs.readFileSync(file);
  assert.equal(png.readUInt32BE(16), 1240);
  assert.equal(png.readUInt32BE(20), 820);
  await f.close();
});
