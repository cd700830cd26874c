// The face's live half: meters, the Delay readout, module records and readouts, the ley line, the
// status line and the scenes, on the fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as H from './harness.mjs';

const ALL = ['gate', 'denoise', 'eq', 'comp', 'deess', 'sat', 'tape', 'afilter', 'fxboard', 'delay', 'verb', 'limit'];
const M = '\u2212';
let srv, browser;
before(async () => {
  srv = await H.startServer();
  browser = await H.launch();
});
after(async () => { await browser?.close(); await srv?.close(); });

// A hosted face on the fake clock with the given chain pushed.
async function open(order = ALL, extra = {}) {
  const f = await H.openFace(browser, srv.base, { clock: true });
  if (order) {
    await H.push(f.page, H.firstPush(order, extra));
    await f.page.clock.runFor(100);
    // The face's ground is drawn into pictures that load in real time, not on the page's fake clock:
    // the face is settled once it shows them (on a slow machine well after the clock has run on).
    await f.page.evaluate(() => new Promise((done) => {
      const html = document.documentElement;
      if (html.classList.contains('ground')) return done();
      new MutationObserver((l, o) => {
        if (html.classList.contains('ground')) { o.disconnect(); done(); }
      }).observe(html, { attributes: true, attributeFilter: ['class'] });
    }));
  }
  return f;
}
const feed = (page, x) => page.evaluate((r) => window.KST.feed(r), x);
const mods = (page, m) => feed(page, { lat: 0, inPk: 0, outPk: 0, mods: m });
const sc = (page, id) => page.evaluate((i) => window.KST.sceneOf(i), id);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);
const meter = (page, id) => page.evaluate((i) => {
  const b = document.getElementById(i), f = b.querySelector('.fill'), h = b.querySelector('.hold');
  return { fill: parseFloat(f.style.height), hold: parseFloat(h.style.bottom), shown: h.style.display !== 'none' };
}, id);
async function hostSet(page, values, order = ALL) {
  await H.hostSet(page, values, order);
  await page.clock.runFor(50);
}
// Feeds a module report every `step` ms (100 by default, a frame's 16 ms for steady levels) for `ms`.
async function keepFeeding(page, m, ms, step = 100) {
  for (let t = 0; t < ms; t += step) {
    await mods(page, m);
    await page.clock.runFor(step);
  }
}
// Whether a module's readout reads `want` within a frame (16 ms) of the fake clock, looked at each ms:
// a report is taken at the next frame, or at once by a loop that slept.
async function readsWithinAFrame(page, id, want) {
  for (let ms = 0; ms <= 16; ms++) {
    if ((await sc(page, id)).readout === want) return true;
    await page.clock.runFor(1);
  }
  return false;
}
const near = (a, b, tol, what) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} not within ${tol} of ${b}`);

test('In meter: a full-scale peak falls to the bottom in about 2.3 s, the hold at 8 dB/s', async () => {
  const f = await open(['eq']);
  const { page } = f;
  await feed(page, { inPk: 1, outPk: 0.5, mods: {} });
  await page.clock.runFor(16);
  let m = await meter(page, 'mIn');
  assert.equal(m.fill, 100);
  assert.equal(await text(page, '#nIn'), '0.0');
  // The bar stands on whole pixels: within half a pixel of its 150.
  near((await meter(page, 'mOut')).fill, (60 + 20 * Math.log10(0.5)) / 60 * 100, 50 / 150 + 0.01, 'out bar');
  // The report's peak stands for its interval (STAND ms, until the next report is due), then the bar falls
  // 26 dB/s and the hold 8 dB/s. [time after the report ms, bar %, hold dB]
  const STAND = 60;
  const table = [[1000 + STAND, (60 - 26) / 60 * 100, -8], [2000 + STAND, (60 - 52) / 60 * 100, -16], [2400 + STAND, 0, -19.2]];
  let at = 20;
  for (const [ms, bar, hold] of table) {
    await page.clock.runFor(ms - at);
    at = ms;
    m = await meter(page, 'mIn');
    // The meters are drawn 30 times a second: what shows may be up to 50 ms old.
    near(m.fill, bar, 1.5 + 26 * 0.05 / 60 * 100, `bar at ${ms} ms`);
    const shown = +(await text(page, '#nIn')).replace(M, '-');
    near(shown, hold, 0.25 + 8 * 0.05, `hold at ${ms} ms`);
    near(m.hold, (60 + hold) / 60 * 100, 0.5 + 8 * 0.05 / 60 * 100, `hold mark at ${ms} ms`);
    assert.ok(m.shown);
  }
  // The hold reaches -59 dB 7.375 s and -59.5 dB 7.4375 s after it starts to fall.
  await page.clock.runFor(7300 + STAND - at);
  assert.ok((await meter(page, 'mIn')).shown, 'mark at -58.4 dB');
  assert.match(await text(page, '#nIn'), /^\u221258\.[0-5]$/);
  // What shows was painted up to 33 ms before: look when every frame of that span lies between the two.
  await page.clock.runFor(120);
  assert.equal((await meter(page, 'mIn')).shown, false, 'mark gone below -59 dB');
  assert.match(await text(page, '#nIn'), /^\u221259\.[0-6]$/);
  await page.clock.runFor(90);
  assert.equal(await text(page, '#nIn'), '\u2014');
  assert.equal(await text(page, '#nOut'), '\u2014');
  await f.close();
});

test('a steady level, reported every 33 ms and wavering below a pixel, writes nothing to the meters', async () => {
  // The editor reports about every 33 ms, the face draws every 16 ms; a sine's peaks, taken a block at a
  // time, waver by a few hundredths of a dB.
  // [device pixels per CSS pixel (the face's zoom), level wavering by dB]
  for (const [zoom, waver] of [[1, 0.02], [1.5, 0.02]]) {
    const f = await open(['eq']);
    const { page } = f;
    await page.evaluate((z) => { document.getElementById('app').style.zoom = String(z); }, zoom);
    const pk = (i) => 0.5 * Math.pow(10, (i % 2 ? waver : -waver) / 20);
    for (let i = 0; i < 20; i++) {
      await feed(page, { lat: 0, inPk: pk(i), outPk: pk(i + 1), mods: {} });
      await page.clock.runFor(33);
    }
    await page.evaluate(() => {
      window.__meterWrites = 0;
      new MutationObserver((l) => { window.__meterWrites += l.length; })
        .observe(document.querySelector('.meters'), { subtree: true, attributes: true, childList: true, characterData: true });
    });
    for (let i = 0; i < 30; i++) {
      await feed(page, { lat: 0, inPk: pk(i), outPk: pk(i + 1), mods: {} });
      await page.clock.runFor(33);
    }
    assert.equal(await page.evaluate(() => window.__meterWrites), 0, `zoom ${zoom}`);
    const m = await meter(page, 'mIn');
    near(m.fill, 90, 100 / (150 * zoom), `zoom ${zoom}: bar at -6 dB`);
    await f.close();
  }
});

test('Delay readout: 480 samples read 10.0 ms at 48 kHz, the rate before any full push', async () => {
  const f = await H.openFace(browser, srv.base, { clock: true });
  const { page } = f;
  await feed(page, { lat: 480 });
  await page.clock.runFor(50);
  assert.equal(await text(page, '#latMs'), '10.0 ms');
  await H.push(page, H.firstPush(['eq'], { sr: 96000 }));
  await feed(page, { lat: 480 });
  await page.clock.runFor(50);
  assert.equal(await text(page, '#latMs'), '5.0 ms');
  await f.close();
});

test('a module whose reports stop: waiting for sound, level at 0.9/s, work to rest', async () => {
  const f = await open();
  const { page } = f;
  const rep = { type: 'meter', live: true, inPk: 1, outPk: 1, heat: 6, reduction: 8, cutL: 20000, open: 1 };
  await keepFeeding(page, { sat: rep, deess: rep, afilter: rep, gate: rep, eq: { spec: [-6] } }, 600, 16);
  for (const id of ['sat', 'deess', 'afilter', 'gate']) {
    const s = await sc(page, id);
    assert.equal(s.fresh, true, id);
    assert.ok(s.lvl > 0.99, `${id} level ${s.lvl}`);
    assert.notEqual(s.readout, 'Waiting for sound');
  }
  // The last report was taken 16 ms ago: at 450 ms it is stale.
  await page.clock.runFor(380);
  assert.equal((await sc(page, 'sat')).readout, 'Heat 6.0 dB');
  await page.clock.runFor(70);
  for (const id of ['sat', 'deess', 'afilter', 'gate']) assert.equal((await sc(page, id)).readout, 'Waiting for sound', id);
  assert.equal((await sc(page, 'eq')).readout, 'Layers level');
  // The level falls at 0.9 per second from where it stood.
  const l0 = (await sc(page, 'sat')).lvl;
  await page.clock.runFor(500);
  near((await sc(page, 'sat')).lvl, l0 - 0.45, 0.03, 'level after 0.5 s');
  await page.clock.runFor(3000);
  assert.equal((await sc(page, 'sat')).work, 0);
  assert.equal((await sc(page, 'gate')).work, 0);
  // The auto filter's work rests on its Frequency knob.
  const freq = await page.evaluate(() => window.KST.value('afilter_freq'));
  near((await sc(page, 'afilter')).work, Math.log(freq / 20) / Math.log(1000), 1e-3, 'auto filter work');
  await f.close();
});

test('a module switched off reads Dormant and its world stands still', async () => {
  const f = await open();
  const { page } = f;
  await hostSet(page, { sat_bypass: true });
  await keepFeeding(page, { sat: { outPk: 0.5, heat: 3 } }, 300);
  const a = await sc(page, 'sat');
  assert.equal(a.readout, 'Dormant');
  await page.clock.runFor(1500);
  const b = await sc(page, 'sat');
  assert.equal(b.t, a.t);
  // Off, stale and still: the world is not drawn again.
  await page.clock.runFor(500);
  assert.equal((await sc(page, 'sat')).drawn, b.drawn);
  // On again: it moves.
  await hostSet(page, { sat_bypass: false });
  await page.clock.runFor(200);
  assert.ok((await sc(page, 'sat')).t > b.t);
  await f.close();
});

test('the rack bypassed dims every ley segment to 0.05 and every stone to 0', async () => {
  const f = await open(['eq', 'comp', 'sat']);
  const { page } = f;
  const m = { sat: { outPk: 1 }, comp: { post: [{ type: 'meter', outPk: 1, gr: 2 }] }, eq: { spec: [0] } };
  await keepFeeding(page, m, 500, 16);
  let ley = await page.evaluate(() => window.KST.ley());
  assert.equal(ley.length, 5);
  assert.ok(ley.slice(1, 4).every((p) => p.stone > 0.5), JSON.stringify(ley));
  await hostSet(page, { bypass: true }, ['eq', 'comp', 'sat']);
  await keepFeeding(page, m, 200);
  ley = await page.evaluate(() => window.KST.ley());
  assert.deepEqual(ley.slice(0, 4).map((p) => p.seg), [0.05, 0.05, 0.05, 0.05]);
  assert.deepEqual(ley.slice(1, 4).map((p) => p.stone), [0, 0, 0]);
  assert.equal(ley[4].seg, null);
  await f.close();
});

test('"live" false, another "type" and the two kinds of "post" list', async () => {
  const f = await open();
  const { page } = f;
  await mods(page, { sat: { heat: 2 } });
  await page.clock.runFor(300);
  // Neither report refreshes the module nor changes its fields.
  await mods(page, { sat: { live: false, heat: 9 } });
  await mods(page, { sat: { type: 'profile', heat: 9 } });
  await page.clock.runFor(100);
  assert.equal((await sc(page, 'sat')).readout, 'Heat 2.0 dB');
  await page.clock.runFor(100);
  assert.equal((await sc(page, 'sat')).readout, 'Waiting for sound');
  // Meter frames in "post": only the frames are read.
  await mods(page, { comp: { live: true, gr: 20, post: [{ type: 'meter', gr: 3 }, { type: 'meter', gr: 1.5 }] } });
  assert.ok(await readsWithinAFrame(page, 'comp', `Press ${M}3.0 dB`));
  // An empty list refreshes nothing.
  await page.clock.runFor(500);
  await mods(page, { comp: { live: true, gr: 20, post: [] } });
  await page.clock.runFor(16);
  assert.equal((await sc(page, 'comp')).readout, 'Waiting for sound');
  // The denoiser's profile events in "post": the report itself is still read.
  await mods(page, { denoise: { type: 'meter', live: true, reduction: 4.25, post: [{ type: 'profile', none: true }] } });
  await page.clock.runFor(16);
  const d = await sc(page, 'denoise');
  assert.equal(d.fresh, true);
  assert.equal(d.readout, `${M}4.3 dB lifted`);
  assert.equal(d.r.post, undefined);
  await f.close();
});

test('compressor and limiter readouts rise at once and fall at 20 dB/s', async () => {
  const f = await open();
  const { page } = f;
  await mods(page, { comp: { post: [{ type: 'meter', gr: 10 }] }, limit: { gr: 4, clip: 2 } });
  assert.ok(await readsWithinAFrame(page, 'comp', `Press ${M}10.0 dB`));
  assert.equal((await sc(page, 'limit')).readout, `Held ${M}6.0 dB`);
  await keepFeeding(page, { comp: { post: [{ type: 'meter', gr: 0 }] }, limit: { gr: 0, clip: -3 } }, 200);
  near((await sc(page, 'comp')).grShow, 10 - 20 * 0.2, 0.4, 'compressor after 0.2 s');
  near((await sc(page, 'limit')).grShow, 6 - 20 * 0.2, 0.4, 'limiter after 0.2 s');
  await mods(page, { comp: { post: [{ type: 'meter', gr: 12 }] } });
  assert.ok(await readsWithinAFrame(page, 'comp', `Press ${M}12.0 dB`));
  await f.close();
});

test('the EQ level: its loudest spectrum band plus 6 dB; an empty list refreshes it without a level', async () => {
  const f = await open();
  const { page } = f;
  await keepFeeding(page, { eq: { spec: [-40, 'x', -18, null, -30] } }, 700, 16);
  near((await sc(page, 'eq')).lvl, (60 - 12) / 60, 0.01, 'level');
  await keepFeeding(page, { eq: { spec: [] } }, 496, 16);
  const s = await sc(page, 'eq');
  assert.equal(s.fresh, true);
  near(s.lvl, 0.8 - 0.9 * 0.5, 0.03, 'level falling');
  await f.close();
});

test('status line: the chain and its delay, then waiting for the plugin after 1.5 s', async () => {
  const f = await open(['eq', 'comp']);
  const { page } = f;
  await feed(page, { order: ['eq', 'comp'], lat: 96, mods: {} });
  await page.clock.runFor(50);
  assert.equal(await text(page, '#status'), 'Chain \u00b7 EQ \u2192 Comp \u00b7 2.0 ms');
  await page.clock.runFor(1500);
  assert.equal(await text(page, '#status'), 'Chain \u00b7 EQ \u2192 Comp \u00b7 2.0 ms \u00b7 waiting for the plugin');
  await f.close();
});

// [module, report, knob values, readout]
const READOUTS = [
  ['gate', { open: 1, red: 0 }, {}, 'Gate open'],
  ['gate', { open: 0, red: 23.6 }, {}, `Gate shut \u00b7 ${M}24 dB`],
  ['denoise', { reduction: 4 }, {}, `${M}4.0 dB lifted`],
  ['eq', {}, { eq_lsgain: 3 }, 'Low Shelf +3.0 dB'],
  ['eq', {}, { eq_lsgain: 2, eq_hmgain: -4 }, `High Mid ${M}4.0 dB`],
  ['eq', {}, { eq_lmgain: 2, eq_hsgain: -2 }, 'Low Mid +2.0 dB'],
  ['eq', {}, { eq_lsgain: 0.04 }, 'Layers level'],
  ['comp', { post: [{ type: 'meter', gr: 3.5 }] }, {}, `Press ${M}3.5 dB`],
  ['deess', { reduction: 2.2 }, {}, `Hush ${M}2.2 dB`],
  ['sat', { heat: 6 }, {}, 'Heat 6.0 dB'],
  ['tape', { wf: -0.123, wfR: 0.4 }, {}, 'Wow 0.12 %'],
  // before any "cutL": the Frequency knob (a report's last "cutL" stays with the module)
  ['afilter', {}, { afilter_freq: 440 }, 'Tide 440 Hz'],
  ['afilter', { cutL: 2400 }, {}, 'Tide 2.40 kHz'],
  ['afilter', { cutL: 999.4 }, {}, 'Tide 999 Hz'],
  ['afilter', { cutL: 12500 }, {}, 'Tide 12.5 kHz'],
  ['afilter', { cutL: 5 }, {}, 'Tide 10 Hz'],
  ['fxboard', {}, { fxboard_chOn: true, fxboard_phOn: true, fxboard_trOn: false }, '2 flowers open'],
  ['fxboard', {}, { fxboard_chOn: false, fxboard_phOn: false, fxboard_trOn: true }, '1 flower open'],
  ['delay', {}, { delay_div: 1 }, 'Repeat 577 ms'],
  ['delay', {}, { delay_div: 4 }, 'Repeat 192 ms'],
  ['delay', { tL: 1500 }, {}, 'Repeat 1.50 s'],
  ['verb', { rt: 2.2 }, {}, 'Tail 2.2 s'],
  ['verb', { rt: 0 }, { verb_decay: 3.4 }, 'Tail 3.4 s'],
  ['limit', { gr: 1.5, clip: 0.5 }, {}, `Held ${M}2.0 dB`]
];

test('readout lines from report fixtures', async () => {
  const f = await open();
  const { page } = f;
  for (const [id, rep, knobs, want] of READOUTS) {
    await hostSet(page, knobs);
    const m = { [id]: Object.assign({ type: 'meter', live: true, outPk: 0.3 }, rep) };
    await mods(page, m);
    await page.clock.runFor(16);
    assert.equal((await sc(page, id)).readout, want, `${id} ${JSON.stringify(rep)} ${JSON.stringify(knobs)}`);
    // The case writes its line a few times a second: the same reports for a sixth of a second show it.
    await keepFeeding(page, m, 200, 16);
    assert.equal(await page.evaluate((i) => document.querySelector(`.case[data-id="${i}"] .pRead`).textContent, id), want);
    await page.clock.runFor(500);
  }
  await f.close();
});

test('at rest the frame loop writes nothing to the page', async () => {
  const f = await open(['eq', 'sat']);
  const { page } = f;
  await page.clock.runFor(2000);
  await page.evaluate(() => {
    window.__muts = 0;
    new MutationObserver((l) => { window.__muts += l.length; })
      .observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => window.__muts), 0);
  await f.close();
});

// Counts the frames the page asks for over `ms` of the fake clock.
async function framesOver(page, ms) {
  await page.evaluate(() => {
    if (!window.__raf) {
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (fn) => { window.__rafs++; return raf(fn); };
      window.__raf = true;
    }
    window.__rafs = 0;
  });
  await page.clock.runFor(ms);
  return page.evaluate(() => window.__rafs);
}

test('the loop\'s pace: no frames while nothing moves, idle worlds on a timer, frames with sound', async () => {
  const offs = { eq_bypass: true, comp_bypass: true, sat_bypass: true };
  // Frames asked for and the world drawings of the saturator over a second.
  async function over(page, ms) {
    const drawn = (await sc(page, 'sat')).drawn;
    const frames = await framesOver(page, ms);
    return { frames, draws: (await sc(page, 'sat')).drawn - drawn };
  }
  // [chain, values, pace]
  const cases = [
    [['eq', 'comp', 'sat'], offs, 'still'],
    [['eq', 'comp', 'sat'], {}, 'idle'],                 // worlds that are on turn in silence
    [['eq', 'comp', 'sat'], { bypass: true }, 'idle']    // and the bypassed rack's faint beads run
  ];
  for (const [order, values, pace] of cases) {
    const f = await open(order);
    const { page } = f;
    await hostSet(page, values, order);
    await page.clock.runFor(3000);
    const n = await over(page, 1000);
    const what = `${JSON.stringify(values)}: ${JSON.stringify(n)}`;
    // no display frames; idle worlds drawn IDLE_FPS (6) times a second
    assert.ok(n.frames <= 1, what);
    if (pace === 'still') assert.equal(n.draws, 0, what);
    else assert.ok(n.draws >= 5 && n.draws <= 7, what);
    // sound asks for display frames until the meters have fallen
    await feed(page, { inPk: 1, outPk: 1, mods: {} });
    assert.ok((await over(page, 1000)).frames >= 40, `${what}: after a report`);
    await page.clock.runFor(9000);
    assert.ok((await over(page, 1000)).frames <= 1, `${what}: the meters at the floor`);
    if (pace === 'still') {
      // modules that are off still report ten times a second in silence: their worlds stand
      const offReport = (i) => mods(page, { comp: { post: [{ type: 'meter', inPk: 0, outPk: 0, gr: 0, span: 256,
        load: i / 1000 }] }, sat: { span: 4800 + i, load: i / 100 } });
      await offReport(0);
      await page.clock.runFor(300);
      const drawn = (await sc(page, 'sat')).drawn;
      await page.evaluate(() => { window.__rafs = 0; });
      for (let i = 1; i <= 10; i++) {
        await offReport(i);
        await page.clock.runFor(100);
      }
      assert.ok(await page.evaluate(() => window.__rafs) <= 1, 'reports of modules that are off');
      assert.equal((await sc(page, 'sat')).drawn, drawn, 'a world that is off is not drawn again');
      // a value from the processor draws at once
      await hostSet(page, Object.assign({}, values, { sat_drive: 12 }), order);
      await page.clock.runFor(20);
      assert.ok((await sc(page, 'sat')).drawn > drawn, 'a knob redraws its world');
    }
    await f.close();
  }
  // An empty cabinet stands still.
  const f = await open([]);
  await f.page.clock.runFor(3000);
  assert.ok(await framesOver(f.page, 1000) <= 1, 'empty cabinet');
  await f.close();
});

// Pixel statistics of a scene drawn into a fresh canvas.
function drawScene(page, id, w, h, t, rec, knobs) {
  return page.evaluate(({ id, w, h, t, rec, knobs }) => {
    const c = document.createElement('canvas');
    c.width = Math.max(1, Math.ceil(w > 0 && w < 4000 ? w : 10));
    c.height = Math.max(1, Math.ceil(h > 0 && h < 4000 ? h : 10));
    const g = c.getContext('2d');
    try {
      window.KST.scene(id, g, w, h, t, rec, knobs);
    } catch (e) {
      return { error: String(e) };
    }
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let s = 0, s2 = 0, n = 0, hash = 0;
    for (let i = 0; i < d.length; i += 4) {
      const v = (d[i] + d[i + 1] + d[i + 2]) / 3;
      s += v; s2 += v * v; n++;
      hash = (Math.imul(hash, 31) + d[i] + 7 * d[i + 1] + 13 * d[i + 2] + 17 * d[i + 3]) | 0;
    }
    const mean = s / n;
    return { mean, variance: s2 / n - mean * mean, hash };
  }, { id, w, h, t, rec, knobs });
}

test('every scene draws on empty, random and extreme inputs, is not blank and repeats itself', async () => {
  const f = await open(null);
  const { page } = f;
  const knobs = await page.evaluate(() => {
    const k = {};
    for (const s of window.KST.spec()) if (s.mod) (k[s.mod] = k[s.mod] || {})[s.pid] = s.def;
    return k;
  });
  let seed = 12345;
  const rnd = () => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return seed / 4294967296; };
  const extremes = [
    [{ lvl: NaN, inL: Infinity, work: -1e9, r: { lfoL: 1e9, lfoPh: NaN, tL: -5, hiss: 1e9, trL: -Infinity } }, {}, 1e12],
    [{ lvl: 1e9, inL: -1, work: 1e9, r: null }, { drive: 1e9, age: -1e9, res: 1e9, feedback: 1e9, highcut: 0, size: 1e9, decay: 0, mix: -1, ceiling: 1e9, div: 99 }, -1e12],
    ['x', null, NaN]
  ];
  for (const id of ALL) {
    const empty = await drawScene(page, id, 180, 96, 0, {}, {});
    assert.equal(empty.error, undefined, `${id} empty: ${empty.error}`);
    assert.ok(empty.variance > 30, `${id} empty scene variance ${empty.variance}`);
    for (let i = 0; i < 3; i++) {
      const rec = { lvl: rnd(), inL: rnd(), work: rnd(), r: { open: rnd() > 0.5 ? 1 : 0, reduction: rnd() * 12, heat: rnd() * 10, wf: rnd(), hiss: -120 + rnd() * 100, lfoL: rnd() * 2 - 1, lfoPh: rnd(), cutL: 20 + rnd() * 2e4, chPh: rnd(), phPh: rnd(), trPh: rnd(), trL: rnd(), tL: rnd() * 1000 } };
      const t = rnd() * 100;
      const a = await drawScene(page, id, 120 + rnd() * 200, 60 + rnd() * 80, t, rec, knobs[id]);
      assert.equal(a.error, undefined, `${id} random: ${a.error}`);
      assert.ok(a.variance > 30, `${id} random scene variance ${a.variance}`);
    }
    const same1 = await drawScene(page, id, 200, 100, 12.5, { lvl: 0.6, inL: 0.4, work: 0.5, r: {} }, knobs[id]);
    const same2 = await drawScene(page, id, 200, 100, 12.5, { lvl: 0.6, inL: 0.4, work: 0.5, r: {} }, knobs[id]);
    assert.equal(same1.hash, same2.hash, `${id} draws the same image twice`);
    for (const [rec, k, t] of extremes) {
      for (const [w, h] of [[200, 100], [1, 1], [0, -5], [NaN, 3000]]) {
        const x = await drawScene(page, id, w, h, t, rec, k);
        assert.equal(x.error, undefined, `${id} extreme ${w}x${h}: ${x.error}`);
      }
    }
  }
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('medallions are drawn; cases show their worlds', async () => {
  const f = await open(['eq', 'comp', 'sat', 'verb', 'limit']);
  const { page } = f;
  await page.clock.runFor(300);
  const stats = await page.evaluate(() => [...document.querySelectorAll('canvas.mScene, canvas.scene')].filter((c) => c.width > 1)
    .map((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let s = 0;
      for (let i = 0; i < d.length; i += 4) s += d[i] + d[i + 1] + d[i + 2];
      return { cls: c.className, id: c.closest('[data-id]').dataset.id, mean: s / (d.length / 4) / 3 };
    }));
  assert.equal(stats.filter((s) => s.cls === 'mScene').length, 12);
  assert.equal(stats.filter((s) => s.cls === 'scene').length, 5);
  for (const s of stats) assert.ok(s.mean > 12, `${s.cls} ${s.id} mean ${s.mean}`);
  await f.close();
});

test('"Rack bypassed" shows whole in the master pane at every size', async () => {
  for (const zoom of [0.75, 1, 1.5]) {
    const f = await open(['eq']);
    const { page } = f;
    await hostSet(page, { bypass: true }, ['eq']);
    await page.evaluate((z) => { document.getElementById('app').style.zoom = String(z); }, zoom);
    const r = await page.evaluate(() => {
      const e = document.getElementById('rackState'), head = e.parentElement.getBoundingClientRect(), b = e.getBoundingClientRect();
      return { text: e.textContent, sw: e.scrollWidth, cw: e.clientWidth, right: b.right, headRight: head.right };
    });
    assert.equal(r.text, 'Rack bypassed');
    assert.ok(r.sw <= r.cw, `clipped at ${zoom}: ${r.sw} > ${r.cw}`);
    assert.ok(r.right <= r.headRight, `outside its header at ${zoom}`);
    await f.close();
  }
});

// Hides or shows the page the way WebKit does for a view that cannot be seen.
const setHidden = (page, hidden) => page.evaluate((h) => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

test('shown again, the master meters hold no peak from before they were hidden', async () => {
  const f = await open(['eq']);
  const { page } = f;
  const loud = { lat: 0, inPk: 0.9, outPk: 0.8, mods: {} };
  for (let t = 0; t < 300; t += 16) {
    await feed(page, loud);
    await page.clock.runFor(16);
  }
  assert.ok((await meter(page, 'mIn')).hold > 90, 'the loud input is shown');
  await setHidden(page, true);
  // A report that comes in while hidden is as old as the rest once the face is shown.
  await feed(page, loud);
  await page.clock.runFor(5000);
  await setHidden(page, false);
  for (const id of ['mIn', 'mOut']) {
    const m = await meter(page, id);
    assert.deepEqual([m.fill, m.shown], [0, false], `${id} after showing`);
  }
  assert.equal(await text(page, '#nIn'), '\u2014');
  // The first report once shown holds the peaks of the hidden spell and brings none; the one after it is
  // shown at once: −6 dB on a 60 dB scale.
  await feed(page, loud);
  await page.clock.runFor(20);
  assert.deepEqual((await meter(page, 'mIn')).shown, false, 'the first report once shown');
  await feed(page, { lat: 0, inPk: 0.5, outPk: 0.5, mods: {} });
  await page.clock.runFor(20);
  const m = await meter(page, 'mIn');
  assert.ok(Math.abs(m.fill - 90) < 1.5 && m.shown, `the next report: ${JSON.stringify(m)}`);
  assert.equal(await text(page, '#nIn'), M + '6.0');
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('a hidden page runs no loop; shown again it steps at once and resumes as it stood', async () => {
  const sound = { sat: { type: 'meter', live: true, inPk: 0.8, outPk: 0.8, heat: 4 } };
  // [what the face is doing, values, fed with sound]
  const cases = [
    ['with sound', {}, true],
    ['idling worlds', {}, false],
    ['still', { eq_bypass: true, comp_bypass: true, sat_bypass: true }, false]
  ];
  for (const [what, values, withSound] of cases) {
    const order = ['eq', 'comp', 'sat'];
    const f = await open(order);
    const { page } = f;
    await hostSet(page, values, order);
    if (withSound) await keepFeeding(page, sound, 500, 16);
    else await page.clock.runFor(1000);
    await framesOver(page, 0); // counts frames from here on
    await page.evaluate(() => {
      window.__timers = 0;
      const st = window.setTimeout.bind(window);
      window.setTimeout = (fn, ms) => { window.__timers++; return st(fn, ms); };
      window.__muts = 0;
      new MutationObserver((l) => { window.__muts += l.length; })
        .observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    });

    await setHidden(page, true);
    const drawn = (await sc(page, 'sat')).drawn;
    await page.evaluate(() => { window.__rafs = 0; window.__timers = 0; window.__muts = 0; });
    // Reports and values that still come in wake nothing.
    if (withSound) await keepFeeding(page, sound, 300, 16);
    await page.clock.runFor(5000);
    const quiet = await page.evaluate(() => ({ rafs: window.__rafs, timers: window.__timers, muts: window.__muts }));
    // A frame asked for before the page was hidden may still come: it asks for no other.
    assert.ok(quiet.rafs <= 1, `${what}: frames asked for while hidden ${quiet.rafs}`);
    assert.equal(quiet.timers, 0, `${what}: timers set while hidden`);
    assert.equal(quiet.muts, 0, `${what}: page writes while hidden`);
    assert.equal((await sc(page, 'sat')).drawn, drawn, `${what}: worlds drawn while hidden`);

    // Shown again: the face stands as it stood (its last report is not taken for a missing plug-in).
    await page.evaluate(() => { window.__rafs = 0; window.__timers = 0; });
    await setHidden(page, false);
    const stepped = await page.evaluate(() => window.__rafs + window.__timers);
    assert.ok(stepped >= 1, `${what}: no step when shown again`);
    assert.doesNotMatch(await text(page, '#status'), /waiting/, what);
    if (withSound) {
      assert.notEqual((await sc(page, 'sat')).readout, 'Waiting for sound', what);
      await keepFeeding(page, sound, 0, 16);
      assert.ok(await framesOver(page, 1000) >= 40, `${what}: display frames again`);
    } else if (values.sat_bypass === undefined) {
      const before = (await sc(page, 'sat')).drawn;
      await page.clock.runFor(1000);
      const n = (await sc(page, 'sat')).drawn - before;
      assert.ok(n >= 5 && n <= 7, `${what}: idle worlds drawn ${n} times a second again`);
    }
    assert.deepEqual(f.errors, [], what);
    await f.close();
  }
});

test('shown again after a long hidden spell, what a report that came in while hidden said goes in its usual time', async () => {
  const order = ['eq', 'comp', 'sat'];
  const sound = { sat: { type: 'meter', live: true, inPk: 0.8, outPk: 0.8, heat: 4 } };
  const f = await open(order);
  const { page } = f;
  await keepFeeding(page, sound, 500, 16);
  await setHidden(page, true);
  // A minute later a report comes in while the page is still hidden (as the editor's first once the page
  // shows can, before the page hears it is shown), and then the reports stop.
  await page.clock.runFor(60000);
  await mods(page, sound);
  await page.clock.runFor(20);
  await setHidden(page, false);
  // The face resumes as it stood...
  assert.equal((await sc(page, 'sat')).readout, 'Heat 4.0 dB');
  assert.doesNotMatch(await text(page, '#status'), /waiting/);
  await page.clock.runFor(300);
  assert.equal((await sc(page, 'sat')).readout, 'Heat 4.0 dB', 'the report is fresh for 450 ms');
  // ...and what the last report said goes as it would have without the hidden spell: the readout once the
  // report is 450 ms old, "waiting for the plugin" at 1.5 s (each seen at the next look).
  await page.clock.runFor(400);
  assert.equal((await sc(page, 'sat')).readout, 'Waiting for sound');
  await page.clock.runFor(500);
  assert.doesNotMatch(await text(page, '#status'), /waiting/, 'at 1.2 s');
  await page.clock.runFor(500);
  assert.match(await text(page, '#status'), /waiting for the plugin$/, 'at 1.7 s');
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('the first report a page gets, and the first once it shows again, bring no meters; the next ones do', async () => {
  // A report's peaks are the largest since the report before it: the first a new page gets, and the first
  // after a hidden spell (the editor sends nothing meanwhile), hold the loudest moment of the time before.
  const order = ['sat', 'limit'];
  const mod = (pk, extra) => Object.assign({ type: 'meter', live: true, inPk: pk, outPk: pk }, extra);
  const report = (pk, gr) => ({ order, lat: 0, inPk: pk, outPk: pk, mods: {
    sat: mod(pk, { heat: 4 }), limit: mod(pk, { gr, clip: 0 }) } });
  const atTheFloor = async (why) => {
    for (const id of ['mIn', 'mOut']) assert.deepEqual(await meter(page, id), { fill: 0, hold: 0, shown: false }, `${id} ${why}`);
    assert.equal(await text(page, '#nIn'), '\u2014', why);
    for (const id of order) {
      const s = await sc(page, id);
      assert.deepEqual([s.fresh, s.inL, s.grShow], [false, 0, 0], `${id} ${why}`);
    }
  };
  const showsNow = async (why) => {
    await feed(page, report(0.5, 2));
    assert.ok(await readsWithinAFrame(page, 'limit', `Held ${M}2.0 dB`), why);
    assert.equal((await sc(page, 'sat')).fresh, true, why);
    await page.clock.runFor(20);
    const m = await meter(page, 'mIn');
    assert.ok(Math.abs(m.fill - 90) < 1.5 && m.shown, `${why}: ${JSON.stringify(m)}`);
    assert.equal(await text(page, '#nIn'), M + '6.0', why);
  };
  const f = await open(order, { x: report(0.9, 8) });
  const { page } = f;
  await atTheFloor('after the first report');
  assert.doesNotMatch(await text(page, '#status'), /waiting/, 'the plug-in spoke');
  await showsNow('the second report');
  await page.clock.runFor(8000); // the meters fall and their holds go

  await setHidden(page, true);
  await page.clock.runFor(60000);
  await setHidden(page, false);
  await feed(page, report(0.9, 8));
  await page.clock.runFor(40);
  await atTheFloor('after the first report once shown again');
  await showsNow('the next report once shown again');

  // The same when the first report comes in before the page hears it is shown again.
  await page.clock.runFor(8000);
  await setHidden(page, true);
  await page.clock.runFor(60000);
  await feed(page, report(0.9, 8));
  await page.clock.runFor(20);
  await setHidden(page, false);
  await page.clock.runFor(40);
  await atTheFloor('after a report that came in while hidden');
  await feed(page, report(0.9, 8));
  await page.clock.runFor(40);
  await atTheFloor('after the first report once shown again');
  await showsNow('the next report once shown again');
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('shown again, no peak a module\'s reports brought while the page was hidden is shown', async () => {
  const f = await open(['sat', 'limit']);
  const { page } = f;
  const quiet = { type: 'meter', live: true, inPk: 0.001, outPk: 0.001 };
  await keepFeeding(page, { sat: Object.assign({ heat: 0 }, quiet), limit: Object.assign({ gr: 0, clip: 0 }, quiet) }, 500, 16);
  const before = { sat: await sc(page, 'sat'), limit: await sc(page, 'limit') };
  await setHidden(page, true);
  // A loud report comes in once the page is hidden.
  const loud = { type: 'meter', live: true, inPk: 0.9, outPk: 0.9 };
  await mods(page, { sat: Object.assign({ heat: 0 }, loud), limit: Object.assign({ gr: 8, clip: 0 }, loud) });
  await page.clock.runFor(5000);
  await setHidden(page, false);
  const limit = await sc(page, 'limit');
  assert.equal(limit.readout, `Held ${M}0.0 dB`);
  assert.ok(limit.grShow < 0.01, `limiter ${limit.grShow}`);
  for (const id of ['sat', 'limit']) {
    const s = await sc(page, id);
    assert.ok(s.inL <= before[id].inL + 1e-9, `${id} input ${s.inL} after ${before[id].inL}`);
  }
  assert.deepEqual(f.errors, []);
  await f.close();
});
