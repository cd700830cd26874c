// Browser preview of the "limit" module: an audio-worklet processor on the preview frame.
// Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  g.registerProcessor('limit', class extends g.OmbrelFrame { });
})(typeof globalThis !== 'undefined' ? globalThis : this);
