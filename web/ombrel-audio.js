// Preview sounds and the preview player for the browser preview. Loaded in every mode; it only defines
// functions: nothing here makes an audio context until a page asks for one (on the user's Play click).
(function () {
  'use strict';
  var O = window.Ombrel || (window.Ombrel = {});

  var BPM = 104;   // the drum loop's tempo; the module previews run their note values at it

  // Fixed-seed generator (LCG), values -1..1: the same loop every time.
  function noiseGen(seed) {
    var s = seed >>> 0;
    return function () { s = (s * 1664525 + 1013904223) >>> 0; return s / 2147483648 - 1; };
  }

  // Pink noise (Kellet's economy filter), scaled to the given RMS in dBFS, as an AudioBuffer.
  function pink(ctx, seconds, rmsDb) {
    var n = Math.max(1, Math.round(ctx.sampleRate * seconds));
    var buf = ctx.createBuffer(2, n, ctx.sampleRate);
    for (var c = 0; c < 2; c++) {
      var d = buf.getChannelData(c), b0 = 0, b1 = 0, b2 = 0, sum = 0;
      for (var i = 0; i < n; i++) {
        var w = Math.random() * 2 - 1;
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        d[i] = b0 + b1 + b2 + w * 0.1848;
        sum += d[i] * d[i];
      }
      var g = Math.pow(10, rmsDb / 20) / Math.sqrt(sum / n || 1);
      for (var j = 0; j < n; j++) d[j] *= g;
    }
    return buf;
  }

  // Two bars of drums at `bpm` (kick, snare, closed hats on the eighths), synthesised, peak -3 dBFS.
  function drums(ctx, bpm) {
    var sr = ctx.sampleRate, beat = 60 / (bpm || BPM), n = Math.round(8 * beat * sr);
    var buf = ctx.createBuffer(2, n, sr), L = buf.getChannelData(0), R = buf.getChannelData(1);
    var rnd = noiseGen(1234);
    function add(t0, len, pan, fn) {
      var i0 = Math.round(t0 * sr), m = Math.min(n - i0, Math.round(len * sr));
      for (var i = 0; i < m; i++) {
        var v = fn(i / sr);
        L[i0 + i] += v * (1 - pan); R[i0 + i] += v * (1 + pan);
      }
    }
    function kick(t0) {
      var ph = 0;
      add(t0, 0.45, 0, function (t) {
        ph += 2 * Math.PI * (45 + 85 * Math.exp(-t / 0.035)) / sr;
        return 0.9 * Math.sin(ph) * Math.exp(-t / 0.16) + 0.25 * rnd() * Math.exp(-t / 0.004);
      });
    }
    function snare(t0) {
      var lp = 0, ph = 0;
      add(t0, 0.3, 0.05, function (t) {
        var w = rnd(); lp += 0.55 * (w - lp);
        ph += 2 * Math.PI * 185 / sr;
        return 0.45 * (w - lp) * Math.exp(-t / 0.07) + 0.35 * Math.sin(ph) * Math.exp(-t / 0.05);
      });
    }
    function hat(t0, open) {
      var x1 = 0, y = 0;
      add(t0, open ? 0.25 : 0.06, -0.25, function (t) {
        var w = rnd(); y = 0.6 * (y + w - x1); x1 = w;   // first-order high-pass of white noise
        return 0.22 * y * Math.exp(-t / (open ? 0.09 : 0.018));
      });
    }
    for (var b = 0; b < 8; b++) {
      var t = b * beat;
      if (b % 4 === 0 || b % 4 === 2) kick(t);
      if (b === 6) kick(t + beat / 2);
      if (b % 2 === 1) snare(t);
      hat(t, false);
      hat(t + beat / 2, b === 7);
    }
    var pk = 0;
    for (var i = 0; i < n; i++) pk = Math.max(pk, Math.abs(L[i]), Math.abs(R[i]));
    var k = pk > 0 ? Math.pow(10, -3 / 20) / pk : 1;
    for (i = 0; i < n; i++) { L[i] *= k; R[i] *= k; }
    return buf;
  }

  var SOUNDS = { loop: 'Drum loop', pink: 'Pink noise' };
  var frameLoaded = new WeakMap();    // context -> promise of the shared worklet frame

  // A module's preview unit in `ctx`: { id, input, output, latency, set(values), node }.
  // Units registered in O.units (by the page) are built by their own function; every other module is
  // an audio-worklet processor from "<id>-dsp.js" on the shared frame. Rejects when the script does not
  // load or does not register the processor. onReport(report) receives the unit's meter reports.
  function makeUnit(ctx, id, values, onReport) {
    if (O.units && typeof O.units[id] === 'function') {
      return Promise.resolve().then(function () { return O.units[id](ctx, values, onReport); });
    }
    if (!ctx.audioWorklet) return Promise.reject(new Error('no audio worklets'));
    var base = O.base || '';
    var frame = frameLoaded.get(ctx);
    if (!frame) { frame = ctx.audioWorklet.addModule(base + 'ombrel-worklet.js'); frameLoaded.set(ctx, frame); }
    return frame.then(function () { return ctx.audioWorklet.addModule(base + id + '-dsp.js'); }).then(function () {
      var node = new AudioWorkletNode(ctx, id, {
        numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
        channelCount: 2, channelCountMode: 'explicit', processorOptions: { values: values || {} }
      });
      var unit = {
        id: id, node: node, input: node, output: node, latency: 0,
        set: function (v) { node.port.postMessage({ values: v }); }
      };
      node.port.onmessage = function (e) {
        var d = e.data;
        if (!d || typeof d !== 'object') return;
        if (typeof d.lat === 'number') unit.latency = d.lat;
        if (typeof d.latency === 'number') unit.latency = d.latency;
        if (d.type === 'meter' && onReport) onReport(d);
      };
      return unit;
    });
  }

  function dbGain(db) { return Math.pow(10, (Number(db) || 0) / 20); }

  // The preview player. Options:
  //   values(id)        the values to send module `id` (its knobs and held values)
  //   rack()            { in, out, blend, bypass } of the rack
  //   onReport(id, r)   a module's meter report
  //   AudioContext      the constructor to use (the browser's by default)
  // It is made on the user's click; start() must be called in that click.
  function Player(opts) {
    this.o = opts || {};
    var AC = this.o.AudioContext || window.AudioContext || window.webkitAudioContext;
    this.ctx = new AC();
    var ctx = this.ctx;
    this.sr = ctx.sampleRate;
    this.playing = false;
    this.chain = [];         // module ids wired now, in order
    this.units = {};         // id -> unit (built once, re-used)
    this.failed = {};        // id -> true for modules whose preview did not load
    this.pending = {};       // id -> promise of a unit being built
    this.soundName = SOUNDS.loop;
    this.sound = 'loop';
    this.buffers = {};
    this.src = null;
    this.wiring = 0;         // generation of the last chain asked for
    // Input gain, the chain, the blend against the delayed dry path, output gain, monitor level.
    this.inGain = ctx.createGain();
    this.dry = ctx.createDelay(2);
    this.dryGain = ctx.createGain();
    this.wetGain = ctx.createGain();
    this.outGain = ctx.createGain();
    this.monitor = ctx.createGain();
    this.anIn = ctx.createAnalyser(); this.anIn.fftSize = 2048;
    this.anOut = ctx.createAnalyser(); this.anOut.fftSize = 2048;
    this.inGain.connect(this.dry); this.dry.connect(this.dryGain); this.dryGain.connect(this.outGain);
    this.wetGain.connect(this.outGain);
    this.inGain.connect(this.anIn);
    this.outGain.connect(this.monitor); this.outGain.connect(this.anOut);
    this.monitor.connect(ctx.destination);
    this.inGain.connect(this.wetGain);   // the empty chain
    this.buf = new Float32Array(2048);
    this.setRack();
  }

  Player.prototype.setRack = function () {
    var r = (this.o.rack && this.o.rack()) || {}, t = this.ctx.currentTime;
    var blend = Math.min(1, Math.max(0, (typeof r.blend === 'number' ? r.blend : 100) / 100));
    if (r.bypass) blend = 0;
    this.inGain.gain.setTargetAtTime(dbGain(r.in), t, 0.01);
    this.outGain.gain.setTargetAtTime(dbGain(r.out), t, 0.01);
    this.wetGain.gain.setTargetAtTime(blend, t, 0.01);
    this.dryGain.gain.setTargetAtTime(1 - blend, t, 0.01);
  };

  Player.prototype.setValues = function (id) {
    var u = this.units[id];
    if (u && this.o.values) u.set(this.o.values(id));
  };

  // The chain's latency in samples: the sum of its units'.
  Player.prototype.latency = function () {
    var self = this;
    return this.chain.reduce(function (s, id) { return s + (self.units[id] ? self.units[id].latency || 0 : 0); }, 0);
  };

  Player.prototype.unit = function (id) {
    var self = this;
    if (this.units[id]) return Promise.resolve(this.units[id]);
    if (this.failed[id]) return Promise.resolve(null);
    if (!this.pending[id]) {
      var values = this.o.values ? this.o.values(id) : {};
      var report = function (r) { if (self.o.onReport) self.o.onReport(id, r); };
      this.pending[id] = makeUnit(this.ctx, id, values, report).then(function (u) {
        self.units[id] = u;
        if (self.o.values) u.set(self.o.values(id));   // knobs moved while it was loading
        return u;
      }, function () {
        self.failed[id] = true;
        return null;
      });
    }
    return this.pending[id];
  };

  // Wires `order` between the input gain and the blend, building missing units first; the sound keeps
  // running, and a module whose preview did not load is passed over. Resolves when wired (a newer call
  // supersedes an older one that is still loading).
  Player.prototype.setChain = function (order) {
    var self = this, gen = ++this.wiring;
    order = (order || []).slice();
    this.want = order;
    return Promise.all(order.map(function (id) { return self.unit(id); })).then(function () {
      if (gen !== self.wiring) return false;
      var ids = order.filter(function (id) { return !!self.units[id]; });
      // Cut the old links (inputs of the wet gain and of every unit), then make the new ones at once.
      try { self.inGain.disconnect(); } catch (e) { /* none */ }
      Object.keys(self.units).forEach(function (id) { try { self.units[id].output.disconnect(); } catch (e) { /* none */ } });
      self.inGain.connect(self.dry); self.inGain.connect(self.anIn);
      var prev = self.inGain;
      ids.forEach(function (id) { prev.connect(self.units[id].input); prev = self.units[id].output; });
      prev.connect(self.wetGain);
      self.chain = ids;
      self.alignDry();
      return true;
    });
  };

  // The dry path waits as long as the chain, so the blend lines up.
  Player.prototype.alignDry = function () {
    var s = Math.min(2, this.latency() / this.sr);
    if (Math.abs(this.dry.delayTime.value - s) > 1e-9) this.dry.delayTime.setValueAtTime(s, this.ctx.currentTime);
  };

  Player.prototype.bufferFor = function (kind) {
    if (!this.buffers[kind]) {
      if (kind === 'pink') this.buffers.pink = pink(this.ctx, 8, -18);
      else if (kind === 'loop') this.buffers.loop = drums(this.ctx, BPM);
    }
    return this.buffers[kind] || null;
  };

  // Plays buffer `buf` as the looping source (replacing the current one), named `name`.
  Player.prototype.play = function (kind, name, buf) {
    buf = buf || this.bufferFor(kind);
    if (!buf) return false;
    var src = this.ctx.createBufferSource();
    src.buffer = buf; src.loop = true;
    src.connect(this.inGain);
    if (this.src) { try { this.src.stop(); this.src.disconnect(); } catch (e) { /* gone */ } }
    this.src = src;
    this.sound = kind; this.soundName = name || SOUNDS[kind] || kind;
    src.start();
    this.playing = true;
    this.monitor.gain.setTargetAtTime(1, this.ctx.currentTime, 0.005);
    if (this.ctx.state !== 'running' && this.ctx.resume) this.ctx.resume();
    return true;
  };

  Player.prototype.stop = function () {
    if (this.src) { try { this.src.stop(); this.src.disconnect(); } catch (e) { /* gone */ } }
    this.src = null;
    this.playing = false;
  };

  // Decodes an audio file (a File or Blob); resolves with the buffer, rejects when it is not audio.
  Player.prototype.decode = function (file) {
    var ctx = this.ctx;
    return new Promise(function (ok, fail) {
      var rd = new FileReader();
      rd.onerror = function () { fail(new Error('unreadable')); };
      rd.onload = function () {
        try { ctx.decodeAudioData(rd.result).then(ok, function (e) { fail(e || new Error('not audio')); }); }
        catch (e) { fail(e); }
      };
      rd.readAsArrayBuffer(file);
    }).then(function (buf) {
      if (!buf || !buf.length) throw new Error('empty');
      return buf;
    });
  };

  function peakOf(an, buf) {
    an.getFloatTimeDomainData(buf);
    var p = 0;
    for (var i = 0; i < buf.length; i++) { var a = Math.abs(buf[i]); if (a > p) p = a; }
    return p;
  }

  // The analysers' peaks over their last 2048 samples, linear.
  Player.prototype.peaks = function () {
    return { inPk: peakOf(this.anIn, this.buf), outPk: peakOf(this.anOut, this.buf) };
  };

  // Modules asked for whose preview did not load, in chain order.
  Player.prototype.failedIn = function (order) {
    var self = this;
    return (order || this.want || []).filter(function (id) { return !!self.failed[id]; });
  };

  O.sounds = { pink: pink, drums: drums, names: SOUNDS, BPM: BPM };
  O.makeUnit = makeUnit;
  O.Player = Player;
  O.units = O.units || {};   // page-built units by module id
  O.preview = null;          // the preview player, made only when the page runs without the application
})();
