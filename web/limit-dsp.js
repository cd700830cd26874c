// Browser preview of the limiter: Gain into a look-ahead brick-wall limiter. The gain each sample needs
// to stay under Ceiling is held over the look-ahead window and averaged over it, so the gain is already
// down when the peak arrives; it recovers with the release time. Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  g.registerProcessor('limit', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.L = 0; this.changed(); }
    changed() {
      var L = Math.max(1, Math.round(this.v('look', 1.5) * this.sr / 1000));
      if (L !== this.L) { this.L = L; this.setLatency(L - 1); this.reset(); }
    }
    reset() {
      var L = this.L || 1;
      this.need = new Float32Array(L).fill(1);   // gain each of the last L samples needs
      this.held = new Float64Array(L).fill(1);   // the window minimum of `need` at each of the last L samples
      this.w = 0; this.sum = L; this.g = 1; this.grPk = 0; this.clip = 0;
      this.dl = new D.Line(L + 1); this.dr = new D.Line(L + 1);
    }
    run(l, r, n) {
      var L = this.L, pre = D.dbToGain(this.sv('gain', 6)), ceil = D.dbToGain(this.v('ceiling', -1));
      var post = D.dbToGain(this.sv('out', 0)), rel = D.coef(this.v('release', 150), this.sr), grPk = this.grPk;
      for (var i = 0; i < n; i++) {
        var a = l[i] * pre, b = r[i] * pre, pk = Math.max(Math.abs(a), Math.abs(b));
        this.need[this.w] = pk > ceil ? ceil / pk : 1;
        var m = 1;
        for (var j = 0; j < L; j++) if (this.need[j] < m) m = this.need[j];
        this.sum += m - this.held[this.w];
        this.held[this.w] = m;
        this.w = (this.w + 1) % L;
        var avg = Math.min(1, this.sum / L);
        // Down at once, back up with the release.
        this.g = avg < this.g ? avg : avg + (this.g - avg) * rel;
        this.dl.push(a); this.dr.push(b);
        var x = this.dl.read(L - 1) * this.g, y = this.dr.read(L - 1) * this.g;
        // Safety: rounding never lets a sample past the ceiling.
        var over = Math.max(Math.abs(x), Math.abs(y));
        if (over > ceil) { var s = ceil / over; x *= s; y *= s; this.clip = Math.max(this.clip, -D.gainToDb(s)); }
        l[i] = x * post; r[i] = y * post;
        var gr = -D.gainToDb(this.g);
        if (gr > grPk) grPk = gr;
      }
      this.grPk = grPk;
    }
    meters() { var m = { gr: this.grPk, clip: this.clip }; this.grPk = 0; this.clip = 0; return m; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
