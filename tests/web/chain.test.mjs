// Chain editing: toggling, drag and drop, flavours, the processor's order, the view text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as H from './harness.mjs';

let srv, browser;
before(async () => { srv = await H.startServer(); browser = await H.launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

// A hosted face after its first push with the given chain; the clock is the test's.
async function faceWith(order, extra = {}) {
  const f = await H.openFace(browser, srv.base, { clock: true });
  await H.push(f.page, H.firstPush(order, extra));
  await f.page.clock.runFor(700);
  await H.clearSent(f.page);
  return f;
}
const order = (page) => page.evaluate(() => window.KST.order());
const orders = async (page) => (await H.sent(page)).filter((m) => m.t === 'msg').map((m) => m.v.order);
// A later push from the processor (no view text) with the given chain and values.
async function report(page, chain, values = {}) {
  const d = H.firstPush(chain);
  Object.assign(d.p, values);
  delete d.ui; delete d.sr; delete d.standalone;
  await H.push(page, d);
}

test('toggle table: the limiter stays last', async () => {
  const cases = [
    { from: ['eq', 'limit'], click: 'comp', want: ['eq', 'comp', 'limit'] },
    { from: ['limit', 'eq'], click: 'comp', want: ['limit', 'eq', 'comp'] },
    { from: ['eq', 'comp'], click: 'limit', want: ['eq', 'comp', 'limit'] },
    { from: ['eq', 'comp', 'limit'], click: 'comp', want: ['eq', 'limit'] },
    { from: [], click: 'gate', want: ['gate'] }
  ];
  const f = await faceWith(['eq']);
  for (const c of cases) {
    await f.page.clock.runFor(700);
    await report(f.page, c.from);
    assert.deepEqual(await order(f.page), c.from);
    await H.clearSent(f.page);
    await f.page.click(`.medal[data-id="${c.click}"]`);
    assert.deepEqual(await orders(f.page), [c.want], JSON.stringify(c));
    assert.deepEqual(await order(f.page), c.want);
  }
  // Enter and Space on a focused medallion toggle too.
  await f.page.focus('.medal[data-id="tape"]');
  await f.page.keyboard.press('Enter');
  assert.ok((await order(f.page)).includes('tape'));
  await f.page.keyboard.press(' ');
  assert.ok(!(await order(f.page)).includes('tape'));
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('presses and drops', async () => {
  const f = await faceWith(['eq', 'comp', 'sat', 'verb', 'limit']);
  const { page } = f;
  // A press that moves under 5 pixels toggles.
  let m = await H.centre(page, '.medal[data-id="gate"]');
  await H.drag(page, m, { x: m.x + 3, y: m.y + 2 }, { steps: 3 });
  assert.deepEqual(await orders(page), [['eq', 'comp', 'sat', 'verb', 'gate', 'limit']]);
  await page.clock.runFor(700);
  await report(page, ['eq', 'comp', 'sat', 'verb', 'limit']);
  await H.clearSent(page);

  // A medallion dropped outside the cabinet changes nothing.
  const master = await H.centre(page, '.pane.master');
  m = await H.centre(page, '.medal[data-id="delay"]');
  await H.drag(page, m, master, { steps: 12 });
  assert.deepEqual(await H.sent(page), []);
  assert.deepEqual(await order(page), ['eq', 'comp', 'sat', 'verb', 'limit']);

  // A case dropped outside goes back to the vault.
  let g = await H.centre(page, '.case[data-id="comp"] .grip');
  let ghost;
  await H.drag(page, g, master, { steps: 12, hold: async () => {
    ghost = await page.evaluate(() => {
      const x = document.querySelector('.ghost');
      return x && { cls: x.className, text: x.textContent,
        lifted: document.querySelector('.case[data-id="comp"]').classList.contains('lifted'),
        dragging: document.getElementById('app').classList.contains('dragging') };
    });
  } });
  assert.deepEqual(ghost, { cls: 'ghost out', text: 'CompCryvane', lifted: true, dragging: true });
  assert.deepEqual(await orders(page), [['eq', 'sat', 'verb', 'limit']]);
  const after = await page.evaluate(() => ({
    ghosts: document.querySelectorAll('.ghost').length,
    lifted: document.querySelectorAll('.lifted').length,
    marks: document.querySelectorAll('.dropBefore, .dropEnd').length,
    dragging: document.getElementById('app').classList.contains('dragging'),
    inCabinet: !!document.querySelector('#rackList .case[data-id="comp"]')
  }));
  assert.deepEqual(after, { ghosts: 0, lifted: 0, marks: 0, dragging: false, inCabinet: false });
  await H.clearSent(page);

  // A drop that leaves the chain as it was sends nothing.
  g = await H.centre(page, '.case[data-id="eq"] .grip');
  const eqBox = (await H.centre(page, '.case[data-id="eq"]')).box;
  await H.drag(page, g, { x: g.x + 40, y: eqBox.y + eqBox.height - 4 }, { steps: 6 });
  assert.deepEqual(await H.sent(page), []);
  assert.deepEqual(await order(page), ['eq', 'sat', 'verb', 'limit']);

  // A medallion of a module in the chain, dropped between two cases, moves there, where the marker showed.
  m = await H.centre(page, '.medal[data-id="verb"]');
  const sat = (await H.centre(page, '.case[data-id="sat"]')).box;
  const target = { x: sat.x + sat.width / 2, y: sat.y + 10 };
  let marker;
  await H.drag(page, m, target, { steps: 12, hold: async () => {
    marker = await page.evaluate(() => [...document.querySelectorAll('.dropBefore')].map((c) => c.dataset.id)
      .concat(document.getElementById('rackList').classList.contains('dropEnd') ? ['end'] : []));
  } });
  assert.deepEqual(marker, ['sat']);
  assert.deepEqual(await orders(page), [['eq', 'verb', 'sat', 'limit']]);
  await H.clearSent(page);

  // A new module dropped at the end of the list: the marker shows at the end.
  m = await H.centre(page, '.medal[data-id="tape"]');
  const pane = (await H.centre(page, '#rackPane')).box;
  await H.drag(page, m, { x: pane.x + pane.width / 2, y: pane.y + pane.height - 40 }, { steps: 12, hold: async () => {
    marker = await page.evaluate(() => document.getElementById('rackList').classList.contains('dropEnd'));
  } });
  assert.equal(marker, true);
  assert.deepEqual(await orders(page), [['eq', 'verb', 'sat', 'limit', 'tape']]);
  // The limiter rule of toggling does not apply to drops; cases keep their numerals in order.
  const nums = await page.evaluate(() => [...document.querySelectorAll('#rackList .case .pNum')].map((n) => n.textContent));
  assert.deepEqual(nums, ['I', 'II', 'III', 'IV', 'V']);
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('the ghost follows the pointer at the face scale', async () => {
  const f = await H.openFace(browser, srv.base, { viewport: { width: 620, height: 410 }, clock: true });
  const { page } = f;
  await H.push(page, H.firstPush());
  const m = await H.centre(page, '.medal[data-id="gate"]');
  let t;
  await H.drag(page, m, { x: 300, y: 200 }, { steps: 8, hold: async () => {
    t = await page.evaluate(() => document.querySelector('.ghost').style.transform);
  } });
  assert.equal(t, 'translate(306px, 193px) scale(0.5)');
  await f.close();
});

test('flavour "Drums": chain, values, blend, one order message, status', async () => {
  const f = await faceWith(['gate', 'tape'], {});
  const { page } = f;
  // Values away from their defaults, some in modules the flavour leaves alone.
  await report(page, ['gate', 'tape'], { eq_hmgain: 5, comp_bypass: true, gate_threshold: -50, tape_age: 300,
    in: 3, out: -2, bypass: true, limit_gain: 12, verb_mix: 90 });
  await H.clearSent(page);
  await page.selectOption('#flavour', '2');
  const out = await H.sent(page);
  const sets = Object.fromEntries(out.filter((m) => m.t === 'set').map((m) => [m.id, m.v]));
  assert.deepEqual(out.filter((m) => m.t === 'msg'), [{ t: 'msg', v: { cmd: 'order', order: ['eq', 'comp', 'sat', 'verb', 'limit'] } }]);
  assert.equal(sets.blend, 75);
  assert.equal(sets.eq_hmgain, 0);
  assert.equal(sets.comp_bypass, false);
  assert.equal(sets.limit_gain, 4);
  assert.equal(sets.verb_mix, 12);
  for (const id of Object.keys(sets)) {
    assert.ok(id === 'blend' || /^(eq|comp|sat|verb|limit)_/.test(id), `${id} must not be set`);
  }
  const v = await page.evaluate(() => Object.fromEntries(['blend', 'in', 'out', 'bypass', 'gate_threshold', 'tape_age',
    'eq_lsgain', 'eq_lsfreq', 'eq_hmgain', 'eq_lcon', 'comp_thr', 'comp_out', 'comp_bypass', 'sat_tone',
    'limit_ceiling', 'verb_size'].map((id) => [id, window.KST.value(id)])));
  assert.deepEqual(v, { blend: 75, in: 3, out: -2, bypass: 1, gate_threshold: -50, tape_age: 300, eq_lsgain: 3,
    eq_lsfreq: 80, eq_hmgain: 0, eq_lcon: 0, comp_thr: -26, comp_out: 2, comp_bypass: 0, sat_tone: 10,
    limit_ceiling: -0.8, verb_size: 30 });
  const shown = await page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    menu: document.getElementById('flavour').value,
    text: document.getElementById('flavour').selectedOptions[0].textContent
  }));
  assert.deepEqual(shown, { status: 'Flavour \u00b7 Drums \u00b7 EQ \u2192 Comp \u2192 Saturator \u2192 Verb \u2192 Limit',
    menu: '2', text: 'Drums' });
  const ui = out.filter((m) => m.t === 'ui');
  assert.deepEqual(ui.map((m) => JSON.parse(m.v)), [{ exp: [], flavour: 2, edited: false }]);
  assert.equal(ui[0].v, '{"exp":[],"flavour":2,"edited":false}');
  // The status message is held over the default line for 2.6 s.
  await page.clock.runFor(2000);
  assert.match(await page.textContent('#status'), /^Flavour/);
  await page.clock.runFor(700);
  assert.match(await page.textContent('#status'), /^Chain \u00b7 EQ \u2192 Comp/);
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('edited: only the first face change marks it, once; processor values and chain edits never do', async () => {
  const f = await faceWith(['eq']);
  const { page } = f;
  await page.selectOption('#flavour', '0');
  await page.clock.runFor(700);
  await H.clearSent(page);
  const menuText = () => page.evaluate(() => document.getElementById('flavour').selectedOptions[0].textContent);
  // A value from the processor: shown, not echoed, not edited.
  await report(page, ['eq', 'comp', 'deess', 'sat', 'delay', 'verb', 'limit'], { comp_thr: -30 });
  assert.equal(await page.evaluate(() => window.KST.value('comp_thr')), -30);
  assert.deepEqual(await H.sent(page), []);
  assert.equal(await menuText(), 'Vocal');
  // A chain edit: not edited.
  await page.click('.medal[data-id="gate"]');
  assert.equal(await menuText(), 'Vocal');
  assert.deepEqual((await H.sent(page)).filter((m) => m.t === 'ui'), []);
  await H.clearSent(page);
  // The first knob turned on the face.
  await page.focus('.knob[data-id="comp_ratio"]');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await page.click('.case[data-id="comp"] .stud.pw');
  const ui = (await H.sent(page)).filter((m) => m.t === 'ui').map((m) => JSON.parse(m.v));
  assert.deepEqual(ui, [{ exp: [], flavour: 0, edited: true }]);
  assert.equal(await menuText(), 'Vocal \u00b7 edited');
  // "Your own chain" clears it and changes nothing else.
  await H.clearSent(page);
  const before = await order(page);
  await page.selectOption('#flavour', '-1');
  assert.deepEqual(await H.sent(page), [{ t: 'ui', v: '{"exp":[],"flavour":-1,"edited":false}' }]);
  assert.deepEqual(await order(page), before);
  assert.equal(await page.evaluate(() => [...document.getElementById('flavour').options].some((o) => o.textContent.includes('edited'))), false);
  await f.close();
});

test('flavour arrows wrap', async () => {
  const f = await faceWith(['eq']);
  const { page } = f;
  const shown = () => page.evaluate(() => document.getElementById('flavour').selectedOptions[0].textContent);
  await page.click('#flPrev');
  assert.equal(await shown(), 'Wide & Moving');
  await page.click('#flNext');
  assert.equal(await shown(), 'Vocal');
  await page.click('#flPrev');
  assert.equal(await shown(), 'Wide & Moving');
  await page.selectOption('#flavour', '-1');
  await page.click('#flNext');
  assert.equal(await shown(), 'Vocal');
  await page.click('#flNext');
  assert.equal(await shown(), 'Podcast Voice');
  const names = await page.evaluate(() => [...document.getElementById('flavour').options].map((o) => o.textContent));
  assert.deepEqual(names, ['Your own chain', 'Vocal', 'Podcast Voice', 'Drums', 'Bass', 'Electric Guitar', 'Keys & Synth',
    'Mix Bus Glue', 'Master', 'Lo-fi Tape', 'Dream Space', 'Wide & Moving']);
  await f.close();
});

test('the processor\'s order: ignored within 600 ms of a send and during a drag, taken afterwards', async () => {
  const f = await faceWith(['eq', 'comp']);
  const { page } = f;
  await page.click('.medal[data-id="gate"]');
  assert.deepEqual(await order(page), ['eq', 'comp', 'gate']);
  await page.clock.runFor(550);
  await report(page, ['verb', 'bogus', 'verb', 3]);
  assert.deepEqual(await order(page), ['eq', 'comp', 'gate']);
  await page.clock.runFor(100);
  await H.clearSent(page);
  await report(page, ['verb', 'bogus', 'verb', 'eq']);
  assert.deepEqual(await order(page), ['verb', 'eq']);
  assert.deepEqual(await H.sent(page), []);
  assert.equal(await page.textContent('#chainText'), 'Verb · EQ');
  // During a drag the reports wait.
  const g = await H.centre(page, '.case[data-id="verb"] .grip');
  await page.mouse.move(g.x, g.y);
  await page.mouse.down();
  await page.mouse.move(g.x + 20, g.y + 20, { steps: 4 });
  await page.clock.runFor(1000);
  await report(page, ['limit']);
  assert.deepEqual(await order(page), ['verb', 'eq']);
  await page.mouse.move(g.x, g.y, { steps: 4 });
  await page.mouse.up();
  assert.deepEqual(await H.sent(page), []);
  await page.clock.runFor(700);
  await report(page, ['limit']);
  assert.deepEqual(await order(page), ['limit']);
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('view text restore', async () => {
  const f = await faceWith(['eq', 'comp']);
  const { page } = f;
  const restore = async (ui) => {
    const d = H.firstPush(await order(page), { ui });
    await H.push(page, d);
    return page.evaluate(() => ({
      ui: window.KST.ui(),
      open: [...document.querySelectorAll('.case.open')].map((c) => c.dataset.id),
      menu: document.getElementById('flavour').value
    }));
  };
  let r = await restore('{"exp":["eq","bogus",3,"limit"],"flavour":3,"edited":true}');
  assert.deepEqual(r.ui, { exp: { eq: true, limit: true }, flavour: 3, edited: true });
  assert.deepEqual(r.open, ['eq']);
  assert.equal(r.menu, '3');
  assert.equal(await page.evaluate(() => document.getElementById('flavour').selectedOptions[0].textContent), 'Bass \u00b7 edited');
  for (const bad of [11, 2.5, '"3"', -2, 'null']) {
    await restore('{"exp":["eq"],"flavour":3,"edited":false}');
    r = await restore(`{"exp":["comp"],"flavour":${bad},"edited":0}`);
    assert.equal(r.ui.flavour, -1, String(bad));
    assert.equal(r.ui.edited, false);
    assert.deepEqual(r.open, ['comp']);
  }
  r = await restore('{"exp":"eq","flavour":-1}');
  assert.deepEqual(r.ui.exp, {});
  // Text that does not parse, or is not an object, changes nothing.
  const good = await restore('{"exp":["comp"],"flavour":4,"edited":true}');
  for (const bad of ['{', '[1,2]', '5', '"text"', '', 'null']) {
    r = await restore(bad);
    assert.deepEqual(r, good, bad);
  }
  // Restoring changes no value and no chain, and sends nothing.
  await H.clearSent(page);
  await restore('{"exp":[],"flavour":2,"edited":false}');
  assert.deepEqual(await H.sent(page), []);
  assert.deepEqual(await order(page), ['eq', 'comp']);
  assert.equal(await page.evaluate(() => window.KST.value('blend')), 100);
  // Expanding saves the view text; the flag stays while the module is out of the chain.
  await page.click('.case[data-id="comp"] .mini.exp');
  await page.click('.case[data-id="comp"] .mini.rm');
  const ui = (await H.sent(page)).filter((m) => m.t === 'ui').map((m) => m.v);
  assert.deepEqual(ui, ['{"exp":["comp"],"flavour":2,"edited":false}']);
  assert.deepEqual(await orders(page), [['eq']]);
  await page.click('.medal[data-id="comp"]');
  assert.equal(await page.evaluate(() => document.querySelector('.case[data-id="comp"]').classList.contains('open')), true);
  assert.deepEqual(f.errors, []);
  await f.close();
});

test('an empty chain', async () => {
  const f = await faceWith([]);
  const r = await f.page.evaluate(() => ({
    empty: !document.getElementById('empty').hidden,
    text: document.getElementById('empty').textContent,
    chain: document.getElementById('chainText').textContent,
    lites: document.getElementById('modCount').textContent,
    vault: document.getElementById('vaultCount').textContent,
    cases: document.querySelectorAll('#rackList .case').length,
    status: document.getElementById('status').textContent
  }));
  assert.deepEqual(r, { empty: true, text: 'The cabinet is empty · bring a Lite in from the Vault', chain: 'empty',
    lites: '0 / 12', vault: '0 in use', cases: 0, status: 'The cabinet is empty \u00b7 click a Lite in the Vault' });
  await f.close();
});

test('before the first push: five cases numbered I to V, "Your own chain", the rack on, defaults', async () => {
  const f = await H.openFace(browser, srv.base, { clock: true });
  const r = await f.page.evaluate(() => ({
    nums: [...document.querySelectorAll('#rackList .case .pNum')].map((n) => n.textContent),
    ids: [...document.querySelectorAll('#rackList .case')].map((n) => n.dataset.id),
    menu: document.getElementById('flavour').selectedOptions[0].textContent,
    power: document.getElementById('power').textContent,
    badges: [...document.querySelectorAll('.medal.in .badge')].map((b) => b.textContent),
    vault: document.getElementById('vaultCount').textContent
  }));
  assert.deepEqual(r, { nums: ['I', 'II', 'III', 'IV', 'V'], ids: ['eq', 'comp', 'sat', 'verb', 'limit'],
    menu: 'Your own chain', power: 'On', badges: ['I', 'II', 'III', 'IV', 'V'], vault: '5 in use' });
  await f.close();
});

test('the browser preview keeps its view text in local storage', async () => {
  const f = await H.openFace(browser, srv.base, { hosted: false,
    storage: { 'ombrel-kestrow.ui': '{"exp":["eq"],"flavour":5,"edited":false}' } });
  const { page } = f;
  assert.equal(await page.evaluate(() => document.getElementById('flavour').value), '5');
  assert.equal(await page.evaluate(() => document.querySelector('.case[data-id="eq"]').classList.contains('open')), true);
  await page.click('#flNext');
  assert.equal(await page.evaluate(() => localStorage.getItem('ombrel-kestrow.ui')), '{"exp":["eq"],"flavour":6,"edited":false}');
  assert.deepEqual(await page.evaluate(() => window.KST.order()), ['eq', 'comp', 'tape', 'limit']);
  assert.deepEqual(f.errors, []);
  await f.close();
});
