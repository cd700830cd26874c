// Browser preview of the compressor: a feed-forward compressor with a soft knee. The peak level of the
// louder channel above Threshold is reduced by Ratio (within the held range), the reduction rising with
// Attack and falling with Release; automatic make-up adds half the reduction a full-scale level would
// get, and Output follows. Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  // Reduction in dB (>= 0) for a level `over` dB above the threshold: knee k dB, ratio q, at most range.
  function curve(over, k, q, range) {
    var s = 1 - 1 / q, red;
    if (2 * over <= -k) red = 0;
    else if (2 * Math.abs(over) < k) red = s * (over + k / 2) * (over + k / 2) / (2 * k);
    else red = s * over;
    return Math.min(range, red);
  }
  g.registerProcessor('comp', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.reset(); }
    reset() { this.gr = 0; this.grPk = 0; }
    run(l, r, n) {
      var sr = this.sr, thr = this.v('thr', -18), q = Math.max(1, this.v('ratio', 3)), k = this.v('knee', 8);
      var range = this.v('range', 60), att = D.coef(this.v('att', 10), sr), rel = D.coef(this.v('rel', 120), sr);
      var makeup = (this.v('autoGain', 1) >= 0.5 ? 0.5 * curve(-thr, k, q, range) : 0) + this.v('makeup', 0);
      var post = makeup + this.sv('out', 0), pk = this.grPk;
      for (var i = 0; i < n; i++) {
        var lev = D.gainToDb(Math.max(Math.abs(l[i]), Math.abs(r[i])));
        var target = curve(lev - thr, k, q, range);
        this.gr = target + (this.gr - target) * (target > this.gr ? att : rel);
        if (this.gr > pk) pk = this.gr;
        var gn = D.dbToGain(post - this.gr);
        l[i] *= gn; r[i] *= gn;
      }
      this.grPk = pk;
    }
    meters() { var m = { gr: this.grPk }; this.grPk = this.gr; return m; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
