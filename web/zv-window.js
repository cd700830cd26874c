// Window sizing: the design size, the window-size menu and its stored choice.
(function () {
  'use strict';

  var SIZES = [
    ['0.75', '75 %'], ['0.9', '90 %'], ['1', '100 %'], ['1.1', '110 %'],
    ['1.25', '125 %'], ['1.5', '150 %'], ['fit', 'Fit']
  ];
  var PREFIX = 'zvwin2.';   // local storage key prefix of the stored choice

  function known(v) {
    for (var i = 0; i < SIZES.length; i++) if (SIZES[i][0] === v) return true;
    return false;
  }

  function addCss() {
    if (document.getElementById('zvWinCss')) return;
    var s = document.createElement('style');
    s.id = 'zvWinCss';
    s.textContent =
      'html.win,body.win{height:100%}' +
      'body.win{margin:0;padding:0;overflow:hidden;display:grid;place-items:center}' +
      '.app.win{width:var(--w)!important;height:var(--h)!important;max-width:none!important;' +
      'flex:none!important;overflow:hidden!important;margin:0!important}' +
      '.zvWinSize{font-family:inherit;font-size:11px}';
    (document.head || document.documentElement).appendChild(s);
  }

  function init(app, w, h, key, select) {
    if (!app) return;
    w = +w || 1240;
    h = +h || 820;
    addCss();
    document.body.classList.add('win');
    document.documentElement.classList.add('win');
    app.classList.add('win');
    app.style.setProperty('--w', w + 'px');
    app.style.setProperty('--h', h + 'px');

    var store = PREFIX + key;
    var mode = null;
    try { mode = window.localStorage.getItem(store); } catch (e) { mode = null; }
    if (!mode || !known(mode)) mode = '1';

    var busy = false, timer = 0;
    function apply() {
      var fit = Math.min(window.innerWidth / (w + 16), window.innerHeight / (h + 16));
      fit = Math.min(2, Math.max(0.5, fit));
      var z = mode === 'fit' ? fit : mode === '1' ? Math.min(1, fit) : parseFloat(mode);
      app.style.zoom = String(z);
      busy = true;
      try {
        window.dispatchEvent(new Event('zvwindow'));
        window.dispatchEvent(new Event('resize'));
      } finally {
        busy = false;
      }
    }

    var sel = select || document.getElementById('winSize');
    if (sel) {
      sel.innerHTML = '';
      sel.classList.add('zvWinSize');
      SIZES.forEach(function (s) {
        var op = document.createElement('option');
        op.value = s[0];
        op.textContent = s[1];
        sel.appendChild(op);
      });
      sel.value = mode;
      sel.title = 'Window size \u2014 designed at ' + w + ' \u00d7 ' + h;
      sel.addEventListener('change', function () {
        if (!known(sel.value)) return;
        mode = sel.value;
        try { window.localStorage.setItem(store, mode); } catch (e) { /* not stored */ }
        apply();
      });
    }

    window.addEventListener('resize', function () {
      if (busy || (mode !== 'fit' && mode !== '1')) return;
      clearTimeout(timer);
      timer = setTimeout(apply, 80);
    });

    apply();
  }

  // For pages built at run time: window the element "app" once the document has loaded.
  function auto(key, w, h, palette) {
    function go() {
      var app = document.getElementById('app');
      if (!app || app.classList.contains('win')) return;
      var fin = document.getElementById('finish');
      if (palette && window.ZVFinish && typeof window.ZVFinish.init === 'function') {
        window.ZVFinish.init(key, palette, fin);
      }
      init(app, w, h, key);
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', go);
    else go();
  }

  window.ZVWindow = { SIZES: SIZES, init: init, auto: auto };

  var me = document.currentScript;
  if (me && me.hasAttribute('data-auto')) {
    auto(me.getAttribute('data-auto'),
      +me.getAttribute('data-w') || 1180,
      +me.getAttribute('data-h') || 760,
      me.getAttribute('data-palette'));
  }
})();
