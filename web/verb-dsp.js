// Browser preview of the reverb: two diffusing all-passes into an eight-line feedback delay network with
// an orthogonal (Hadamard) mix. Each line's loop gain is set so its sound falls 60 dB in Decay seconds;
// Size scales the line lengths and Tone damps the highs in the loop; Mix sets the tail against the dry.
// Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  var LINES_MS = [29.7, 37.1, 41.1, 43.7, 53.3, 59.9, 67.7, 73.1];   // line lengths at Size 100 %, ms
  var AP_MS = [4.77, 3.59];                                          // diffusers, ms
  g.registerProcessor('verb', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.reset(); }
    reset() {
      var sr = this.sr;
      this.lines = LINES_MS.map(function (ms) { return new D.Line(Math.ceil(ms * sr / 1000) + 4); });
      this.aps = [0, 1].map(function () { return AP_MS.map(function (ms) { return new D.Line(Math.ceil(ms * sr / 1000) + 4); }); });
      this.damp = new Float64Array(8);   // loop low-pass states
      this.len = new Float64Array(8); this.gain = new Float64Array(8);   // line lengths (samples), loop gains
      this.o = new Float64Array(8); this.ins = new Float64Array(2);      // per-sample scratch
      this.wet = 0;
    }
    run(l, r, n) {
      var sr = this.sr, decay = Math.max(0.05, this.v('decay', 2.2)), size = 0.35 + 0.65 * this.v('size', 55) / 100;
      var mix = this.sv('mix', 30) / 100, lines = this.lines, aps = this.aps, damp = this.damp;
      var len = this.len, gain = this.gain, o = this.o, ins = this.ins;
      for (var j = 0; j < 8; j++) {
        len[j] = LINES_MS[j] * size * sr / 1000;
        gain[j] = Math.pow(10, -3 * len[j] / (decay * sr));
      }
      var dc = Math.exp(-D.TAU * (20000 - 17000 * this.v('damping', 40) / 100) / sr), pk = this.wet;
      for (var i = 0; i < n; i++) {
        ins[0] = l[i]; ins[1] = r[i];
        for (var c = 0; c < 2; c++) {
          for (var k = 0; k < 2; k++) {   // Schroeder all-pass, coefficient 0.6
            var ap = aps[c][k], dd = AP_MS[k] * sr / 1000 - 1, z = ap.read(dd), w = ins[c] + 0.6 * z;
            ap.push(w); ins[c] = z - 0.6 * w;
          }
        }
        for (j = 0; j < 8; j++) {
          var y = lines[j].read(len[j] - 1);
          damp[j] = y + (damp[j] - y) * dc;
          o[j] = damp[j] * gain[j];
        }
        // Hadamard mix of eight (three butterfly stages), scaled to stay orthogonal.
        for (var h = 1; h < 8; h *= 2) {
          for (var s = 0; s < 8; s += 2 * h) {
            for (var q = s; q < s + h; q++) { var a = o[q], b = o[q + h]; o[q] = a + b; o[q + h] = a - b; }
          }
        }
        for (j = 0; j < 8; j++) lines[j].push(o[j] * 0.3535533905932738 + (j & 1 ? ins[1] : ins[0]) * 0.5);
        var wl = (damp[0] + damp[2] + damp[4] + damp[6]) * 0.5, wr = (damp[1] + damp[3] + damp[5] + damp[7]) * 0.5;
        pk = Math.max(pk, Math.abs(wl), Math.abs(wr));
        l[i] += (wl - l[i]) * mix; r[i] += (wr - r[i]) * mix;
      }
      this.wet = pk;
    }
    meters() { var m = { wet: this.wet, rt: Math.max(0.05, this.v('decay', 2.2)) }; this.wet = 0; return m; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
