// Preview sounds for the browser preview: builds the sound buffers the preview player feeds its chain.
// Loaded in every mode; it only defines functions.
(function () {
  'use strict';
  var O = window.Ombrel || (window.Ombrel = {});

  // Pink noise (Kellet's economy filter), scaled to the given RMS in dBFS, as an AudioBuffer.
  function pink(ctx, seconds, rmsDb) {
    var n = Math.max(1, Math.round(ctx.sampleRate * seconds));
    var buf = ctx.createBuffer(2, n, ctx.sampleRate);
    for (var c = 0; c < 2; c++) {
      var d = buf.getChannelData(c), b0 = 0, b1 = 0, b2 = 0, sum = 0;
      for (var i = 0; i < n; i++) {
        var w = Math.random() * 2 - 1;
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        d[i] = b0 + b1 + b2 + w * 0.1848;
        sum += d[i] * d[i];
      }
      var g = Math.pow(10, rmsDb / 20) / Math.sqrt(sum / n || 1);
      for (var j = 0; j < n; j++) d[j] *= g;
    }
    return buf;
  }

  O.sounds = { pink: pink };
  O.preview = null;    // the preview player, made only when the page runs without the application
})();
