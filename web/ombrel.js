// Shared page controls and formatting for the product family's pages.
(function () {
  'use strict';

  var SVG = 'http://www.w3.org/2000/svg';
  var MINUS = '\u2212';

  function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }

  function sign(t) { return t.charAt(0) === '-' ? MINUS + t.slice(1) : t; }

  // Frequency text: kHz from 1000 up (two decimals below 10 kHz), Hz below (one decimal below 100).
  function fmtHz(f) {
    if (f >= 1000) return (f / 1000).toFixed(f < 10000 ? 2 : 1) + ' kHz';
    return sign(f < 100 ? f.toFixed(1) : String(Math.round(f))) + ' Hz';
  }

  // Level text: a plus sign from 0 up, d decimals (1 by default).
  function fmtDb(v, d) {
    var t = v.toFixed(d === undefined ? 1 : d);
    return (v >= 0 ? '+' : '') + sign(t) + ' dB';
  }

  // The leading number of a typed text, times 1000 when a "k" follows; NaN when there is none.
  function parseNum(s) {
    var t = String(s === undefined || s === null ? '' : s).trim().toLowerCase();
    var m = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?/.exec(t);
    if (!m) return NaN;
    var x = parseFloat(m[0]);
    if (t.slice(m[0].length).trim().charAt(0) === 'k') x *= 1000;
    return x;
  }

  function svg(tag, attrs) {
    var e = document.createElementNS(SVG, tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }

  function polar(r, deg) {
    var a = deg * Math.PI / 180;
    return [r * Math.sin(a), -r * Math.cos(a)];
  }

  function arc(r, a0, a1) {
    var p0 = polar(r, a0), p1 = polar(r, a1);
    var large = Math.abs(a1 - a0) > 180 ? 1 : 0, sweep = a1 > a0 ? 1 : 0;
    return 'M' + p0[0].toFixed(2) + ' ' + p0[1].toFixed(2) + 'A' + r + ' ' + r + ' 0 ' + large + ' ' +
      sweep + ' ' + p1[0].toFixed(2) + ' ' + p1[1].toFixed(2);
  }

  // A knob over o.min..o.max in a 122-unit square: 276 degree sweep from -138, 21 ticks.
  function knob(o) {
    o = o || {};
    var min = +o.min || 0, max = o.max === undefined ? 1 : +o.max;
    var log = o.skew === 'log' && min > 0 && max > min;
    var value = o.value === undefined ? (o.def === undefined ? min : +o.def) : +o.value;
    var def = o.def === undefined ? value : +o.def;
    var enabled = true;
    var fmt = o.format || function (v) { return sign(v.toFixed(2)); };

    function toPos(v) {
      if (max <= min) return 0;
      return clamp(log ? Math.log(v / min) / Math.log(max / min) : (v - min) / (max - min), 0, 1);
    }
    function fromPos(p) {
      p = clamp(p, 0, 1);
      return log ? min * Math.pow(max / min, p) : min + p * (max - min);
    }

    var root = el('div', 'oKnob' + (o.cls ? ' ' + o.cls : ''));
    root.tabIndex = 0;
    root.setAttribute('role', 'slider');
    if (o.label) root.setAttribute('aria-label', o.label);
    var pic = svg('svg', { viewBox: '-61 -61 122 122', class: 'oDial' });
    for (var i = 0; i <= 20; i++) {
      var a = -138 + 276 * i / 20, q0 = polar(i % 2 ? 53 : 55, a), q1 = polar(58, a);
      pic.appendChild(svg('line', { x1: q0[0], y1: q0[1], x2: q1[0], y2: q1[1], class: 'oTick' }));
    }
    pic.appendChild(svg('path', { d: arc(50, -138, 138), class: 'oTrack', fill: 'none' }));
    var valArc = svg('path', { class: 'oArc', fill: 'none' });
    pic.appendChild(valArc);
    pic.appendChild(svg('circle', { r: 38, class: 'oCap' }));
    var ptr = svg('line', { x1: 0, y1: -14, x2: 0, y2: -34, class: 'oPtr' });
    pic.appendChild(ptr);
    root.appendChild(pic);
    var txt = el('div', 'oVal');
    root.appendChild(txt);
    if (o.label) root.appendChild(el('div', 'oLab', o.label));

    function paint() {
      var p = toPos(value), a = -138 + 276 * p;
      var a0 = -138 + 276 * toPos(o.origin === undefined ? min : clamp(+o.origin, min, max));
      valArc.setAttribute('d', Math.abs(a - a0) > 0.5 ? arc(50, Math.min(a0, a), Math.max(a0, a)) : '');
      ptr.setAttribute('transform', 'rotate(' + a.toFixed(2) + ')');
      txt.textContent = fmt(value);
      root.setAttribute('aria-valuetext', txt.textContent);
    }
    function set(v) {
      v = +v;
      if (v !== v) return;
      value = clamp(v, Math.min(min, max), Math.max(min, max));
      paint();
    }
    function user(v) {
      if (!enabled) return;
      var before = value;
      set(v);
      if (value !== before && o.onInput) o.onInput(value);
    }

    var drag = null;
    root.addEventListener('pointerdown', function (e) {
      if (e.button !== 0 || !enabled || e.target === txt) return;
      drag = { y: e.clientY, p: toPos(value) };
      try { root.setPointerCapture(e.pointerId); } catch (err) { /* no capture */ }
      e.preventDefault();
    });
    root.addEventListener('pointermove', function (e) {
      if (!drag) return;
      user(fromPos(drag.p + (drag.y - e.clientY) / 190 * (e.shiftKey ? 0.15 : 1)));
    });
    function end() { drag = null; }
    root.addEventListener('pointerup', end);
    root.addEventListener('pointercancel', end);
    root.addEventListener('wheel', function (e) {
      if (!enabled) return;
      e.preventDefault();
      user(fromPos(toPos(value) + (e.deltaY < 0 ? 1 : -1) * (e.shiftKey ? 0.002 : 0.012)));
    }, { passive: false });
    root.addEventListener('keydown', function (e) {
      var d = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[e.key];
      if (!d || !enabled) return;
      e.preventDefault();
      user(fromPos(toPos(value) + d * (e.shiftKey ? 0.001 : 0.01)));
    });
    root.addEventListener('dblclick', function () { user(def); });
    txt.addEventListener('click', function () {
      if (!enabled) return;
      var f = el('input', 'oEdit');
      f.value = txt.textContent;
      var done = false;
      function close(take) {
        if (done) return;
        done = true;
        if (take) {
          var x = parseNum(f.value);
          if (x === x) user(x);
        }
        if (f.parentNode) f.parentNode.replaceChild(txt, f);
        paint();
      }
      f.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') close(true);
        else if (e.key === 'Escape') close(false);
      });
      f.addEventListener('blur', function () { close(true); });
      txt.parentNode.replaceChild(f, txt);
      f.focus();
      f.select();
    });

    paint();
    return {
      el: root,
      set: set,
      get: function () { return value; },
      setEnabled: function (on) { enabled = !!on; root.classList.toggle('disabled', !enabled); }
    };
  }

  // A row of buttons, one per option; the current one carries "on".
  function seg(o) {
    o = o || {};
    var opts = o.options || [];
    var value = o.value === undefined ? (opts.length ? optVal(opts[0]) : null) : o.value;
    var enabled = true;
    var root = el('div', 'oSeg' + (o.cls ? ' ' + o.cls : ''));
    var buttons = opts.map(function (op) {
      var b = el('button', 'oSegB', optText(op));
      b.type = 'button';
      b.addEventListener('click', function () {
        if (!enabled || optVal(op) === value) return;
        set(optVal(op));
        if (o.onChange) o.onChange(value);
      });
      root.appendChild(b);
      return b;
    });
    function optVal(op) { return op && typeof op === 'object' ? op.value : op; }
    function optText(op) { return op && typeof op === 'object' ? op.text : String(op); }
    function set(v) {
      value = v;
      buttons.forEach(function (b, i) { b.classList.toggle('on', optVal(opts[i]) === v); });
    }
    set(value);
    return {
      el: root,
      set: set,
      get: function () { return value; },
      setEnabled: function (on) { enabled = !!on; root.classList.toggle('disabled', !enabled); }
    };
  }

  window.Ombrel = {
    clamp: clamp, el: el, fmtHz: fmtHz, fmtDb: fmtDb, parseNum: parseNum, knob: knob, seg: seg
  };
})();
