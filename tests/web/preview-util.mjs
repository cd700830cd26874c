// The browser preview's folder in the build tree and its server, for the preview tests.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { catalogPath } from './harness.mjs';
import { serveFolder } from '../../scripts/preview-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// KST_PREVIEW_DIR, else web/preview beside the catalogue script the page tests use.
export function previewDir() {
  const dir = process.env.KST_PREVIEW_DIR || path.join(path.dirname(catalogPath()), 'preview');
  if (!fs.existsSync(path.join(dir, 'index.html')) || !fs.existsSync(path.join(dir, 'kst-catalog.js'))) {
    throw new Error(`no preview folder at ${dir}: build the kst_preview target`);
  }
  return dir;
}

export const servePreview = (o) => serveFolder(previewDir(), o);
export const REPO = path.resolve(here, '../..');

// Counts the audio contexts the page makes (both kinds), before any page script runs.
const COUNT_CONTEXTS = () => {
  window.__contexts = 0;
  for (const name of ['AudioContext', 'OfflineAudioContext', 'webkitAudioContext']) {
    const C = window[name];
    if (typeof C !== 'function') continue;
    window[name] = new Proxy(C, { construct(t, a, nt) { window.__contexts++; return Reflect.construct(t, a, nt); } });
  }
};

// Serves the preview folder (hiding the names in `hide`), opens the face in Chromium (with audio that
// may start without a click when `autoplay`), runs body({ page, server }), checks that the page raised
// no error, and closes everything.
export async function withPreview({ hide = [], autoplay = false } = {}, body) {
  const server = await servePreview({ hide });
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'];
  if (autoplay) args.push('--autoplay-policy=no-user-gesture-required');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  try {
    const context = await browser.newContext({ viewport: { width: 1240, height: 820 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript(COUNT_CONTEXTS);
    await page.goto(server.url);
    await page.waitForFunction(() => !!window.KST);
    await body({ page, server });
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await browser.close();
    await server.close();
  }
}

// Resolves after n animation frames of the page.
export const frames = (page, n) => page.evaluate((n) => new Promise((ok) => {
  let i = 0;
  const f = () => (++i > n ? ok() : requestAnimationFrame(f));
  f();
}), n);
