// The browser preview playing a chain of all twelve modules: the master meters and every case's scene
// move with the preview's own reports (two pictures of each glass, a dozen frames apart, differ).
import test from 'node:test';
import assert from 'node:assert/strict';
import { withPreview, frames } from './preview-util.mjs';

test('with a chain playing, the meters and every case scene move', async () => {
  await withPreview({ autoplay: true }, async ({ page }) => {
    // Every module into the chain, from the vault.
    const ids = await page.evaluate(() => window.KST_CATALOG.map((m) => m.id));
    for (const id of ids) {
      if (!(await page.evaluate((i) => window.KST.order().includes(i), id))) {
        await page.locator(`#vault [data-id="${id}"]`).click();
      }
    }
    assert.equal((await page.evaluate(() => window.KST.order())).length, 12);
    await page.click('#play');
    await page.waitForFunction(() => {
      const pv = window.Ombrel.preview;
      return pv && pv.playing && pv.chain.length === 12;
    });
    // The meters come up.
    await page.waitForFunction(() => document.getElementById('nOut').textContent !== '\u2014' &&
      document.getElementById('nIn').textContent !== '\u2014');
    // Every chained case's readout leaves "Waiting for sound" (the preview's reports reach the face).
    await page.waitForFunction(() => [...document.querySelectorAll('#rackList .case')].every((c) => !/Waiting for sound/.test(c.textContent)),
      null, { timeout: 20000 });
    // Two pictures of every case's glass, a dozen frames apart.
    const still = await page.evaluate(async () => {
      const glasses = () => [...document.querySelectorAll('#rackList .case')].map((c) => {
        const cv = c.querySelector('canvas');
        return { id: c.dataset.id, px: cv.width && cv.height ? cv.toDataURL() : '' };
      });
      const a = glasses();
      await new Promise((ok) => { let n = 0; const f = () => (++n > 12 ? ok() : requestAnimationFrame(f)); f(); });
      const b = glasses();
      return a.filter((x, i) => !x.px || x.px === b[i].px).map((x) => x.id);
    });
    assert.deepEqual(still, [], 'scenes that did not move');
  });
});
