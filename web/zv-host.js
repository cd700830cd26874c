// Host bridge: the page's side of the "zv" / "zvState" events, the send rules, the echo guard and
// the scaling of the face to the window it is shown in.
(function () {
  'use strict';

  var juce = window.__JUCE__;
  var backend = juce && typeof juce === 'object' ? juce.backend : null;
  var UI_MAX = 8000;    // longest view text sent, in characters
  var ECHO_MS = 250;    // a parameter set on the page ignores reports for this long, in ms

  function clock() { return (window.performance && performance.now) ? performance.now() : Date.now(); }
  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  function send(m) {
    try { backend.emitEvent('zv', m); } catch (e) { /* a failed send is dropped */ }
  }

  // Typed arrays become plain lists of numbers (the event bridge serialises as JSON).
  function plain(v) {
    if (ArrayBuffer.isView(v) && !(v instanceof DataView)) return Array.prototype.slice.call(v);
    return v;
  }

  var H = {
    active: !!(backend && typeof backend === 'object'), // the page runs inside the application
    clip: 1,          // share of the window that shows the page, 0.2..1
    touched: {},      // parameter id -> page clock (ms) of its last set
    sr: 0,            // processor sample rate from the latest push that carried one, Hz
    started: false    // the first state push has been handled
  };

  H.set = function (id, value) {
    if (!H.started || !H.active) return;
    H.touched[id] = clock();
    send({ t: 'set', id: id, v: value });
  };

  H.grab = function (id, on) {
    if (!H.active) return;
    send({ t: 'grab', id: id, v: !!on });
  };

  H.saveUi = function (text) {
    if (!H.started || !H.active) return;
    send({ t: 'ui', v: String(text).slice(0, UI_MAX) });
  };

  H.msg = function (obj) {
    if (!H.active) return;
    var v = obj;
    if (isObj(obj)) {
      v = {};
      Object.keys(obj).forEach(function (k) { v[k] = plain(obj[k]); });
    } else {
      v = plain(obj);
    }
    send({ t: 'msg', v: v });
  };

  H.fresh = function (id) {
    var t = H.touched[id];
    return t === undefined || clock() - t > ECHO_MS;
  };

  var attached = false;

  H.attach = function (o) {
    if (!H.active || attached || !o || !o.app) return;
    attached = true;
    var app = o.app;
    var width = +o.width || 1240, height = +o.height || 820;
    var scale = 1;            // current face scale
    var lastZoom;             // last zoom factor asked of the editor

    // 1. Hosted rules.
    var css = document.createElement('style');
    css.textContent =
      'body.hosted{background:#050506}' +
      'body.hosted.win{display:block!important;position:fixed!important;left:0!important;top:0!important;' +
      'overflow:hidden!important;min-height:0!important;margin:0!important;place-items:normal!important}' +
      'html:has(>body.hosted){overflow:hidden!important;background:#050506!important}' +
      '[data-zvhost]{zoom:1!important}' +
      'body.hosted .std{display:none!important}' +
      '.zvHostHide{visibility:hidden!important}' +
      '[data-zvhost]{border-radius:0!important}' +
      '#source,#play,.mon{display:none!important}';
    (document.head || document.documentElement).appendChild(css);

    // 2. Mark the body and hide the preview-only elements.
    document.body.classList.add('hosted');
    var hide = o.hide ? [].concat(o.hide) : [];
    hide.forEach(function (sel) {
      try {
        document.querySelectorAll(sel).forEach(function (el) { el.classList.add('zvHostHide'); });
      } catch (e) { /* a bad selector hides nothing */ }
    });

    // 3. The bridge owns the face's scale: its zoom reads the scale and ignores writes.
    app.style.removeProperty('zoom');
    app.setAttribute('data-zvhost', '');
    try {
      Object.defineProperty(app.style, 'zoom', {
        configurable: true,
        get: function () { return String(scale); },
        set: function () { }
      });
    } catch (e) { /* keep the plain property */ }
    var realComputed = window.getComputedStyle;
    window.getComputedStyle = function (el, pseudo) {
      var cs = realComputed.call(window, el, pseudo);
      if (el !== app || pseudo) return cs;
      return new Proxy(cs, {
        get: function (t, k) {
          if (k === 'zoom') return String(scale);
          if (k === 'getPropertyValue') {
            return function (n) { return n === 'zoom' ? String(scale) : t.getPropertyValue(n); };
          }
          var v = t[k];
          return typeof v === 'function' ? v.bind(t) : v;
        }
      });
    };

    // 4. Fit the face into the window by a transform.
    function fit() {
      var vw = window.innerWidth * H.clip, vh = window.innerHeight * H.clip;
      var z = Math.min(vw / width, vh / height);
      document.body.style.width = vw + 'px';
      document.body.style.height = vh + 'px';
      if (z > 0.05 && isFinite(z)) {
        scale = z;
        app.style.transform = 'scale(' + z + ')';
        app.style.transformOrigin = '0 0';
      }
    }
    window.addEventListener('resize', fit);
    // The fitted face never scrolls as a whole (focusing a control must not shift it).
    document.addEventListener('scroll', function (e) {
      var t = e.target, el = t === document ? document.scrollingElement : t;
      if (el && (el === document.body || el === document.documentElement) && (el.scrollLeft || el.scrollTop)) {
        el.scrollLeft = 0;
        el.scrollTop = 0;
      }
    }, true);
    if (window.ResizeObserver) new ResizeObserver(fit).observe(document.documentElement);

    // 5. The window script applied a size: fit, and ask the editor for the chosen window size.
    function sizeOf(mode) {
      var size = mode === 'fit' ? 1 : parseFloat(mode);
      return size && isFinite(size) ? size : 1;
    }
    var asked = null;         // the menu's value that made the last request
    window.addEventListener('zvwindow', function () {
      fit();
      var sel = document.getElementById('winSize');
      var mode = sel ? String(sel.value) : '1';
      var size = sizeOf(mode);
      if (size !== lastZoom) {
        lastZoom = size;
        asked = mode;
        send({ t: 'zoom', v: size });
        settleCheck();
      }
    });

    // A host may keep its window at another size than the one asked (it may not shrink, say), and the
    // window may reach its size only a while after the request (a host busy loading a session shows it
    // first at a size of its own): once the window has settled, after a request or any resize, the menu
    // shows the size the window really has, and the value asked while the window has that size.
    var settle = 0;
    function settleCheck() {
      clearTimeout(settle);
      settle = setTimeout(function () {
        var sel = document.getElementById('winSize');
        var real = window.innerWidth / width;
        if (!sel || !(real > 0)) return;
        var near = function (v) { return Math.abs(real - v) <= 0.02 * v; };
        var shown = 'fit';
        if (asked !== null && near(sizeOf(asked))) shown = asked;
        else {
          Array.prototype.forEach.call(sel.options, function (op) {
            var v = parseFloat(op.value);
            if (isFinite(v) && near(v)) shown = op.value;
          });
        }
        sel.value = shown;
        lastZoom = sizeOf(shown);
      }, 600);
    }
    window.addEventListener('resize', settleCheck);

    // 6. State pushes.
    backend.addEventListener('zvState', function (d) {
      if (!isObj(d)) return;
      if (typeof d.clip === 'number' && d.clip > 0.2 && d.clip <= 1 && Math.abs(d.clip - H.clip) > 0.004) {
        H.clip = d.clip;
        fit();
      }
      if (d.sr) {
        var sr = Number(d.sr);
        if (isFinite(sr) && sr > 0) H.sr = sr;
      }
      try {
        if (typeof d.ui === 'string' && o.onUi) o.onUi(d.ui);
      } catch (e) { /* the stream must never stop */ }
      try {
        if (o.onState) o.onState(d);
      } catch (e) { /* the stream must never stop */ }
      H.started = true;
    });

    // 7. Fit once and tell the editor the page is ready.
    fit();
    send({ t: 'ready' });
  };

  // Ready-made state handling for single-knob faces: a current slot ("A" or "B"), two slots each with
  // an amount (0..1) and a preset index, and a bypass flag, over "amount", "character" and "bypass".
  H.oneKnob = function (o) {
    o = o || {};
    var st = o.state || {};
    var count = Math.max(1, o.count | 0);
    var sent = {};
    function cur() { return st[st.slot === 'B' ? 'B' : 'A'] || (st[st.slot === 'B' ? 'B' : 'A'] = { amount: 0, preset: 0 }); }
    function values() {
      var c = cur(), v = { amount: c.amount, character: c.preset, bypass: !!st.bypass };
      if (o.params) {
        var more = o.params();
        for (var k in more) v[k] = more[k];
      }
      return v;
    }
    function push() {
      var v = values();
      Object.keys(v).forEach(function (k) {
        if (sent[k] !== v[k]) { sent[k] = v[k]; H.set(k, v[k]); }
      });
    }
    function save() {
      var out = { slot: st.slot === 'B' ? 'B' : 'A', A: st.A, B: st.B };
      if (o.extra) {
        var ex = o.extra();
        for (var k in ex) out[k] = ex[k];
      }
      H.saveUi(JSON.stringify(out));
    }
    function clampSlot(s) {
      if (!isObj(s)) return null;
      var a = Number(s.amount), p = Math.round(Number(s.preset));
      return {
        amount: isFinite(a) ? Math.min(1, Math.max(0, a)) : 0,
        preset: isFinite(p) ? Math.min(count - 1, Math.max(0, p)) : 0
      };
    }
    function onUi(text) {
      var d;
      try { d = JSON.parse(text); } catch (e) { return false; }
      if (!isObj(d)) return false;
      var a = clampSlot(d.A), b = clampSlot(d.B);
      if (a) st.A = a;
      if (b) st.B = b;
      if (d.slot === 'A' || d.slot === 'B') st.slot = d.slot;
      if (o.restore) o.restore(d);
      return true;
    }
    function onState(d) {
      var p = isObj(d.p) ? d.p : {}, changed = false, c = cur();
      if (typeof p.amount === 'number' && H.fresh('amount') && Math.abs(p.amount - c.amount) > 0.0001) {
        c.amount = p.amount; sent.amount = p.amount; changed = true;
      }
      if (typeof p.character === 'number' && H.fresh('character') && Math.round(p.character) !== c.preset) {
        c.preset = Math.round(p.character); sent.character = c.preset; changed = true;
      }
      if (typeof p.bypass === 'boolean' && H.fresh('bypass') && p.bypass !== !!st.bypass) {
        st.bypass = p.bypass; sent.bypass = p.bypass; changed = true;
      }
      if (o.take && o.take(p)) changed = true;
      if ((changed || typeof d.ui === 'string') && o.paint) o.paint();
    }
    return { push: push, save: save, onUi: onUi, onState: onState };
  };

  window.ZVHost = H;
})();
