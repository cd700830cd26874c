// Face parameter model and controls: value texts, labels, parity of ids, drags, wheel, keys, host values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as H from './harness.mjs';

const ALL = ['gate', 'denoise', 'eq', 'comp', 'deess', 'sat', 'tape', 'afilter', 'fxboard', 'delay', 'verb', 'limit'];
let srv, browser, face;
before(async () => {
  srv = await H.startServer();
  browser = await H.launch();
  face = await H.openFace(browser, srv.base, { clock: true });
  await H.push(face.page, H.firstPush(ALL));
});
after(async () => { await face?.close(); await browser?.close(); await srv?.close(); });

const text = (page, id) => page.evaluate((i) => {
  const k = document.querySelector(`.knob[data-id="${i}"] .kVal`);
  return k ? k.textContent : null;
}, id);
const label = (page, id) => page.evaluate((i) => {
  const k = document.querySelector(`[data-id="${i}"]`);
  if (!k) return null;
  return k.classList.contains('stud') ? k.getAttribute('aria-label') : k.getAttribute('aria-label');
}, id);
const hostSet = (page, values, order = ALL) => H.hostSet(page, values, order);

const TEXTS = [
  ['in', 3, '+3.0 dB'],
  ['in', 0.04, '0.0 dB'],
  ['in', 0.06, '+0.1 dB'],
  ['gate_threshold', -26, '\u221226.0 dB'],
  ['limit_ceiling', -0.8, '\u22120.8 dB'],
  ['deess_freq', 2400, '2.40 kHz'],
  ['afilter_freq', 999.4, '999 Hz'],
  ['afilter_freq', 12500, '12.5 kHz'],
  ['eq_hcfreq', 18000, '18.0 kHz'],
  ['gate_release', 1500, '1.50 s'],
  ['gate_release', 180, '180 ms'],
  ['gate_release', 7.25, '7.3 ms'],
  ['comp_att', 0.5, '0.50 ms'],
  ['verb_decay', 2.2, '2.2 s'],
  ['verb_decay', 12.4, '12 s'],
  ['comp_ratio', 3.5, '3.5 : 1'],
  ['comp_ratio', 12, '12 : 1'],
  ['eq_lmq', 1, '1.00'],
  ['tape_sat', 50, '50'],
  ['sat_tone', -30, '\u221230 %'],
  ['afilter_depth', 2, '2.0 oct'],
  ['afilter_div', 6, '1/8 T'],
  ['delay_div', 3, '1/8 D'],
  ['eq_lcslope', 1, '24 dB/oct']
];

