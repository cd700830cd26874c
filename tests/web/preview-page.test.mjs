// The browser preview in Chromium over the served preview folder: the face renders with its fonts and
// catalogue, no audio context exists before Play, Play wires the chain in order and re-wires it on an
// order change without stopping the sound, a module whose script is missing is passed over and named,
// and a file that is not audio leaves the playing sound alone.
import test from 'node:test';
import assert from 'node:assert/strict';
import { withPreview, frames } from './preview-util.mjs';

const statusText = (page) => page.locator('#status').textContent();

test('the face renders with its fonts and catalogue, and no audio runs before Play', async () => {
  // The browser's normal autoplay policy.
  await withPreview({}, async ({ page, server }) => {
    await page.evaluate(() => Promise.all([document.fonts.load('16px Italiana'), document.fonts.load('12px Montserrat')]));
    const fonts = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')));
    assert.ok(fonts.includes('Montserrat') && fonts.includes('Italiana'), `fonts ${fonts}`);
    assert.equal(await page.locator('#vault > *').count(), 12);
    assert.equal(await page.evaluate(() => window.KST_CATALOG.length), 12);
    assert.ok(await page.locator('#play').isVisible());
    // Let the frame loop run a while: still no audio context, no player, no module script asked for.
    await frames(page, 30);
    assert.equal(await page.evaluate(() => window.__contexts), 0);
    assert.equal(await page.evaluate(() => window.Ombrel.preview), null);
    assert.equal(await statusText(page), 'Preview \u00b7 press Play');
    assert.deepEqual(server.requests.filter((n) => n.endsWith('-dsp.js')), []);
    // Play starts it, on the click.
    await page.click('#play');
    await page.waitForFunction(() => window.Ombrel.preview && window.Ombrel.preview.ctx.state === 'running');
    assert.equal(await page.evaluate(() => window.__contexts), 1);
    assert.equal(await page.locator('#play').textContent(), 'Stop');
    await page.click('#play');
    await page.waitForFunction(() => !window.Ombrel.preview.playing);
    // The status line follows on the next frame that writes it.
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Preview \u00b7 press Play');
  });
});

test('Play wires the chain in order and re-wires it on an order change', async () => {
  await withPreview({ hide: ['sat-dsp.js'], autoplay: true }, async ({ page, server }) => {
    await page.click('#play');
    await page.waitForFunction(() => {
      const pv = window.Ombrel.preview;
      return pv && pv.playing && pv.chain.join() === 'eq,comp,verb,limit';
    });
    // The saturator's script is missing: passed over and named.
    await page.waitForFunction(() => /no preview for Saturator/.test(document.getElementById('status').textContent));
    const line = await statusText(page);
    assert.match(line, /^Preview · Drum loop · EQ → Comp → Verb → Limit · no preview for Saturator · \d+\.\d kHz$/);
    const asked = server.requests.filter((n) => n.endsWith('-dsp.js'));
    assert.deepEqual(asked.slice().sort(), ['comp-dsp.js', 'limit-dsp.js', 'sat-dsp.js', 'verb-dsp.js']);
    // Mark the playing source, then add the gate from the vault (it goes before the limiter).
    await page.evaluate(() => { window.Ombrel.preview.src.__mark = 1; });
    await page.locator('#vault > *').first().click();
    await page.waitForFunction(() => window.Ombrel.preview.chain.join() === 'eq,comp,verb,gate,limit');
    assert.deepEqual(await page.evaluate(() => window.KST.order()), ['eq', 'comp', 'sat', 'verb', 'gate', 'limit']);
    assert.equal(await page.evaluate(() => window.Ombrel.preview.src.__mark), 1, 'the same sound keeps playing');
    // The chain's latency (the gate's look-ahead and the limiter's) shows in the Delay readout.
    const lat = await page.evaluate(() => window.Ombrel.preview.latency());
    assert.ok(lat > 0);
    await page.waitForFunction((ms) => document.getElementById('latMs').textContent === ms,
      (lat / (await page.evaluate(() => window.Ombrel.preview.sr)) * 1000).toFixed(1) + ' ms');
    // Pink noise from the menu.
    await page.selectOption('#source', 'pink');
    await page.waitForFunction(() => window.Ombrel.preview.sound === 'pink');
    await page.waitForFunction(() => /^Preview · Pink noise · /.test(document.getElementById('status').textContent));
  });
});

test('a file that is not audio gives a message and the sound goes on', async () => {
  await withPreview({ autoplay: true }, async ({ page }) => {
    await page.click('#play');
    await page.waitForFunction(() => window.Ombrel.preview && window.Ombrel.preview.playing);
    await page.locator('#audioFile').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain',
      buffer: Buffer.from('these are words, not sound\n'.repeat(50)) });
    await page.waitForFunction(() => /notes\.txt/.test(document.getElementById('status').textContent));
    assert.match(await statusText(page), /not an audio file/);
    assert.equal(await page.evaluate(() => window.Ombrel.preview.sound), 'loop');
    assert.equal(await page.evaluate(() => window.Ombrel.preview.playing), true);
    assert.equal(await page.locator('#source').inputValue(), 'loop');
    // A real audio file (a short WAV) plays.
    await page.locator('#audioFile').setInputFiles({ name: 'tone.wav', mimeType: 'audio/wav', buffer: wav() });
    await page.waitForFunction(() => window.Ombrel.preview.sound === 'file');
    await page.waitForFunction(() => /^Preview · tone\.wav · /.test(document.getElementById('status').textContent));
    assert.equal(await page.locator('#source').inputValue(), 'file');
  });
});

// Half a second of a 440 Hz tone, 16-bit mono WAV at 48 kHz.
function wav() {
  const sr = 48000, n = sr / 2, b = Buffer.alloc(44 + 2 * n);
  b.write('RIFF', 0); b.writeUInt32LE(36 + 2 * n, 4); b.write('WAVE', 8); b.write('fmt ', 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(sr, 24);
  b.writeUInt32LE(2 * sr, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36);
  b.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / sr)), 44 + 2 * i);
  return b;
}
