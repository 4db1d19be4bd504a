// The page by keyboard: the view tabs follow the arrow keys, the drop zone
// opens the file chooser on Enter, the 3D view turns and zooms by keys, and
// the bundled sample runs with no console error. Also: the page opened from
// disk (file://) works as it does from a server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';
import { DIST } from './harness.mjs';
import { pageSession } from './page-helpers.mjs';

const session = pageSession();

test('tabs, drop zone and 3D view work from the keyboard', async () => {
  const { page, context, problems } = await session.open();
  try {
    await page.focus('#tab-log');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-live');
    assert.ok(await page.isVisible('#view-live'));
    await page.keyboard.press('ArrowLeft');
    assert.ok(await page.isVisible('#view-log'));

    // Listening first turns on the interception before the key is pressed.
    const chooser = page.waitForEvent('filechooser');
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    await page.focus('#drop');
    await page.keyboard.press('Enter');
    assert.ok(await chooser);

    await page.click('[data-sample="synthetic-3d"]');
    await page.waitForSelector('#verdict.good');
    const view = () => page.evaluate(() => {
      const v = window.thulcaraPage.state.view;
      return { yaw: v.yaw, pitch: v.pitch, distance: v.distance };
    });
    const start = await view();
    await page.focus('#scene');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('+');
    const turned = await view();
    assert.ok(turned.yaw > start.yaw && turned.pitch < start.pitch && turned.distance < start.distance);
    await page.keyboard.press('Home');
    assert.deepEqual(await view(), start);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the page opened from disk calibrates the bundled sample', async () => {
  const { page, context, problems } = await session.openUrl(pathToFileURL(join(DIST, 'index.html')).href);
  try {
    await page.click('[data-sample="synthetic-2d"]');
    await page.waitForSelector('#verdict.good');
    assert.match(await page.textContent('#report'), /Verdict/);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