test('value texts', async () => {
  const { page } = face;
  for (const [id, v, want] of TEXTS) {
    await hostSet(page, { [id]: v });
    assert.equal(await text(page, id), want, `${id} = ${v}`);
  }
  await hostSet(page, { blend: 75.4 });
  assert.equal(await page.textContent('.dial .dVal'), '75 %');
  // A toggle reads on or off: the EQ's low cut stud and the FX board's phaser stud.
  await hostSet(page, { eq_lcon: true, fxboard_phOn: false });
  assert.equal(await page.getAttribute('button.stud[data-id="eq_lcon"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('button.stud[data-id="fxboard_phOn"]', 'aria-pressed'), 'false');
  await hostSet(page, {});
});

test('labels: capitals, word starts, Q and the fixed labels', async () => {
  const { page } = face;
  const want = {
    gate_threshold: 'Threshold', gate_release: 'Release', limit_ceiling: 'Ceiling', limit_gain: 'Gain',
    denoise_threshold: 'Sensitivity', eq_lmq: 'Low Mid Q', eq_hmq: 'High Mid Q', fxboard_chMix: 'Chorus Mix',
    fxboard_phMix: 'Phaser Mix', eq_lcon: 'Low Cut', eq_hcon: 'High Cut', eq_lcslope: 'Slope',
    eq_lsgain: 'Low Shelf', eq_lsfreq: 'Low Shelf Freq', eq_hsfreq: 'High Shelf Freq', eq_lcfreq: 'Low Cut Freq',
    eq_hcfreq: 'High Cut Freq', eq_hmgain: 'High Mid', eq_hmfreq: 'High Mid Freq', fxboard_trDepth: 'Trem Depth',
    afilter_div: 'Note', delay_highcut: 'Tone', comp_att: 'Attack', in: 'Input', out: 'Output',
    fxboard_chOn: 'Chorus'
  };
  for (const [id, l] of Object.entries(want)) assert.equal(await label(page, id), l, id);
  const shown = await page.evaluate(() => window.KST.spec().map((s) => [s.id, s.label]));
  const byId = Object.fromEntries(shown);
  for (const [id, l] of Object.entries(want)) assert.equal(byId[id], l, id);
});

test('the page has the processor\'s 75 parameter ids in order, with the catalogue\'s fields', async () => {
  const { page } = face;
  const cat = H.loadCatalog();
  const spec = await page.evaluate(() => window.KST.spec());
  assert.equal(spec.length, 75);
  assert.deepEqual(spec.map((s) => s.id), H.hostIds(cat));
  const rack = spec.slice(0, 4).map(({ id, kind, min, max, def, unit }) => ({ id, kind, min, max, def, unit }));
  assert.deepEqual(rack, [
    { id: 'in', kind: 'number', min: -24, max: 24, def: 0, unit: 'dB' },
    { id: 'blend', kind: 'number', min: 0, max: 100, def: 100, unit: '%' },
    { id: 'out', kind: 'number', min: -24, max: 24, def: 0, unit: 'dB' },
    { id: 'bypass', kind: 'toggle', min: 0, max: 1, def: 0, unit: '' }
  ]);
  let i = 4;
  for (const m of cat) {
    for (const p of m.params) {
      const s = spec[i++];
      assert.equal(s.mod, m.id);
      assert.equal(s.pid, p.id);
      for (const f of ['kind', 'min', 'max', 'def', 'unit', 'log']) assert.equal(s[f], p[f], `${s.id}.${f}`);
      assert.deepEqual(s.choices, p.choices || null);
    }
  }
});

// Drags a knob by dy screen pixels (up is positive) and returns what the page sent.
async function dragKnob(page, id, dy, { shift = false } = {}) {
  const c = await H.centre(page, `.knob[data-id="${id}"] svg`);
  await H.clearSent(page);
  await H.drag(page, c, { x: c.x, y: c.y - dy }, { shift, steps: 8 });
  return H.sent(page);
}

test('drag: 200 design pixels cross the range, 900 with Shift, 160 for a choice', async () => {
  const { page } = face;
  await hostSet(page, {});
  await page.clock.runFor(300);
  // Input -24..24 from 0: 100 pixels up is half the range.
  let out = await dragKnob(page, 'in', 100);
  assert.equal(await page.evaluate(() => window.KST.value('in')), 24);
  assert.deepEqual(out[0], { t: 'grab', id: 'in', v: true });
  assert.deepEqual(out[out.length - 1], { t: 'grab', id: 'in', v: false });
  assert.ok(out.slice(1, -1).every((m) => m.t === 'set' && m.id === 'in'));
  assert.equal(out[out.length - 2].v, 24);
  out = await dragKnob(page, 'in', -50);
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('in')) - 12) < 1e-9);
  // Fine: 90 pixels are a tenth of the range.
  out = await dragKnob(page, 'in', -90, { shift: true });
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('in')) - 7.2) < 1e-9);
  // A logarithmic knob moves in position: attack 10 ms, 40 pixels up = +0.2.
  await dragKnob(page, 'comp_att', 40);
  const att = await page.evaluate(() => window.KST.value('comp_att'));
  const want = 0.05 * Math.pow(5000, Math.log(10 / 0.05) / Math.log(5000) + 0.2);
  assert.ok(Math.abs(att - want) < 1e-6 * want, `${att} vs ${want}`);
  // A choice: 160 pixels cross all labels, with or without Shift.
  await dragKnob(page, 'afilter_div', -200);
  assert.equal(await page.evaluate(() => window.KST.value('afilter_div')), 0);
  await dragKnob(page, 'afilter_div', 160, { shift: true });
  assert.equal(await page.evaluate(() => window.KST.value('afilter_div')), 7);
  await dragKnob(page, 'afilter_div', -80);
  assert.equal(await page.textContent('.knob[data-id="afilter_div"] .kVal'), '1/4');
});

