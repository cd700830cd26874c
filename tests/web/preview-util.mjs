// The browser preview's folder in the build tree and its server, for the preview tests.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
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
