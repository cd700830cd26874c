// Browser preview of the tape machine: Input into a slightly asymmetric soft curve whose depth follows
// Saturation, the head's high-frequency loss, wow and flutter as a moving delay whose depth follows Age,
// and hiss under the sound; automatic gain takes the Input back out, then Output.
// Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  var BASE_MS = 6;        // centre of the moving delay, ms
  var WOW_HZ = 0.55, FLUTTER_HZ = 6.3;
  var WOW_MS = 0.4, FLUTTER_MS = 0.03;   // their depths at Age 100 %, ms
  g.registerProcessor('tape', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.setLatency(BASE_MS * this.sr / 1000); this.reset(); }
    reset() {
      this.dl = new D.Line(Math.ceil(this.sr * 0.02)); this.dr = new D.Line(Math.ceil(this.sr * 0.02));
      this.zl = 0; this.zr = 0; this.ph = 0; this.ph2 = 0; this.wf = 0; this.seed = 22222;
    }
    noise() { this.seed = (this.seed * 1664525 + 1013904223) >>> 0; return this.seed / 2147483648 - 1; }
    run(l, r, n) {
      var sr = this.sr, pre = D.dbToGain(this.sv('input', 3)), s = this.sv('sat', 50) / 100;
      var auto = this.v('auto', 1) >= 0.5, post = D.dbToGain(this.sv('out', 0)) / (auto ? pre : 1);
      var age = this.v('age', 100) / 100, k = 0.5 + 2.5 * s;
      var hf = Math.exp(-D.TAU * 15000 / (1 + 0.3 * age) / sr);
      var hiss = this.v('noise', 1) >= 0.5 ? D.dbToGain(-74 + this.v('hiss', 0)) : 0, base = BASE_MS * sr / 1000;
      var dw = D.TAU * WOW_HZ / sr, df = D.TAU * FLUTTER_HZ / sr, ms = sr / 1000, prev = this.delayAt();
      for (var i = 0; i < n; i++) {
        this.ph = (this.ph + dw) % D.TAU; this.ph2 = (this.ph2 + df) % D.TAU;
        var d = base + age * ms * (WOW_MS * Math.sin(this.ph) + FLUTTER_MS * Math.sin(this.ph2));
        var x = pre * l[i], y = pre * r[i];
        // A curve with a touch of even order: softer on one side, still 0 at 0.
        x = Math.tanh(k * (x + 0.1 * s * x * x)) / k;
        y = Math.tanh(k * (y + 0.1 * s * y * y)) / k;
        this.zl = x + (this.zl - x) * hf; this.zr = y + (this.zr - y) * hf;
        this.dl.push(this.zl); this.dr.push(this.zr);
        l[i] = (this.dl.read(d) + hiss * this.noise()) * post;
        r[i] = (this.dr.read(d) + hiss * this.noise()) * post;
      }
      // Speed deviation in percent: how fast the delay changes.
      this.wf = (prev - this.delayAt()) / n * 100;
      this.hissDb = hiss > 0 ? D.gainToDb(hiss * 0.577) : -120;
    }
    delayAt() {
      var ms = this.sr / 1000, age = this.v('age', 100) / 100;
      return age * ms * (WOW_MS * Math.sin(this.ph) + FLUTTER_MS * Math.sin(this.ph2));
    }
    meters() { return { wf: this.wf, wfR: this.wf, hiss: this.hissDb }; }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
