// Page test harness: a local static server that answers by file name the way the editor's resource
// provider does, Debian's Chromium driven by playwright-core, and a fake host backend.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB = path.resolve(here, '../../web');
export const ARTIFACTS = path.join(here, 'artifacts');

// The page's files, in byte order of their names.
export const FILES = [
  'Italiana-n400.woff2', 'Montserrat-n400.woff2', 'Montserrat-n500.woff2', 'Montserrat-n600.woff2',
  'afilter-dsp.js', 'comp-dsp.js', 'deess-dsp.js', 'delay-dsp.js', 'denoise-dsp.js', 'fxboard-dsp.js',
  'gate-dsp.js', 'index.html', 'kst-catalog.js', 'kst.css', 'kst.js', 'limit-dsp.js', 'ombrel-audio.js',
  'ombrel-worklet.js', 'ombrel.js', 'sat-dsp.js', 'tape-dsp.js', 'verb-dsp.js', 'zv-host.js', 'zv-window.js'
];

// The generated catalogue script: KST_CATALOG_JS, else the first build folder that has one.
export function catalogPath() {
  if (process.env.KST_CATALOG_JS) return process.env.KST_CATALOG_JS;
  const root = path.resolve(here, '../..');
  for (const d of fs.readdirSync(root).filter((n) => n.startsWith('build')).sort()) {
    const p = path.join(root, d, 'web', 'kst-catalog.js');
    if (fs.existsSync(p)) return p;
  }
  throw new Error('kst-catalog.js not found: build the zv_web_data target or set KST_CATALOG_JS');
}

export function sourceOf(name) {
  if (name === 'kst-catalog.js') return catalogPath();
  if (name.endsWith('.woff2')) return path.join(WEB, 'fonts', name);
  return path.join(WEB, name);
}

// The catalogue as the page sees it.
export function loadCatalog() {
  const ctx = { window: {} };
  vm.runInNewContext(fs.readFileSync(catalogPath(), 'utf8'), ctx);
  return JSON.parse(JSON.stringify(ctx.window.KST_CATALOG));
}

// Host parameter ids in processor order.
export function hostIds(cat = loadCatalog()) {
  const ids = ['in', 'blend', 'out', 'bypass'];
  for (const m of cat) for (const p of m.params) ids.push(`${m.id}_${p.id}`);
  return ids;
}

// A "p" object as the editor sends it: numbers as floats, choices as integers, toggles as booleans.
export function defaultP(cat = loadCatalog()) {
  const p = { in: 0, blend: 100, out: 0, bypass: false };
  for (const m of cat) {
    for (const k of m.params) p[`${m.id}_${k.id}`] = k.kind === 'toggle' ? k.def > 0.5 : k.def;
  }
  return p;
}

function mimeOf(name) {
  const n = name.toLowerCase();
  const table = [['.html', 'text/html'], ['.css', 'text/css'], ['.js', 'text/javascript'], ['.woff2', 'font/woff2'],
    ['.png', 'image/png'], ['.svg', 'image/svg+xml'], ['.jpg', 'image/jpeg'], ['.json', 'application/json']];
  for (const [end, type] of table) if (n.endsWith(end)) return type;
  return 'application/octet-stream';
}

// Static server: the last path segment, before any "?", names the file; "/" is index.html.
export async function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let name = req.url;
    name = name.slice(name.lastIndexOf('/') + 1);
    const q = name.indexOf('?');
    if (q >= 0) name = name.slice(0, q);
    if (!name) name = 'index.html';
    requests.push(name);
    if (!FILES.includes(name)) {
      res.writeHead(404);
      res.end();
      return;
    }
    let body;
    try { body = fs.readFileSync(sourceOf(name)); } catch (e) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': mimeOf(name), 'Cache-Control': 'no-store' });
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok); })
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run']
  });
}

// The fake host backend: records what the page emits (through JSON, as the real bridge does) and
// lets the test push states to the page's listeners.
const FAKE_BACKEND = () => {
  const b = {
    sent: [],
    listeners: {},
    emitEvent(id, m) { b.sent.push({ id, m: JSON.parse(JSON.stringify(m)) }); },
    addEventListener(id, fn) { (b.listeners[id] = b.listeners[id] || []).push(fn); return [id, fn]; }
  };
  window.__JUCE__ = { backend: b };
  window.__push = (d) => { for (const f of b.listeners.zvState || []) f(d); };
  window.__sent = () => b.sent.map((e) => e.m);
  window.__clear = () => { b.sent.length = 0; };
};

// Opens the face. Options: hosted (fake backend), viewport, storage (local storage entries set before
// the page runs), clock (install the fake clock), reducedMotion, path (default "/").
export async function openFace(browser, base, o = {}) {
  const context = await browser.newContext({
    viewport: o.viewport || { width: 1240, height: 820 },
    deviceScaleFactor: 1,
    reducedMotion: o.reducedMotion || 'no-preference'
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (o.clock) await page.clock.install({ time: 1000000 });
  if (o.hosted !== false) await page.addInitScript(FAKE_BACKEND);
  if (o.storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) {
        try { localStorage.setItem(k, v); } catch (e) { /* none */ }
      }
    }, o.storage);
  }
  await page.goto(base + (o.path || '/'));
  await page.waitForFunction(() => !!window.KST);
  if (o.clock) await page.clock.pauseAt(2000000);
  return { context, page, errors, close: () => context.close() };
}

// The messages the page sent to the fake host, oldest first.
export const sent = (page) => page.evaluate(() => window.__sent());
export const clearSent = (page) => page.evaluate(() => window.__clear());
export const push = (page, d) => page.evaluate((x) => window.__push(x), d);

// A full first push with every default value and the given order.
export function firstPush(order = ['eq', 'comp', 'sat', 'verb', 'limit'], extra = {}) {
  return Object.assign({
    p: defaultP(), x: { order, lat: 0, inPk: 0, outPk: 0, mods: {} }, peak: 0, rms: 0, clip: 1, bpm: 120,
    playing: false, ppq: 0, hasPos: false, ui: '', sr: 48000, standalone: true
  }, extra);
}

// Centre of an element in page coordinates.
// Sets values the way the processor does: one full push of the given chain with those values changed.
export async function hostSet(page, values, order) {
  const d = firstPush(order);
  Object.assign(d.p, values);
  delete d.ui;
  await push(page, d);
}

export async function centre(page, selector) {
  // Inside the cabinet, scroll its pane (only) until the element shows.
  await page.locator(selector).first().evaluate((el) => {
    const pane = el.closest('#rackPane');
    if (!pane) return;
    const p = pane.getBoundingClientRect(), b = el.getBoundingClientRect(), k = p.height / pane.clientHeight || 1;
    if (b.top < p.top) pane.scrollTop -= (p.top - b.top) / k + 4;
    else if (b.bottom > p.bottom) pane.scrollTop += (b.bottom - p.bottom) / k + 4;
  });
  const b = await page.locator(selector).first().boundingBox();
  if (!b) throw new Error('no box for ' + selector);
  return { x: b.x + b.width / 2, y: b.y + b.height / 2, box: b };
}

// Pointer drag from one point to another in small steps.
export async function drag(page, from, to, { steps = 10, shift = false, hold } = {}) {
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  if (hold) await hold();
  await page.mouse.up();
  if (shift) await page.keyboard.up('Shift');
}

export function artifactsDir() {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return ARTIFACTS;
}
