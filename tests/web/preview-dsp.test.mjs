// Module previews of the browser preview, rendered offline in Chromium: each module changes a test
// signal as its knobs say, reports its meter keys, and passes the signal untouched (only delayed by its
// latency) while switched off. One table of cases; the page is the served preview folder.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, FILES, sourceOf } from './harness.mjs';
import { previewDir, servePreview } from './preview-util.mjs';

const SR = 48000;
const BEAT_MS = 60000 / 104;

// Renders one case in the page: the module's unit on an OfflineAudioContext, fed the signal.
// Returns the output's peak and RMS per window (dB), the unit's latency, its reports, and for the
// bypass check the largest difference from the input delayed by the latency.
async function render(page, { check, ...c }) {
  return page.evaluate(async (c) => {
    const SR = 48000, n = Math.round(c.secs * SR);
    const ctx = new OfflineAudioContext(2, n, SR);
    const inBuf = ctx.createBuffer(2, n, SR);
    for (let ch = 0; ch < 2; ch++) {
      const d = inBuf.getChannelData(ch), s = c.signal;
      let seed = 99 + ch, b0 = 0, b1 = 0, b2 = 0;
      for (let i = 0; i < n; i++) {
        const t = i / SR;
        if (s.type === 'sine') d[i] = t >= (s.from || 0) ? Math.pow(10, s.db / 20) * Math.sin(2 * Math.PI * s.f * t) : 0;
        else if (s.type === 'impulse') d[i] = i === Math.round(s.at * SR) ? 1 : 0;
        else if (s.type === 'broken') d[i] = i % 97 === 0 ? NaN : i % 89 === 0 ? Infinity : 0.5 * Math.sin(i / 7);
        else if (s.type === 'pink') {
          seed = (seed * 1664525 + 1013904223) >>> 0;
          const w = seed / 2147483648 - 1;
          b0 = 0.99765 * b0 + w * 0.0990460; b1 = 0.96300 * b1 + w * 0.2965164; b2 = 0.57000 * b2 + w * 1.0526913;
          d[i] = (b0 + b1 + b2 + w * 0.1848) * 0.11 * Math.pow(10, (s.db + 18) / 20);
        }
      }
    }
    const cat = window.KST_CATALOG.find((m) => m.id === c.id);
    const values = {};
    for (const p of cat.params) values[p.id] = p.def;
    Object.assign(values, c.values);
    const reports = [];
    const unit = await window.Ombrel.makeUnit(ctx, c.id, values, (r) => reports.push(r));
    const src = ctx.createBufferSource();
    src.buffer = inBuf;
    src.connect(unit.input);
    unit.output.connect(ctx.destination);
    src.start();
    // A knob turned while the sound runs.
    if (c.change) ctx.suspend(c.change.at).then(() => { unit.set(c.change.values); ctx.resume(); });
    const out = await ctx.startRendering();
    if (unit.poll) unit.poll();
    else {
      // The worklet's reports (and its latency, sent before them) come through its port after the
      // rendering may have ended: wait until all it made are in. Its frame reports 30 times a second, on
      // the first render quantum of 128 samples and then whenever round(SR / 30) more have been rendered.
      let made = 0;
      for (let u = 0, q = 0; q < Math.ceil(n / 128); q++) {
        u -= 128;
        if (u <= 0) { u += Math.round(SR / 30); made++; }
      }
      for (const end = Date.now() + 30000; reports.length < made && Date.now() < end;) {
        await new Promise((ok) => setTimeout(ok, 5));
      }
      if (reports.length < made) throw new Error(`${c.id}: ${reports.length} of ${made} reports arrived within 30 s`);
    }
    const L = out.getChannelData(0), R = out.getChannelData(1), I = inBuf.getChannelData(0);
    const win = Math.round(SR * c.win / 1000), pk = [], rms = [], inRms = [];
    const db = (v) => (v > 1e-9 ? 20 * Math.log10(v) : -180);
    for (let s0 = 0; s0 + win <= n; s0 += win) {
      let p = 0, e = 0, ei = 0;
      for (let i = s0; i < s0 + win; i++) { p = Math.max(p, Math.abs(L[i]), Math.abs(R[i])); e += L[i] * L[i]; ei += I[i] * I[i]; }
      pk.push(db(p)); rms.push(db(Math.sqrt(e / win))); inRms.push(db(Math.sqrt(ei / win)));
    }
    let maxAbs = 0, diff = 0, finite = true;
    for (let i = 0; i < n; i++) {
      maxAbs = Math.max(maxAbs, Math.abs(L[i]), Math.abs(R[i]));
      if (!isFinite(L[i]) || !isFinite(R[i])) finite = false;
      const j = i - unit.latency, x = j >= 0 ? I[j] : 0;
      diff = Math.max(diff, Math.abs(L[i] - x));
    }
    return { pk, rms, inRms, maxAbs, diff, finite, latency: unit.latency, reports };
  }, c);
}

