// Browser preview of the auto filter: a 24 dB/octave resonant low-pass (two state-variable stages)
// whose cutoff a sine LFO sweeps Depth octaves around Frequency, one cycle per Note at 104 beats per
// minute, and Mix against the dry sound, then the held output trim. Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  var BEATS = [16, 8, 4, 2, 1, 0.5, 1 / 3, 0.25];   // beats per cycle of the Note's eight choices
  var CHUNK = 16;                                   // samples per cutoff update
  function stage() { return { s1: 0, s2: 0 }; }
  // One TPT state-variable low-pass step (g: tan(pi f / sr), k: 1 / Q).
  function svf(st, x, gg, k) {
    var hp = (x - (k + gg) * st.s1 - st.s2) / (1 + gg * (k + gg));
    var bp = gg * hp + st.s1; st.s1 = gg * hp + bp;
    var lp = gg * bp + st.s2; st.s2 = gg * bp + lp;
    return lp;
  }
  g.registerProcessor('afilter', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.ph = 0; this.reset(); }
    reset() { this.st = [stage(), stage(), stage(), stage()]; this.cut = this.v('freq', 900); this.lfo = 0; }
    run(l, r, n) {
      var sr = this.sr, div = Math.round(D.clamp(this.v('div', 4), 0, 7));
      var rate = D.BPM / 60 / BEATS[div], depth = this.sv('depth', 2), f0 = this.sv('freq', 900);
      var q = 0.5 + 9.5 * Math.pow(this.v('res', 35) / 100, 2), k = 1 / q, mix = this.sv('mix', 100) / 100;
      var trim = D.dbToGain(this.v('out', -3)), st = this.st, gg = 0;
      for (var i = 0; i < n; i++) {
        if (i % CHUNK === 0) {
          this.lfo = Math.sin(D.TAU * this.ph);
          this.cut = D.clamp(f0 * Math.pow(2, depth * this.lfo / 2), 20, Math.min(20000, sr * 0.45));
          gg = Math.tan(Math.PI * this.cut / sr);
        }
        this.ph = (this.ph + rate / sr) % 1;
        var a = svf(st[1], svf(st[0], l[i], gg, k), gg, Math.SQRT2);
        var b = svf(st[3], svf(st[2], r[i], gg, k), gg, Math.SQRT2);
        l[i] = (l[i] + (a - l[i]) * mix) * trim; r[i] = (r[i] + (b - r[i]) * mix) * trim;
      }
    }
    meters() { return { cutL: this.cut, cutR: this.cut, lfoL: this.lfo, lfoPh: this.ph }; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
