// Browser preview of the FX board: phaser, chorus and tremolo in series, each on its own switch.
// Phaser: four all-pass stages swept around the held centre with feedback, Phaser Mix against its input.
// Chorus: a delay of about 12 ms swung by a slow LFO (opposite phases left and right) through the held
// tone filter, Chorus Mix against its input. Tremolo: a sine gain dip of Trem Depth. Mix sets the board
// against the dry sound. Loaded as a page script it does nothing.
(function (g) {
  'use strict';
  if (typeof g.registerProcessor !== 'function' || typeof g.OmbrelFrame !== 'function' ||
      typeof g.document !== 'undefined') return;
  var D = g.OmbrelDsp;
  g.registerProcessor('fxboard', class extends g.OmbrelFrame {
    constructor(o) { super(o); this.phPh = 0; this.chPh = 0; this.trPh = 0; this.reset(); }
    reset() {
      var sr = this.sr;
      this.ap = [new Float64Array(8), new Float64Array(8)];   // per channel: four stages, input and output state
      this.fbk = [0, 0];
      this.cl = [new D.Line(Math.ceil(sr * 0.04)), new D.Line(Math.ceil(sr * 0.04))];
      this.tz = [0, 0];
      this.trL = 1;
    }
    run(l, r, n) {
      var sr = this.sr, v = this.v.bind(this), sv = this.sv.bind(this), chans = [l, r];
      var ph = v('phOn', 0) >= 0.5, ch = v('chOn', 1) >= 0.5, tr = v('trOn', 0) >= 0.5, mix = sv('mix', 100) / 100;
      var phMix = sv('phMix', 50) / 100, phFb = v('phFeedback', 30) / 100, phDepth = v('phDepth', 60) / 100;
      var phC = v('phCentre', 700), chMix = sv('chMix', 45) / 100, chDepth = v('chDepth', 45) / 100;
      var ta = Math.exp(-D.TAU * v('chTone', 9000) / sr), trDepth = sv('trDepth', 60) / 100;
      var phStep = v('phRate', 0.5) / sr, chStep = v('chRate', 0.5) / sr, trStep = v('trRate', 5) / sr;
      for (var i = 0; i < n; i++) {
        this.phPh = (this.phPh + phStep) % 1; this.chPh = (this.chPh + chStep) % 1; this.trPh = (this.trPh + trStep) % 1;
        var fc = phC * Math.pow(2, 2 * phDepth * Math.sin(D.TAU * this.phPh));
        var t = Math.tan(Math.PI * Math.min(fc, sr * 0.45) / sr), a1 = (t - 1) / (t + 1);
        this.trL = tr ? 1 - trDepth * (0.5 + 0.5 * Math.sin(D.TAU * this.trPh)) : 1;
        for (var c = 0; c < 2; c++) {
          var x = chans[c][i], y = x;
          if (ph) {
            var s = this.ap[c], u = y + phFb * this.fbk[c];
            for (var k = 0; k < 4; k++) {   // first-order all-pass: out = a1 (in - out1) + in1
              var o = a1 * u + s[2 * k] - a1 * s[2 * k + 1];
              s[2 * k] = u; s[2 * k + 1] = o; u = o;
            }
            this.fbk[c] = D.clamp(u, -4, 4);
            y = y + (u - y) * phMix;
          }
          if (ch) {
            var lfo = Math.sin(D.TAU * this.chPh + (c ? Math.PI : 0));
            var dms = 12 + 6 * chDepth * lfo, wet = this.cl[c].read(dms * sr / 1000);
            this.cl[c].push(y);
            this.tz[c] = wet + (this.tz[c] - wet) * ta;
            y = y + (this.tz[c] - y) * chMix;
          } else {
            this.cl[c].push(y);
          }
          y *= this.trL;
          chans[c][i] = x + (y - x) * mix;
        }
      }
    }
    meters() {
      var on = ['phOn', 'chOn', 'trOn'].some((k) => this.v(k, k === 'chOn' ? 1 : 0) >= 0.5) && this.v('mix', 100) > 0;
      return { act: on ? 1 : 0, phPh: this.phPh, chPh: this.chPh, trPh: this.trPh, trL: this.trL };
    }
  });
})(typeof globalThis !== 'undefined' ? globalThis : this);