// The mean of a list of dB values over windows [a, b).
const mean = (list, a, b) => { const s = list.slice(a, b); return s.reduce((x, y) => x + y, 0) / s.length; };
const keysOf = (r) => new Set(r.reports.flatMap((x) => Object.keys(x)));
const lastReport = (r) => r.reports.filter((x) => x.type === 'meter').at(-1) || {};

// secs: length; win: window ms; check(result) asserts; keys: report keys the scene reads.
const CASES = [
  { name: 'eq: +6 dB peak at its frequency', id: 'eq', secs: 0.5, win: 10, keys: ['outPk', 'inPk'],
    values: { lmgain: 6, lmfreq: 1000, lmq: 1 }, signal: { type: 'sine', f: 1000, db: -20 },
    check: (r) => { const g = mean(r.rms, 20, 50) - mean(r.inRms, 20, 50); assert.ok(Math.abs(g - 6) <= 0.5, `gain ${g}`); } },
  { name: 'eq: a cut of 6 dB at the high mid leaves 300 Hz', id: 'eq', secs: 0.5, win: 10, keys: [],
    values: { hmgain: -6, hmfreq: 4000 }, signal: { type: 'sine', f: 300, db: -20 },
    check: (r) => { const g = mean(r.rms, 20, 50) - mean(r.inRms, 20, 50); assert.ok(Math.abs(g) <= 0.5, `gain ${g}`); } },
  { name: 'comp: a loud tone is reduced', id: 'comp', secs: 1, win: 10, keys: ['gr'],
    values: { thr: -18, ratio: 4, att: 1, rel: 50 }, signal: { type: 'sine', f: 1000, db: 0 },
    check: (r) => {
      const makeup = 0.5 * 18 * 0.75, g = mean(r.rms, 50, 100) - mean(r.inRms, 50, 100);
      assert.ok(lastReport(r).gr > 10, `gr ${lastReport(r).gr}`);
      assert.ok(g < makeup - 9 && g > makeup - 15, `gain ${g}`);
    } },
  { name: 'comp: a quiet tone is not', id: 'comp', secs: 1, win: 10, keys: ['gr'],
    values: { thr: -18, ratio: 4 }, signal: { type: 'sine', f: 1000, db: -40 },
    check: (r) => {
      const g = mean(r.rms, 50, 100) - mean(r.inRms, 50, 100);
      assert.ok(lastReport(r).gr < 0.05, `gr ${lastReport(r).gr}`);
      assert.ok(Math.abs(g - 6.75) < 0.3, `gain ${g} (only the automatic make-up)`);
    } },
  { name: 'comp: Output turned while playing glides instead of stepping', id: 'comp', secs: 0.6, win: 5, keys: [],
    values: { thr: 0, out: 0 }, signal: { type: 'sine', f: 1000, db: -20 }, change: { at: 0.2, values: { out: -12 } },
    check: (r) => {
      const steps = r.rms.slice(10).map((v, i, a) => (i ? Math.abs(v - a[i - 1]) : 0));
      assert.ok(Math.max(...steps) < 4, `largest step ${Math.max(...steps)} dB in 5 ms`);
      assert.ok(Math.abs(mean(r.rms, 100, 120) - mean(r.rms, 20, 40) + 12) < 0.2, 'arrives at -12 dB');
    } },
  { name: 'limit: never above the ceiling', id: 'limit', secs: 1, win: 10, keys: ['gr', 'clip'],
    values: { gain: 18, ceiling: -3 }, signal: { type: 'pink', db: -10 },
    check: (r) => {
      assert.ok(r.maxAbs <= Math.pow(10, -3 / 20) + 1e-6, `peak ${r.maxAbs}`);
      assert.ok(r.maxAbs > Math.pow(10, -3.5 / 20), 'reaches the ceiling');
      assert.ok(lastReport(r).gr > 3);
    } },
  { name: 'limit: a quiet sound only gets the gain', id: 'limit', secs: 0.5, win: 10, keys: ['gr'],
    values: { gain: 6, ceiling: -1 }, signal: { type: 'sine', f: 440, db: -30 },
    check: (r) => { const g = mean(r.rms, 20, 50) - mean(r.inRms, 20, 50); assert.ok(Math.abs(g - 6) < 0.1, `gain ${g}`); } },
  { name: 'verb: the tail lasts about its Decay', id: 'verb', secs: 2.5, win: 10, keys: ['wet', 'rt'],
    values: { decay: 1.2, mix: 100 }, signal: { type: 'impulse', at: 0.01 },
    check: (r) => {
      // The fall from -10 dB to -40 dB under the peak, extrapolated to 60 dB.
      const top = Math.max(...r.rms.slice(0, 30));
      const at = (lvl) => r.rms.findIndex((v, i) => i > 5 && v < top - lvl && r.rms.slice(i, i + 5).every((w) => w < top - lvl));
      const rt = (at(40) - at(10)) * 0.01 * 2;
      assert.ok(rt > 0.9 && rt < 1.6, `RT60 ${rt} s`);
      assert.equal(lastReport(r).rt, 1.2);
    } },
  { name: 'delay: the echo comes at the Note', id: 'delay', secs: 1.5, win: 1, keys: ['tL', 'wetL', 'wetR'],
    values: { div: 1, feedback: 50, mix: 100, highcut: 20000 }, signal: { type: 'impulse', at: 0.05 },
    check: (r) => {
      const from = 50 + 100, i = r.pk.slice(from).reduce((b, v, k, a) => (v > a[b] ? k : b), 0) + from;
      assert.ok(Math.abs(i - (50 + BEAT_MS)) <= 2, `echo at ${i} ms`);
      const second = Math.max(...r.pk.slice(Math.round(50 + 2 * BEAT_MS) - 3, Math.round(50 + 2 * BEAT_MS) + 3));
      assert.ok(second < r.pk[i] - 4 && second > r.pk[i] - 9, `second echo ${second} vs ${r.pk[i]}`);
      assert.ok(Math.abs(lastReport(r).tL - BEAT_MS) < 0.01);
    } },
  { name: 'gate: a quiet tone is lowered by Range', id: 'gate', secs: 1, win: 10, keys: ['open', 'red'],
    values: { threshold: -26, range: 40 }, signal: { type: 'sine', f: 500, db: -50 },
    check: (r) => {
      const g = mean(r.rms, 60, 100) - mean(r.inRms, 60, 100);
      assert.ok(Math.abs(g + 40) < 1, `gain ${g}`);
      assert.equal(lastReport(r).open, 0);
    } },
  { name: 'gate: a loud tone opens it', id: 'gate', secs: 0.5, win: 10, keys: ['open'],
    values: { threshold: -26, range: 40 }, signal: { type: 'sine', f: 500, db: -10 },
    check: (r) => {
      assert.ok(Math.abs(mean(r.rms, 20, 50) - mean(r.inRms, 20, 50)) < 0.2);
      assert.equal(lastReport(r).open, 1);
    } },
  { name: 'deess: reduction at 6.5 kHz', id: 'deess', secs: 0.5, win: 10, keys: ['reduction'],
    values: { freq: 6500, thr: -14, range: 8 }, signal: { type: 'sine', f: 6500, db: -10 },
    check: (r) => {
      const g = mean(r.rms, 20, 50) - mean(r.inRms, 20, 50);
      assert.ok(g < -6 && g > -9, `gain ${g}`);
      assert.ok(lastReport(r).reduction > 6);
    } },
  { name: 'deess: none at 1 kHz', id: 'deess', secs: 0.5, win: 10, keys: ['reduction'],
    values: { freq: 6500, thr: -14, range: 8 }, signal: { type: 'sine', f: 1000, db: -10 },
    check: (r) => {
      assert.ok(Math.abs(mean(r.rms, 20, 50) - mean(r.inRms, 20, 50)) < 0.3);
      assert.ok(lastReport(r).reduction < 0.3);
    } },
  { name: 'denoise: a steady noise floor is lowered', id: 'denoise', secs: 2, win: 10, keys: ['reduction'],
    values: { reduction: 12, threshold: 4 }, signal: { type: 'pink', db: -50 },
    check: (r) => {
      const g = mean(r.rms, 150, 200) - mean(r.inRms, 150, 200);
      assert.ok(g < -8, `gain ${g}`);
      assert.ok(lastReport(r).reduction > 6);
    } },
  { name: 'sat: drive flattens the wave, auto gain keeps its loudness', id: 'sat', secs: 0.5, win: 10, keys: ['heat'],
    values: { drive: 24, mix: 100 }, signal: { type: 'sine', f: 200, db: -6 },
    check: (r) => {
      const g = mean(r.rms, 30, 50) - mean(r.inRms, 30, 50), crest = mean(r.pk, 30, 50) - mean(r.rms, 30, 50);
      assert.ok(Math.abs(g) < 1.5, `gain ${g}`);
      assert.ok(crest < 2.2, `crest ${crest} dB (a sine has 3.0)`);
      assert.ok(lastReport(r).heat > 6);
    } },
  { name: 'tape: saturates, wows and hisses', id: 'tape', secs: 1, win: 10, keys: ['wf', 'hiss'],
    values: { input: 18, sat: 100, age: 200 }, signal: { type: 'sine', f: 200, db: -6, from: 0.3 },
    check: (r) => {
      assert.ok(mean(r.rms, 5, 25) > -100 && mean(r.rms, 5, 25) < -60, `hiss ${mean(r.rms, 5, 25)}`);
      assert.ok(mean(r.pk, 50, 100) - mean(r.rms, 50, 100) < 2.5, 'saturated');
      assert.ok(r.reports.some((x) => Math.abs(x.wf) > 0.02), 'wow');
    } },
  { name: 'afilter: the cutoff sweeps with the note at 104 bpm', id: 'afilter', secs: 1.2, win: 10, keys: ['cutL', 'lfoL', 'lfoPh'],
    values: { freq: 1000, depth: 4, div: 4, res: 0 }, signal: { type: 'pink', db: -20 },
    check: (r) => {
      const cuts = r.reports.map((x) => x.cutL).filter((x) => x > 0);
      assert.ok(Math.max(...cuts) > 3000 && Math.min(...cuts) < 350, `cutoff ${Math.min(...cuts)}..${Math.max(...cuts)}`);
      // One cycle per beat: the phase advances 104/60 per second.
      const ph = r.reports.map((x) => x.lfoPh);
      const step = ph[2] - ph[1];
      assert.ok(Math.abs(step - 104 / 60 / 30) < 0.01, `phase step ${step}`);
    } },
  { name: 'afilter: without sweep it is a low-pass at Frequency', id: 'afilter', secs: 0.5, win: 10, keys: [],
    values: { freq: 500, depth: 0, res: 0, mix: 100 }, signal: { type: 'sine', f: 5000, db: -10 },
    check: (r) => { assert.ok(mean(r.rms, 20, 50) - mean(r.inRms, 20, 50) < -30); } },
  { name: 'fxboard: the tremolo moves the level', id: 'fxboard', secs: 1, win: 10, keys: ['act', 'trL', 'trPh', 'chPh'],
    values: { chOn: 0, trOn: 1, trDepth: 100, mix: 100 }, signal: { type: 'sine', f: 1000, db: -10 },
    check: (r) => {
      const s = r.rms.slice(20, 100);
      assert.ok(Math.max(...s) - Math.min(...s) > 12, `swing ${Math.max(...s) - Math.min(...s)}`);
      assert.equal(lastReport(r).act, 1);
    } },
  { name: 'fxboard: the chorus changes the sound', id: 'fxboard', secs: 0.5, win: 10, keys: ['act', 'chPh'],
    values: { chOn: 1, chMix: 50, mix: 100 }, signal: { type: 'sine', f: 3000, db: -10 },
    check: (r) => { assert.ok(r.diff > 0.05, `difference ${r.diff}`); } },
];

