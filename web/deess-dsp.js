// Browser preview of the de-esser: split-band reduction with relative detection. A band-pass around
// Frequency is compared with the whole signal; when the band stands above Threshold relative to it, the
// band (and only the band) is turned down, by at most Range, with the held release. The detector runs
// ahead of the sound by the look-ahead time. Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  g.registerProcessor('deess', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.changed(); this.reset(); }
    reset() {
      if (!this.det) { this.det = new D.Biquad(); this.bl = new D.Biquad(); this.br = new D.Biquad(); }
      this.det.clear(); this.bl.clear(); this.br.clear();
      this.eBand = 0; this.eAll = 0; this.red = 0; this.redPk = 0;
      if (this.dl) { this.dl.clear(); this.dr.clear(); }
    }
    changed() {
      var sr = this.sr, f = this.v('freq', 6500), w = this.v('width', 1.2);
      this.setLatency(this.v('look', 2) * sr / 1000);
      if (!this.dl || this.dl.b.length < this.latency + 2) {
        this.dl = new D.Line(this.latency + 2); this.dr = new D.Line(this.latency + 2);
      }
      if (!this.det) this.reset();
      // Band-pass of unit peak gain and the bandwidth Width in octaves.
      var q = Math.sqrt(Math.pow(2, w)) / (Math.pow(2, w) - 1);
      [this.det, this.bl, this.br].forEach(function (b) { b.design('bp', f, q, 0, sr); });
    }
    run(l, r, n) {
      var thr = this.v('thr', -14), range = this.sv('range', 8), d = this.latency;
      var fast = D.coef(2, this.sr), rel = D.coef(this.v('rel', 60), this.sr), pk = this.redPk;
      for (var i = 0; i < n; i++) {
        var x = 0.5 * (l[i] + r[i]), b = this.det.run(x);
        this.eBand = Math.max(b * b, this.eBand * fast);
        this.eAll = Math.max(x * x, this.eAll * fast);
        var over = this.eAll > 1e-8 ? 10 * Math.log10((this.eBand + 1e-20) / this.eAll) - thr : 0;
        var target = Math.min(range, Math.max(0, over));
        this.red = target > this.red ? target : target + (this.red - target) * rel;
        if (this.red > pk) pk = this.red;
        this.dl.push(l[i]); this.dr.push(r[i]);
        var a = this.dl.read(d), c = this.dr.read(d), k = D.dbToGain(-this.red) - 1;
        l[i] = a + k * this.bl.run(a); r[i] = c + k * this.br.run(c);
      }
      this.redPk = pk;
    }
    meters() { var m = { reduction: this.redPk, gr: this.redPk }; this.redPk = this.red; return m; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
