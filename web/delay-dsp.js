// Browser preview of the delay: a feedback echo at the Note's length at 104 beats per minute. The
// repeats pass the held low cut and the Tone low-pass on every round and Feedback sends them back (above
// 100 % a soft curve holds them in bounds); Mix sets the echoes against the dry sound.
// Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  var BEATS = [2, 1, 0.5, 0.75, 1 / 3, 0.25];   // beats of the Note's six choices
  g.registerProcessor('delay', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.reset(); }
    reset() {
      var size = Math.ceil(this.sr * 2.5);
      this.dl = new D.Line(size); this.dr = new D.Line(size);
      this.tone = [new D.Biquad(), new D.Biquad()]; this.low = [new D.Biquad(), new D.Biquad()];
      this.wetL = 0; this.wetR = 0; this.tMs = 0;
    }
    run(l, r, n) {
      var sr = this.sr, div = Math.round(D.clamp(this.v('div', 2), 0, 5));
      this.tMs = 60000 / D.BPM * BEATS[div];
      var d = this.tMs * sr / 1000 - 1, fb = this.sv('feedback', 42) / 100, mix = this.sv('mix', 28) / 100;
      var tone = this.tone, low = this.low, hc = this.v('highcut', 7000), lc = this.v('lowcut', 120);
      tone.forEach(function (b) { b.design('lp', hc, 0.707, 0, sr); });
      low.forEach(function (b) { b.design('hp', lc, 0.707, 0, sr); });
      var pl = this.wetL, pr = this.wetR;
      for (var i = 0; i < n; i++) {
        var a = tone[0].run(low[0].run(this.dl.read(d))), b = tone[1].run(low[1].run(this.dr.read(d)));
        var fa = fb * a, fbb = fb * b;
        if (fb > 1) { fa = Math.tanh(fa); fbb = Math.tanh(fbb); }
        this.dl.push(l[i] + fa); this.dr.push(r[i] + fbb);
        l[i] += (a - l[i]) * mix; r[i] += (b - r[i]) * mix;
        pl = Math.max(pl, Math.abs(a)); pr = Math.max(pr, Math.abs(b));
      }
      this.wetL = pl; this.wetR = pr;
    }
    meters() {
      var m = { tL: this.tMs, tR: this.tMs, wetL: this.wetL, wetR: this.wetR };
      this.wetL = this.wetR = 0;
      return m;
    }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
