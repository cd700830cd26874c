// Preview audio frame for the browser preview. In an audio-worklet scope it defines the frame that the
// module preview scripts extend (parameters, latency, bypass, meters) and a few shared building blocks;
// loaded as a page script it defines nothing and registers nothing.
(function (g) {
  'use strict';
  var inWorklet = typeof g.AudioWorkletProcessor === 'function' && typeof g.registerProcessor === 'function' &&
    typeof g.document === 'undefined';
  if (!inWorklet) return;

  var TAU = 2 * Math.PI;
  var METER_HZ = 30;      // meter reports per second
  var BPM = 104;          // the preview's tempo: the drum loop's

  function dbToGain(db) { return Math.pow(10, db / 20); }
  function gainToDb(v) { return v > 1e-6 ? 20 * Math.log10(v) : -120; }
  function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }
  function num(v, d) { return typeof v === 'number' && isFinite(v) ? v : d; }
  // One-pole smoothing coefficient for a time constant in ms at rate sr.
  function coef(ms, sr) { return ms > 0 ? Math.exp(-1000 / (ms * sr)) : 0; }

  // Delay line with fractional (linear) reads; `size` samples of history.
  class Line {
    constructor(size) { this.b = new Float32Array(Math.max(2, size | 0)); this.w = 0; }
    push(x) { this.b[this.w] = x; this.w = (this.w + 1) % this.b.length; }
    // The sample written d samples before the last one (d >= 0, fractional allowed).
    read(d) {
      var n = this.b.length, p = this.w - 1 - clamp(d, 0, n - 2), i = Math.floor(p), f = p - i;
      var a = this.b[(i % n + n) % n], b = this.b[((i + 1) % n + n) % n];
      return a + (b - a) * f;
    }
    clear() { this.b.fill(0); }
  }

  // Direct-form I biquad with RBJ cookbook designs (f0 in Hz, q, gain in dB).
  class Biquad {
    constructor() { this.b0 = 1; this.b1 = this.b2 = this.a1 = this.a2 = 0; this.clear(); }
    clear() { this.x1 = this.x2 = this.y1 = this.y2 = 0; }
    design(type, f0, q, db, sr) {
      var w = TAU * clamp(f0, 5, sr * 0.49) / sr, c = Math.cos(w), s = Math.sin(w), al = s / (2 * q);
      var A = Math.pow(10, (db || 0) / 40), b0, b1, b2, a0, a1, a2;
      if (type === 'lp') { b0 = (1 - c) / 2; b1 = 1 - c; b2 = b0; a0 = 1 + al; a1 = -2 * c; a2 = 1 - al; }
      else if (type === 'hp') { b0 = (1 + c) / 2; b1 = -(1 + c); b2 = b0; a0 = 1 + al; a1 = -2 * c; a2 = 1 - al; }
      else if (type === 'bp') { b0 = al; b1 = 0; b2 = -al; a0 = 1 + al; a1 = -2 * c; a2 = 1 - al; }
      else { b0 = 1 + al * A; b1 = -2 * c; b2 = 1 - al * A; a0 = 1 + al / A; a1 = -2 * c; a2 = 1 - al / A; }
      this.b0 = b0 / a0; this.b1 = b1 / a0; this.b2 = b2 / a0; this.a1 = a1 / a0; this.a2 = a2 / a0;
      return this;
    }
    run(x) {
      var y = this.b0 * x + this.b1 * this.x1 + this.b2 * this.x2 - this.a1 * this.y1 - this.a2 * this.y2;
      this.x2 = this.x1; this.x1 = x; this.y2 = this.y1; this.y1 = y;
      return y;
    }
  }

  // Stereo frame. A module script extends it and overrides:
  //   changed()          the values in this.p changed (knobs and held values by their ids)
  //   run(l, r, n)       process n samples in place while the module is on
  //   meters()           the module's own report keys, read about 30 times a second
  //   reset()            forget the audio state (also after a non-finite output)
  // reads values with v(id, default), continuous ones with sv(id, default), and calls
  // setLatency(samples) when its processing delays the sound.
  class OmbrelFrame extends g.AudioWorkletProcessor {
    constructor(options) {
      super();
      this.sr = g.sampleRate;
      this.p = {};                  // knob and held values by id
      this.latency = 0;             // samples of delay the module adds
      this.inPk = 0; this.outPk = 0;   // peaks since the last report, linear
      this.untilReport = 0;         // samples until the next report
      this.wasOff = false;          // the module was bypassed in the last block
      this.glides = {};             // id -> { v, blk } of the values read through sv()
      this.blk = 0;                 // blocks processed
      this.glide = Math.exp(-128 / (0.03 * this.sr));   // per-block factor of a 30 ms glide
      this.byL = new Line(256); this.byR = new Line(256);   // bypass path, delayed like the module
      var init = options && options.processorOptions && options.processorOptions.values;
      this.take(init);
      this.port.onmessage = (e) => { var d = e.data; if (d && typeof d === 'object') this.take(d.values); };
    }
    take(values) {
      if (!values || typeof values !== 'object') return;
      var any = false;
      for (var k in values) {
        var v = values[k];
        if (typeof v === 'boolean') v = v ? 1 : 0;
        if (typeof v === 'number' && isFinite(v)) { this.p[k] = v; any = true; }
      }
      if (any) this.changed();
    }
    // Value of id, or d when it was never sent.
    v(id, d) { return num(this.p[id], d); }
    // Value of id gliding toward a new setting over about 30 ms, one step per block: for gains, mixes
    // and other continuous knobs, so that turning them does not click.
    sv(id, d) {
      var t = this.v(id, d), s = this.glides[id];
      if (!s) { this.glides[id] = { v: t, blk: this.blk }; return t; }
      if (s.blk !== this.blk) {
        s.blk = this.blk;
        s.v = t + (s.v - t) * this.glide;
        if (Math.abs(s.v - t) <= 1e-6 * (1 + Math.abs(t))) s.v = t;
      }
      return s.v;
    }
    setLatency(n) {
      n = Math.max(0, Math.round(n));
      if (n === this.latency && this.byL.b.length >= n + 256) return;
      this.latency = n;
      this.byL = new Line(n + 256); this.byR = new Line(n + 256);
      this.port.postMessage({ type: 'latency', lat: n });
    }
    changed() { }
    run(l, r, n) { }
    meters() { return {}; }
    reset() { }
    process(inputs, outputs) {
      var inp = inputs[0] || [], out = outputs[0] || [];
      if (!out.length) return true;
      this.blk++;
      var n = out[0].length, l = out[0], r = out[1] || new Float32Array(n), i, pk = this.inPk;
      var a = inp[0], b = inp[1] || inp[0];
      for (i = 0; i < n; i++) {
        var x = a ? a[i] : 0, y = b ? b[i] : 0;
        if (!isFinite(x)) x = 0;
        if (!isFinite(y)) y = 0;
        l[i] = x; r[i] = y;
        var m = Math.max(Math.abs(x), Math.abs(y));
        if (m > pk) pk = m;
      }
      this.inPk = pk;
      var off = this.v('bypass', 0) >= 0.5, d = this.latency, bl = this.byL, br = this.byR;
      for (i = 0; i < n; i++) { bl.push(l[i]); br.push(r[i]); }
      if (off) {
        for (i = 0; i < n; i++) { l[i] = bl.read(d + n - 1 - i); r[i] = br.read(d + n - 1 - i); }
      } else {
        if (this.wasOff) this.reset();
        this.run(l, r, n);
      }
      this.wasOff = off;
      pk = this.outPk;
      for (i = 0; i < n; i++) {
        if (!isFinite(l[i]) || !isFinite(r[i])) { l.fill(0); r.fill(0); this.reset(); break; }
        var o = Math.max(Math.abs(l[i]), Math.abs(r[i]));
        if (o > pk) pk = o;
      }
      this.outPk = pk;
      this.untilReport -= n;
      if (this.untilReport <= 0) {
        this.untilReport += Math.round(this.sr / METER_HZ);
        var rep = this.v('bypass', 0) >= 0.5 ? {} : this.meters();
        rep.type = 'meter'; rep.live = true; rep.inPk = this.inPk; rep.outPk = this.outPk; rep.latency = this.latency;
        this.port.postMessage(rep);
        this.inPk = this.outPk = 0;
      }
      return true;
    }
  }

  g.OmbrelFrame = OmbrelFrame;
  g.OmbrelDsp = { TAU: TAU, BPM: BPM, Line: Line, Biquad: Biquad, dbToGain: dbToGain, gainToDb: gainToDb,
    clamp: clamp, coef: coef };
})(typeof globalThis !== 'undefined' ? globalThis : this);
