// Browser preview of the saturator: Drive into a soft (tanh) curve, Tone as a tilt around 1 kHz,
// automatic gain that holds the driven sound at the loudness of the input, then Mix against the clean
// sound and Output. "heat" is how many dB the curve flattens the block's peak.
// Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  g.registerProcessor('sat', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.reset(); }
    reset() {
      this.zl = 0; this.zr = 0;        // tilt low-pass states
      this.eIn = 1e-6; this.eOut = 1e-6;   // input and output power, slow
      this.ag = 1;                     // automatic gain, linear
      this.heat = 0;
    }
    run(l, r, n) {
      var drive = D.dbToGain(this.sv('drive', 10)), t = this.sv('tone', 0) / 100, mix = this.sv('mix', 100) / 100;
      var out = D.dbToGain(this.sv('out', 0)), auto = this.v('auto', 1) >= 0.5;
      var lo = D.dbToGain(-6 * t), hi = D.dbToGain(6 * t), a = Math.exp(-D.TAU * 1000 / this.sr);
      var slow = D.coef(300, this.sr), pk = 0;
      for (var i = 0; i < n; i++) {
        var x = l[i], y = r[i];
        var u = Math.tanh(drive * x) / drive, v = Math.tanh(drive * y) / drive;
        this.zl = u + (this.zl - u) * a; this.zr = v + (this.zr - v) * a;
        u = lo * this.zl + hi * (u - this.zl); v = lo * this.zr + hi * (v - this.zr);
        this.eIn = 0.5 * (x * x + y * y) + (this.eIn - 0.5 * (x * x + y * y)) * slow;
        this.eOut = 0.5 * (u * u + v * v) + (this.eOut - 0.5 * (u * u + v * v)) * slow;
        if (auto && this.eIn > 1e-9) this.ag = Math.min(16, Math.sqrt(this.eIn / (this.eOut + 1e-12)));
        else if (!auto) this.ag = 1;
        u *= this.ag; v *= this.ag;
        l[i] = (x + (u - x) * mix) * out; r[i] = (y + (v - y) * mix) * out;
        pk = Math.max(pk, Math.abs(x), Math.abs(y));
      }
      var k = drive * pk;
      this.heat = k > 1e-6 ? Math.max(0, D.gainToDb(k) - D.gainToDb(Math.tanh(k))) : 0;
    }
    meters() { return { heat: this.heat }; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
