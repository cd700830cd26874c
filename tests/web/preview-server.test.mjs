// The preview's static server answers the files of its folder by name and nothing else.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { serveFolder, fileFor } from '../../scripts/preview-server.mjs';

// GET with the path sent exactly as written (no normalising of "..").
const get = (url, p) => new Promise((ok, fail) => {
  const u = new URL(url);
  http.get({ host: u.hostname, port: u.port, path: p }, (res) => {
    let body = '';
    res.on('data', (d) => { body += d; });
    res.on('end', () => ok({ status: res.statusCode, type: res.headers['content-type'], body }));
  }).on('error', fail);
});

test('only the folder\'s own files, by plain name', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-pv-'));
  const dir = path.join(root, 'page');
  fs.mkdirSync(path.join(dir, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'index.html'), '<p>face</p>');
  fs.writeFileSync(path.join(dir, 'kst.js'), '1;');
  fs.writeFileSync(path.join(dir, 'sub', 'x.js'), '2;');
  fs.writeFileSync(path.join(root, 'secret.txt'), 'no');
  const s = await serveFolder(dir);
  try {
    assert.match(s.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.equal((await get(s.url, '/')).body, '<p>face</p>');
    const js = await get(s.url, '/kst.js?v=2');
    assert.equal(js.status, 200);
    assert.equal(js.type, 'text/javascript');
    for (const p of ['/../secret.txt', '/%2e%2e/secret.txt', '/..%2fsecret.txt', '/sub/x.js', '/sub', '/nothing.js',
      '/%00', '/.']) {
      assert.equal((await get(s.url, p)).status, 404, p);
    }
    assert.equal(fileFor(dir, '/%E0%A4%A'), null);
  } finally {
    await s.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
