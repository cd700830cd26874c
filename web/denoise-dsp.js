// Browser preview of the denoiser: a four-band downward expander over a tracked noise floor. Each band's
// floor follows the quietest stretches of its level (minimum tracking that creeps up slowly), and what
// stays within Sensitivity of the floor is lowered by up to Reduction; sound above it passes.
// Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  var EDGES = [250, 1500, 6000];   // band edges, Hz: four bands that sum back to the input
  g.registerProcessor('denoise', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.reset(); }
    reset() {
      var sr = this.sr;
      // Per channel: complementary one-pole low-passes split the signal into four bands.
      this.lp = [0, 1].map(function () { return EDGES.map(function (f) { return { a: Math.exp(-D.TAU * f / sr), z: 0 }; }); });
      this.split = [new Float64Array(4), new Float64Array(4)];   // this sample's four bands per channel
      this.pow = [1, 1, 1, 1];          // band power, smoothed
      this.floor = [1, 1, 1, 1];        // band power minimum, tracked (the floor is twice it)
      this.gain = [1, 1, 1, 1];
      this.red = 0;
      this.fast = D.coef(40, sr);       // band power smoothing
      this.creep = Math.pow(10, 3 / 10 / sr);   // the floor rises by at most 3 dB a second
      this.gRel = D.coef(this.v('release', 120), sr);
    }
    changed() { this.gRel = D.coef(this.v('release', 120), this.sr); }
    run(l, r, n) {
      var maxCut = D.dbToGain(-this.sv('reduction', 12)), sens = Math.pow(10, this.v('threshold', 4) / 10);
      var gAtt = D.coef(5, this.sr), sum = 0, bl = this.split;
      for (var i = 0; i < n; i++) {
        var ol = 0, or = 0;
        for (var c = 0; c < 2; c++) {
          var x = c ? r[i] : l[i], lp = this.lp[c], prev = 0;
          for (var k = 0; k < 3; k++) {
            lp[k].z = x + (lp[k].z - x) * lp[k].a;
            bl[c][k] = lp[k].z - prev; prev = lp[k].z;
          }
          bl[c][3] = x - prev;
        }
        for (var b = 0; b < 4; b++) {
          var e = 0.5 * (bl[0][b] * bl[0][b] + bl[1][b] * bl[1][b]);
          this.pow[b] = e + (this.pow[b] - e) * this.fast;
          var p = this.pow[b] + 1e-12;
          this.floor[b] = Math.min(p, this.floor[b] * this.creep);
          // Expander: full cut at the floor, none from Sensitivity x the floor up.
          var ratio = p / (2 * this.floor[b] * sens), target = ratio >= 1 ? 1 : Math.max(maxCut, ratio * ratio);
          var cf = target > this.gain[b] ? gAtt : this.gRel;
          this.gain[b] = target + (this.gain[b] - target) * cf;
          ol += bl[0][b] * this.gain[b]; or += bl[1][b] * this.gain[b];
        }
        l[i] = ol; r[i] = or;
      }
      for (var j = 0; j < 4; j++) sum += this.gain[j];
      this.red = -D.gainToDb(sum / 4);
    }
    meters() { return { reduction: this.red }; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
