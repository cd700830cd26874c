// The browser preview playing a chain of all twelve modules: the master meters and every case's scene
// move with the preview's own reports (a picture of each glass in view, taken again a dozen frames apart,
// differs from the first within ten looks and half a minute of sound played: a loaded machine may leave a
// scene still for many frames and render the sound slowly, so neither wall time nor looks alone decide).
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
      null, { timeout: 60000 });
    // A picture of every case's glass, then more a dozen frames apart until one differs, each case scrolled
    // into view first (a world out of the cabinet's view is not drawn).
    const still = await page.evaluate(async () => {
      const frames = (k) => new Promise((ok) => { let n = 0; const f = () => (++n > k ? ok() : requestAnimationFrame(f)); f(); });
      const picture = (c) => {
        const cv = c.querySelector('.glass canvas');
        return cv.width && cv.height ? cv.toDataURL() : '';
      };
      const out = [];
      for (const c of document.querySelectorAll('#rackList .case')) {
        c.scrollIntoView({ block: 'center', inline: 'center' });
        await frames(2);
        const a = picture(c);
        // Given up on only once ten looks have been taken and half a minute of sound has been played
        // since the first picture (the context's clock goes on only as the audio is rendered), whichever
        // a loaded machine makes come last; five minutes at most.
        const played = () => window.Ombrel.preview.ctx.currentTime;
        const from = played();
        let moved = false;
        for (let looks = 0, cap = performance.now() + 300000;
          a && !moved && (looks < 10 || played() < from + 30) && performance.now() < cap; ++looks) {
          await frames(12);
          moved = a !== picture(c);
        }
        if (!moved) out.push(c.dataset.id);
      }
      return out;
    });
    assert.deepEqual(still, [], 'scenes that did not move');
  });
});
