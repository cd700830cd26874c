// Browser preview of the gate: a look-ahead gate with hysteresis and hold. It opens when the peak level
// passes Threshold, shuts once the level falls Hysteresis below it and the hold time has run out, and
// while shut lowers the sound by Range; opening takes the attack time, shutting the release time (both glide in dB).
// Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  g.registerProcessor('gate', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.reset(); this.changed(); }
    reset() {
      this.env = 0;      // detector peak envelope, linear
      this.open = false;
      this.held = 0;     // samples left of the hold time
      this.gdb = 0;      // gain applied now, dB
      if (this.dl) { this.dl.clear(); this.dr.clear(); }
    }
    changed() {
      var sr = this.sr;
      this.setLatency(this.v('look', 2) * sr / 1000);
      if (!this.dl || this.dl.b.length < this.latency + 2) {
        this.dl = new D.Line(this.latency + 2); this.dr = new D.Line(this.latency + 2);
      }
      this.envFall = D.coef(10, sr);
      this.att = D.coef(this.v('attack', 0.1), sr);
      this.rel = D.coef(this.v('release', 180), sr);
    }
    run(l, r, n) {
      var sr = this.sr, thr = this.v('threshold', -26), hyst = this.v('hyst', 4);
      var floor = -this.sv('range', 40), holdN = this.v('hold', 60) * sr / 1000;
      var up = D.dbToGain(thr), down = D.dbToGain(thr - hyst), d = this.latency;
      for (var i = 0; i < n; i++) {
        var x = Math.max(Math.abs(l[i]), Math.abs(r[i]));
        this.env = x > this.env ? x : x + (this.env - x) * this.envFall;
        if (this.env >= up) { this.open = true; this.held = holdN; }
        else if (this.open && this.env < down) { if (this.held > 0) this.held--; else this.open = false; }
        else if (this.open) this.held = holdN;
        var target = this.open ? 0 : floor, c = target > this.gdb ? this.att : this.rel;
        this.gdb = target + (this.gdb - target) * c;
        var gn = D.dbToGain(this.gdb);
        this.dl.push(l[i]); this.dr.push(r[i]);
        l[i] = this.dl.read(d) * gn; r[i] = this.dr.read(d) * gn;
      }
    }
    meters() { return { open: this.open ? 1 : 0, red: -this.gdb, gr: -this.gdb }; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
