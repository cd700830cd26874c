// Static server for the browser preview: answers the files of one folder by their names, nothing
// else (no sub-folders, no listing, no path outside it), on 127.0.0.1 at a free port.
// Usage: node preview-server.mjs <folder>   (prints the address, serves until stopped)
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript',
  '.woff2': 'font/woff2', '.json': 'application/json' };

// The file a request path names, or null: one plain name of the folder ("/" is index.html).
export function fileFor(dir, url) {
  let p = String(url || '/');
  const q = p.search(/[?#]/);
  if (q >= 0) p = p.slice(0, q);
  let name;
  try { name = decodeURIComponent(p.replace(/^\/+/, '')); } catch (e) { return null; }
  if (name === '') name = 'index.html';
  if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(name) || name.includes('..')) return null;
  const full = path.join(dir, name);
  try { if (!fs.statSync(full).isFile()) return null; } catch (e) { return null; }
  return full;
}

// Options: port (0, a free one, unless given), hide (names answered as missing, for tests).
// The returned `requests` lists the names asked for, in order.
export async function serveFolder(dir, { port = 0, hide = [] } = {}) {
  dir = path.resolve(dir);
  const requests = [];
  const server = http.createServer((req, res) => {
    let file = req.method === 'GET' || req.method === 'HEAD' ? fileFor(dir, req.url) : null;
    if (file) requests.push(path.basename(file));
    if (file && hide.includes(path.basename(file))) file = null;
    if (!file) { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('not found\n'); return; }
    fs.readFile(file, (err, body) => {
      if (err) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store' });
      res.end(req.method === 'HEAD' ? undefined : body);
    });
  });
  await new Promise((ok, fail) => { server.once('error', fail); server.listen(port, '127.0.0.1', ok); });
  const url = `http://127.0.0.1:${server.address().port}/`;
  return { url, requests, close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok); }) };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2];
  if (!dir || !fs.existsSync(path.join(dir, 'index.html'))) {
    console.error('usage: node preview-server.mjs <folder holding index.html>');
    process.exit(2);
  }
  const { url } = await serveFolder(dir);
  console.log(`Kestrow preview: ${url}`);
  console.log('Open it in a browser and press Play. Ctrl+C stops the server.');
}
