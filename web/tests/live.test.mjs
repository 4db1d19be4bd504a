// The live path, driven by a simulated serial port (fake-serial.js) that
// streams a recorded log: every line arrives and is read, the 2D selection
// run live keeps exactly the rows the tool's `select` keeps, the sequential
// filter runs and the coverage fills; "calibrate now" gives the tool's bulk
// fit of the same rows. Also: a browser without Web Serial is told so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { toolJson, ROOT } from './harness.mjs';
import { pageSession, maybeScreenshot, readResult, assertCalibrationClose } from './page-helpers.mjs';

const FAKE_SERIAL = readFileSync(new URL('./fake-serial.js', import.meta.url), 'utf8');
const LOG = join(ROOT, 'tests', 'data', 'recorded', 'broad-02-slow-rotation.csv');

const session = pageSession();

test('a streamed recorded log: selection, filter and coverage live, then the bulk fit', async () => {
  const text = readFileSync(LOG, 'utf8');
  const rows = text.trim().split('\n').length - 1;
  const script = `window.__fakeSerialText = ${JSON.stringify(text)};\n${FAKE_SERIAL}`;
  const { page, context, problems } = await session.open({ initScript: script });
  try {
    await page.click('#tab-live');
    await page.selectOption('#baud', '115200');
    await page.click('#connect');
    // Points appear while the stream is still running.
    await page.waitForFunction(() => Number(document.getElementById('live-coverage').dataset.samples) > 0);
    await page.waitForSelector('body[data-live-done="true"]', { timeout: 120000 });
    const live = await page.evaluate(() => ({
      ...document.getElementById('live-coverage').dataset,
      opened: window.__fakeSerial.opened,
      closed: window.__fakeSerial.closed,
      chunks: window.__fakeSerial.chunks,
      count: document.getElementById('live-count').textContent,
      h: document.getElementById('live-h').textContent,
      status: document.getElementById('live-status').textContent,
      hint: document.getElementById('live-hint').textContent,
    }));
    assert.deepEqual(live.opened, { baudRate: 115200 });
    assert.ok(live.closed, 'the port is closed at the end of the stream');
    assert.ok(live.chunks > 100, `the log arrived in many chunks (${live.chunks})`);
    assert.equal(Number(live.samples), rows, live.status);
    assert.doesNotMatch(live.status, /not read/);
    const dir = mkdtempSync(join(tmpdir(), 'thulcara-web-'));
    const selected = toolJson(['select', LOG, '--output', join(dir, 'kept.csv')]);
    assert.equal(Number(live.kept), selected.kept, 'the live selection keeps what the tool keeps');
    assert.equal(live.filter, 'running');
    const h = live.h.replace(/[()]/g, '').split(',').map(Number);
    assert.equal(h.length, 3);
    assert.ok(h.every(Number.isFinite), live.h);
    assert.ok(Number(live.filled) >= 36, `coverage filled (${live.filled} of 72 bins)`);
    assert.ok(live.hint.length > 0);
    await maybeScreenshot(page, 'web-live.png');

    // "Calibrate now" runs the bulk fit on what was collected.
    await page.click('#calibrate-now');
    await page.waitForSelector('#view-log:not([hidden])');
    const result = await readResult(page);
    const tool = toolJson(['calibrate3d', LOG, '--lat', '52.51', '--lon', '13.33']);
    assertCalibrationClose(result, tool, 1e-12);
    assert.equal(result.status, tool.status);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('without Web Serial the live view says so and offers the log path', async () => {
  const script = 'delete Navigator.prototype.serial;';
  const { page, context, problems } = await session.open({ initScript: script });
  try {
    await page.click('#tab-live');
    assert.ok(await page.isVisible('#serial-missing'));
    assert.ok(await page.isDisabled('#connect'));
    await maybeScreenshot(page, 'web-no-serial.png');
    await page.click('#go-log');
    assert.ok(await page.isVisible('#view-log'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'drop');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