test('drag: pressing Shift mid-drag changes the rate without a jump', async () => {
  const { page } = face;
  await hostSet(page, {});
  await page.clock.runFor(300);
  const c = await H.centre(page, '.knob[data-id="out"] svg');
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x, c.y - 50, { steps: 5 });
  const before = await page.evaluate(() => window.KST.value('out'));
  assert.ok(Math.abs(before - 12) < 1e-9);
  await page.keyboard.down('Shift');
  await page.mouse.move(c.x, c.y - 51, { steps: 1 });
  const at = await page.evaluate(() => window.KST.value('out'));
  assert.ok(Math.abs(at - before) < 1e-9, `jumped from ${before} to ${at}`);
  await page.mouse.move(c.x, c.y - 141, { steps: 5 });
  await page.keyboard.up('Shift');
  await page.mouse.up();
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('out')) - 16.8) < 1e-9);
});

test('blend dial: 240 pixels cross the range, wheel, keys, double click', async () => {
  const { page } = face;
  await hostSet(page, { blend: 0 });
  await page.clock.runFor(300);
  const c = await H.centre(page, '.dial');
  await H.drag(page, c, { x: c.x, y: c.y - 120 });
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('blend')) - 50) < 1e-9);
  await page.clock.runFor(300);
  await hostSet(page, { blend: 99.5 });
  await page.mouse.move(c.x, c.y);
  await page.mouse.wheel(0, -100);
  assert.equal(await page.evaluate(() => window.KST.value('blend')), 100);
  await page.mouse.wheel(0, 100);
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('blend')) - 98.8) < 1e-9);
  await page.focus('.dial');
  await page.keyboard.press('ArrowDown');
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('blend')) - 96.8) < 1e-9);
  await page.keyboard.press('Shift+ArrowLeft');
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('blend')) - 96.4) < 1e-9);
  await page.dblclick('.dial');
  assert.equal(await page.evaluate(() => window.KST.value('blend')), 100);
  // The arc vanishes below 0.5 %.
  await page.clock.runFor(300);
  await hostSet(page, { blend: 0.4 });
  assert.equal(await page.getAttribute('.dial path.arc', 'd'), '');
  await hostSet(page, { blend: 0.6 });
  assert.notEqual(await page.getAttribute('.dial path.arc', 'd'), '');
});

test('wheel and arrow keys: 0.012 and 0.02 of the range, a fifth with Shift, one label for a choice', async () => {
  const { page } = face;
  await hostSet(page, {});
  await page.clock.runFor(300);
  const c = await H.centre(page, '.knob[data-id="in"] svg');
  await page.mouse.move(c.x, c.y);
  await page.mouse.wheel(0, -100);
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('in')) - 0.576) < 1e-9);
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, 100);
  await page.keyboard.up('Shift');
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('in')) - 0.48) < 1e-9);
  await page.focus('.knob[data-id="in"]');
  await page.keyboard.press('ArrowUp');
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('in')) - 1.44) < 1e-9);
  await page.keyboard.press('Shift+ArrowLeft');
  assert.ok(Math.abs(await page.evaluate(() => window.KST.value('in')) - 1.248) < 1e-9);
  await page.dblclick('.knob[data-id="in"] svg');
  assert.equal(await page.evaluate(() => window.KST.value('in')), 0);
  // A choice moves one label per notch or key.
  await page.clock.runFor(300);
  await hostSet(page, {});
  const d = await H.centre(page, '.knob[data-id="delay_div"] svg');
  await page.mouse.move(d.x, d.y);
  await page.mouse.wheel(0, -100);
  assert.equal(await text(page, 'delay_div'), '1/8 D');
  await page.focus('.knob[data-id="delay_div"]');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await text(page, 'delay_div'), '1/4');
  // Wheel, keys and double click send no gesture.
  await H.clearSent(page);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await H.sent(page), [{ t: 'set', id: 'delay_div', v: 0 }]);
});

