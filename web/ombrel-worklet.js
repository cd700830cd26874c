// Preview audio frame for the browser preview. In an audio-worklet scope it defines the frame that the
// module preview scripts extend; loaded as a page script it defines nothing and registers nothing.
(function (g) {
  'use strict';
  var inWorklet = typeof g.AudioWorkletProcessor === 'function' && typeof g.registerProcessor === 'function' &&
    typeof g.document === 'undefined';
  if (!inWorklet) return;

  // Stereo frame: copies input to output; a module script overrides run(l, r, n) to process in place.
  class OmbrelFrame extends g.AudioWorkletProcessor {
    constructor() {
      super();
      this.values = {};     // knob values by id, sent by the page
      this.port.onmessage = (e) => {
        var d = e.data;
        if (d && typeof d === 'object' && d.values && typeof d.values === 'object') {
          for (var k in d.values) this.values[k] = d.values[k];
        }
      };
    }
    run(l, r, n) { }
    process(inputs, outputs) {
      var inp = inputs[0] || [], out = outputs[0] || [];
      if (!out.length) return true;
      var n = out[0].length;
      for (var c = 0; c < out.length; c++) {
        var src = inp[Math.min(c, inp.length - 1)];
        if (src) out[c].set(src); else out[c].fill(0);
      }
      this.run(out[0], out[1] || out[0], n);
      return true;
    }
  }
  g.OmbrelFrame = OmbrelFrame;
})(typeof globalThis !== 'undefined' ? globalThis : this);
