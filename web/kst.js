// Kestrow rack face: parameter model and controls, the vault and the cabinet, chain editing,
// flavours and the view text.
(function () {
  'use strict';

  // ---------------------------------------------------------------------------------------------
  // Basics

  var SVGNS = 'http://www.w3.org/2000/svg';
  var MINUS = '\u2212';
  var SWEEP = 2.36;           // knob sweep each side of straight up, radians
  var HOST = !!(window.ZVHost && window.ZVHost.active);
  var ZV = window.ZVHost || null;
  var CAT = Array.isArray(window.KST_CATALOG) ? window.KST_CATALOG : [];
  var PREVIEW_UI_KEY = 'ombrel-kestrow.ui';   // local storage key of the view text in the preview

  function clock() { return (window.performance && performance.now) ? performance.now() : Date.now(); }
  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }
  function $(id) { return document.getElementById(id); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  function svg(tag, attrs) {
    var e = document.createElementNS(SVGNS, tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }
  function lead(t) { return t.charAt(0) === '-' ? MINUS + t.slice(1) : t; }

  // Module id -> catalogue entry.
  var MOD = {};
  CAT.forEach(function (m) { if (m && typeof m.id === 'string') MOD[m.id] = m; });
  var IDS = CAT.filter(function (m) { return MOD[m.id] === m; }).map(function (m) { return m.id; });
  function modName(id) { return MOD[id] ? String(MOD[id].name) : id; }

  // ---------------------------------------------------------------------------------------------
  // Module face table: world colour, element words, history line, main knobs, idea sentence.

  var WORLD = {
    gate: { colour: '#b4c6d4', element: 'Air · fog', history: 'The portcullis of an old keep',
      main: ['threshold', 'range', 'release'],
      idea: 'The portcullis rises with the sound and the fog pours through while it is open.' },
    denoise: { colour: '#c3d2bd', element: 'Air', history: "The monastery's vow of silence",
      main: ['reduction', 'threshold'],
      idea: 'Fog lies in the valleys, the noise floor; reduction lifts it and the hills come clear.' },
    eq: { colour: '#dcbc7c', element: 'Earth · stone', history: 'The rock record, layer on layer',
      main: ['lsgain', 'lmgain', 'hmgain', 'hsgain', 'output'],
      idea: 'Each band is a layer of the cliff: lift it and the layer swells, cut it and it thins.' },
    comp: { colour: '#94d4f2', element: 'Ice', history: 'Ice cores, the archive of years',
      main: ['thr', 'ratio', 'att', 'rel', 'out'],
      idea: 'Snow falls with the sound and is pressed into blue ice: the gain reduction is the press.' },
    deess: { colour: '#bcd89e', element: 'Air', history: "The oracles' hush",
      main: ['freq', 'thr', 'range'],
      idea: 'The reeds bend in the wind of every S; the reduction is the reeds settling.' },
    sat: { colour: '#ff9c4c', element: 'Fire', history: 'The sun-forge, early metalwork',
      main: ['drive', 'tone', 'mix', 'out'],
      idea: 'Drive heats the metal in the crucible from dull red to gold; the molten edge is the wave.' },
    tape: { colour: '#d6dee6', element: 'Water', history: 'Scrolls and manuscripts',
      main: ['input', 'sat', 'age', 'out'],
      idea: 'A Lumeris runs between two stone reels; age makes it meander, hiss rises as spray.' },
    afilter: { colour: '#a2cdec', element: 'Water · moon', history: 'Tide mills',
      main: ['freq', 'res', 'depth', 'div', 'mix'],
      idea: 'The cutoff is the water at the tide-mill gate; the LFO is the tide, in time with the song.' },
    fxboard: { colour: '#d8b8f4', element: 'Wood · flower', history: "The druids' seasonal rites",
      main: ['chMix', 'phMix', 'trDepth', 'mix'],
      idea: 'Three flowers, one per pedal: each opens with its amount and sways with its modulation.' },
    delay: { colour: '#d0bb92', element: 'Stone · water', history: 'Roman aqueducts',
      main: ['div', 'feedback', 'highcut', 'mix'],
      idea: 'Each repeat is a ripple passing under arch after arch, fainter as the feedback falls.' },
    verb: { colour: '#ae9fe6', element: 'Shadow · air', history: 'Temples and catacombs',
      main: ['decay', 'size', 'damping', 'mix'],
      idea: 'The mouth of a hollow that deepens with decay; the tail drifts out as breath on cold air.' },
    limit: { colour: '#eca462', element: 'Air · storm', history: 'The lightning rod, bronze-age storm shrines',
      main: ['gain', 'ceiling'],
      idea: 'The ceiling is a copper rod across the peaks; the storm climbs to it and is held.' }
  };
  function world(id) {
    return WORLD[id] || { colour: '#e3c98f', element: '', history: '', main: [], idea: '' };
  }

  // ---------------------------------------------------------------------------------------------
  // Parameter model

  // Face label from a catalogue name: all-capitals names become capitalised, every word starts with a
  // capital, and the first standalone "q" is written "Q".
  function labelFor(name) {
    var s = String(name === undefined || name === null ? '' : name);
    if (/[A-Z]/.test(s) && s === s.toUpperCase()) s = s.charAt(0) + s.slice(1).toLowerCase();
    s = s.replace(/(^|[^A-Za-z0-9])([a-z])/g, function (m, a, b) { return a + b.toUpperCase(); });
    s = s.replace(/(^|[^A-Za-z0-9])[qQ](?![A-Za-z0-9])/, function (m, a) { return a + 'Q'; });
    return s;
  }

  var FIXED_LABELS = {
    eq_lcon: 'Low Cut', eq_hcon: 'High Cut', eq_lcslope: 'Slope', eq_lsgain: 'Low Shelf',
    eq_lsfreq: 'Shelf Freq', eq_lmgain: 'Low Mid', eq_lmfreq: 'Low Mid Freq', eq_hmgain: 'High Mid',
    eq_hmfreq: 'High Mid Freq', eq_hsgain: 'High Shelf', eq_hsfreq: 'Shelf Freq', eq_lcfreq: 'Low Cut Freq',
    eq_hcfreq: 'High Cut Freq', fxboard_trDepth: 'Trem Depth'
  };

  var SPEC = {};      // host id -> parameter record
  var SPEC_IDS = [];  // host ids in processor order
  function addSpec(id, mod, pid, p) {
    var kind = p.kind === 'choice' || p.kind === 'toggle' ? p.kind : 'number';
    var s = {
      id: id, mod: mod, pid: pid, kind: kind,
      min: +p.min, max: +p.max, def: +p.def,
      unit: typeof p.unit === 'string' ? p.unit : '',
      log: p.log === true,
      choices: Array.isArray(p.choices) ? p.choices.map(String) : null
    };
    if (!isFinite(s.min)) s.min = 0;
    if (!isFinite(s.max)) s.max = 1;
    if (!isFinite(s.def)) s.def = s.min;
    s.label = FIXED_LABELS[id] || labelFor(p.name);
    SPEC[id] = s;
    SPEC_IDS.push(id);
  }
  addSpec('in', null, 'in', { name: 'Input', kind: 'number', min: -24, max: 24, def: 0, unit: 'dB' });
  addSpec('blend', null, 'blend', { name: 'Blend', kind: 'number', min: 0, max: 100, def: 100, unit: '%' });
  addSpec('out', null, 'out', { name: 'Output', kind: 'number', min: -24, max: 24, def: 0, unit: 'dB' });
  addSpec('bypass', null, 'bypass', { name: 'Bypass', kind: 'toggle', min: 0, max: 1, def: 0, unit: '' });
  IDS.forEach(function (mid) {
    (Array.isArray(MOD[mid].params) ? MOD[mid].params : []).forEach(function (p) {
      if (p && typeof p.id === 'string') addSpec(mid + '_' + p.id, mid, p.id, p);
    });
  });

  function count(s) { return s.choices ? s.choices.length : Math.round(s.max - s.min) + 1; }

  var V = {};     // host id -> shown value
  var MV = {};    // module id -> knob id -> value
  IDS.forEach(function (mid) { MV[mid] = {}; });
  SPEC_IDS.forEach(function (id) {
    var s = SPEC[id];
    V[id] = s.def;
    if (s.mod) MV[s.mod][s.pid] = s.def;
  });

  var grabbing = {};  // host id -> true while a pointer drag is on
  var painters = {};  // host id -> repaint callbacks
  function onPaint(id, cb) { (painters[id] || (painters[id] = [])).push(cb); }
  function repaint(id) { (painters[id] || []).forEach(function (cb) { cb(V[id]); }); }

  // Normalised position 0..1 of a value, and back.
  function toPos(s, v) {
    if (s.kind === 'choice') return v / Math.max(1, count(s) - 1);
    if (s.log && s.min > 0 && s.max > s.min) return Math.log(v / s.min) / Math.log(s.max / s.min);
    return s.max > s.min ? (v - s.min) / (s.max - s.min) : 0;
  }
  function fromPos(s, p) {
    p = clamp(p, 0, 1);
    if (s.kind === 'choice') return Math.round(p * (count(s) - 1));
    if (s.log && s.min > 0 && s.max > s.min) return s.min * Math.pow(s.max / s.min, p);
    return s.min + p * (s.max - s.min);
  }

  // Value text.
  function fmt(s, v) {
    var t;
    if (s.kind === 'choice') {
      var n = count(s), i = clamp(Math.round(v), 0, n - 1);
      t = s.choices && s.choices.length ? s.choices[i] : String(i);
      return t;
    }
    if (s.kind === 'toggle') return v ? 'On' : 'Off';
    switch (s.unit) {
      case 'dB': t = (v > 0.05 ? '+' : '') + v.toFixed(1) + ' dB'; break;
      case 'Hz': t = v < 1000 ? Math.round(v) + ' Hz' : (v / 1000).toFixed(v < 10000 ? 2 : 1) + ' kHz'; break;
      case 'ms':
        if (v >= 1000) t = (v / 1000).toFixed(2) + ' s';
        else t = (v < 1 ? v.toFixed(2) : v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' ms';
        break;
      case 's': t = (v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' s'; break;
      case '%': t = Math.round(v) + ' %'; break;
      case 'oct': t = v.toFixed(1) + ' oct'; break;
      default:
        if (s.id === 'comp_ratio') t = (v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' : 1';
        else if (s.max <= 10) t = v.toFixed(2);
        else t = String(Math.round(v));
    }
    return lead(t);
  }

  var pvDirty = {};   // preview: modules (or "rack") whose values changed since the preview last read them

  // Set a value from the face ("ui"), a flavour ("flavour") or the processor ("host").
  function setParam(id, v, source) {
    var s = SPEC[id];
    if (!s || typeof v !== 'number' || v !== v) return false;
    if (s.kind === 'toggle') v = v !== 0 ? 1 : 0;
    else if (s.kind === 'choice') v = clamp(Math.round(v), 0, count(s) - 1);
    else v = clamp(v, s.min, s.max);
    if (v === V[id]) return false;
    V[id] = v;
    if (s.mod) MV[s.mod][s.pid] = v;
    repaint(id);
    if (source !== 'host') {
      if (HOST) ZV.set(id, s.kind === 'toggle' ? v === 1 : v);
      else pvDirty[s.mod || 'rack'] = true;
    }
    if (source === 'ui') flavourTouched();
    return true;
  }

  // The face's current scale: the root's zoom (the bridge's scale inside the application).
  var app = $('app');
  function faceScale() {
    var z = parseFloat(app && app.style.zoom);
    if (!(z > 0)) {
      try { z = parseFloat(window.getComputedStyle(app).zoom); } catch (e) { z = 1; }
    }
    return z > 0 && isFinite(z) ? z : 1;
  }

  // ---------------------------------------------------------------------------------------------
  // Controls

  function pt(r, a) { return [r * Math.sin(a), -r * Math.cos(a)]; }
  function arcPath(r, a0, a1) {
    var p0 = pt(r, a0), p1 = pt(r, a1), big = Math.abs(a1 - a0) > Math.PI ? 1 : 0;
    return 'M' + p0[0].toFixed(2) + ' ' + p0[1].toFixed(2) + ' A' + r + ' ' + r + ' 0 ' + big + ' 1 ' +
      p1[0].toFixed(2) + ' ' + p1[1].toFixed(2);
  }
  function angle(p) { return -SWEEP + 2 * SWEEP * clamp(p, 0, 1); }

  // Pointer drag on a control: k design pixels cross the whole range, kFine with Shift.
  function dragger(node, id, posOf, setPos, k, kFine) {
    var d = null;
    node.addEventListener('pointerdown', function (e) {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      try { node.setPointerCapture(e.pointerId); } catch (err) { /* no capture */ }
      d = { pid: e.pointerId, y: e.clientY, p: posOf(), fine: !!e.shiftKey };
      grabbing[id] = true;
      if (HOST) ZV.grab(id, true);
      node.classList.add('drag');
      node.focus({ preventScroll: true });
    });
    node.addEventListener('pointermove', function (e) {
      if (!d || e.pointerId !== d.pid) return;
      if (!!e.shiftKey !== d.fine) d = { pid: d.pid, y: e.clientY, p: posOf(), fine: !!e.shiftKey };
      var kk = typeof k === 'function' ? k(d.fine) : (d.fine ? kFine : k);
      setPos(d.p + (d.y - e.clientY) / faceScale() / kk);
    });
    function end(e) {
      if (!d || e.pointerId !== d.pid) return;
      try { node.releasePointerCapture(e.pointerId); } catch (err) { /* already released */ }
      d = null;
      delete grabbing[id];
      if (HOST) ZV.grab(id, false);
      node.classList.remove('drag');
    }
    node.addEventListener('pointerup', end);
    node.addEventListener('pointercancel', end);
    node.addEventListener('lostpointercapture', end);
  }

  // A knob for a number or choice parameter.
  function knob(id, cls) {
    var s = SPEC[id];
    var root = el('div', 'knob' + (cls ? ' ' + cls : ''));
    root.tabIndex = 0;
    root.setAttribute('role', 'slider');
    root.setAttribute('aria-label', s.label);
    root.dataset.id = id;
    var pic = svg('svg', { viewBox: '-40 -40 80 80', 'aria-hidden': 'true' });
    var steps = s.kind === 'choice' ? Math.max(1, count(s) - 1) : 10;
    for (var i = 0; i <= steps; i++) {
      var a = angle(i / steps), q0 = pt(34.5, a), q1 = pt(37.5, a);
      pic.appendChild(svg('line', { class: 'tick', x1: q0[0].toFixed(2), y1: q0[1].toFixed(2), x2: q1[0].toFixed(2), y2: q1[1].toFixed(2) }));
    }
    pic.appendChild(svg('path', { class: 'track', d: arcPath(30, -SWEEP, SWEEP) }));
    var arc = svg('path', { class: 'arc', d: '' });
    pic.appendChild(arc);
    pic.appendChild(svg('circle', { class: 'c0', r: 24.5 }));
    pic.appendChild(svg('circle', { class: 'c1', r: 22 }));
    pic.appendChild(svg('circle', { class: 'c2', r: 18 }));
    pic.appendChild(svg('circle', { class: 'c3', r: 13.5 }));
    pic.appendChild(svg('circle', { class: 'c4', r: 8.5 }));
    var ptr = svg('line', { class: 'ptr', x1: 0, y1: -9, x2: 0, y2: -19.5 });
    pic.appendChild(ptr);
    root.appendChild(pic);
    var val = el('div', 'kVal');
    root.appendChild(val);
    root.appendChild(el('div', 'kLab', s.label));

    // The value arc starts at 0 for a range across 0, else at the sweep's start.
    var from = s.kind === 'number' && s.min < 0 && s.max > 0 ? angle(toPos(s, 0)) : -SWEEP;
    function paint(v) {
      var a = angle(toPos(s, v));
      arc.setAttribute('d', Math.abs(a - from) >= 0.01 ? arcPath(30, Math.min(a, from), Math.max(a, from)) : '');
      ptr.setAttribute('transform', 'rotate(' + (a * 180 / Math.PI).toFixed(2) + ')');
      val.textContent = fmt(s, v);
      root.setAttribute('aria-valuetext', val.textContent);
    }
    onPaint(id, paint);
    paint(V[id]);

    function step(fine) { return s.kind === 'choice' ? 1 / Math.max(1, count(s) - 1) : fine; }
    function move(dp) { setParam(id, fromPos(s, toPos(s, V[id]) + dp), 'ui'); }
    dragger(root, id, function () { return toPos(s, V[id]); },
      function (p) { setParam(id, fromPos(s, p), 'ui'); },
      function (fine) { return s.kind === 'choice' ? 160 : fine ? 900 : 200; });
    root.addEventListener('dblclick', function () { setParam(id, s.def, 'ui'); });
    root.addEventListener('wheel', function (e) {
      e.preventDefault();
      if (!e.deltaY) return;
      move((e.deltaY < 0 ? 1 : -1) * step(e.shiftKey ? 0.002 : 0.012));
    }, { passive: false });
    root.addEventListener('keydown', function (e) {
      var d = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[e.key];
      if (!d) return;
      e.preventDefault();
      move(d * step(e.shiftKey ? 0.004 : 0.02));
    });
    return root;
  }

  // A toggle stud with its label under it.
  function stud(id, label) {
    var box = el('div', 'studBox');
    var b = el('button', 'stud');
    b.type = 'button';
    b.dataset.id = id;
    b.setAttribute('aria-label', label);
    box.appendChild(b);
    box.appendChild(el('div', 'kLab', label));
    function paint(v) { b.setAttribute('aria-pressed', v ? 'true' : 'false'); }
    onPaint(id, paint);
    paint(V[id]);
    b.addEventListener('click', function () { setParam(id, V[id] ? 0 : 1, 'ui'); });
    return box;
  }

  // The master's blend dial.
  function blendDial() {
    var id = 'blend', s = SPEC[id];
    var wrap = el('div', 'heroWrap');
    var root = el('div', 'dial');
    root.tabIndex = 0;
    root.setAttribute('role', 'slider');
    root.setAttribute('aria-label', 'Blend: the whole rack against the untouched track');
    root.dataset.id = id;
    var pic = svg('svg', { viewBox: '-60 -60 120 120', 'aria-hidden': 'true' });
    pic.appendChild(svg('circle', { class: 'ring', r: 57 }));
    for (var i = 0; i <= 20; i++) {
      var a = angle(i / 20), q0 = pt(50, a), q1 = pt(54, a);
      pic.appendChild(svg('line', { class: 'tick', x1: q0[0].toFixed(2), y1: q0[1].toFixed(2), x2: q1[0].toFixed(2), y2: q1[1].toFixed(2) }));
    }
    pic.appendChild(svg('path', { class: 'track', d: arcPath(45, -SWEEP, SWEEP) }));
    var arc = svg('path', { class: 'arc', d: '' });
    pic.appendChild(arc);
    pic.appendChild(svg('circle', { class: 'rim', r: 37 }));
    pic.appendChild(svg('circle', { class: 'disc', r: 33 }));
    pic.appendChild(svg('circle', { class: 'inner', r: 27 }));
    var ptr = svg('line', { class: 'ptr', x1: 0, y1: -21, x2: 0, y2: -31 });
    pic.appendChild(ptr);
    root.appendChild(pic);
    var mid = el('div', 'dMid');
    var val = el('div', 'dVal');
    mid.appendChild(val);
    mid.appendChild(el('div', 'dWord', 'Blend'));
    root.appendChild(mid);
    wrap.appendChild(root);
    var ends = el('div', 'ends');
    ends.appendChild(el('span', '', 'Track'));
    ends.appendChild(el('span', 'mid', 'Instant mix'));
    ends.appendChild(el('span', '', 'Rack'));
    wrap.appendChild(ends);

    function paint(v) {
      var a = angle(toPos(s, v));
      arc.setAttribute('d', v >= 0.5 ? arcPath(45, -SWEEP, a) : '');
      ptr.setAttribute('transform', 'rotate(' + (a * 180 / Math.PI).toFixed(2) + ')');
      val.textContent = Math.round(v) + ' %';
      root.setAttribute('aria-valuetext', val.textContent);
    }
    onPaint(id, paint);
    paint(V[id]);
    dragger(root, id, function () { return toPos(s, V[id]); },
      function (p) { setParam(id, fromPos(s, p), 'ui'); }, 240, 1000);
    root.addEventListener('dblclick', function () { setParam(id, 100, 'ui'); });
    root.addEventListener('wheel', function (e) {
      e.preventDefault();
      if (!e.deltaY) return;
      setParam(id, V[id] + (e.deltaY < 0 ? 1 : -1) * (e.shiftKey ? 0.2 : 1.2), 'ui');
    }, { passive: false });
    root.addEventListener('keydown', function (e) {
      var d = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[e.key];
      if (!d) return;
      e.preventDefault();
      setParam(id, V[id] + d * (e.shiftKey ? 0.4 : 2), 'ui');
    });
    return wrap;
  }

  // ---------------------------------------------------------------------------------------------
  // Chain, view state and flavours

  var DEFAULT_CHAIN = ['eq', 'comp', 'sat', 'verb', 'limit'];
  var ORDER = DEFAULT_CHAIN.filter(function (id) { return !!MOD[id]; });   // the chain, top to bottom
  var UI = { exp: {}, flavour: -1, edited: false };                          // the view state
  var orderSentAt = 0;     // page clock of the last order sent, ms
  var ORDER_GUARD = 600;   // a reported order is ignored this long after a send, ms
  var pushed = false;      // the first state push has arrived
  var DRAG = null;         // the drag under way, if any
  var heldView = false;    // the view state was edited before the first push
  var uiRestored = false;  // a view text from the processor was taken

  var FLAVOURS = [
    { name: 'Vocal', chain: ['eq', 'comp', 'deess', 'sat', 'delay', 'verb', 'limit'], blend: 100, values: {
      eq_lcon: 1, eq_lcfreq: 90, eq_lmgain: -2, eq_lmfreq: 320, eq_hmgain: 1.5, eq_hmfreq: 3500, eq_hsgain: 3,
      eq_hsfreq: 10000, comp_thr: -22, comp_ratio: 3.5, comp_att: 6, comp_rel: 90, deess_freq: 6800,
      deess_thr: -20, deess_range: 7, sat_drive: 6, sat_mix: 60, delay_div: 1, delay_feedback: 28,
      delay_highcut: 5000, delay_mix: 12, verb_decay: 1.6, verb_size: 45, verb_damping: 55, verb_mix: 16,
      limit_gain: 3, limit_ceiling: -1 } },
    { name: 'Podcast Voice', chain: ['gate', 'denoise', 'eq', 'comp', 'deess', 'limit'], blend: 100, values: {
      gate_threshold: -48, gate_range: 18, gate_release: 220, denoise_reduction: 10, denoise_threshold: 4,
      eq_lcon: 1, eq_lcfreq: 80, eq_lmgain: -3, eq_lmfreq: 250, eq_lmq: 1.2, eq_hmgain: 2, eq_hmfreq: 3000,
      eq_hsgain: 1.5, comp_thr: -24, comp_ratio: 4, comp_att: 8, comp_rel: 140, deess_freq: 6000,
      deess_thr: -22, deess_range: 8, limit_gain: 6, limit_ceiling: -1 } },
    { name: 'Drums', chain: ['eq', 'comp', 'sat', 'verb', 'limit'], blend: 75, values: {
      eq_lsgain: 3, eq_lsfreq: 80, eq_lmgain: -3, eq_lmfreq: 400, eq_hsgain: 2.5, eq_hsfreq: 9000,
      comp_thr: -26, comp_ratio: 5, comp_att: 15, comp_rel: 80, comp_out: 2, sat_drive: 12, sat_tone: 10,
      sat_mix: 70, verb_decay: 0.9, verb_size: 30, verb_damping: 45, verb_mix: 12, limit_gain: 4,
      limit_ceiling: -0.8 } },
    { name: 'Bass', chain: ['eq', 'comp', 'sat', 'limit'], blend: 100, values: {
      eq_lcon: 1, eq_lcfreq: 32, eq_lsgain: 2, eq_lsfreq: 90, eq_lmgain: -2.5, eq_lmfreq: 250, eq_hmgain: 2,
      eq_hmfreq: 900, eq_hcon: 1, eq_hcfreq: 9000, comp_thr: -24, comp_ratio: 4, comp_att: 20, comp_rel: 160,
      sat_drive: 9, sat_tone: -20, sat_mix: 80, limit_gain: 2, limit_ceiling: -1 } },
    { name: 'Electric Guitar', chain: ['eq', 'comp', 'sat', 'fxboard', 'delay', 'verb'], blend: 100, values: {
      eq_lcon: 1, eq_lcfreq: 100, eq_lmgain: -2, eq_lmfreq: 500, eq_hmgain: 2, eq_hmfreq: 2500, eq_hcon: 1,
      eq_hcfreq: 11000, comp_thr: -20, comp_ratio: 3, comp_att: 12, comp_rel: 120, sat_drive: 8, sat_tone: 15,
      sat_mix: 60, fxboard_chOn: 1, fxboard_chMix: 30, delay_div: 3, delay_feedback: 35, delay_mix: 18,
      verb_decay: 1.8, verb_mix: 18 } },
    { name: 'Keys & Synth', chain: ['eq', 'comp', 'fxboard', 'delay', 'verb'], blend: 100, values: {
      eq_lcon: 1, eq_lcfreq: 60, eq_lmgain: -1.5, eq_lmfreq: 350, eq_hsgain: 2, eq_hsfreq: 11000, comp_thr: -18,
      comp_ratio: 2.5, comp_att: 20, comp_rel: 200, fxboard_chOn: 1, fxboard_chMix: 40, delay_div: 1,
      delay_feedback: 30, delay_mix: 15, verb_decay: 2.6, verb_size: 60, verb_mix: 22 } },
    { name: 'Mix Bus Glue', chain: ['eq', 'comp', 'tape', 'limit'], blend: 100, values: {
      eq_lsgain: 1, eq_lsfreq: 60, eq_hsgain: 1.5, eq_hsfreq: 12000, comp_thr: -14, comp_ratio: 2, comp_att: 30,
      comp_rel: 300, tape_input: 0, tape_sat: 30, tape_age: 40, limit_gain: 2, limit_ceiling: -0.5 } },
    { name: 'Master', chain: ['eq', 'comp', 'sat', 'limit'], blend: 100, values: {
      eq_lcon: 1, eq_lcfreq: 25, eq_lmgain: -0.8, eq_lmfreq: 300, eq_lmq: 0.7, eq_hsgain: 1.2, eq_hsfreq: 14000,
      comp_thr: -12, comp_ratio: 1.6, comp_att: 30, comp_rel: 250, sat_drive: 3, sat_mix: 40, limit_gain: 5,
      limit_ceiling: -1 } },
    { name: 'Lo-fi Tape', chain: ['eq', 'sat', 'tape', 'verb'], blend: 100, values: {
      eq_lcon: 1, eq_lcfreq: 200, eq_lmgain: 2, eq_lmfreq: 900, eq_hcon: 1, eq_hcfreq: 5000, sat_drive: 16,
      sat_tone: -30, sat_mix: 80, tape_input: 8, tape_sat: 75, tape_age: 260, verb_decay: 1.2, verb_size: 35,
      verb_damping: 70, verb_mix: 14 } },
    { name: 'Dream Space', chain: ['eq', 'fxboard', 'delay', 'verb', 'limit'], blend: 100, values: {
      eq_lcon: 1, eq_lcfreq: 150, eq_hsgain: 2, eq_hsfreq: 10000, fxboard_chOn: 1, fxboard_chMix: 55,
      delay_div: 1, delay_feedback: 58, delay_highcut: 4000, delay_mix: 32, verb_decay: 7.5, verb_size: 90,
      verb_damping: 55, verb_mix: 45, limit_gain: 1, limit_ceiling: -1 } },
    { name: 'Wide & Moving', chain: ['eq', 'afilter', 'fxboard', 'delay', 'verb'], blend: 100, values: {
      eq_lcon: 1, eq_lcfreq: 70, afilter_freq: 1800, afilter_res: 30, afilter_depth: 2.5, afilter_div: 2,
      afilter_mix: 70, fxboard_chOn: 1, fxboard_chMix: 50, fxboard_phOn: 1, fxboard_phMix: 40, delay_div: 4,
      delay_feedback: 30, delay_mix: 18, verb_decay: 2.2, verb_mix: 18 } }
  ];

  var ROMAN = ['I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X', 'XI', 'XII', 'XIII', 'XIV', 'XV', 'XVI'];
  function roman(n) { return ROMAN[n - 1] || String(n); }
  function sameList(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }
  function without(list, id) { return list.filter(function (x) { return x !== id; }); }

  // Status line: a held message keeps the default line away for `hold` ms.
  var statusEl = $('status');
  var statusUntil = 0;
  function status(text, hold) {
    if (statusEl) statusEl.textContent = text;
    statusUntil = clock() + (typeof hold === 'number' && isFinite(hold) ? hold : 2600);
  }

  // The chain changed on the face. Until the processor's first push arrives the order is not sent:
  // that push's order (the loaded project's chain) is taken as it is.
  function sendOrder() {
    orderSentAt = clock();
    if (HOST && pushed) ZV.msg({ cmd: 'order', order: ORDER.slice() });
    renderRack();
  }

  function toggleModule(id) {
    if (!MOD[id]) return;
    if (ORDER.indexOf(id) >= 0) {
      ORDER = without(ORDER, id);
    } else if (ORDER.length && ORDER[ORDER.length - 1] === 'limit' && id !== 'limit') {
      ORDER = ORDER.slice(0, -1).concat([id, 'limit']);
    } else {
      ORDER = ORDER.concat([id]);
    }
    sendOrder();
  }

  // A view edit made before the first push is held: it is not sent, and the processor's view wins.
  function noteHeld() { if (HOST && !pushed) heldView = true; }

  // View text: {"exp": [...], "flavour": n, "edited": bool}.
  function saveUi() {
    var text = JSON.stringify({
      exp: IDS.filter(function (id) { return UI.exp[id] === true; }),
      flavour: UI.flavour,
      edited: !!UI.edited
    });
    if (HOST) {
      ZV.saveUi(text);
    } else {
      try { window.localStorage.setItem(PREVIEW_UI_KEY, text); } catch (e) { /* not stored */ }
    }
  }

  function restoreUi(text) {
    if (typeof text !== 'string') return;
    var o;
    try { o = JSON.parse(text); } catch (e) { return; }
    if (!isObj(o)) return;
    var exp = {};
    if (Array.isArray(o.exp)) {
      o.exp.forEach(function (x) { if (typeof x === 'string' && MOD[x]) exp[x] = true; });
    }
    UI.exp = exp;
    var f = o.flavour;
    UI.flavour = typeof f === 'number' && Math.floor(f) === f && f >= -1 && f <= FLAVOURS.length - 1 ? f : -1;
    UI.edited = !!o.edited;
    uiRestored = true;
    Object.keys(CASES).forEach(function (id) { CASES[id].paintOpen(); });
    paintFlavour();
  }

  // A value changed on the face marks a shown flavour edited, once.
  function flavourTouched() {
    if (UI.flavour >= 0 && !UI.edited) {
      UI.edited = true;
      paintFlavour();
      saveUi();
    }
  }

  var flavourSel = $('flavour');
  function buildFlavourMenu() {
    if (!flavourSel) return;
    flavourSel.innerHTML = '';
    var own = el('option', '', 'Your own chain');
    own.value = '-1';
    flavourSel.appendChild(own);
    FLAVOURS.forEach(function (f, i) {
      var op = el('option', '', f.name);
      op.value = String(i);
      flavourSel.appendChild(op);
    });
    flavourSel.addEventListener('change', function () {
      var v = parseInt(flavourSel.value, 10);
      if (v >= 0 && v < FLAVOURS.length) {
        applyFlavour(v);
      } else {
        noteHeld();
        UI.flavour = -1;
        UI.edited = false;
        paintFlavour();
        saveUi();
      }
    });
    var prev = $('flPrev'), next = $('flNext');
    if (prev) prev.addEventListener('click', function () {
      applyFlavour(((UI.flavour < 0 ? 0 : UI.flavour) - 1 + FLAVOURS.length) % FLAVOURS.length);
    });
    if (next) next.addEventListener('click', function () {
      applyFlavour((UI.flavour + 1) % FLAVOURS.length);
    });
  }

  function paintFlavour() {
    if (!flavourSel) return;
    for (var i = 0; i < flavourSel.options.length; i++) {
      var op = flavourSel.options[i], v = parseInt(op.value, 10);
      if (v < 0) continue;
      op.textContent = FLAVOURS[v].name + (v === UI.flavour && UI.edited ? ' \u00b7 edited' : '');
    }
    flavourSel.value = String(UI.flavour);
  }

  function applyFlavour(i) {
    var f = FLAVOURS[i];
    if (!f) return;
    noteHeld();
    UI.flavour = i;
    UI.edited = false;
    var chain = [];
    f.chain.forEach(function (id) { if (MOD[id] && chain.indexOf(id) < 0) chain.push(id); });
    ORDER = chain;
    ORDER.forEach(function (mid) {
      (MOD[mid].params || []).forEach(function (p) {
        var hid = mid + '_' + p.id;
        if (!SPEC[hid]) return;
        setParam(hid, Object.prototype.hasOwnProperty.call(f.values, hid) ? f.values[hid] : SPEC[hid].def, 'flavour');
      });
    });
    setParam('blend', f.blend, 'flavour');
    sendOrder();
    paintFlavour();
    saveUi();
    status('Flavour \u00b7 ' + f.name + ' \u00b7 ' + ORDER.map(modName).join(' \u2192 '));
  }

  // ---------------------------------------------------------------------------------------------
  // The vault

  var vaultEl = $('vault');
  var MEDALS = {};   // module id -> medallion element
  function buildVault() {
    IDS.forEach(function (id) {
      var m = MOD[id], w = world(id);
      var md = el('div', 'medal');
      md.dataset.id = id;
      md.tabIndex = 0;
      md.setAttribute('role', 'button');
      md.setAttribute('aria-pressed', 'false');
      md.setAttribute('aria-label', m.name + ' \u00b7 ' + m.world);
      md.title = m.name + ' \u00b7 ' + m.world + ' \u00b7 ' + w.history;
      md.style.setProperty('--wc', w.colour);
      var bezel = el('div', 'bezel');
      var cv = el('canvas', 'mScene');
      bezel.appendChild(cv);
      md.appendChild(bezel);
      md.appendChild(el('div', 'mName', m.name));
      md.appendChild(el('div', 'mWorld', m.world));
      var badge = el('div', 'badge', '');
      md.appendChild(badge);
      md.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          toggleModule(id);
        }
      });
      md.addEventListener('pointerdown', function (e) { startDrag(e, 'vault', id, md); });
      MEDALS[id] = { el: md, badge: badge };
      if (vaultEl) vaultEl.appendChild(md);
    });
  }

  function paintVault() {
    IDS.forEach(function (id) {
      var md = MEDALS[id];
      if (!md) return;
      var at = ORDER.indexOf(id);
      md.el.classList.toggle('in', at >= 0);
      md.el.classList.toggle('sleep', at >= 0 && V[id + '_bypass'] === 1);
      md.el.setAttribute('aria-pressed', at >= 0 ? 'true' : 'false');
      md.badge.textContent = at >= 0 ? roman(at + 1) : '';
    });
    var vc = $('vaultCount');
    if (vc) vc.textContent = ORDER.length + ' in use';
  }

  // ---------------------------------------------------------------------------------------------
  // The cabinet

  var rackList = $('rackList'), rackPane = $('rackPane');
  var CASES = {};   // module id -> case record, built on first use and kept

  function icon(path) {
    var s = svg('svg', { viewBox: '0 0 12 12', 'aria-hidden': 'true' });
    s.appendChild(svg('path', { d: path }));
    return s;
  }

  function buildCase(id) {
    var m = MOD[id], w = world(id);
    var c = el('div', 'case');
    c.dataset.id = id;
    c.style.setProperty('--wc', w.colour);

    var grip = el('div', 'grip');
    grip.title = 'Drag to move this case';
    grip.setAttribute('role', 'button');
    grip.setAttribute('aria-label', 'Move ' + m.name);
    grip.addEventListener('pointerdown', function (e) { startDrag(e, 'case', id, c); });
    c.appendChild(grip);

    var glass = el('div', 'glass');
    var canvas = el('canvas', 'scene');
    glass.appendChild(canvas);
    glass.appendChild(el('div', 'sheen'));
    glass.appendChild(el('div', 'dust'));
    c.appendChild(glass);

    var plate = el('div', 'plate');
    var top = el('div', 'pTop');
    var num = el('span', 'pNum', '');
    top.appendChild(num);
    top.appendChild(document.createTextNode(' \u00b7 ' + m.world));
    plate.appendChild(top);
    plate.appendChild(el('div', 'pName', m.name));
    var readout = el('div', 'pRead', '');
    plate.appendChild(readout);
    var btns = el('div', 'pBtns');

    var bypassId = id + '_bypass';
    var power = el('button', 'stud pw');
    power.type = 'button';
    power.title = m.name + ' on or off';
    power.addEventListener('click', function () { setParam(bypassId, V[bypassId] ? 0 : 1, 'ui'); });
    btns.appendChild(power);

    var exp = el('button', 'mini exp');
    exp.type = 'button';
    exp.title = 'Show every control';
    exp.setAttribute('aria-label', 'Expand ' + m.name);
    exp.appendChild(icon('M2.5 4.5 6 8 9.5 4.5'));
    exp.addEventListener('click', function () {
      UI.exp[id] = !UI.exp[id];
      if (!UI.exp[id]) delete UI.exp[id];
      paintOpen();
      saveUi();
    });
    btns.appendChild(exp);

    var rm = el('button', 'mini rm');
    rm.type = 'button';
    rm.title = 'Take this Lite out of the cabinet';
    rm.setAttribute('aria-label', 'Remove ' + m.name);
    rm.appendChild(icon('M3 3 9 9M9 3 3 9'));
    rm.addEventListener('click', function () {
      ORDER = without(ORDER, id);
      sendOrder();
    });
    btns.appendChild(rm);
    plate.appendChild(btns);
    c.appendChild(plate);

    var knobs = el('div', 'knobs');
    w.main.forEach(function (pid) {
      if (SPEC[id + '_' + pid]) knobs.appendChild(knob(id + '_' + pid));
    });
    c.appendChild(knobs);

    var drawer = el('div', 'drawer');
    var others = (m.params || []).filter(function (p) {
      return p.id !== 'bypass' && w.main.indexOf(p.id) < 0 && SPEC[id + '_' + p.id];
    });
    if (others.length) {
      var row = el('div', 'dRow');
      others.forEach(function (p) {
        var hid = id + '_' + p.id;
        row.appendChild(SPEC[hid].kind === 'toggle' ? stud(hid, SPEC[hid].label) : knob(hid, 'small'));
      });
      drawer.appendChild(row);
    } else {
      c.classList.add('noteOnly');
      var note = el('div', 'note');
      note.appendChild(el('div', 'nHist', w.history));
      note.appendChild(el('div', 'nElem', w.element));
      note.appendChild(el('div', 'nIdea', w.idea));
      drawer.appendChild(note);
    }
    c.appendChild(drawer);

    function paintPower(v) {
      var on = v !== 1;
      power.setAttribute('aria-pressed', on ? 'true' : 'false');
      power.setAttribute('aria-label', m.name + (on ? ' on' : ' off'));
      c.classList.toggle('off', !on);
    }
    function paintOpen() {
      var open = UI.exp[id] === true;
      c.classList.toggle('open', open);
      exp.setAttribute('aria-pressed', open ? 'true' : 'false');
    }
    onPaint(bypassId, paintPower);
    paintPower(V[bypassId]);
    paintOpen();

    var rec = { el: c, num: num, canvas: canvas, glass: glass, readout: readout, paintOpen: paintOpen };
    CASES[id] = rec;
    return rec;
  }

  // Every module's own bypass also repaints the vault.
  IDS.forEach(function (id) { onPaint(id + '_bypass', function () { paintVault(); }); });

  function renderRack() {
    Object.keys(CASES).forEach(function (id) {
      if (ORDER.indexOf(id) < 0 && CASES[id].el.parentNode) CASES[id].el.parentNode.removeChild(CASES[id].el);
    });
    ORDER.forEach(function (id, i) {
      var c = CASES[id] || buildCase(id);
      c.num.textContent = roman(i + 1);
      if (rackList) rackList.appendChild(c.el);
    });
    var empty = $('empty');
    if (empty) empty.hidden = ORDER.length > 0;
    paintVault();
    var mc = $('modCount');
    if (mc) mc.textContent = ORDER.length + ' / 12';
    var ct = $('chainText');
    if (ct) ct.textContent = ORDER.length ? ORDER.map(modName).join(' \u00b7 ') : 'empty';
  }

  // ---------------------------------------------------------------------------------------------
  // Drag and drop

  var MOVE_PX = 5;       // a press becomes a drag after this many pixels
  var EDGE_PX = 30;      // autoscroll zone at the cabinet pane's edges, design pixels
  var SCROLL_PX = 8;     // autoscroll step per move, pixels

  function startDrag(e, kind, id, src) {
    if (e.button !== 0 || DRAG) return;
    e.preventDefault();
    DRAG = { kind: kind, id: id, src: src, pid: e.pointerId, x0: e.clientX, y0: e.clientY,
      moved: false, drop: null, ghost: null };
    window.addEventListener('pointermove', dragMove);
    window.addEventListener('pointerup', dragEnd);
    window.addEventListener('pointercancel', dragEnd);
  }

  function clearMarks() {
    Object.keys(CASES).forEach(function (id) { CASES[id].el.classList.remove('dropBefore'); });
    if (rackList) rackList.classList.remove('dropEnd');
  }

  function placeGhost(x, y) {
    var k = faceScale();
    DRAG.ghost.style.transform = 'translate(' + (x + 12 * k) + 'px,' + (y - 14 * k) + 'px) scale(' + k + ')';
  }

  function dragMove(e) {
    if (!DRAG || e.pointerId !== DRAG.pid) return;
    var x = e.clientX, y = e.clientY;
    if (!DRAG.moved) {
      if (Math.hypot(x - DRAG.x0, y - DRAG.y0) < MOVE_PX) return;
      DRAG.moved = true;
      var m = MOD[DRAG.id], g = el('div', 'ghost');
      g.style.setProperty('--wc', world(DRAG.id).colour);
      g.appendChild(el('div', 'gName', m.name));
      g.appendChild(el('div', 'gWorld', m.world));
      document.body.appendChild(g);
      DRAG.ghost = g;
      DRAG.src.classList.add('lifted');
      if (app) app.classList.add('dragging');
    }
    placeGhost(x, y);
    if (!rackPane) return;
    var r = rackPane.getBoundingClientRect(), k = faceScale();
    var across = x >= r.left && x <= r.right;
    if (across && Math.abs(y - r.top) <= EDGE_PX * k) rackPane.scrollTop -= SCROLL_PX;
    else if (across && Math.abs(r.bottom - y) <= EDGE_PX * k) rackPane.scrollTop += SCROLL_PX;
    clearMarks();
    if (across && y >= r.top && y <= r.bottom) {
      var list = without(ORDER, DRAG.id), at = list.length;
      for (var i = 0; i < list.length; i++) {
        var b = CASES[list[i]].el.getBoundingClientRect();
        if (b.top + b.height / 2 > y) { at = i; break; }
      }
      DRAG.drop = at;
      if (at < list.length) CASES[list[at]].el.classList.add('dropBefore');
      else if (rackList) rackList.classList.add('dropEnd');
      DRAG.ghost.classList.remove('out');
    } else {
      DRAG.drop = null;
      if (DRAG.kind === 'case') DRAG.ghost.classList.add('out');
    }
  }

  function dragEnd(e) {
    if (!DRAG || e.pointerId !== DRAG.pid) return;
    var d = DRAG;
    DRAG = null;
    window.removeEventListener('pointermove', dragMove);
    window.removeEventListener('pointerup', dragEnd);
    window.removeEventListener('pointercancel', dragEnd);
    clearMarks();
    if (d.ghost && d.ghost.parentNode) d.ghost.parentNode.removeChild(d.ghost);
    d.src.classList.remove('lifted');
    if (app) app.classList.remove('dragging');
    if (!d.moved) {
      if (d.kind === 'vault') toggleModule(d.id);
      return;
    }
    var list = without(ORDER, d.id);
    if (d.drop !== null) {
      list.splice(Math.min(d.drop, list.length), 0, d.id);
      if (!sameList(list, ORDER)) {
        ORDER = list;
        sendOrder();
      }
    } else if (d.kind === 'case' && ORDER.indexOf(d.id) >= 0) {
      ORDER = list;
      sendOrder();
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Master pane and rack power

  function buildMaster() {
    var mk = $('mKnobs');
    if (mk) {
      mk.appendChild(knob('in', 'master'));
      mk.appendChild(knob('out', 'master'));
    }
    var hero = $('hero');
    if (hero) hero.appendChild(blendDial());
    var power = $('power'), rs = $('rackState');
    if (power) power.addEventListener('click', function () { setParam('bypass', V.bypass ? 0 : 1, 'ui'); });
    onPaint('bypass', function (v) {
      var on = v !== 1;
      if (power) {
        power.textContent = on ? 'On' : 'Off';
        power.setAttribute('aria-pressed', on ? 'true' : 'false');
      }
      if (rs) rs.textContent = on ? 'Rack on' : 'Rack bypassed';
      if (app) app.classList.toggle('rackOff', !on);
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Processor reports

  var rack = { lat: 0, sr: 48000 };   // chain latency in samples, sample rate in Hz
  var hostLast = 0;                   // page clock of the last rack report, ms

  // Rack report intake (the chain order part).
  function takeX(x, first) {
    if (!isObj(x)) return;
    if (Array.isArray(x.order) && (first || (clock() - orderSentAt > ORDER_GUARD && !DRAG))) {
      var next = [];
      x.order.forEach(function (e) {
        var id = String(e);
        if (MOD[id] && next.indexOf(id) < 0) next.push(id);
      });
      if (!sameList(next, ORDER)) {
        ORDER = next;
        renderRack();
      }
    }
    if (typeof x.lat === 'number' && isFinite(x.lat)) rack.lat = x.lat;
    hostLast = clock();
  }

  function onState(d) {
    var first = !pushed;
    pushed = true;
    var p = isObj(d.p) ? d.p : {};
    SPEC_IDS.forEach(function (id) {
      var v = p[id];
      if (typeof v === 'boolean') v = v ? 1 : 0;
      if (typeof v !== 'number') return;
      if (!ZV.fresh(id) || grabbing[id] || v === V[id]) return;
      setParam(id, v, 'host');
    });
    if (first && heldView && !uiRestored) {
      UI.flavour = -1;
      UI.edited = false;
      paintFlavour();
    }
    if (ZV.sr > 0) rack.sr = ZV.sr;
    takeX(d.x, first);
  }

  // ---------------------------------------------------------------------------------------------
  // Browser preview hooks. Inside the application these do nothing; the preview player (the page run
  // without the application) gives them their bodies. The frame loop calls them in its steps.

  var PV = null;   // the running preview player (Ombrel.preview) once Play has made it, else null

  // Hands the values changed since the last frame (pvDirty) to the preview engine.
  function pvPush() { if (PV) pvFlush(); }
  // The preview's own analyser peaks, { inPk, outPk } linear, while it plays; else null.
  function pvPeaks() { return PV && PV.playing ? PV.peaks() : null; }
  // The preview chain's latency and rate, { lat: samples, sr: Hz }, while it plays; else null.
  function pvDelay() { return PV && PV.playing ? { lat: PV.latency(), sr: PV.sr } : null; }
  // The preview's default status line (never null in the preview).
  function pvStatus() { return pvLine(); }

  // ---------------------------------------------------------------------------------------------
  // Frame loop: readouts and the default status line.

  var latEl = $('latMs');
  function frame() {
    var t = clock();
    if (latEl) latEl.textContent = (rack.sr > 0 ? rack.lat / rack.sr * 1000 : 0).toFixed(1) + ' ms';
    if (HOST && statusEl && t >= statusUntil) {
      var ms = (rack.sr > 0 ? rack.lat / rack.sr * 1000 : 0).toFixed(1);
      var line = ORDER.length
        ? 'Chain \u00b7 ' + ORDER.map(modName).join(' \u2192 ') + ' \u00b7 ' + ms + ' ms'
        : 'The cabinet is empty \u00b7 click a Lite in the Vault';
      if (t - hostLast > 1500) line += ' \u00b7 waiting for the plugin';
      if (statusEl.textContent !== line) statusEl.textContent = line;
    }
    window.requestAnimationFrame(frame);
  }

  // ---------------------------------------------------------------------------------------------
  // Start-up

  buildVault();
  buildMaster();
  buildFlavourMenu();
  if (HOST) {
    ZV.attach({ app: app, width: 1240, height: 820, hide: ['.pvCtl'], onUi: restoreUi, onState: onState });
  } else {
    var saved = null;
    try { saved = window.localStorage.getItem(PREVIEW_UI_KEY); } catch (e) { saved = null; }
    if (saved !== null) restoreUi(saved);
  }
  if (window.ZVWindow) window.ZVWindow.init(app, 1240, 820, 'ombrel-kestrow');

  window.KST = {
    feed: function (x) { takeX(x, false); },
    // Read-only views for tools and tests.
    spec: function () { return SPEC_IDS.map(function (id) { return SPEC[id]; }); },
    value: function (id) { return V[id]; },
    order: function () { return ORDER.slice(); },
    ui: function () { return JSON.parse(JSON.stringify(UI)); }
  };
  renderRack();
  paintFlavour();
  SPEC_IDS.forEach(repaint);
  window.requestAnimationFrame(frame);

  // ---------------------------------------------------------------------------------------------
  // Browser preview: Play, the sound menu, the file picker and the EQ's preview filters. The audio
  // system starts on the first Play click and never before; inside the application none of this runs.

  // Values the rack's modules hold for the engine parameters that have no knob on the face.
  var HELD = {
    gate: { attack: 0.1, hold: 60, hyst: 4, look: 2 },
    denoise: { release: 120 },
    comp: { knee: 8, makeup: 0, range: 60, autoGain: 1 },
    deess: { width: 1.2, rel: 60, look: 2 },
    sat: { auto: 1 },
    tape: { hiss: 0, noise: 1, auto: 1 },
    afilter: { out: -3 },
    fxboard: { phRate: 0.5, phDepth: 60, phCentre: 700, phFeedback: 30, chRate: 0.5, chDepth: 45,
      chTone: 9000, trRate: 5 },
    delay: { lowcut: 120 },
    limit: { look: 1.5, release: 150, out: 0 }
  };
  var pvOrder = null;       // the chain the preview was last asked to wire
  var pvKind = 'loop';      // the sound playing (or to play): "loop", "pink" or "file"
  var pvFile = null;        // { name, buf } of the last picked file that decoded
  var pvPending = null;     // { name, file } picked before Play, decoded when Play starts the audio

  function pvValues(id) {
    var v = {}, k;
    for (k in (HELD[id] || {})) v[k] = HELD[id][k];
    for (k in (MV[id] || {})) v[k] = MV[id][k];
    return v;
  }

  // The EQ's preview: the browser's own filters (low cut, shelves, two mids, high cut) and Output,
  // with the bypass as a straight path beside them.
  function eqUnit(ctx, values, onReport) {
    var input = ctx.createGain(), output = ctx.createGain(), wet = ctx.createGain(), dry = ctx.createGain();
    var names = ['lc1', 'lc2', 'ls', 'lm', 'hm', 'hs', 'hc'], f = {}, prev = input;
    names.forEach(function (n) { f[n] = ctx.createBiquadFilter(); prev.connect(f[n]); prev = f[n]; });
    prev.connect(wet); wet.connect(output);
    input.connect(dry); dry.connect(output);
    var an = ctx.createAnalyser(), anIn = ctx.createAnalyser(), buf = new Float32Array(1024);
    an.fftSize = anIn.fftSize = 1024;
    output.connect(an); input.connect(anIn);
    function flat(b) { b.type = 'peaking'; b.gain.value = 0; b.frequency.value = 1000; b.Q.value = 1; }
    function set(b, type, freq, q, gain) {
      b.type = type; b.frequency.value = freq; b.Q.value = q; b.gain.value = gain || 0;
    }
    var v = {};
    function apply(nv) {
      for (var k in nv) if (typeof nv[k] === 'number' && isFinite(nv[k])) v[k] = nv[k];
      var n = function (k, d) { return typeof v[k] === 'number' ? v[k] : d; };
      if (n('lcon', 0) >= 0.5) {
        var steep = n('lcslope', 0) >= 0.5;
        set(f.lc1, 'highpass', n('lcfreq', 40), steep ? 0.5412 : 0.7071);
        if (steep) set(f.lc2, 'highpass', n('lcfreq', 40), 1.3066); else flat(f.lc2);
      } else { flat(f.lc1); flat(f.lc2); }
      set(f.ls, 'lowshelf', n('lsfreq', 100), 1, n('lsgain', 0));
      set(f.lm, 'peaking', n('lmfreq', 350), n('lmq', 1), n('lmgain', 0));
      set(f.hm, 'peaking', n('hmfreq', 2800), n('hmq', 1), n('hmgain', 0));
      set(f.hs, 'highshelf', n('hsfreq', 9000), 1, n('hsgain', 0));
      if (n('hcon', 0) >= 0.5) set(f.hc, 'lowpass', n('hcfreq', 18000), 0.7071); else flat(f.hc);
      var off = n('bypass', 0) >= 0.5;
      wet.gain.value = off ? 0 : Math.pow(10, n('output', 0) / 20);
      dry.gain.value = off ? 1 : 0;
    }
    function peak(a) {
      a.getFloatTimeDomainData(buf);
      var p = 0;
      for (var i = 0; i < buf.length; i++) p = Math.max(p, Math.abs(buf[i]));
      return p;
    }
    apply(values || {});
    return {
      id: 'eq', input: input, output: output, latency: 0, set: apply,
      poll: function () { if (onReport) onReport({ type: 'meter', live: true, inPk: peak(anIn), outPk: peak(an) }); }
    };
  }
  if (window.Ombrel) {
    if (!window.Ombrel.units) window.Ombrel.units = {};
    window.Ombrel.units.eq = eqUnit;
  }

  // Once a frame while the preview exists: re-wire a changed chain, hand over changed values, and
  // take the EQ's meters.
  function pvFlush() {
    if (!pvOrder || !sameList(pvOrder, ORDER)) {
      pvOrder = ORDER.slice();
      PV.setChain(pvOrder);
    }
    for (var k in pvDirty) {
      if (k === 'rack') PV.setRack(); else PV.setValues(k);
      delete pvDirty[k];
    }
    if (PV.playing) ORDER.forEach(function (id) { var u = PV.units[id]; if (u && u.poll) u.poll(); });
  }

  function pvSoundName() {
    if (pvKind === 'file') return pvFile ? pvFile.name : 'Audio file';
    return window.Ombrel.sounds.names[pvKind] || pvKind;
  }

  function pvLine() {
    if (!PV || !PV.playing) return 'Preview \u00b7 press Play';
    var failed = PV.failedIn(ORDER);
    var through = ORDER.filter(function (id) { return failed.indexOf(id) < 0; }).map(modName);
    var line = 'Preview \u00b7 ' + pvSoundName() + ' \u00b7 ' + (through.length ? through.join(' \u2192 ') : 'no Lites');
    if (failed.length) line += ' \u00b7 no preview for ' + failed.map(modName).join(', ');
    return line + ' \u00b7 ' + (PV.sr / 1000).toFixed(1) + ' kHz';
  }

  var playBtn = $('play'), sourceSel = $('source'), fileIn = $('audioFile');

  function paintPlay() {
    if (!playBtn) return;
    var on = !!(PV && PV.playing);
    playBtn.textContent = on ? 'Stop' : 'Play';
    playBtn.classList.toggle('on', on);
    playBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  // Plays a sound of the menu ("loop", "pink", or "file": the last file that decoded).
  function pvStart(kind) {
    if (kind === 'file' && !pvFile) kind = 'loop';
    pvKind = kind;
    if (sourceSel) sourceSel.value = kind;
    if (kind === 'file') PV.play('file', pvFile.name, pvFile.buf); else PV.play(kind);
    paintPlay();
  }

  // Decodes a picked file and plays it; a file that is not audio only gets a message, and the sound
  // that was playing goes on.
  function pvTryFile(pick) {
    PV.decode(pick.file).then(function (buf) {
      pvFile = { name: pick.name, buf: buf };
      if (PV.playing) pvStart('file');
    }, function () {
      if (sourceSel) sourceSel.value = pvKind;
      status('\u201c' + pick.name + '\u201d is not an audio file this browser can play', 5000);
    });
  }

  function pvPlay() {
    if (PV && PV.playing) { PV.stop(); paintPlay(); return; }
    if (!PV) {
      try {
        PV = new window.Ombrel.Player({
          values: pvValues,
          rack: function () { return { in: V['in'], out: V.out, blend: V.blend, bypass: V.bypass === 1 }; },
          onReport: function (id, r) { if (typeof ingest === 'function') ingest(id, r); }
        });
      } catch (e) {
        PV = null;
        status('This browser cannot play the preview', 5000);
        return;
      }
      window.Ombrel.preview = PV;
      for (var k in pvDirty) delete pvDirty[k];
      pvOrder = ORDER.slice();
      PV.setChain(pvOrder);
    }
    var pick = pvPending;
    pvPending = null;
    pvStart(pick ? pvKind : (sourceSel ? sourceSel.value : pvKind));
    if (pick) pvTryFile(pick);
  }

  if (!HOST && window.Ombrel && typeof window.Ombrel.Player === 'function') {
    if (playBtn) playBtn.addEventListener('click', pvPlay);
    if (sourceSel) {
      sourceSel.addEventListener('change', function () {
        var kind = sourceSel.value;
        if (kind === 'file') { if (fileIn) fileIn.click(); return; }
        pvPending = null;
        if (PV && PV.playing) pvStart(kind); else pvKind = kind;
      });
    }
    if (fileIn) {
      fileIn.addEventListener('cancel', function () { if (sourceSel && !pvPending) sourceSel.value = pvKind; });
      fileIn.addEventListener('change', function () {
        var file = fileIn.files && fileIn.files[0];
        fileIn.value = '';
        if (!file) { if (sourceSel && !pvPending) sourceSel.value = pvKind; return; }
        var pick = { name: String(file.name || 'Audio file'), file: file };
        if (PV && PV.playing) { pvTryFile(pick); return; }
        pvPending = pick;
        if (sourceSel) sourceSel.value = 'file';
      });
    }
  }
})();