test('values from the processor: shown, not echoed, held off for 250 ms after a local set and during a drag', async () => {
  const { page } = face;
  await hostSet(page, {});
  await page.clock.runFor(300);
  await H.clearSent(page);
  await hostSet(page, { comp_thr: -30, eq_lcon: true, afilter_div: 2.6, gate_bypass: 0.3 });
  assert.equal(await text(page, 'comp_thr'), '\u221230.0 dB');
  assert.equal(await page.evaluate(() => window.KST.value('afilter_div')), 3);
  assert.equal(await page.evaluate(() => window.KST.value('gate_bypass')), 1);
  assert.deepEqual(await H.sent(page), []);
  // A local set holds reports of that id off for 250 ms.
  await page.focus('.knob[data-id="comp_thr"]');
  await page.keyboard.press('ArrowUp');
  const mine = await page.evaluate(() => window.KST.value('comp_thr'));
  await page.clock.runFor(200);
  await hostSet(page, { comp_thr: -40 });
  assert.equal(await page.evaluate(() => window.KST.value('comp_thr')), mine);
  await page.clock.runFor(60);
  await hostSet(page, { comp_thr: -40 });
  assert.equal(await page.evaluate(() => window.KST.value('comp_thr')), -40);
  // During a drag reports are not shown, and the next report after it is.
  const c = await H.centre(page, '.knob[data-id="comp_ratio"] svg');
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.clock.runFor(1000);
  await hostSet(page, { comp_ratio: 9 });
  assert.equal(await page.evaluate(() => window.KST.value('comp_ratio')), 3);
  await page.mouse.up();
  await hostSet(page, { comp_ratio: 9 });
  assert.equal(await page.evaluate(() => window.KST.value('comp_ratio')), 9);
  await hostSet(page, {});
});

test('setting a value: toggles hold 0 or 1, numbers clamp, the value held sends nothing', async () => {
  const { page } = face;
  await hostSet(page, {});
  await page.clock.runFor(300);
  await H.clearSent(page);
  // The limiter's ceiling is at its top: another step up sends nothing.
  await hostSet(page, { limit_ceiling: 0 });
  await page.focus('.knob[data-id="limit_ceiling"]');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await H.sent(page), []);
  // Power studs send booleans.
  await page.click('.case[data-id="comp"] .stud.pw');
  assert.deepEqual(await H.sent(page), [{ t: 'set', id: 'comp_bypass', v: true }]);
  assert.equal(await page.getAttribute('.case[data-id="comp"] .stud.pw', 'aria-label'), 'Comp off');
  assert.equal(await page.evaluate(() => document.querySelector('.case[data-id="comp"]').classList.contains('off')), true);
  assert.equal(await page.evaluate(() => document.querySelector('.medal[data-id="comp"]').classList.contains('sleep')), true);
  await page.click('.case[data-id="comp"] .stud.pw');
  assert.equal(await page.getAttribute('.case[data-id="comp"] .stud.pw', 'aria-label'), 'Comp on');
  // The rack power button.
  await H.clearSent(page);
  await page.click('#power');
  assert.deepEqual(await H.sent(page), [{ t: 'set', id: 'bypass', v: true }]);
  const r = await page.evaluate(() => ({
    text: document.getElementById('power').textContent,
    pressed: document.getElementById('power').getAttribute('aria-pressed'),
    state: document.getElementById('rackState').textContent,
    off: document.getElementById('app').classList.contains('rackOff')
  }));
  assert.deepEqual(r, { text: 'Off', pressed: 'false', state: 'Rack bypassed', off: true });
  await page.click('#power');
  assert.equal(await page.textContent('#rackState'), 'Rack on');
  await page.clock.runFor(300);
  await hostSet(page, {});
});