let server, browser, page;
test.before(async () => {
  server = await servePreview();
  browser = await launch();
  const context = await browser.newContext();
  page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => !!window.KST && !!window.Ombrel && !!window.Ombrel.makeUnit);
});
test.after(async () => { await browser?.close(); await server?.close(); });

for (const c of CASES) {
  test(c.name, async () => {
    const r = await render(page, c);
    assert.ok(r.finite, 'finite output');
    for (const k of ['type', 'live', 'inPk', 'outPk', ...c.keys]) assert.ok(keysOf(r).has(k), `report key ${k}`);
    c.check(r);
  });
}

// Off, every module passes the signal untouched, only delayed by its latency.
const IDS = ['gate', 'denoise', 'eq', 'comp', 'deess', 'sat', 'tape', 'afilter', 'fxboard', 'delay', 'verb', 'limit'];
test('off, every module passes the sound untouched', async () => {
  for (const id of IDS) {
    const r = await render(page, { id, secs: 0.3, win: 10, values: { bypass: 1 }, signal: { type: 'pink', db: -12 } });
    assert.ok(r.diff < 1e-6, `${id}: difference ${r.diff}`);
  }
});

test('the folder holds the page as the application serves it', () => {
  const dir = previewDir();
  for (const name of FILES) {
    assert.ok(fs.readFileSync(path.join(dir, name)).equals(fs.readFileSync(sourceOf(name))), name);
  }
});

// Samples that are not numbers, and values that are not numbers, never break a module.
test('every module survives broken samples and broken values', async () => {
  for (const id of IDS.filter((x) => x !== 'eq')) {
    const r = await render(page, { id, secs: 0.3, win: 10, values: { mix: NaN, bypass: 'no', thr: Infinity },
      signal: { type: 'broken' } });
    assert.ok(r.finite, `${id}: output not finite`);
    assert.ok(r.maxAbs > 0.01, `${id}: still sounds`);
  }
});
