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
    eq_lsfreq: 'Low Shelf Freq', eq_lmgain: 'Low Mid', eq_lmfreq: 'Low Mid Freq', eq_hmgain: 'High Mid',
    eq_hmfreq: 'High Mid Freq', eq_hsgain: 'High Shelf', eq_hsfreq: 'High Shelf Freq', eq_lcfreq: 'Low Cut Freq',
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

  var knobRev = {};  // module id -> count of its value changes (its scene redraws after one)

  // The frame loop runs at one of three paces. LIVELY: a frame of the display for each step, while
  // something moves with sound (a meter, a world or the ley line with sound, a held status, a new size).
  // IDLING: only worlds idling without sound or the ley line's faint beads move; they are drawn
  // IDLE_FPS times a second, so the loop steps that often on a timer of its own. STILL: nothing moves;
  // the loop looks again LOOK_MS later. A report, a value, a held status or a new size wakes it at
  // once. Steps off the display's frames are plain tasks: WebKit keeps its display clock running for a
  // while after each frame asked for, which costs more than the steps.
  var STILL = 0, IDLING = 1, LIVELY = 2;
  var LOOK_MS = 250;
  // timer: the pending look while the loop sleeps (null while it runs on display frames);
  // next: clock time of the next timed change; parked: stopped while the page is hidden.
  var LOOP = { timer: null, next: Infinity, parked: false };
  var hiddenAt = document.hidden === true ? clock() : null;   // page clock when the page was hidden
  function sleep(ms) {
    if (LOOP.timer !== null) clearTimeout(LOOP.timer);
    LOOP.timer = setTimeout(look, ms);
  }
  function look() {
    LOOP.timer = null;
    frame(clock(), true);
  }
  function wake() { if (LOOP.timer !== null) sleep(0); }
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
    wake();
    if (s.mod) {
      MV[s.mod][s.pid] = v;
      knobRev[s.mod] = (knobRev[s.mod] || 0) + 1;
    }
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
  var statusHeld = false;   // a held message is showing; the default line has not taken its place yet
  function status(text, hold) {
    if (statusEl) statusEl.textContent = text;
    statusUntil = clock() + (typeof hold === 'number' && isFinite(hold) ? hold : 2600);
    statusHeld = true;
    wake();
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
      MEDALS[id] = { el: md, badge: badge, canvas: cv };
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
    if (sizeWatch) sizeWatch.observe(canvas);
    return rec;
  }

  // Every module's own bypass also repaints the vault.
  IDS.forEach(function (id) { onPaint(id + '_bypass', function () { paintVault(); }); });

  function renderRack() {
    layoutDirty = true;
    wake();
    Object.keys(CASES).forEach(function (id) {
      var c = CASES[id];
      if (ORDER.indexOf(id) >= 0 || !c.el.parentNode) return;
      c.el.parentNode.removeChild(c.el);
      // A case out of the cabinet lets its ground go (it is drawn again if the case comes back).
      if (c.ground) {
        c.ground.width = c.ground.height = 0;
        c.groundKey = '';
        c.el.classList.remove('grounded', 'glassed');
      }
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
  // Levels, live records and scene records

  function toDb(v) { return v > 1e-6 ? 20 * Math.log10(v) : -120; }
  function dbT(db) { return clamp((db + 60) / 60, 0, 1); }
  function fin(v) { return typeof v === 'number' && isFinite(v); }
  function num(v, d) { return fin(v) ? v : (d === undefined ? 0 : d); }

  var meterShow = { i: -120, o: -120, hi: -120, ho: -120 };   // bars and holds shown, dB
  var LIVE = {};   // module id -> what its reports brought since the last frame, and their latest fields
  var SC = {};     // module id -> scene record
  IDS.forEach(function (id) {
    SC[id] = { lvl: 0, inL: 0, work: 0, t: Math.random() * 40, r: {}, fresh: false, grShow: 0 };
  });
  var PEAK_KEYS = { reduction: 1, red: 1, heat: 1, wet: 1, wetL: 1, wetR: 1, clip: 1, key: 1, det: 1 };
  var FRESH_MS = 450;         // a module report is fresh this long, ms
  var HOST_STALE_MS = 1500;   // the rack report is missed after this long, ms

  function liveOf(id) {
    return LIVE[id] || (LIVE[id] = { out: 0, inp: 0, gr: 0, r: Object.create(null), mx: Object.create(null), at: 0 });
  }
  // Forgets the peaks a module's reports brought for the next frame.
  function clearPeaks(L) {
    L.out = 0;
    L.inp = 0;
    L.gr = 0;
    L.mx = Object.create(null);
  }

  // A "post" list holds meter frames (the compressor's) when an entry is an object without a type or
  // of type "meter"; an empty list holds nothing. Other lists (the denoiser's profile events) are not
  // meter frames, and the report around them is read as it is.
  function meterFrames(list) {
    if (!list.length) return true;
    for (var i = 0; i < list.length; i++) {
      var e = list[i];
      if (isObj(e) && (e.type === undefined || e.type === 'meter')) return true;
    }
    return false;
  }

  // One module report.
  function ingest(id, x) {
    if (!isObj(x) || !MOD[id] || !Object.prototype.hasOwnProperty.call(MOD, id)) return;
    if (Array.isArray(x.post) && meterFrames(x.post)) {
      x.post.forEach(function (e) { takeReport(id, e); });
      return;
    }
    takeReport(id, x);
  }

  function takeReport(id, x) {
    if (!isObj(x) || (x.type !== undefined && x.type !== 'meter') || x.live === false) return;
    var L = liveOf(id);
    L.out = Math.max(L.out, num(x.outPk));
    L.inp = Math.max(L.inp, num(x.inPk));
    if (fin(x.gr)) {
      var g = Math.abs(x.gr);
      if (id === 'limit' && fin(x.clip) && x.clip > 0) g += x.clip;
      L.gr = Math.max(L.gr, g);
    }
    Object.keys(x).forEach(function (k) {
      var v = x[k];
      if (k === 'post') return;
      if (fin(v)) {
        L.r[k] = v;
        if (PEAK_KEYS[k] === 1) L.mx[k] = Math.max(L.mx[k] || 0, Math.abs(v));
      } else if (Array.isArray(v) && v.length < 600) {
        L.r[k] = v;
      }
    });
    L.at = clock();
  }

  // A report's peaks are the largest since the report before it, and the editor sends none while the
  // page is hidden: the first report a page gets, and the first once it shows again, hold the loudest
  // moment of the whole spell before them, not of now. Neither they nor reports that come in while the
  // page is hidden bring meters or module reports; the next report brings those of now.
  var peaksOld = true;

  // The meter part of the rack report.
  function takeMeters(x) {
    var old = peaksOld || hiddenAt !== null;
    peaksOld = hiddenAt !== null;
    rack.lastIn = old ? 0 : num(x.inPk);
    rack.lastOut = old ? 0 : num(x.outPk);
    rack.inPk = Math.max(rack.inPk, rack.lastIn);
    rack.outPk = Math.max(rack.outPk, rack.lastOut);
    if (!old && isObj(x.mods)) {
      Object.keys(x.mods).forEach(function (id) {
        var m = x.mods[id];
        if (id === 'eq' && isObj(m) && Array.isArray(m.spec) && m.spec.length) {
          var p = -120;
          m.spec.forEach(function (v) { if (fin(v) && v > p) p = v; });
          var L = liveOf('eq');
          L.out = Math.max(L.out, Math.pow(10, (p + 6) / 20));
          L.at = clock();
        } else {
          ingest(id, m);
        }
      });
    }
  }

  // ---------------------------------------------------------------------------------------------
  // How hard each module works, and its readout line

  function peakOr(L, r, k) { var p = L.mx[k] || 0; return p > 0 ? p : num(r[k]); }
  function noteMs(div) {
    var mul = [2, 1, 0.5, 0.75, 1 / 3, 0.25][clamp(Math.round(num(div)), 0, 5)];
    return 60000 / 104 * mul;
  }
  function hzText(f) {
    f = clamp(f, 10, 30000);
    return f < 1000 ? Math.round(f) + ' Hz' : (f / 1000).toFixed(f < 10000 ? 2 : 1) + ' kHz';
  }
  function afilterCut(r) { return fin(r.cutL) ? r.cutL : num(MV.afilter.freq, 1000); }

  var WORK = {
    gate: function (L, r) { return num(r.open) !== 0 ? 1 : 0; },
    denoise: function (L, r) { return num(r.reduction) / Math.max(4, num(MV.denoise.reduction)); },
    eq: function () { return 0; },
    comp: function (L) { return L.gr / 14; },
    deess: function (L, r) { return peakOr(L, r, 'reduction') / 9; },
    sat: function (L, r) { return peakOr(L, r, 'heat') / 10; },
    tape: function (L, r) { return 6 * Math.abs(num(r.wf)) + 3 * Math.abs(num(r.wfR)); },
    afilter: function (L, r) { return Math.log(clamp(afilterCut(r), 20, 20000) / 20) / Math.log(1000); },
    fxboard: function (L, r) { return fin(r.act) ? r.act : 0.5; },
    delay: function (L) { return dbT(toDb(Math.max(L.mx.wetL || 0, L.mx.wetR || 0)) + 6); },
    verb: function (L) { return dbT(toDb(L.mx.wet || 0) + 10); },
    limit: function (L) { return L.gr / 8; }
  };
  var EMPTY_LIVE = { out: 0, inp: 0, gr: 0, r: Object.create(null), mx: Object.create(null), at: 0 };
  function workOf(id, L, r) { var w = WORK[id] ? +WORK[id](L, r) : 0; return w === w ? clamp(w, 0, 1) : 0; }

  var EQ_GAINS = ['lsgain', 'lmgain', 'hmgain', 'hsgain'];
  function neg1(v) { return MINUS + Math.abs(v).toFixed(1); }
  function readout(id) {
    var S = SC[id], r = S.r || {};
    if (V[id + '_bypass'] === 1) return 'Dormant';
    if (!S.fresh && id !== 'eq') return 'Waiting for sound';
    switch (id) {
      case 'gate': return num(r.open) !== 0 ? 'Gate open' : 'Gate shut \u00b7 ' + MINUS + Math.abs(Math.round(num(r.red))) + ' dB';
      case 'denoise': return neg1(num(r.reduction)) + ' dB lifted';
      case 'eq': {
        var best = null, mag = 0.05;
        EQ_GAINS.forEach(function (k) {
          var v = num(MV.eq[k]);
          if (Math.abs(v) > mag) { mag = Math.abs(v); best = k; }
        });
        if (!best) return 'Layers level';
        var s = SPEC['eq_' + best];
        return s.label + ' ' + fmt(s, MV.eq[best]);
      }
      case 'comp': return 'Press ' + neg1(S.grShow) + ' dB';
      case 'deess': return 'Hush ' + neg1(num(r.reduction)) + ' dB';
      case 'sat': return 'Heat ' + lead(num(r.heat).toFixed(1)) + ' dB';
      case 'tape': return 'Wow ' + Math.abs(num(r.wf)).toFixed(2) + ' %';
      case 'afilter': return 'Tide ' + hzText(afilterCut(r));
      case 'fxboard': {
        var n = ['chOn', 'phOn', 'trOn'].filter(function (k) { return num(MV.fxboard[k]) !== 0; }).length;
        return n + (n === 1 ? ' flower open' : ' flowers open');
      }
      case 'delay': {
        var ms = fin(r.tL) && r.tL > 0 ? r.tL : noteMs(MV.delay.div);
        return 'Repeat ' + fmt({ kind: 'number', unit: 'ms', max: 1e9, id: '' }, ms);
      }
      case 'verb': return 'Tail ' + (fin(r.rt) && r.rt > 0 ? r.rt : num(MV.verb.decay)).toFixed(1) + ' s';
      case 'limit': return 'Held ' + neg1(S.grShow) + ' dB';
    }
    return '';
  }

  // ---------------------------------------------------------------------------------------------
  // Processor reports

  // Chain latency in samples, sample rate in Hz, and the rack's linear input and output peaks: the
  // largest received since the last frame (inPk, outPk) and those of the latest report (lastIn, lastOut).
  var rack = { lat: 0, sr: 48000, inPk: 0, outPk: 0, lastIn: 0, lastOut: 0 };
  var hostLast = 0;                   // page clock of the last rack report, ms

  // Rack report intake: the chain order, then the meters.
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
    takeMeters(x);
    hostLast = clock();
    wake();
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
  // Painting kit for the scenes

  // The scenes' fixed-seed generator: s = (s x 1664525 + 1013904223) mod 2^32, value s / 2^32.
  function seeded(seed) {
    var s = seed >>> 0;
    return function () {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 4294967296;
    };
  }
  function frac(x) { return x - Math.floor(x); }
  function rgb(c, a) {
    return 'rgba(' + Math.round(c[0]) + ',' + Math.round(c[1]) + ',' + Math.round(c[2]) + ',' +
      (a === undefined ? 1 : clamp(a, 0, 1)).toFixed(3) + ')';
  }
  function hexRgb(h) {
    var n = parseInt(String(h).slice(1), 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }
  function mixRgb(a, b, k) { return [a[0] + (b[0] - a[0]) * k, a[1] + (b[1] - a[1]) * k, a[2] + (b[2] - a[2]) * k]; }
  // A vertical gradient from stops [[offset, colour], ...].
  function vGrad(g, y0, y1, stops) {
    var gr = g.createLinearGradient(0, y0, 0, Math.max(y0 + 0.01, y1));
    stops.forEach(function (s) { gr.addColorStop(s[0], s[1]); });
    return gr;
  }
  function fillV(g, x, y, w, h, stops) {
    g.fillStyle = vGrad(g, y, y + h, stops);
    g.fillRect(x, y, w, h);
  }
  // A soft round puff: colour c at alpha a in the middle, fading out at radius r. Puffs are stamped from
  // a small picture drawn once per colour (colours kept to steps of 8), far cheaper than a gradient each.
  var PUFF = {}, puffCount = 0;
  function puffSprite(c) {
    var q = [c[0] >> 3 << 3, c[1] >> 3 << 3, c[2] >> 3 << 3], key = q.join(',');
    if (PUFF[key]) return PUFF[key];
    if (puffCount > 200) {
      PUFF = {};
      puffCount = 0;
    }
    var cv = document.createElement('canvas');
    cv.width = cv.height = 64;
    var pg = cv.getContext('2d');
    var gr = pg.createRadialGradient(32, 32, 0, 32, 32, 32);
    gr.addColorStop(0, rgb(q, 1));
    gr.addColorStop(0.55, rgb(q, 0.45));
    gr.addColorStop(1, rgb(q, 0));
    pg.fillStyle = gr;
    pg.fillRect(0, 0, 64, 64);
    puffCount++;
    return (PUFF[key] = cv);
  }
  function puff(g, x, y, r, c, a) {
    if (!(r > 0.2) || !(a > 0.002) || !isFinite(x + y + r)) return;
    var was = g.globalAlpha;
    g.globalAlpha = was * Math.min(1, a);
    g.drawImage(puffSprite([clamp(c[0], 0, 255), clamp(c[1], 0, 255), clamp(c[2], 0, 255)]), x - r, y - r, 2 * r, 2 * r);
    g.globalAlpha = was;
  }
  // A ridge line across the width: y0 + amp x (a sum of three seeded waves); closed down to `bottom`.
  function ridge(g, w, y0, amp, seed, bottom, fill, sharp) {
    var rnd = seeded(seed), f1 = 1 + rnd() * 2, f2 = 3 + rnd() * 4, f3 = 8 + rnd() * 8;
    var p1 = rnd() * 6.28, p2 = rnd() * 6.28, p3 = rnd() * 6.28, step = Math.max(2, w / 60);
    g.beginPath();
    g.moveTo(-2, bottom);
    for (var x = -2; x <= w + step; x += step) {
      var u = x / Math.max(1, w) * 6.283;
      var v = Math.sin(u * f1 + p1) * 0.55 + Math.sin(u * f2 + p2) * 0.3 + Math.sin(u * f3 + p3) * 0.15;
      if (sharp) v = 1 - 2 * Math.abs(Math.sin((u * f1 + p1) * 0.5)) * 0.7 + v * 0.3;
      g.lineTo(x, y0 - amp * v);
    }
    g.lineTo(w + step, bottom);
    g.closePath();
    g.fillStyle = fill;
    g.fill();
  }
  // The ridge's height at x, for placing things on it (the same waves as `ridge`).
  function ridgeAt(w, x, y0, amp, seed, sharp) {
    var rnd = seeded(seed), f1 = 1 + rnd() * 2, f2 = 3 + rnd() * 4, f3 = 8 + rnd() * 8;
    var p1 = rnd() * 6.28, p2 = rnd() * 6.28, p3 = rnd() * 6.28;
    var u = x / Math.max(1, w) * 6.283;
    var v = Math.sin(u * f1 + p1) * 0.55 + Math.sin(u * f2 + p2) * 0.3 + Math.sin(u * f3 + p3) * 0.15;
    if (sharp) v = 1 - 2 * Math.abs(Math.sin((u * f1 + p1) * 0.5)) * 0.7 + v * 0.3;
    return y0 - amp * v;
  }
  function stars(g, w, h, n, seed, a) {
    var rnd = seeded(seed);
    for (var i = 0; i < n; i++) {
      var x = rnd() * w, y = rnd() * h, s = 0.4 + rnd() * 0.8;
      g.fillStyle = rgb([255, 246, 225], a * (0.35 + 0.65 * rnd()));
      g.fillRect(x, y, s, s);
    }
  }
  function moon(g, x, y, r, c, glow) {
    puff(g, x, y, r * 4, c, glow);
    g.fillStyle = vGrad(g, y - r, y + r, [[0, rgb([255, 250, 232])], [1, rgb(mixRgb(c, [255, 255, 255], 0.3))]]);
    g.beginPath();
    g.arc(x, y, Math.max(0.5, r), 0, Math.PI * 2);
    g.fill();
  }
  function disc(g, x, y, r, fill) {
    g.fillStyle = fill;
    g.beginPath();
    g.arc(x, y, Math.max(0.1, r), 0, Math.PI * 2);
    g.fill();
  }

  // What a scene reads, made safe: finite numbers in range, whatever the record held.
  function sceneInput(w, h, t, S, K) {
    S = isObj(S) ? S : {};
    K = isObj(K) ? K : {};
    var r = isObj(S.r) ? S.r : {};
    return {
      w: fin(w) && w > 1 ? w : 1,
      h: fin(h) && h > 1 ? h : 1,
      t: fin(t) ? t % 86400 : 0,
      lvl: clamp(num(S.lvl), 0, 1),
      inL: clamp(num(S.inL), 0, 1),
      work: clamp(num(S.work), 0, 1),
      r: function (k, d) { return fin(r[k]) ? r[k] : d; },
      k: function (k, d) { return fin(K[k]) ? K[k] : d; }
    };
  }

  // ---------------------------------------------------------------------------------------------
  // The scenes: one small world per module, drawn whole in CSS pixels every time.

  // The parts of a world that depend on its size and knobs alone (its sky, its hills, its buildings) are
  // drawn once into a layer, a canvas of the target's size under the target's transform, and copied in
  // at every drawing of the world: a gradient or a hill costs as much to draw as the whole layer costs
  // to copy. A layer that lies over moving parts is drawn on a clear canvas and laid over them.
  // layer(g, q, name, key, draw): draws `draw(context)` into the layer named `name` for the values
  // `key` (everything the drawing reads besides the size), or straight into g when the scene is not
  // to keep layers.
  // Each layer keeps one canvas per name, target size and transform, drawn again when its key changes.
  var LAYERS = {}, layerCount = 0;
  var LAYER_MAX = 64;           // layer canvases kept before all are let go
  var LAYER_PX = 4000000;       // largest target, in pixels, whose layers are kept
  function layer(g, q, name, key, draw) {
    var cv = g.canvas, m = q.keep && g.getTransform ? g.getTransform() : null;
    if (!m || !cv || !(cv.width > 0 && cv.height > 0) || cv.width * cv.height > LAYER_PX) {
      draw(g);
      return;
    }
    var slot = name + '|' + q.w + 'x' + q.h + '|' + cv.width + 'x' + cv.height + '|' +
      m.a + ',' + m.b + ',' + m.c + ',' + m.d + ',' + m.e + ',' + m.f;
    var L = LAYERS[slot];
    if (!L || L.key !== key) {
      if (!L) {
        if (layerCount >= LAYER_MAX) {
          LAYERS = {};
          layerCount = 0;
        }
        var c = document.createElement('canvas');
        c.width = cv.width;
        c.height = cv.height;
        L = { key: null, cv: c, g: c.getContext('2d') };
        if (!L.g) {
          draw(g);
          return;
        }
        LAYERS[slot] = L;
        layerCount++;
      }
      L.g.setTransform(1, 0, 0, 1, 0, 0);
      L.g.clearRect(0, 0, L.cv.width, L.cv.height);
      L.g.setTransform(m.a, m.b, m.c, m.d, m.e, m.f);
      L.g.save();
      draw(L.g);
      L.g.restore();
      L.key = key;
    }
    g.save();
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.globalAlpha = 1;
    g.globalCompositeOperation = 'source-over';
    g.drawImage(L.cv, 0, 0);
    g.restore();
  }

  var DRAW = {};

  DRAW.gate = function (g, q) {
    var w = q.w, h = q.h, t = q.t, ground = h * 0.8;
    var cx = w * 0.5, gw = Math.min(w * 0.34, h * 0.95), tw = gw * 0.3, top = h * 0.2;
    var ow = gw * 0.44, oTop = h * 0.4, oBot = ground, oh = oBot - oTop;
    function opening(k) {
      k.beginPath();
      k.moveTo(cx - ow / 2, oBot);
      k.lineTo(cx - ow / 2, oTop + ow / 2);
      k.arc(cx, oTop + ow / 2, ow / 2, Math.PI, 0);
      k.lineTo(cx + ow / 2, oBot);
      k.closePath();
    }
    layer(g, q, 'gate', '', function (k) {
      fillV(k, 0, 0, w, ground, [[0, '#0b1018'], [0.6, '#1b2634'], [1, '#2c3a48']]);
      stars(k, w, h * 0.45, 26, 11, 0.7);
      ridge(k, w, h * 0.6, h * 0.07, 12, ground + 1, '#18212c');
      fillV(k, 0, ground, w, h - ground, [[0, '#1d252e'], [1, '#0a0d11']]);
      // light behind the gate
      puff(k, cx, oTop + oh * 0.55, oh * 1.1, [255, 205, 140], 0.35);
      // wall and towers
      var stone = vGrad(k, top, ground, [[0, '#7d8792'], [1, '#3c434c']]);
      k.fillStyle = stone;
      k.fillRect(cx - gw / 2, h * 0.33, gw, ground - h * 0.33);
      [-1, 1].forEach(function (s) {
        var x = cx + s * (gw / 2) - (s > 0 ? tw : 0);
        k.fillStyle = stone;
        k.fillRect(x, top, tw, ground - top);
        for (var m = 0; m < 3; m++) k.fillRect(x + m * tw / 2.5, top - h * 0.05, tw / 5, h * 0.05);
        k.fillStyle = 'rgba(255,214,150,.55)';
        k.fillRect(x + tw * 0.42, top + h * 0.12, tw * 0.16, h * 0.08);
      });
      for (var m2 = 0; m2 < 5; m2++) {
        k.fillStyle = stone;
        k.fillRect(cx - gw / 2 + tw + m2 * (gw - 2 * tw) / 4.6, h * 0.33 - h * 0.04, (gw - 2 * tw) / 9, h * 0.04);
      }
      // stone courses
      k.strokeStyle = 'rgba(20,24,30,.35)';
      k.lineWidth = 0.6;
      for (var y = h * 0.36; y < ground; y += h * 0.07) {
        k.beginPath(); k.moveTo(cx - gw / 2, y); k.lineTo(cx + gw / 2, y); k.stroke();
      }
      // the arched opening, lit from behind
      opening(k);
      k.fillStyle = vGrad(k, oTop, oBot, [[0, '#ffcf8a'], [0.6, '#f3a85a'], [1, '#a86a34']]);
      k.fill();
    });
    g.save();
    opening(g);
    g.clip();
    // the portcullis, raised by work
    var lift = q.work * 0.9 * oh, low = oBot - lift;
    g.strokeStyle = '#1a1612';
    g.lineWidth = Math.max(1, ow / 16);
    for (var bx = cx - ow / 2 + ow / 10; bx < cx + ow / 2; bx += ow / 5) {
      g.beginPath(); g.moveTo(bx, oTop - 2); g.lineTo(bx, low); g.stroke();
    }
    g.lineWidth = Math.max(0.8, ow / 22);
    for (var by = low - oh / 9; by > oTop - 2; by -= oh / 5) {
      g.beginPath(); g.moveTo(cx - ow / 2, by); g.lineTo(cx + ow / 2, by); g.stroke();
    }
    g.fillStyle = '#1a1612';
    for (var sx = cx - ow / 2 + ow / 10; sx < cx + ow / 2; sx += ow / 5) {
      g.beginPath(); g.moveTo(sx - ow / 16, low); g.lineTo(sx, low + ow / 10); g.lineTo(sx + ow / 16, low); g.fill();
    }
    g.restore();
    // fog pouring out along the ground
    var strength = q.work * (0.35 + 0.65 * q.lvl), fog = [214, 226, 236], rnd = seeded(7);
    for (var i = 0; i < 46; i++) {
      var ph = frac(rnd() + t * (0.08 + rnd() * 0.1)), side = rnd() < 0.5 ? -1 : 1, lane = rnd();
      var px = cx + side * ph * w * (0.28 + 0.3 * lane), py = oBot - 3 - ph * h * 0.08 * lane + rnd() * 3;
      puff(g, px, py, 5 + 20 * ph, fog, strength * (1 - ph) * 0.22);
    }
    fillV(g, 0, ground - h * 0.06, w, h * 0.12, [[0, rgb(fog, 0)], [0.5, rgb(fog, 0.08 + 0.2 * strength)], [1, rgb(fog, 0)]]);
  };

  DRAW.denoise = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    var thick = (1 - 0.85 * q.work) * (0.45 + 0.55 * Math.min(1, 1.6 * q.inL + 0.3));
    var cols = ['#8a9d89', '#6b8169', '#4a5f49', '#2c3a2c'];
    for (var n = 0; n < 4; n++) {
      var y0 = h * (0.42 + 0.15 * n), amp = h * (0.08 + 0.02 * n);
      // the bell tower on the second ridge
      var bx = w * 0.34, base = ridgeAt(w, bx, y0, amp, 31 + n) + 2, th = h * 0.28, tw = Math.max(4, h * 0.07);
      layer(g, q, 'denoise' + n, '', function (k) {
        if (n === 0) {
          fillV(k, 0, 0, w, h, [[0, '#cfd9d0'], [0.55, '#a9b9a8'], [1, '#6d7f6c']]);
          puff(k, w * 0.78, h * 0.2, h * 0.5, [255, 246, 214], 0.45);
        }
        ridge(k, w, y0, amp, 31 + n, h + 1, cols[n]);
        if (n === 1) {
          k.fillStyle = '#55664f';
          k.fillRect(bx - tw / 2, base - th, tw, th);
          k.beginPath(); k.moveTo(bx - tw * 0.7, base - th); k.lineTo(bx, base - th - tw * 1.2); k.lineTo(bx + tw * 0.7, base - th); k.fill();
        }
      });
      if (n === 1) {
        var lit = 0.25 + 0.5 * q.work;
        puff(g, bx, base - th * 0.72, tw * 1.6, [255, 214, 140], lit * 0.5);
        g.fillStyle = rgb([255, 222, 150], lit);
        g.fillRect(bx - tw * 0.18, base - th * 0.8, tw * 0.36, th * 0.16);
      }
      // fog in the valley in front of this ridge
      var rnd = seeded(40 + n), fy = y0 + h * 0.06, speed = 3 + n;
      for (var i = 0; i < 7; i++) {
        var x = frac(rnd() + t * speed / (w + 60)) * (w + 60) - 30;
        var r = h * (0.12 + 0.08 * rnd()) * (0.8 + 0.4 * thick);
        puff(g, x, fy + rnd() * h * 0.05, r, [240, 244, 238], (0.25 + 0.5 * thick) * thick);
      }
    }
  };

  DRAW.eq = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    var lc = q.k('lcon', 0) !== 0, hc = q.k('hcon', 0) !== 0;
    var top = h * (hc ? 0.26 : 0.18), bottom = lc ? h * 0.92 : h;
    var keys = ['hsgain', 'hmgain', 'lmgain', 'lsgain'], parts = [], sum = 0;
    keys.forEach(function (k) { var p = Math.max(0.1, 1 + clamp(q.k(k, 0), -15, 15) / 18); parts.push(p); sum += p; });
    parts.push(1.15);
    sum += 1.15;
    var cols = [[226, 196, 138], [200, 160, 102], [172, 124, 80], [134, 92, 62], [78, 58, 48]];
    var y = top, rnd = seeded(53), knobs = (lc ? 1 : 0) + ',' + (hc ? 1 : 0) + ',' + parts.join(',');
    for (var i = 0; i < 5; i++) {
      var th = (bottom - top) * parts[i] / sum, c = cols[i], a1 = rnd() * 6, a2 = rnd() * 6;
      // each layer is drawn down to the bottom; the next covers it from its own wavy top
      layer(g, q, 'eq' + i, knobs, function (k) {
        if (i === 0) {
          fillV(k, 0, 0, w, top + 4, [[0, '#2b3140'], [1, '#9a8a6a']]);
          puff(k, w * 0.2, top * 0.6, top, [255, 226, 170], 0.3);
        }
        k.beginPath();
        k.moveTo(-1, bottom);
        var step = Math.max(3, w / 40), seed = 71 + i * 13;
        for (var x = -1; x <= w + step; x += step) {
          var u = x / Math.max(1, w);
          k.lineTo(x, y + (i ? Math.sin(u * 9 + a1) * h * 0.012 + Math.sin(u * 23 + a2) * h * 0.006 : 0));
        }
        k.lineTo(w + step, bottom);
        k.closePath();
        k.fillStyle = vGrad(k, y, y + th, [[0, rgb(mixRgb(c, [255, 240, 210], 0.12))], [1, rgb(mixRgb(c, [0, 0, 0], 0.25))]]);
        k.fill();
        // pebbles in the layer
        var pr = seeded(seed);
        k.fillStyle = rgb(mixRgb(c, [40, 30, 20], 0.45), 0.6);
        for (var p = 0; p < 9; p++) {
          var px = pr() * w, py = y + th * (0.25 + 0.6 * pr());
          k.beginPath();
          k.ellipse(px, py, 0.8 + pr() * 2, 0.6 + pr() * 1.2, pr() * 3, 0, Math.PI * 2);
          k.fill();
        }
        if (i === 4 && lc) fillV(k, 0, bottom, w, h - bottom, [[0, '#3d6f8c'], [1, '#1c3a4c']]);
      });
      // the seam of light along the layer
      if (i < 4) {
        var gain = q.k(keys[i], 0);
        var a = q.lvl * (0.25 + 0.5 * Math.max(0, clamp(gain / 15, -1, 1))) * (0.75 + 0.25 * Math.sin(3 * t + i));
        if (a > 0.02) {
          var sy = y + th * 0.5;
          g.fillStyle = vGrad(g, sy - 3, sy + 3, [[0, 'rgba(255,236,180,0)'], [0.5, rgb([255, 236, 180], a)], [1, 'rgba(255,236,180,0)']]);
          g.fillRect(0, sy - 3, w, 6);
        }
      }
      y += th;
    }
    if (lc) {
      g.fillStyle = 'rgba(220,240,255,.35)';
      for (var k = 0; k < 5; k++) g.fillRect(frac(k * 0.23 + t * 0.05) * w, bottom + (h - bottom) * 0.4, w * 0.06, 0.8);
    }
  };

  DRAW.comp = function (g, q) {
    var w = q.w, h = q.h, t = q.t, surf = h * (0.5 + 0.12 * q.work);
    fillV(g, 0, 0, w, surf, [[0, '#0d1a2a'], [0.7, '#2d4f6c'], [1, '#6a8fae']]);
    ridge(g, w, h * 0.4, h * 0.16, 91, surf + 1, '#8ea9c2', true);
    ridge(g, w, h * 0.48, h * 0.1, 92, surf + 1, '#5f7f9d', true);
    // nine ice layers, pale to deep blue
    var pale = [232, 246, 252], deep = [24, 70, 128], lh = (h - surf) / 9;
    for (var i = 0; i < 9; i++) {
      var c = clamp(0.15 + 0.7 * q.work + 0.07 * i, 0, 1);
      g.fillStyle = rgb(mixRgb(pale, deep, c));
      g.fillRect(0, surf + i * lh, w, lh + 0.6);
      g.fillStyle = 'rgba(255,255,255,.12)';
      g.fillRect(0, surf + i * lh, w, 0.6);
    }
    fillV(g, 0, surf - 4, w, 10, [[0, 'rgba(120,200,255,0)'], [0.45, rgb([120, 200, 255], 0.35 * q.work)], [1, 'rgba(120,200,255,0)']]);
    g.fillStyle = 'rgba(250,254,255,.9)';
    g.fillRect(0, surf - 1, w, 1.4);
    // snow
    var n = Math.round(14 + 70 * q.lvl), rnd = seeded(97);
    g.fillStyle = 'rgba(255,255,255,.85)';
    for (var k = 0; k < n; k++) {
      var x0 = rnd() * w, sp = 0.12 + rnd() * 0.18, ph = rnd(), s = 0.6 + rnd() * 1.1;
      var fy = frac(ph + t * sp) * (surf + 4) - 2, fx = x0 + Math.sin(t * 1.3 + k) * 3;
      g.fillRect(fx, fy, s, s);
    }
  };

  DRAW.deess = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    layer(g, q, 'deess', '', function (k) {
      fillV(k, 0, 0, w, h, [[0, '#0c1414'], [0.6, '#1d2f27'], [1, '#324a32']]);
      stars(k, w, h * 0.5, 20, 131, 0.6);
      moon(k, w * 0.76, h * 0.24, Math.max(3, h * 0.09), [210, 232, 190], 0.18);
      ridge(k, w, h * 0.74, h * 0.05, 133, h + 1, '#1a2a1c');
    });
    var wind = q.lvl * (1 - 0.75 * q.work), rnd = seeded(137);
    for (var i = 0; i < 26; i++) {
      var x = (i + 0.5 + (rnd() - 0.5) * 0.8) / 26 * w, len = h * (0.45 + 0.35 * rnd()), base = h + 1;
      var sway = Math.sin(t * 0.9 + i * 0.7);
      var bend = (0.25 * sway + wind * (1.1 + 0.5 * Math.sin(7 * t + i))) * 0.35 * len;
      var tipX = x + bend, tipY = base - len + Math.abs(bend) * 0.35;
      var shade = 0.55 + 0.45 * rnd();
      g.strokeStyle = rgb(mixRgb([70, 100, 52], [188, 216, 158], shade * 0.7), 0.95);
      g.lineWidth = 1 + rnd() * 0.8;
      g.beginPath();
      g.moveTo(x, base);
      g.quadraticCurveTo(x, base - len * 0.55, tipX, tipY);
      g.stroke();
      if (i % 2 === 1) {
        g.fillStyle = rgb([150, 118, 70], 0.95);
        g.beginPath();
        g.ellipse(tipX, tipY, 1.4, 3.6, Math.atan2(bend, len) * 0.9, 0, Math.PI * 2);
        g.fill();
      }
    }
  };

  DRAW.sat = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    var heat = clamp(0.25 * q.k('drive', 0) / 36 + 0.75 * q.work * (0.5 + 0.5 * q.lvl) + 0.1, 0, 1);
    var metal = [255, 70 + 150 * heat, 20 + 90 * heat * heat];
    var cx = w * 0.5, vy = h * 0.42, vw = Math.min(w * 0.16, h * 0.5);
    layer(g, q, 'sat', '', function (k) {
      fillV(k, 0, 0, w, h, [[0, '#120806'], [0.6, '#3a140a'], [1, '#5c2410']]);
    });
    puff(g, cx, vy, h * 0.7, [255, 120, 40], (0.15 + 0.35 * heat) * (0.85 + 0.15 * Math.sin(t * 3.1)));
    // smoke rising from the vent, lit from below
    var sm = seeded(149);
    for (var k = 0; k < 9; k++) {
      var sp = frac(sm() + t * (0.12 + 0.08 * sm())), sx = cx + (sm() - 0.5) * vw + Math.sin(t * 0.8 + k) * 6 * sp;
      puff(g, sx, vy - 4 - sp * vy * 0.95, 6 + 16 * sp, mixRgb([90, 60, 50], [255, 140, 70], (1 - sp) * heat), 0.3 * (1 - sp) * Math.min(1, sp * 4));
    }
    // the volcano
    layer(g, q, 'satHill', '', function (k) {
      k.beginPath();
      k.moveTo(cx - w * 0.62, h + 1);
      k.quadraticCurveTo(cx - vw * 1.2, vy + h * 0.2, cx - vw, vy);
      k.lineTo(cx + vw, vy);
      k.quadraticCurveTo(cx + vw * 1.2, vy + h * 0.2, cx + w * 0.62, h + 1);
      k.closePath();
      k.fillStyle = vGrad(k, vy, h, [[0, '#3b2218'], [1, '#160c08']]);
      k.fill();
    });
    // two lava seams
    g.strokeStyle = rgb(metal, 0.2 + 0.5 * heat);
    g.lineWidth = 1.3;
    [-1, 1].forEach(function (s) {
      g.beginPath();
      g.moveTo(cx + s * vw * 0.5, vy + 2);
      g.bezierCurveTo(cx + s * vw * 1.2, vy + h * 0.2, cx + s * vw * 0.6, vy + h * 0.35, cx + s * vw * 1.7, h + 1);
      g.stroke();
    });
    // the crucible and its molten surface
    var cw = vw * 0.9, cy = vy + 1;
    layer(g, q, 'satPot', '', function (k) {
      k.fillStyle = '#2a2320';
      k.beginPath();
      k.moveTo(cx - cw, cy - 3); k.lineTo(cx + cw, cy - 3); k.lineTo(cx + cw * 0.7, cy + h * 0.1); k.lineTo(cx - cw * 0.7, cy + h * 0.1);
      k.closePath();
      k.fill();
    });
    var rip = 0.6 + 4 * q.lvl * heat;
    g.beginPath();
    g.moveTo(cx - cw * 0.9, cy + 2);
    for (var x = -cw * 0.9; x <= cw * 0.9; x += 1.5) g.lineTo(cx + x, cy - 1 + Math.sin(x * 0.6 + t * 5) * rip * 0.5);
    g.lineTo(cx + cw * 0.9, cy + 2);
    g.closePath();
    g.fillStyle = rgb(metal);
    g.fill();
    puff(g, cx, cy - 2, cw * 1.6, metal, 0.3 + 0.3 * heat);
    // embers
    var n = Math.round(6 + 34 * q.lvl * heat), rnd = seeded(151);
    for (var i = 0; i < n; i++) {
      var ph = frac(rnd() + t * (0.25 + 0.35 * rnd())), ex = cx + (rnd() - 0.5) * cw * 1.6 + Math.sin(t * 2 + i) * 4 * ph;
      var ey = cy - ph * h * 0.42;
      g.fillStyle = rgb(mixRgb(metal, [255, 250, 200], 0.4), (1 - ph) * 0.9);
      g.fillRect(ex, ey, 1.3, 1.3);
    }
  };

  DRAW.tape = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    layer(g, q, 'tape', '', function (k) {
      fillV(k, 0, 0, w, h, [[0, '#e8dcc0'], [1, '#b9a57e']]);
      var rnd = seeded(171);
      k.strokeStyle = 'rgba(120,92,50,.18)';
      k.lineWidth = 0.7;
      for (var i = 0; i < 7; i++) {
        var yy = h * (0.1 + 0.12 * i) + rnd() * 3;
        k.beginPath(); k.moveTo(0, yy); k.lineTo(w, yy + (rnd() - 0.5) * 4); k.stroke();
      }
    });
    var rr = Math.min(h * 0.3, w * 0.13), ly = h * 0.5, lx = rr + 6, rx = w - rr - 6;
    var meander = 0.7 * clamp(q.k('age', 0), 0, 400) / 400 + 0.6 * q.work;
    // the silver band between the reels
    function bandY(x) { return ly + Math.sin((x / Math.max(1, w)) * 12 - t * 1.2) * meander * h * 0.18 * Math.sin(Math.PI * clamp((x - lx) / Math.max(1, rx - lx), 0, 1)); }
    g.lineCap = 'round';
    g.strokeStyle = 'rgba(60,70,80,.35)';
    g.lineWidth = 7;
    g.beginPath();
    for (var x = lx; x <= rx; x += 2) g[x === lx ? 'moveTo' : 'lineTo'](x, bandY(x) + 2);
    g.stroke();
    g.strokeStyle = vGrad(g, ly - 4, ly + 4, [[0, '#f6fbff'], [0.5, '#aab7c4'], [1, '#e4ecf3']]);
    g.lineWidth = 5;
    g.beginPath();
    for (var x2 = lx; x2 <= rx; x2 += 2) g[x2 === lx ? 'moveTo' : 'lineTo'](x2, bandY(x2));
    g.stroke();
    // glints running along it
    var bright = 0.3 + 0.5 * q.lvl, span = rx - lx;
    for (var k = 0; k < 4; k++) {
      var gx = lx + frac((t * 40 * (1 + q.lvl)) / Math.max(1, span) + k / 4) * span;
      puff(g, gx, bandY(gx), 5, [255, 255, 255], bright);
    }
    // the stone reels (the two lie apart: their stones first, then their spokes)
    layer(g, q, 'tapeReels', '', function (k) {
      [lx, rx].forEach(function (px) {
        disc(k, px, ly, rr, vGrad(k, ly - rr, ly + rr, [[0, '#a8a39a'], [1, '#5d5850']]));
        disc(k, px, ly, rr * 0.3, '#3c3832');
      });
    });
    [[lx, 1], [rx, -1]].forEach(function (p) {
      g.strokeStyle = 'rgba(40,36,30,.7)';
      g.lineWidth = 1.4;
      for (var s = 0; s < 3; s++) {
        var a = t * 2.4 * p[1] + s * 2.094;
        g.beginPath();
        g.moveTo(p[0] + Math.cos(a) * rr * 0.35, ly + Math.sin(a) * rr * 0.35);
        g.lineTo(p[0] + Math.cos(a) * rr * 0.85, ly + Math.sin(a) * rr * 0.85);
        g.stroke();
      }
    });
    // hiss as spray
    var n = Math.round(4 + 26 * clamp((q.r('hiss', -120) + 90) / 50, 0, 1) * (0.4 + q.lvl)), sr = seeded(181);
    for (var d = 0; d < n; d++) {
      var ph = frac(sr() + t * (0.5 + sr() * 0.6)), dx = lx + sr() * span, dy = bandY(dx) - 3 - ph * h * 0.3;
      g.fillStyle = rgb([235, 245, 255], (1 - ph) * 0.8);
      g.fillRect(dx + (sr() - 0.5) * 8 * ph, dy, 1.2, 1.2);
    }
  };

  DRAW.afilter = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    var sea = h * 0.62;
    layer(g, q, 'afilterSky', '', function (k) {
      fillV(k, 0, 0, w, sea, [[0, '#08131f'], [1, '#1f4262']]);
      stars(k, w, sea * 0.8, 22, 191, 0.7);
    });
    var mx = w * (0.5 + 0.38 * clamp(q.r('lfoL', Math.sin(1.6 * t)), -1, 1));
    moon(g, mx, h * 0.2, Math.max(3, h * 0.08), [200, 226, 246], 0.2);
    layer(g, q, 'afilterSea', '', function (k) {
      fillV(k, 0, sea, w, h - sea, [[0, '#1d3c58'], [1, '#081624']]);
    });
    g.fillStyle = 'rgba(200,226,246,.25)';
    for (var i = 0; i < 6; i++) g.fillRect(mx - 10 + Math.sin(t * 2 + i) * 4, sea + 3 + i * (h - sea) / 7, 20 - i * 2, 0.8);
    // the tide-mill gate: sill at 94 %, lintel at 24 %
    var gx = w * 0.22, gw = w * 0.3, sill = h * 0.94, lintel = h * 0.24;
    layer(g, q, 'afilterGate', '', function (k) {
      k.fillStyle = '#3a3630';
      k.fillRect(gx - 5, lintel - 5, 5, sill - lintel + 5);
      k.fillRect(gx + gw, lintel - 5, 5, sill - lintel + 5);
      k.fillRect(gx - 8, lintel - 7, gw + 16, 5);
      k.fillStyle = 'rgba(10,18,26,.85)';
      k.fillRect(gx, lintel, gw, sill - lintel);
    });
    var lvlY = sill - q.work * (sill - (lintel + 4)), rip = 0.6 + q.k('res', 0) / 60, br = 0.4 + 0.5 * q.lvl;
    g.beginPath();
    g.moveTo(gx, sill);
    for (var x = 0; x <= gw; x += 1.5) g.lineTo(gx + x, lvlY + Math.sin(x * 0.35 + t * 4) * rip);
    g.lineTo(gx + gw, sill);
    g.closePath();
    g.fillStyle = vGrad(g, lvlY, sill, [[0, rgb([120, 190, 236], br)], [1, rgb([30, 70, 110], br)]]);
    g.fill();
    g.fillStyle = '#2b2823';
    g.fillRect(gx - 2, sill, gw + 4, h - sill);
    // the mill wheel
    var wx = gx + gw + w * 0.16, wy = h * 0.6, wr = Math.min(h * 0.26, w * 0.12);
    var ang = 2 * Math.PI * (fin(q.r('lfoPh', NaN)) ? q.r('lfoPh', 0) : frac(0.4 * t));
    g.strokeStyle = '#8a7552';
    g.lineWidth = 2;
    g.beginPath(); g.arc(wx, wy, wr, 0, Math.PI * 2); g.stroke();
    g.lineWidth = 1.2;
    for (var s = 0; s < 8; s++) {
      var a = ang + s * Math.PI / 4;
      g.beginPath(); g.moveTo(wx, wy); g.lineTo(wx + Math.cos(a) * wr, wy + Math.sin(a) * wr); g.stroke();
      g.fillStyle = '#6d5b3e';
      g.fillRect(wx + Math.cos(a) * wr - 1.5, wy + Math.sin(a) * wr - 1.5, 3, 3);
    }
    disc(g, wx, wy, 2.2, '#c9ad78');
  };

  DRAW.fxboard = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    layer(g, q, 'fxboard', '', function (k) {
      fillV(k, 0, 0, w, h, [[0, '#1a1226'], [0.7, '#3a2a4a'], [1, '#2a3a22']]);
      puff(k, w * 0.5, h * 0.1, h * 0.8, [216, 184, 244], 0.18);
      ridge(k, w, h * 0.86, h * 0.04, 211, h + 1, '#243319');
    });
    var defs = [['chOn', 'chMix', 'chPh', [216, 184, 244]], ['phOn', 'phMix', 'phPh', [244, 170, 200]], ['trOn', 'trDepth', 'trPh', [250, 214, 140]]];
    defs.forEach(function (d, i) {
      var on = q.k(d[0], 0) !== 0, amt = clamp(q.k(d[1], 0), 0, 100);
      var open = on ? (0.25 + 0.75 * amt / 100) * (0.55 + 0.45 * q.lvl) : 0.12;
      var ph = q.r(d[2], NaN);
      if (!fin(ph)) ph = frac(t * (0.3 + 0.2 * i));
      var sway = Math.sin(2 * Math.PI * ph) * (on ? 5 + 6 * q.lvl : 1.5);
      var bx = w * (0.2 + 0.3 * i), by = h + 1, fx = bx + sway, fy = h * 0.42;
      g.strokeStyle = '#4f7a3a';
      g.lineWidth = 1.6;
      g.beginPath(); g.moveTo(bx, by); g.quadraticCurveTo(bx, h * 0.7, fx, fy); g.stroke();
      g.fillStyle = '#4f7a3a';
      g.beginPath(); g.ellipse(bx + 5, h * 0.8, 6, 2.2, -0.5, 0, Math.PI * 2); g.fill();
      var col = on ? d[3] : mixRgb(d[3], [150, 150, 150], 0.6), pr = Math.min(h * 0.3, w * 0.1) * (0.45 + 0.55 * open);
      if (on) puff(g, fx, fy, pr * 2.2, col, 0.25 * open);
      for (var p = 0; p < 6; p++) {
        var a = p * Math.PI / 3 + t * 0.1 * (i + 1), spread = 0.25 + 0.75 * open;
        g.fillStyle = rgb(col, on ? 0.9 : 0.55);
        g.beginPath();
        g.ellipse(fx + Math.cos(a) * pr * 0.55 * spread, fy + Math.sin(a) * pr * 0.55 * spread, pr * 0.55, pr * 0.22 + pr * 0.12 * open, a, 0, Math.PI * 2);
        g.fill();
      }
      var heart = i === 2 ? 0.6 + 0.4 * clamp(q.r('trL', 1), 0, 1) : 0.9;
      disc(g, fx, fy, pr * 0.22, rgb(i === 2 ? [90, 40, 20] : [250, 230, 150], heart));
    });
  };

  DRAW.delay = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    var pool = h * 0.72;
    var fb = clamp(q.k('feedback', 0), 0, 100), tint = clamp(Math.log(Math.max(1, q.k('highcut', 5000)) / 500) / Math.log(40), 0, 1);
    var tl = q.r('tL', 0), T = Math.max(60, tl > 0 ? tl : noteMs(q.k('div', 2))) / 1000;
    var top = h * 0.2, deck = h * 0.32, aw = w / 5;
    // the aqueduct: channel, deck, five arches and the courses of its stones; the water in the
    // channel lies above the stones and the ripples below the arches, apart from all of them
    layer(g, q, 'delay', '', function (k) {
      fillV(k, 0, 0, w, h, [[0, '#2a2a3c'], [0.5, '#8c7a64'], [1, '#3c4a52']]);
      fillV(k, 0, pool, w, h - pool, [[0, '#3f5a64'], [1, '#13222a']]);
      k.fillStyle = vGrad(k, top, pool, [[0, '#d8c39a'], [1, '#8a7656']]);
      k.fillRect(0, top, w, pool - top);
      k.fillStyle = '#6f5f45';
      k.fillRect(0, deck, w, 1.2);
      for (var a = 0; a < 5; a++) {
        var ax = a * aw + aw / 2, ar = aw * 0.36, ay = deck + h * 0.06 + ar;
        k.fillStyle = vGrad(k, ay - ar, pool, [[0, '#1a1c24'], [1, '#2c3a40']]);
        k.beginPath();
        k.moveTo(ax - ar, pool); k.lineTo(ax - ar, ay); k.arc(ax, ay, ar, Math.PI, 0); k.lineTo(ax + ar, pool);
        k.closePath();
        k.fill();
      }
      k.strokeStyle = 'rgba(60,44,28,.35)';
      k.lineWidth = 0.6;
      for (var y = top + 4; y < deck; y += 4) { k.beginPath(); k.moveTo(0, y); k.lineTo(w, y); k.stroke(); }
    });
    g.fillStyle = rgb([120, 180, 210], 0.35 + 0.55 * q.lvl);
    g.fillRect(0, top - 3, w, 3);
    for (var k = 0; k < 5; k++) {
      var ax = k * aw + aw / 2, ar = aw * 0.36;
      var strength = q.work * Math.pow(Math.min(0.98, fb / 100 + 0.1), k);
      var ph = frac(t / T - 0.2 * k);
      if (strength * (1 - ph) >= 0.02) {
        g.strokeStyle = rgb(mixRgb([150, 190, 200], [240, 250, 255], tint), strength * (1 - ph));
        g.lineWidth = 1.2;
        g.beginPath();
        g.ellipse(ax, pool + (h - pool) * 0.45, 2 + ar * 0.95 * ph, 0.8 + (h - pool) * 0.3 * ph, 0, 0, Math.PI * 2);
        g.stroke();
      }
    }
  };

  DRAW.verb = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    var hw = w * 0.17 * (0.8 + clamp(q.k('size', 50), 0, 100) / 250);
    var depth = clamp(Math.log(Math.max(0.01, q.k('decay', 2)) / 0.2) / Math.log(100), 0, 1);
    var cx = w * 0.5, base = h * 0.92, top = h * 0.18;
    layer(g, q, 'verb', hw + ',' + depth, function (k) {
      fillV(k, 0, 0, w, h, [[0, '#14121e'], [1, '#2a2438']]);
      // the temple front: pediment and columns
      k.fillStyle = vGrad(k, top, base, [[0, '#8f86aa'], [1, '#4a4460']]);
      k.beginPath(); k.moveTo(cx - hw * 2.2, top + h * 0.12); k.lineTo(cx, top - h * 0.06); k.lineTo(cx + hw * 2.2, top + h * 0.12); k.closePath(); k.fill();
      k.fillRect(cx - hw * 2.1, top + h * 0.12, hw * 4.2, base - top - h * 0.12);
      // five darkening steps into the mouth
      for (var s = 0; s < 5; s++) {
        var kk = s / 5, iw = hw * (1 - kk * (0.35 + 0.3 * depth)), ih = (base - top - h * 0.2) * (1 - kk * (0.3 + 0.35 * depth));
        var shade = 60 - s * (8 + 6 * depth);
        k.fillStyle = rgb([shade * 0.8, shade * 0.7, shade * 1.1]);
        k.beginPath();
        k.moveTo(cx - iw, base - kk * h * 0.05);
        k.lineTo(cx - iw, base - ih + iw * 0.5);
        k.quadraticCurveTo(cx, base - ih - iw * 0.4, cx + iw, base - ih + iw * 0.5);
        k.lineTo(cx + iw, base - kk * h * 0.05);
        k.closePath();
        k.fill();
      }
      k.fillStyle = '#6a6284';
      [-1, 1].forEach(function (sd) {
        for (var c = 0; c < 2; c++) k.fillRect(cx + sd * (hw * 1.25 + c * hw * 0.5) - hw * 0.12, top + h * 0.14, hw * 0.24, base - top - h * 0.14);
      });
      k.fillStyle = '#3b3650';
      k.fillRect(0, base, w, h - base);
    });
    // breath drifting out
    var strength = q.work * (0.4 + 0.6 * clamp(q.k('mix', 0), 0, 100) / 100), rnd = seeded(251);
    for (var i = 0; i < 20; i++) {
      var ph = frac(rnd() + t * (0.1 + 0.1 * rnd()) / (0.5 + depth));
      var px = cx + (rnd() - 0.5) * hw * 1.2 + Math.sin(t * 0.7 + i) * 6 * ph, py = base - h * 0.1 - ph * h * 0.7;
      puff(g, px, py, 6 + 14 * ph, [226, 220, 250], strength * Math.sin(Math.PI * ph) * 0.18);
    }
  };

  DRAW.limit = function (g, q) {
    var w = q.w, h = q.h, t = q.t;
    layer(g, q, 'limitSky', '', function (k) {
      fillV(k, 0, 0, w, h, [[0, '#1a1218'], [0.6, '#3b2a2a'], [1, '#4c3422']]);
    });
    var rnd = seeded(271);
    for (var c = 0; c < 5; c++) {
      var cx = frac(rnd() + t * (0.01 + 0.01 * rnd())) * (w + 80) - 40, cy = h * (0.08 + 0.15 * rnd());
      for (var p = 0; p < 4; p++) puff(g, cx + p * 9 - 13, cy + (p % 2) * 3, 10 + rnd() * 6, [120, 96, 104], 0.35);
    }
    layer(g, q, 'limitHills', '', function (k) {
      ridge(k, w, h * 0.62, h * 0.16, 281, h + 1, '#4a3530', true);
      ridge(k, w, h * 0.8, h * 0.1, 282, h + 1, '#2a1e1a', true);
    });
    var rodY = h * (0.3 + 0.35 * (-clamp(q.k('ceiling', -1), -12, 0) / 12));
    // lightning climbing toward the rod
    if (q.lvl > 0.15) {
      var n = 1 + Math.round(2 * q.lvl), topY = Math.max(rodY, (0.95 - 0.9 * q.lvl) * h);
      var br = seeded(283 + Math.floor(t * 6));
      g.strokeStyle = rgb([255, 236, 200], 0.35 + 0.5 * q.lvl);
      g.lineWidth = 1.2;
      g.shadowColor = 'rgba(255,200,140,.8)';
      g.shadowBlur = 6;
      for (var b = 0; b < n; b++) {
        var x = w * (0.15 + 0.7 * br()), y = h;
        g.beginPath();
        g.moveTo(x, y);
        while (y > topY) {
          y = Math.max(topY, y - h * (0.06 + 0.08 * br()));
          x += (br() - 0.5) * w * 0.05;
          g.lineTo(x, y);
        }
        g.stroke();
      }
      g.shadowBlur = 0;
    }
    // the copper rod and its posts
    var wk = q.work, col = [150 + 100 * wk, 90 + 80 * wk, 50 + 30 * wk];
    if (wk > 0.02) fillV(g, 0, rodY - 6, w, 12, [[0, rgb(col, 0)], [0.5, rgb(col, 0.35 * wk)], [1, rgb(col, 0)]]);
    g.fillStyle = rgb(col);
    g.fillRect(0, rodY - 1.2, w, 2.4);
    g.fillStyle = 'rgba(255,240,210,.35)';
    g.fillRect(0, rodY - 1.2, w, 0.6);
    for (var k = 0; k < 5; k++) {
      var px = w * (0.1 + 0.2 * k);
      g.fillStyle = rgb(mixRgb(col, [40, 24, 12], 0.4));
      g.fillRect(px - 1, rodY, 2, h * 0.08);
      disc(g, px, rodY, 2.2, rgb(col));
    }
  };

  // SCENE[id](context, width, height, time, scene record, knob values, keep): keep lets the scene
  // keep layers for this context's canvas (worth it for a canvas drawn again and again).
  var SCENE = {};
  Object.keys(DRAW).forEach(function (id) {
    SCENE[id] = function (g, w, h, t, S, K, keep) {
      var q = sceneInput(w, h, t, S, K);
      q.keep = keep === true;
      g.save();
      try {
        g.clearRect(0, 0, q.w, q.h);
        DRAW[id](g, q);
      } finally {
        g.restore();
      }
    };
  });

  // ---------------------------------------------------------------------------------------------
  // Medallions and the ley line

  var MEDAL_REC = { lvl: 0.5, inL: 0.5, work: 0.45, r: {} };
  function drawMedals() {
    var d = Math.min(3, (window.devicePixelRatio || 1) * faceScale());
    IDS.forEach(function (id) {
      var md = MEDALS[id], cv = md && md.canvas;
      if (!cv || !SCENE[id]) return;
      var w = cv.clientWidth || 48, h = cv.clientHeight || 48;
      var bw = Math.max(1, Math.round(w * d)), bh = Math.max(1, Math.round(h * d));
      if (cv.width !== bw) cv.width = bw;
      if (cv.height !== bh) cv.height = bh;
      var g = cv.getContext('2d');
      if (!g) return;
      g.setTransform(d, 0, 0, d, 0, 0);
      g.clearRect(0, 0, w, h);
      g.translate(-0.35 * w, 0);
      SCENE[id](g, w * 1.7, h, 2.5, MEDAL_REC, MV[id]);
    });
  }

  // Layout the frame reads (canvas sizes, case positions), measured only after something changed it:
  // a resize seen by the observers, a new order, a window-size change.
  var layoutDirty = true;
  var leyEl = $('ley');
  var LEY = { w: 0, h: 0, tops: {}, bw: 0, bh: 0, key: '', shape: '', g: null };
  function measureLayout() {
    layoutDirty = false;
    if (leyEl) {
      LEY.w = leyEl.clientWidth;
      LEY.h = leyEl.clientHeight;
    }
    ORDER.forEach(function (id) {
      var c = CASES[id];
      if (!c) return;
      LEY.tops[id] = c.el.offsetTop;
      c.w = c.canvas.clientWidth;
      c.h = c.canvas.clientHeight;
      c.top = c.el.offsetTop + c.glass.offsetTop;
      c.gh = c.glass.offsetHeight;
      paintCaseGround(id, c);
    });
    readView();
  }

  // The ground of a case: its shadow, its background and its ring drawn once into a canvas under its
  // content, at the face's device scale, again when the case changes size. Painted under every frame
  // of the case's world, the two gradients of its background and the nine pieces of its ring and
  // shadow cost more than this one picture. The drawing follows the CSS it stands for (kst.css, .case,
  // and its shade).
  function paintCaseGround(id, c) {
    var d = Math.min(2.5, (window.devicePixelRatio || 1) * faceScale());
    var w = c.el.offsetWidth, h = c.el.offsetHeight, key = w + 'x' + h + '@' + d;
    if (!(w > 0 && h > 0) || c.groundKey === key) return;
    c.groundKey = key;
    var spec = SHADES['.case'], s = spec.out[0], r = spec.r, reach = Math.ceil(1.3 * s[2] + s[3]);
    var o = [reach - s[1], reach + s[0], reach + s[1], reach - s[0]].map(function (v) { return Math.max(0, v); });
    var cv = c.ground;
    if (!cv) {
      cv = c.ground = el('canvas', 'caseGround');
      cv.setAttribute('aria-hidden', 'true');
      c.el.insertBefore(cv, c.el.firstChild);
    }
    cv.style.cssText = 'left:' + (-o[3]) + 'px;top:' + (-o[0]) + 'px;width:' + (w + o[1] + o[3]) + 'px;height:' +
      (h + o[0] + o[2]) + 'px';
    cv.width = Math.round((w + o[1] + o[3]) * d);
    cv.height = Math.round((h + o[0] + o[2]) * d);
    var g = cv.getContext('2d');
    if (!g) {
      c.el.classList.remove('grounded', 'glassed');
      return;
    }
    // box-shadow 0 6px 16px rgba(0, 0, 0, .4), cast by a box drawn off the picture, and none under the box
    var far = w + o[1] + o[3] + 100;
    g.setTransform(d, 0, 0, d, o[3] * d, o[0] * d);
    castShadow(g, s, d, far, -s[3], -s[3], w + 2 * s[3], h + 2 * s[3], r + s[3]);
    g.globalCompositeOperation = 'destination-out';
    g.beginPath();
    rrect(g, 0, 0, w, h, r);
    g.fill();
    g.globalCompositeOperation = 'source-over';
    // radial-gradient(ellipse 60% 90% at 0% 0%, the world's colour at 10 %, transparent 70%) over
    // linear-gradient(180deg, #1b1a20, #100f13), inside the rounded corners
    g.save();
    g.beginPath();
    rrect(g, 0, 0, w, h, r);
    g.clip();
    g.fillStyle = vGrad(g, 0, h, [[0, '#1b1a20'], [1, '#100f13']]);
    g.fillRect(0, 0, w, h);
    var rx = 0.6 * w, ry = 0.9 * h, tint = hexRgb(world(id).colour);
    g.scale(1, ry / rx);
    var ell = g.createRadialGradient(0, 0, 0, 0, 0, rx);
    ell.addColorStop(0, rgb(tint, 0.1));
    ell.addColorStop(0.7, rgb(tint, 0));
    g.fillStyle = ell;
    g.fillRect(0, 0, w, h * rx / ry);
    g.restore();
    // inset 0 0 0 1px var(--line)
    var line = spec.ins[0];
    g.fillStyle = line[1];
    g.beginPath();
    rrect(g, 0, 0, w, h, r);
    rrect(g, line[0], line[0], w - 2 * line[0], h - 2 * line[0], Math.max(0, r - line[0]));
    g.fill('evenodd');
    // the glass's rings, 0 0 0 1px #000, 0 0 0 4px #7a5d32 and 0 0 0 5px #1b160e, none under the glass
    var gs = SHADES['.glass'], gr = gs.r, gx = c.glass.offsetLeft, gy = c.glass.offsetTop;
    var gw = c.glass.offsetWidth, gh = c.glass.offsetHeight, m = 0;
    gs.out.forEach(function (q) { m = Math.max(m, q[3]); });
    var rc = document.createElement('canvas');
    rc.width = Math.ceil((gw + 2 * m) * d) + 2;
    rc.height = Math.ceil((gh + 2 * m) * d) + 2;
    var k = rc.getContext('2d');
    if (k && gw > 0 && gh > 0) {
      k.setTransform(d, 0, 0, d, m * d, m * d);
      for (var i = gs.out.length - 1; i >= 0; i--) {
        var q = gs.out[i];
        k.fillStyle = q[4];
        k.beginPath();
        rrect(k, -q[3], -q[3], gw + 2 * q[3], gh + 2 * q[3], gr + q[3]);
        k.fill();
      }
      k.globalCompositeOperation = 'destination-out';
      k.beginPath();
      rrect(k, 0, 0, gw, gh, gr);
      k.fill();
      g.setTransform(1, 0, 0, 1, 0, 0);
      g.drawImage(rc, (o[3] + gx - m) * d, (o[0] + gy - m) * d);
      c.el.classList.add('glassed');
    }
    rc.width = rc.height = 0;
    c.el.classList.add('grounded');
  }

  var LEY_GOLD = '#e8d3a0';
  var BEAD = null;   // a bead of light, drawn once: 14 x 2.6 pixels at full strength
  function beadSprite(d) {
    if (BEAD && BEAD.d === d) return BEAD.c;
    var c = document.createElement('canvas');
    c.width = Math.max(1, Math.ceil(2.6 * d));
    c.height = Math.max(1, Math.ceil(14 * d));
    var g = c.getContext('2d');
    var gr = g.createLinearGradient(0, 0, 0, c.height);
    gr.addColorStop(0, 'rgba(255,248,226,0)');
    gr.addColorStop(0.5, 'rgba(255,248,226,1)');
    gr.addColorStop(1, 'rgba(255,248,226,0)');
    g.fillStyle = gr;
    g.fillRect(0, 0, c.width, c.height);
    BEAD = { d: d, c: c };
    return c;
  }

  // The glow of a ley segment: the blurred shadow its line would cast (colour c at 0.9 of the line's
  // strength 0.22 + 0.78 lv, blur 3 + 10 lv, line width 1 + 1.2 lv), blurred once into a small picture
  // per colour and strength (strengths kept to steps of 1 / GLOW_STEPS) instead of at every drawing.
  // The picture holds a line long enough for its middle row to be the glow beside a long line: its top
  // rows are the glow around the line's start, that middle row is stretched over the segment's length,
  // and its bottom rows are the glow around its end.
  var GLOW_STEPS = 40;
  var GLOW_ROWS = 48;   // rows of a glow's middle column
  var GLOW = {}, glowCount = 0;
  function glowSprite(c, lv, d) {
    var key = c + ',' + lv + ',' + d;
    if (GLOW[key]) return GLOW[key];
    if (glowCount > 120) {
      GLOW = {};
      glowCount = 0;
    }
    var blur = (3 + 10 * lv) * d, lw = (1 + 1.2 * lv) * d, al = 0.22 + 0.78 * lv;
    var r = Math.ceil(1.5 * blur + lw), span = 2 * r + 1;
    var cv = document.createElement('canvas');
    cv.width = span;
    cv.height = 4 * r + 1;
    var g = cv.getContext('2d');
    if (!g) return null;
    // The line runs down the middle column from row r to row 3r + 1, drawn off the picture: only its
    // shadow falls on it.
    var far = span + 4 * r + 50;
    g.shadowColor = rgb(hexRgb(c), 0.9);
    g.shadowBlur = blur;
    g.shadowOffsetX = far;
    g.strokeStyle = 'rgba(0,0,0,' + al.toFixed(3) + ')';
    g.lineWidth = lw;
    g.beginPath();
    g.moveTo(r + 0.5 - far, r);
    g.lineTo(r + 0.5 - far, 3 * r + 1);
    g.stroke();
    // The glow beside a long line, its middle row, repeated down a column: laid in a piece at a time
    // it is copied rather than stretched.
    var col = document.createElement('canvas');
    col.width = span;
    col.height = GLOW_ROWS;
    var k = col.getContext('2d');
    if (!k) return null;
    for (var y = 0; y < GLOW_ROWS; y++) k.drawImage(cv, 0, 2 * r, span, 1, 0, y, span, 1);
    var sp = { c: cv, col: col, r: r };
    GLOW[key] = sp;
    glowCount++;
    return sp;
  }
  function leyGlow(g, x, y0, y1, c, lv, d) {
    var sp = glowSprite(c, lv, d);
    if (!sp) return;
    var r = sp.r, span = 2 * r + 1, X = x * d - r - 0.5, Y0 = y0 * d, Y1 = y1 * d;
    var half = Math.min(r, (Y1 - Y0) / 2);
    g.save();
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.drawImage(sp.c, 0, 0, span, r + half, X, Y0 - r, span, r + half);
    for (var y = Y0 + r; y < Y1 - r; y += GLOW_ROWS) {
      var n = Math.min(GLOW_ROWS, Y1 - r - y);
      g.drawImage(sp.col, 0, 0, span, n, X, y, span, n);
    }
    g.drawImage(sp.c, 0, 3 * r + 1 - half, span, r + half, X, Y1 - half, span, r + half);
    g.restore();
  }

  // Draws the ley line when due; returns the pace it needs (STILL, IDLING or LIVELY).
  function drawLey(time) {
    if (!leyEl || !(LEY.w > 0) || !(LEY.h > 0)) return STILL;
    var d = Math.min(2.5, (window.devicePixelRatio || 1) * faceScale());
    var W = LEY.w, H = LEY.h, bw = Math.round(W * d), bh = Math.round(H * d);
    if (LEY.bw !== bw || LEY.bh !== bh) {
      leyEl.width = bw;
      leyEl.height = bh;
      LEY.bw = bw;
      LEY.bh = bh;
      LEY.key = '';
    }
    var off = V.bypass === 1;
    var pts = [{ y: 4, c: LEY_GOLD, lv: dbT(meterShow.i), stone: false }];
    ORDER.forEach(function (id) {
      if (!CASES[id]) return;
      pts.push({ y: (LEY.tops[id] || 0) + 52, c: world(id).colour, lv: SC[id].lvl, on: V[id + '_bypass'] !== 1, stone: true });
    });
    pts.push({ y: H - 4, c: LEY_GOLD, lv: 0, stone: false });
    // Nothing moves and nothing changed: the drawing stands.
    var moving = false, shape = bw + ',' + bh + ',' + (off ? 1 : 0), levels = '';
    pts.forEach(function (p, i) {
      var lv = off ? 0.05 : p.lv;
      if (i < pts.length - 1 && lv > 0.03) moving = true;
      shape += ';' + p.y + ',' + p.c + ',' + (p.on ? 1 : 0);
      levels += ';' + lv;
    });
    var key = shape + '|' + levels;
    LEY.shown = pts.map(function (p, i) {
      return { y: p.y, seg: i < pts.length - 1 ? (off ? 0.05 : p.lv) : null, stone: p.stone ? (off ? 0 : p.lv) : null };
    });
    if (!moving && key === LEY.key) return STILL;
    // Moving beads are drawn at the worlds' rates: faint ones (the rack bypassed, silence) at the idle rate.
    var fast = false;
    pts.forEach(function (p, i) { if (i < pts.length - 1 && !off && p.lv > 0.1) fast = true; });
    // A new size draws at once; a new chain, colour or switch at the cabinet's next turn.
    var pace = shape !== LEY.shape || fast ? LIVELY : IDLING;
    if (LEY.key !== '' && !(pace === LIVELY ? TICK.live : TICK.idle)) return pace;
    LEY.key = key;
    LEY.shape = shape;
    var g = LEY.g || (LEY.g = leyEl.getContext('2d'));
    if (!g) return STILL;
    g.setTransform(d, 0, 0, d, 0, 0);
    g.clearRect(0, 0, W, H);
    var x = W / 2;
    // Only the part in the cabinet's view is drawn (with room for the glows); scrolling draws again.
    var lo = clamp(VIEW.top - 40, 0, H), hi = clamp(VIEW.bottom + 40, 0, H);
    // the groove
    g.fillStyle = 'rgba(0,0,0,.6)';
    g.fillRect(x - 2, lo, 4, hi - lo);
    g.fillStyle = 'rgba(203,163,94,.18)';
    g.fillRect(x + 2.5 - 0.5, lo, 1, hi - lo);
    // the segments, their glows and their beads
    var bead = beadSprite(d);
    for (var i = 0; i < pts.length - 1; i++) {
      var a = pts[i], b = pts[i + 1];
      if (!(b.y > a.y) || b.y < lo || a.y > hi) continue;
      var lv = off ? 0.05 : clamp(a.lv, 0, 1), ca = hexRgb(a.c), cb = hexRgb(b.c), al = 0.22 + 0.78 * lv;
      leyGlow(g, x, a.y, b.y, a.c, Math.round(lv * GLOW_STEPS) / GLOW_STEPS, d);
      // the segment: a line of width 1 + 1.2 lv, filled as the box it is
      var lw = 1 + 1.2 * lv;
      g.fillStyle = vGrad(g, a.y, b.y, [[0, rgb(ca, al)], [1, rgb(cb, al)]]);
      g.fillRect(x - lw / 2, a.y, lw, b.y - a.y);
      if (lv > 0.03) {
        var shift = (time * (40 + 160 * lv)) % 26;
        for (var y = a.y + shift - 26; y < b.y + 26; y += 26) {
          var mid = y + 7, edge = Math.min(mid - a.y, b.y - mid);
          if (edge <= 0 || y + 14 < lo || y > hi) continue;
          g.globalAlpha = 0.85 * lv * clamp(edge / 10, 0, 1);
          g.drawImage(bead, x - 1.3, y, 2.6, 14);
        }
        g.globalAlpha = 1;
      }
    }
    // stones at the cases, bronze dots at the ends: what stands of them is drawn once for each chain
    // and laid over the segments; the lit jewels of the modules that are on are drawn over it
    var sl = LEY.stones;
    if (!sl || sl.key !== shape) {
      sl = LEY.stones = sl || { cv: document.createElement('canvas'), key: '' };
      sl.cv.width = bw;
      sl.cv.height = bh;
      sl.key = shape;
      var k = sl.cv.getContext('2d');
      if (k) {
        k.setTransform(d, 0, 0, d, 0, 0);
        pts.forEach(function (p) {
          if (!p.stone) {
            disc(k, x, p.y, 2.5, '#cba35e');
            return;
          }
          disc(k, x, p.y, 7, '#0d0c0f');
          k.strokeStyle = '#a9834a';
          k.lineWidth = 1.2;
          k.beginPath();
          k.arc(x, p.y, 7, 0, Math.PI * 2);
          k.stroke();
          if (!p.on) disc(k, x, p.y, 5, '#5a585c');
        });
      }
    }
    var y0 = Math.floor(lo * d), y1 = Math.min(bh, Math.ceil(hi * d));
    if (y1 > y0) {
      g.save();
      g.setTransform(1, 0, 0, 1, 0, 0);
      g.drawImage(sl.cv, 0, y0, bw, y1 - y0, 0, y0, bw, y1 - y0);
      g.restore();
    }
    pts.forEach(function (p) {
      if (!p.stone || !p.on || p.y + 7 < lo || p.y - 7 > hi) return;
      var lv2 = off ? 0 : clamp(p.lv, 0, 1), c = hexRgb(p.c);
      var jg = g.createRadialGradient(x - 1.6, p.y - 1.8, 0.3, x, p.y, 5);
      jg.addColorStop(0, rgb(mixRgb(c, [255, 255, 255], 0.7), 0.35 + 0.65 * lv2));
      jg.addColorStop(1, rgb(c, 0.5 + 0.5 * lv2));
      disc(g, x, p.y, 5, jg);
    });
    return !moving ? STILL : fast ? LIVELY : IDLING;
  }

  // ---------------------------------------------------------------------------------------------
  // Frame loop

  var latEl = $('latMs');
  var METERS = [['mIn', 'nIn', 'i', 'hi'], ['mOut', 'nOut', 'o', 'ho']].map(function (m) {
    var bar = $(m[0]);
    return { fill: bar && bar.querySelector('.fill'), hold: bar && bar.querySelector('.hold'), num: $(m[1]), k: m[2], hk: m[3] };
  });
  var EMPTY_R = {};
  var LIVE_FPS = 30;   // drawings a second of a world or ley line with sound, and of the meters
  var IDLE_FPS = 6;    // drawings a second of a world or ley line idling without sound
  var REPORT_MS = 60;  // how long a rack report's peaks stand: reports come about every 33 ms
  var TEXT_FPS = 6;    // writes a second of the cases' readout lines, a pace that can be read
  // Each frame writes to one part of the page only. WebKit, drawing in software, repaints the bounding
  // box of a frame's changes once they fall in more than a few places, so the worlds in the middle and
  // the meters on the right changed in one frame would repaint most of the page. The two parts take
  // turns, each at most LIVE_FPS times a second:
  //   cabinet: the worlds and the ley line (LIVE_FPS with sound, IDLE_FPS idling) and the cases'
  //            readouts (TEXT_FPS);
  //   master:  the meters, the Delay readout and the status line (at once when a meter rises).
  // The meters go first when both are due, so that they keep their pace; frames with nothing due
  // write nothing.
  var TURN = { cabinet: -1e9, master: -1e9 };   // when each part last had a frame, ms
  // Whether this frame may draw a world with sound (live), an idling one or the ley line (idle), or
  // write the readouts (text).
  var TICK = { live: false, idle: false, text: false, idleAt: -1e9, textAt: -1e9 };
  // Whether something last done at `at` is due again at `now` at `fps` times a second (4 ms early is
  // on time, for frames that come a little before their period).
  function due(now, at, fps) { return now - at >= 1000 / fps - 4; }
  // Gives the frame at `now` to the part `urgent` or the one due ('master' first), or to none ('').
  // 'both' gives a step off the display's frames to both parts: the master has nothing to change then.
  function takeTurn(now, urgent) {
    var part = urgent || (due(now, TURN.master, LIVE_FPS) ? 'master'
      : due(now, TURN.cabinet, LIVE_FPS) ? 'cabinet' : '');
    if (part === 'both') TURN.master = TURN.cabinet = now;
    else if (part) TURN[part] = now;
    TICK.live = part === 'cabinet' || part === 'both';
    TICK.idle = TICK.live && due(now, TICK.idleAt, IDLE_FPS);
    if (TICK.idle) TICK.idleAt = now;
    TICK.text = TICK.live && due(now, TICK.textAt, TEXT_FPS);
    if (TICK.text) TICK.textAt = now;
    return part;
  }
  var lastNow = null, medalScale = 0, medalsDirty = true;

  // Page writes in the frame happen only when the value differs from what the page shows.
  function setText(e, t) { if (e && e.textContent !== t) e.textContent = t; }
  function setStyle(e, k, v) { if (e && e.style[k] !== v) e.style[k] = v; }

  var METER_PX = 150;   // a meter bar's height, CSS pixels (kst.css, .bar)
  // A bar and its hold mark are placed on whole device pixels (dev: device pixels per CSS pixel): a
  // steady level then writes nothing, where a level that moves by less than a pixel would still cost the
  // page a repaint at every frame.
  function onPixels(t, dev) {
    var n = Math.max(1, Math.round(METER_PX * dev));
    return +(Math.round(t * n) / n * 100).toFixed(3) + '%';   // as the page reads it back: 90%, not 90.000%
  }
  function paintMeter(m, dev) {
    var lvl = meterShow[m.k], hold = meterShow[m.hk];
    setStyle(m.fill, 'height', onPixels(dbT(lvl), dev));
    setStyle(m.hold, 'bottom', onPixels(dbT(hold), dev));
    setStyle(m.hold, 'display', hold > -59 ? 'block' : 'none');
    setText(m.num, hold <= -59.5 ? '\u2014' : lead(hold.toFixed(1)));
  }

  // The glass's sheen, a picture per canvas size: CSS's linear-gradient(160deg, white at .10, clear at
  // 38 % and 70 %, white at .04) over the glass.
  var SHEEN = {};
  function drawSheen(g, w, h, d) {
    var bw = Math.max(1, Math.round(w * d)), bh = Math.max(1, Math.round(h * d)), key = bw + 'x' + bh;
    var sp = SHEEN[key];
    if (!sp) {
      if (Object.keys(SHEEN).length > 24) SHEEN = {};
      sp = document.createElement('canvas');
      sp.width = bw;
      sp.height = bh;
      var q = sp.getContext('2d');
      if (!q) return;
      // CSS's gradient line: through the middle at 160 degrees (clockwise from up), as long as the
      // box's extent along it.
      var a = 160 * Math.PI / 180, dx = Math.sin(a), dy = -Math.cos(a);
      var half = (Math.abs(bw * dx) + Math.abs(bh * dy)) / 2, cx = bw / 2, cy = bh / 2;
      var gr = q.createLinearGradient(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
      gr.addColorStop(0, 'rgba(255,255,255,0.10)');
      gr.addColorStop(0.38, 'rgba(255,255,255,0)');
      gr.addColorStop(0.70, 'rgba(255,255,255,0)');
      gr.addColorStop(1, 'rgba(255,255,255,0.04)');
      q.fillStyle = gr;
      q.fillRect(0, 0, bw, bh);
      SHEEN[key] = sp;
    }
    g.save();
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.drawImage(sp, 0, 0, bw, bh);
    g.restore();
  }

  // Steps one module's scene and readout; returns the pace they need (STILL, IDLING or LIVELY).
  function stepModule(id, dt, now, d) {
    var L = LIVE[id] || EMPTY_LIVE, S = SC[id];
    var fresh = L.at > 0 && now - L.at < FRESH_MS, on = V[id + '_bypass'] !== 1;
    var lv = fresh ? dbT(toDb(L.out)) : 0;
    if (lv > S.lvl) S.lvl += (lv - S.lvl) * Math.min(1, 18 * dt);
    else S.lvl = Math.max(lv, S.lvl - 0.9 * dt);
    S.inL = fresh ? Math.max(dbT(toDb(L.inp)), S.inL - dt) : Math.max(0, S.inL - dt);
    var target = fresh && on ? workOf(id, L, L.r) : id === 'afilter' ? workOf(id, EMPTY_LIVE, EMPTY_LIVE.r) : 0;
    S.work += (target - S.work) * (target > S.work ? Math.min(1, dt * 14) : Math.min(1, dt * 4));
    if (Math.abs(target - S.work) < 1e-4) S.work = target;
    S.grShow = fresh ? Math.max(L.gr, S.grShow - 20 * dt) : 0;
    S.r = fresh ? L.r : EMPTY_R;
    S.fresh = fresh;
    if (on) S.t += dt * (0.35 + 0.65 * Math.max(S.lvl, 0.05) + 0.4 * S.lvl);
    if (L !== EMPTY_LIVE) clearPeaks(L);
    var c = CASES[id];
    if (!c || !(c.w > 0) || !(c.h > 0)) return on ? IDLING : STILL;
    var bw = Math.max(1, Math.round(c.w * d)), bh = Math.max(1, Math.round(c.h * d));
    if (c.bw !== bw || c.bh !== bh) {
      c.canvas.width = bw;
      c.canvas.height = bh;
      c.bw = bw;
      c.bh = bh;
      c.key = '';
    }
    // A world whose inputs did not change is not drawn again; one that is off stands still whatever its
    // reports say. A world with sound is drawn at most LIVE_FPS times a second, one idling without sound
    // IDLE_FPS times: the reports come at about 30 a second and the idle worlds move slowly, while every
    // drawing of a canvas costs the page a repaint. A knob change or a new size draws at once. A world
    // scrolled out of the cabinet's view is not drawn; it is drawn at once when it comes into view.
    var key = S.t + ',' + S.lvl + ',' + S.inL + ',' + S.work + ',' + (fresh ? (on ? L.at : 1) : 0) + ',' + (knobRev[id] || 0) + ',' + d;
    var lively = fresh && (S.lvl > 0.02 || S.inL > 0.02 || S.work > 0.02);
    var due = c.key === '' || c.rev !== knobRev[id] || (lively ? TICK.live : TICK.idle);
    var seen = inView(c);
    c.want = key;
    c.hidden = !seen;
    if (key !== c.key && due && seen) paintWorld(id, c, key, on, d);
    // A knob's change is shown at once; reports at the readable pace.
    if (TICK.text || c.readRev !== knobRev[id]) {
      c.readRev = knobRev[id];
      setText(c.readout, readout(id));
    }
    // A world that is on turns even in silence; one that is off stands once its levels have fallen and
    // its last inputs are drawn (its report going stale is seen at the next look).
    if (lively || !on && (S.lvl > 0 || S.inL > 0 || S.grShow > 0 || S.work !== target)) return LIVELY;
    return on || seen && key !== c.key ? IDLING : STILL;
  }

  // Draws a world with its inputs of now (key names them).
  function paintWorld(id, c, key, on, d) {
    c.key = key;
    c.rev = knobRev[id];
    var g = c.g || (c.g = c.canvas.getContext('2d')), S = SC[id];
    if (g && SCENE[id]) {
      g.setTransform(d, 0, 0, d, 0, 0);
      SCENE[id](g, c.w, c.h, S.t, S, MV[id], true);
      // The glass's sheen is drawn with the world while it is on (a box over it would be painted
      // again with every drawing); a world that is off shows it from the box, over its dimmed colours.
      if (on) drawSheen(g, c.w, c.h, d);
      c.drawn = (c.drawn || 0) + 1;
    }
    if (c.sheenIn !== on) {
      c.sheenIn = on;
      c.glass.classList.toggle('sheenIn', on);
    }
  }

  // The part of the cabinet in view (rack list pixels), and whether a case's glass is in it.
  var VIEW = { top: 0, bottom: Infinity };
  function readView() {
    if (!rackPane) return;
    VIEW.top = rackPane.scrollTop;
    VIEW.bottom = VIEW.top + (rackPane.clientHeight || Infinity);
  }
  function inView(c) {
    return !(c.top + c.gh <= VIEW.top || c.top >= VIEW.bottom);
  }
  // Scrolling shows the worlds that come into view at once, as they would have been drawn.
  if (rackPane) {
    rackPane.addEventListener('scroll', function () {
      readView();
      var d = Math.min(2.5, (window.devicePixelRatio || 1) * faceScale());
      ORDER.forEach(function (id) {
        var c = CASES[id];
        if (c && c.hidden && c.bw > 0 && inView(c)) {
          c.hidden = false;
          if (c.want !== c.key) paintWorld(id, c, c.want, V[id + '_bypass'] !== 1, d);
        }
      });
      LEY.key = '';
      drawLey(clock() / 1000);
    }, { passive: true });
  }

  // One step of the loop: on a display frame, or off the frames (`paced`) while idling or still.
  function frame(now, paced) {
    if (hiddenAt !== null) { LOOP.parked = true; return; }
    var pace = LIVELY;
    try {
      pace = step(typeof now === 'number' && isFinite(now) ? now : clock(), paced === true);
    } finally {
      if (pace === LIVELY) window.requestAnimationFrame(frame);
      else sleep(Math.max(0, Math.min(pace === IDLING ? 1000 / IDLE_FPS : LOOK_MS, LOOP.next - clock())));
    }
  }

  var metersAtRest = false;   // the meters were last painted at the floor

  function step(now, paced) {
    var dt = lastNow === null ? 0 : clamp((now - lastNow) / 1000, 0, LOOK_MS / 1000);
    lastNow = now;
    var t = clock();
    if (layoutDirty) measureLayout();
    if (!HOST) pvPush();

    var scale = faceScale();
    if (scale !== medalScale || medalsDirty) {
      medalScale = scale;
      medalsDirty = false;
      drawMedals();
      paintGround(groundScale());
      measureLayout();
    }

    var inPk = rack.inPk, outPk = rack.outPk;
    rack.inPk = 0;
    rack.outPk = 0;
    // A report's peaks stand for the sound of its whole interval: a frame that falls between two reports
    // shows them still, instead of letting the bars fall and leap back at every report.
    if (t - hostLast < REPORT_MS) {
      inPk = Math.max(inPk, rack.lastIn);
      outPk = Math.max(outPk, rack.lastOut);
    }
    if (!HOST) {
      var pp = pvPeaks();
      if (pp) {
        inPk = Math.max(inPk, num(pp.inPk));
        outPk = Math.max(outPk, num(pp.outPk));
      }
    }
    var wasI = meterShow.i, wasO = meterShow.o;
    meterShow.i = Math.max(toDb(inPk), wasI - 26 * dt);
    meterShow.o = Math.max(toDb(outPk), wasO - 26 * dt);
    meterShow.hi = Math.max(meterShow.i, meterShow.hi - 8 * dt);
    meterShow.ho = Math.max(meterShow.o, meterShow.ho - 8 * dt);
    // A meter rising above what it showed is shown in this very frame; the rest takes turns.
    var rise = meterShow.i > wasI + 0.05 && meterShow.i > -60 || meterShow.o > wasO + 0.05 && meterShow.o > -60;
    var dev = (window.devicePixelRatio || 1) * scale, d = Math.min(2.5, dev);
    var part = takeTurn(t, rise ? 'master' : paced ? 'both' : ''), master = part === 'master' || part === 'both';
    var floor = Math.max(meterShow.i, meterShow.o, meterShow.hi, meterShow.ho) <= -60;
    if (master) {
      METERS.forEach(function (m) { paintMeter(m, dev); });
      metersAtRest = floor;
    }
    var pace = !HOST || !floor || !metersAtRest ? LIVELY : STILL;

    var lat = rack.lat, sr = rack.sr;
    if (!HOST) {
      var pd = pvDelay();
      if (pd) {
        lat = num(pd.lat);
        sr = num(pd.sr);
      }
    }
    var ms = (sr > 0 ? lat / sr * 1000 : 0).toFixed(1);
    if (master) setText(latEl, ms + ' ms');

    ORDER.forEach(function (id) { pace = Math.max(pace, stepModule(id, dt, t, d)); });

    pace = Math.max(pace, drawLey(now / 1000));

    if (master) LOOP.next = Infinity;
    if (master && statusEl && t >= statusUntil) {
      var line;
      if (HOST) {
        line = ORDER.length
          ? 'Chain \u00b7 ' + ORDER.map(modName).join(' \u2192 ') + ' \u00b7 ' + ms + ' ms'
          : 'The cabinet is empty \u00b7 click a Lite in the Vault';
        if (t - hostLast > HOST_STALE_MS) line += ' \u00b7 waiting for the plugin';
        else LOOP.next = hostLast + HOST_STALE_MS + 1;
      } else {
        line = pvStatus();
      }
      setText(statusEl, line);
      statusHeld = false;
    }
    // Returns the pace the face needs. A report going stale is seen at the next look; the status line's
    // "waiting" comes at LOOP.next.
    return statusHeld || layoutDirty || medalsDirty ? LIVELY : pace;
  }

  // A page that cannot be seen (document.hidden: the editor's window unmapped, minimised or covered)
  // runs no loop at all: no display frames, no look, no idle steps, and the editor sends it nothing.
  // Shown again, it steps at once. A report's age counts only the time the page was shown: one from
  // before the page was hidden is as old as it was then, one that came in while it was hidden is new.
  // The face thus resumes as it stood (no "waiting" in between), and what the reports stopped saying
  // goes in its usual time.
  document.addEventListener('visibilitychange', function () {
    if (document.hidden === true) {
      if (hiddenAt === null) hiddenAt = clock();
      peaksOld = true;
      if (LOOP.timer !== null) {
        clearTimeout(LOOP.timer);
        LOOP.timer = null;
        LOOP.parked = true;
      }
      return;
    }
    if (hiddenAt === null) return;
    var shownAt = clock(), away = shownAt - hiddenAt;
    var aged = function (at) { return at > 0 ? Math.min(at + away, shownAt) : at; };
    hiddenAt = null;
    lastNow = null;
    hostLast = aged(hostLast);
    // No peak of before is shown: the master's meters start from the floor and the worlds take their
    // levels from the first report of now.
    Object.keys(LIVE).forEach(function (id) {
      LIVE[id].at = aged(LIVE[id].at);
      clearPeaks(LIVE[id]);
    });
    meterShow.i = meterShow.o = meterShow.hi = meterShow.ho = -120;
    rack.inPk = rack.outPk = rack.lastIn = rack.lastOut = 0;
    // A loop waiting on a display frame goes on with it; one that was stopped steps now.
    if (LOOP.parked) {
      LOOP.parked = false;
      frame(clock(), true);
    }
  });

  // ---------------------------------------------------------------------------------------------
  // Shades: box shadows as border images

  // WebKit drawing in software paints a box's shadows again whenever a change anywhere over the box is
  // painted, blurring them for every frame of the worlds inside it even though the box itself hides
  // them there. The shadows of the boxes under the moving parts are therefore drawn once into a picture
  // and shown as the box's border image, cut in nine: the middle is empty and costs nothing to paint.
  // spec: r, the box's corner radius; out, its outer shadows as in CSS ([x, y, blur, spread, colour],
  // the first on top); ins, inset lines ([width, colour]). Returns the CSS declarations.
  var SHADE_SCALE = 2;   // picture pixels per CSS pixel, so the rings stay sharp at larger sizes
  function rrect(g, x, y, w, h, r) {
    r = Math.max(0, Math.min(r, w / 2, h / 2));
    g.moveTo(x + r, y);
    g.arcTo(x + w, y, x + w, y + h, r);
    g.arcTo(x + w, y + h, x, y + h, r);
    g.arcTo(x, y + h, x, y, r);
    g.arcTo(x, y, x + w, y, r);
    g.closePath();
  }
  // The shadow a rounded box (x, y, w, h, r, in the context's units) casts as CSS draws it (s: [x, y,
  // blur, spread, colour]), at k device pixels per unit: the box itself is drawn `far` units to the
  // left, so that only its shadow falls on the picture.
  function castShadow(g, s, k, far, x, y, w, h, r) {
    g.save();
    g.shadowColor = s[4];
    g.shadowBlur = s[2] * k;
    g.shadowOffsetX = (s[0] + far) * k;
    g.shadowOffsetY = s[1] * k;
    g.fillStyle = '#000';
    g.beginPath();
    rrect(g, x - far, y, w, h, r);
    g.fill();
    g.restore();
  }
  function shadeCss(spec) {
    var out = spec.out || [], ins = spec.ins || [], r = spec.r;
    // How far each shadow reaches past its box (a blur of b has a deviation of b / 2, and beyond 2.6
    // deviations less than one level of 255 is left), and how far in from the box's edges its corners
    // are shaped.
    var o = [0, 0, 0, 0], inner = r + 2;   // top, right, bottom, left
    out.forEach(function (s) {
      var reach = Math.ceil(1.3 * s[2] + s[3]);
      o[0] = Math.max(o[0], reach - s[1]);
      o[1] = Math.max(o[1], reach + s[0]);
      o[2] = Math.max(o[2], reach + s[1]);
      o[3] = Math.max(o[3], reach - s[0]);
      inner = Math.max(inner, r + s[3] + Math.ceil(1.3 * s[2]) + Math.abs(s[0]) + Math.abs(s[1]) + 2);
    });
    ins.forEach(function (s) { inner = Math.max(inner, r + s[0] + 2); });
    o = o.map(function (v) { return Math.max(0, Math.ceil(v)); });
    var box = 2 * inner + 2, W = o[3] + box + o[1], H = o[0] + box + o[2], k = SHADE_SCALE;
    var cv = document.createElement('canvas');
    cv.width = W * k;
    cv.height = H * k;
    var g = cv.getContext('2d');
    if (!g || !cv.toDataURL) return '';
    g.scale(k, k);
    var far = W + 4 * inner + 100;   // each shape is drawn off the picture: only its shadow falls on it
    for (var i = out.length - 1; i >= 0; i--) {
      var s = out[i], sp = s[3];
      castShadow(g, s, k, far, o[3] - sp, o[0] - sp, box + 2 * sp, box + 2 * sp, r > 0 ? r + sp : 0);
    }
    // Outer shadows never show under their box.
    g.globalCompositeOperation = 'destination-out';
    g.beginPath();
    rrect(g, o[3], o[0], box, box, r);
    g.fill();
    g.globalCompositeOperation = 'source-over';
    for (var j = ins.length - 1; j >= 0; j--) {
      var w = ins[j][0];
      g.fillStyle = ins[j][1];
      g.beginPath();
      rrect(g, o[3], o[0], box, box, r);
      rrect(g, o[3] + w, o[0] + w, box - 2 * w, box - 2 * w, Math.max(0, r - w));
      g.fill('evenodd');
    }
    var cut = [o[0] + inner, o[1] + inner, o[2] + inner, o[3] + inner];
    return 'border-image-source:url(' + cv.toDataURL('image/png') + ');' +
      'border-image-slice:' + cut.map(function (v) { return v * k; }).join(' ') + ';' +
      'border-image-width:' + cut.map(function (v) { return v + 'px'; }).join(' ') + ';' +
      'border-image-outset:' + o.map(function (v) { return v + 'px'; }).join(' ') + ';' +
      'border-image-repeat:stretch;';
  }
  var LINE = 'rgba(203,163,94,.24)';   // --line
  var SHADES = {
    '.app': { r: 20, out: [[0, 0, 0, 1, '#000'], [0, 0, 0, 2, '#6b5530'], [0, 0, 0, 4, '#1b160e'],
      [0, 0, 0, 5, '#8f7240'], [0, 30, 80, 0, 'rgba(0,0,0,.75)']] },
    '.pane': { r: 14, out: [[0, 10, 30, 0, 'rgba(0,0,0,.45)']], ins: [[1, LINE]] },
    '.case': { r: 12, out: [[0, 6, 16, 0, 'rgba(0,0,0,.4)']], ins: [[1, LINE]] },
    '.glass': { r: 8, out: [[0, 0, 0, 1, '#000'], [0, 0, 0, 4, '#7a5d32'], [0, 0, 0, 5, '#1b160e']] },
    '.bar': { r: 4, ins: [[1, LINE]] }
  };
  function addShades() {
    var css = '';
    Object.keys(SHADES).forEach(function (sel) {
      var d = '';
      try { d = shadeCss(SHADES[sel]); } catch (e) { d = ''; }
      // Without a picture (no canvas), the box keeps its CSS shadow.
      if (d) css += 'html.shades ' + sel + '{box-shadow:none;' + d + '}';
    });
    if (!css) return;
    var st = document.createElement('style');
    st.id = 'kstShades';
    st.textContent = css;
    document.head.appendChild(st);
    document.documentElement.classList.add('shades');
  }

  // ---------------------------------------------------------------------------------------------
  // The ground: the face's backgrounds drawn once

  // The same holds for the ground under the panes: the face's gradients, its grain (a ring pattern
  // that WebKit works out from hundreds of colour stops) and the panes' shading were worked out again,
  // pixel by pixel, under every change painted over them, though the panes hide most of them. They are
  // drawn once into a canvas at the bottom of the face, at the face's device scale, and the face and
  // the panes paint no background of their own. The drawing follows the CSS it replaces (kst.css,
  // .app, .grain and .pane); colours fading to transparent fade in their own colour, as CSS's
  // premultiplied blending does.
  var GROUND = { el: null, d: 0, urls: [] };
  var GW = 1240, GH = 820;   // the face's design size
  function cssLinear(g, w, h, deg) {   // a CSS linear-gradient line over a w x h box
    var a = deg * Math.PI / 180, dx = Math.sin(a), dy = -Math.cos(a);
    var half = (Math.abs(w * dx) + Math.abs(h * dy)) / 2;
    return g.createLinearGradient(w / 2 - dx * half, h / 2 - dy * half, w / 2 + dx * half, h / 2 + dy * half);
  }
  // A circle of colour c at alpha a from (x, y), clear at `end` of the distance to the farthest corner.
  function cornerGlow(g, x, y, c, a, end) {
    var r = Math.hypot(Math.max(x, GW - x), Math.max(y, GH - y)) * end;
    var gr = g.createRadialGradient(x, y, 0, x, y, r);
    gr.addColorStop(0, rgb(c, a));
    gr.addColorStop(1, rgb(c, 0));
    g.fillStyle = gr;
    g.fillRect(0, 0, GW, GH);
  }
  // The boxes of the panes in design pixels, relative to the face.
  function paneBoxes() {
    return Array.prototype.map.call(document.querySelectorAll('.app .pane'), function (p) {
      var x = 0, y = 0, e = p;
      while (e && e !== app) {
        x += e.offsetLeft;
        y += e.offsetTop;
        e = e.offsetParent;
      }
      return e === app ? [x, y, p.offsetWidth, p.offsetHeight] : null;
    }).filter(function (b) { return b && b[2] > 0 && b[3] > 0; });
  }
  // Draws the ground at device scale d into two canvases: the face's own background with the panes'
  // (under its ring, as before) and its grain at its opacity, which lay over the ring and under the
  // panes (so the panes are cut out of it). Returns them, or null without a 2-D canvas.
  function drawGround(d) {
    var bw = Math.round(GW * d), bh = Math.round(GH * d);
    var cv = document.createElement('canvas'), sub = document.createElement('canvas');
    cv.width = sub.width = bw;
    cv.height = sub.height = bh;
    var g = cv.getContext('2d'), q = sub.getContext('2d');
    if (!g || !q) return null;
    g.setTransform(d, 0, 0, d, 0, 0);
    // .app: linear-gradient(135deg, #141317 0%, #0b0a0d 52%, #111014 100%) under
    // radial-gradient(ellipse 60% 26% at 50% 0%, rgba(203, 163, 94, .16), transparent 70%)
    var lin = cssLinear(g, GW, GH, 135);
    lin.addColorStop(0, '#141317');
    lin.addColorStop(0.52, '#0b0a0d');
    lin.addColorStop(1, '#111014');
    g.fillStyle = lin;
    g.fillRect(0, 0, GW, GH);
    var rx = 0.6 * GW, ry = 0.26 * GH;
    g.save();
    g.translate(GW / 2, 0);
    g.scale(1, ry / rx);
    var ell = g.createRadialGradient(0, 0, 0, 0, 0, rx);
    ell.addColorStop(0, 'rgba(203,163,94,0.16)');
    ell.addColorStop(0.7, 'rgba(203,163,94,0)');
    g.fillStyle = ell;
    g.fillRect(-GW / 2, 0, GW, GH * rx / ry);
    g.restore();
    // .pane: linear-gradient(180deg, rgba(255, 255, 255, .025), rgba(0, 0, 0, .18)) over #121116,
    // inside its rounded corners. Over a plain colour, premultiplied blending makes the result a plain
    // gradient between the two ends laid on that colour.
    var base = [18, 17, 22], panes = paneBoxes();
    var top = mixRgb(base, [255, 255, 255], 0.025), bottom = mixRgb(base, [0, 0, 0], 0.18);
    panes.forEach(function (b) {
      g.beginPath();
      rrect(g, b[0], b[1], b[2], b[3], 14);
      g.fillStyle = vGrad(g, b[1], b[1] + b[3], [[0, rgb(top)], [1, rgb(bottom)]]);
      g.fill();
    });
    // .grain at its opacity of .6: the rings of repeating-radial-gradient(circle at 50% 42%,
    // rgba(255, 235, 190, .018) 0 1px, transparent 1px 7px), worked out at each pixel's middle as
    // WebKit does, under the two corner glows; the panes are cut out.
    var img = q.createImageData(bw, bh), px = img.data, cx = GW / 2, cy = 0.42 * GH;
    var ringA = Math.round(0.018 * 0.6 * 255);
    for (var j = 0; j < bh; j++) {
      var y = (j + 0.5) / d - cy, y2 = y * y, row = j * bw * 4;
      for (var i = 0; i < bw; i++) {
        var x = (i + 0.5) / d - cx, r = Math.sqrt(x * x + y2);
        if (r - 7 * Math.floor(r / 7) < 1) {
          var o = row + i * 4;
          px[o] = 255;
          px[o + 1] = 235;
          px[o + 2] = 190;
          px[o + 3] = ringA;
        }
      }
    }
    q.putImageData(img, 0, 0);
    q.setTransform(d, 0, 0, d, 0, 0);
    cornerGlow(q, GW, GH, [230, 160, 70], 0.08 * 0.6, 0.4);
    cornerGlow(q, 0, GH, [120, 90, 200], 0.10 * 0.6, 0.4);
    q.globalCompositeOperation = 'destination-out';
    q.fillStyle = '#000';
    panes.forEach(function (b) {
      q.beginPath();
      rrect(q, b[0], b[1], b[2], b[3], 14);
      q.fill();
    });
    return [cv, sub];
  }
  // A canvas as a picture: calls back with its object address once the picture has loaded, or with ''.
  function canvasUrl(cv, done) {
    cv.toBlob(function (blob) {
      cv.width = cv.height = 0;
      if (!blob) return done('');
      var url = URL.createObjectURL(blob), pic = new Image();
      pic.onload = function () { done(url); };
      pic.onerror = function () {
        URL.revokeObjectURL(url);
        done('');
      };
      pic.src = url;
    }, 'image/png');
  }
  // The ground's device scale: the face's, up to 2 (its gradients need no more).
  function groundScale() { return Math.min(2, (window.devicePixelRatio || 1) * faceScale()); }
  // Draws the ground at device scale d (again after a change of scale) and shows it once its pictures
  // have loaded (until then the face keeps what it shows).
  function paintGround(d) {
    if (!app || GROUND.d === d || !window.URL || !URL.createObjectURL) return;
    GROUND.d = d;
    var cvs = null;
    try { cvs = drawGround(d); } catch (e) { cvs = null; }
    // Without a drawing (no canvas), the face keeps its CSS backgrounds.
    if (!cvs || !cvs[0].toBlob) return;
    var urls = [];
    cvs.forEach(function (cv, i) {
      canvasUrl(cv, function (url) {
        urls[i] = url;
        if (urls.filter(function (u) { return u !== undefined; }).length < cvs.length) return;
        if (GROUND.d !== d || urls.indexOf('') >= 0) {
          urls.forEach(function (u) { if (u) URL.revokeObjectURL(u); });
          return;
        }
        if (!GROUND.el) {
          GROUND.el = document.createElement('style');
          GROUND.el.id = 'kstGround';
          document.head.appendChild(GROUND.el);
        }
        GROUND.el.textContent = 'html.ground .app{background:url(' + urls[0] + ') 0 0 / 100% 100% no-repeat}' +
          'html.ground .grain{background:url(' + urls[1] + ') 0 0 / 100% 100% no-repeat;opacity:1}';
        document.documentElement.classList.add('ground');
        GROUND.urls.forEach(function (u) { URL.revokeObjectURL(u); });
        GROUND.urls = urls;
      });
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Start-up

  // Canvas sizes and case positions are measured again only after a resize.
  var sizeWatch = window.ResizeObserver ? new ResizeObserver(function () { layoutDirty = true; wake(); }) : null;
  if (sizeWatch) {
    if (rackList) sizeWatch.observe(rackList);
    if (leyEl) sizeWatch.observe(leyEl);
  }
  window.addEventListener('zvwindow', function () {
    medalsDirty = true;
    layoutDirty = true;
    wake();
  });

  addShades();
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
    // Draws one module's scene into a 2-D context (for tools and tests).
    scene: function (id, g, w, h, t, rec, knobs) {
      if (Object.prototype.hasOwnProperty.call(SCENE, id)) SCENE[id](g, w, h, t, rec, knobs, true);
    },
    // Read-only views for tools and tests.
    sceneOf: function (id) {
      var S = SC[id];
      if (!S || !Object.prototype.hasOwnProperty.call(SC, id)) return null;
      var c = CASES[id];
      return { lvl: S.lvl, inL: S.inL, work: S.work, t: S.t, fresh: S.fresh, grShow: S.grShow,
        r: JSON.parse(JSON.stringify(S.r)), drawn: c ? c.drawn || 0 : 0, readout: readout(id) };
    },
    ley: function () { return JSON.parse(JSON.stringify(LEY.shown || [])); },
    spec: function () { return SPEC_IDS.map(function (id) { return SPEC[id]; }); },
    value: function (id) { return V[id]; },
    order: function () { return ORDER.slice(); },
    ui: function () { return JSON.parse(JSON.stringify(UI)); }
  };
  renderRack();
  paintFlavour();
  SPEC_IDS.forEach(repaint);
  paintGround(groundScale());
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
    var sum = ctx.createGain();   // the unit's sound before its output: the chain re-wires only the output
    var names = ['lc1', 'lc2', 'ls', 'lm', 'hm', 'hs', 'hc'], f = {}, prev = input;
    names.forEach(function (n) { f[n] = ctx.createBiquadFilter(); prev.connect(f[n]); prev = f[n]; });
    prev.connect(wet); wet.connect(sum);
    input.connect(dry); dry.connect(sum);
    sum.connect(output);
    var an = ctx.createAnalyser(), anIn = ctx.createAnalyser(), buf = new Float32Array(1024);
    an.fftSize = anIn.fftSize = 1024;
    sum.connect(an); input.connect(anIn);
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