test('value arcs: from 0 across 0, from the start for a range ending at 0', async () => {
  const { page } = face;
  await page.clock.runFor(300);
  await hostSet(page, { in: 0, limit_ceiling: -12, sat_tone: 0 });
  assert.equal(await page.getAttribute('.knob[data-id="in"] path.arc', 'd'), '');
  assert.equal(await page.getAttribute('.knob[data-id="sat_tone"] path.arc', 'd'), '');
  assert.equal(await page.getAttribute('.knob[data-id="limit_ceiling"] path.arc', 'd'), '');
  await hostSet(page, { in: -6, limit_ceiling: -6 });
  const inArc = await page.getAttribute('.knob[data-id="in"] path.arc', 'd');
  const ceilArc = await page.getAttribute('.knob[data-id="limit_ceiling"] path.arc', 'd');
  // Input's arc ends at straight up (0 dB); the ceiling's starts at the sweep's start.
  assert.match(inArc, /A30 30 0 0 1 0\.00 -30\.00$/);
  assert.equal(ceilArc, 'M-21.13 21.29 A30 30 0 0 1 0.00 -30.00');
  await hostSet(page, {});
});

test('at a face scale of 0.5, 100 screen pixels of drag cross the range', async () => {
  const f = await H.openFace(browser, srv.base, { viewport: { width: 620, height: 410 }, clock: true });
  await H.push(f.page, H.firstPush());
  assert.equal(await f.page.evaluate(() => document.getElementById('app').style.zoom), '0.5');
  const c = await H.centre(f.page, '.knob[data-id="in"] svg');
  await H.drag(f.page, c, { x: c.x, y: c.y + 50 });
  assert.equal(await f.page.evaluate(() => window.KST.value('in')), -24);
  await H.drag(f.page, c, { x: c.x, y: c.y - 100 });
  assert.equal(await f.page.evaluate(() => window.KST.value('in')), 24);
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('no page errors', () => { assert.deepEqual(face.errors, []); });

test('before the first push chain and flavour edits are held; the first push\'s order is taken as it is', async () => {
  const f = await H.openFace(browser, srv.base, { clock: true });
  const { page } = f;
  await H.clearSent(page);
  // The default chain shows; a click adds the gate and a flavour is chosen, neither is sent.
  assert.equal(await page.textContent('#chainText'), 'EQ · Comp · Saturator · Verb · Limit');
  await page.click('.medal[data-id="gate"]');
  await page.selectOption('#flavour', '2');
  assert.deepEqual(await H.sent(page), []);
  // The loaded project's chain arrives at once (well within 600 ms of the local edits) and wins.
  await H.push(page, H.firstPush(['tape', 'delay'], { ui: '' }));
  assert.deepEqual(await page.evaluate(() => window.KST.order()), ['tape', 'delay']);
  assert.equal(await page.textContent('#chainText'), 'Tape · Delay');
  assert.equal(await page.evaluate(() => document.getElementById('flavour').value), '-1');
  assert.equal(await page.evaluate(() => window.KST.value('blend')), 100);
  assert.deepEqual(await H.sent(page), []);
  // From then on edits go out.
  await page.clock.runFor(700);
  await page.click('.medal[data-id="gate"]');
  assert.deepEqual(await H.sent(page), [{ t: 'msg', v: { cmd: 'order', order: ['tape', 'delay', 'gate'] } }]);
  assert.deepEqual(f.errors, []);
  await f.close();
});
