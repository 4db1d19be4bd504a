// Helpers of the page's tests: reading the page's result, comparing it with
// the tool's JSON, and the screenshots for docs/web.md (written only when
// THULCARA_WEB_SCREENSHOTS names a folder, so a test run changes no file).
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { serve, launch, openPage } from './harness.mjs';

// One static server of the built page and one headless Chromium for a test
// file: started before its first test, closed after its last. open(options)
// opens the served page, openUrl(url, options) any other address (both give
// openPage's { page, context, problems }).
export function pageSession() {
  let server;
  let browser;
  before(async () => {
    server = await serve();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    open: (options) => openPage(browser, server.url, options),
    openUrl: (url, options) => openPage(browser, url, options),
  };
}

export async function maybeScreenshot(page, name, selector) {
  const dir = process.env.THULCARA_WEB_SCREENSHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const target = selector ? page.locator(selector) : page;
  await target.screenshot({ path: join(dir, name), ...(selector ? {} : { fullPage: true }) });
}

// The result of the last calibration as the page holds it, with what it
// shows: the verdict's text and the report's text.
export async function readResult(page) {
  await page.waitForFunction(() => window.thulcaraPage.state.result !== null);
  return page.evaluate(() => {
    const { result } = window.thulcaraPage.state;
    return {
      ok: result.ok,
      error: result.error,
      status: result.status,
      warnings: result.warnings,
      softIron: result.calibration?.softIron,
      hardIron: result.calibration?.hardIron,
      sphereCounts: result.sphereCounts,
      sphereCoverage: result.sphereCoverage,
      json: result.json,
      report: result.report,
      shownVerdict: document.getElementById('verdict').textContent,
      shownReport: document.getElementById('report').textContent,
      shownWarnings: [...document.querySelectorAll('#warnings li')].map((li) => li.textContent),
    };
  });
}

// Difference of a to b relative to scale (NaN/null equal only to each other).
function difference(a, b, scale) {
  if (a === null || b === null || Number.isNaN(a) || Number.isNaN(b)) {
    return (a === null || Number.isNaN(a)) && (b === null || Number.isNaN(b)) ? 0 : Infinity;
  }
  return a === b ? 0 : Math.abs(a - b) / scale;
}

const norm = (values) => Math.hypot(...values.filter((v) => v !== null && Number.isFinite(v)));

// S and h of the page against the tool's JSON (hsiMatrix rows, hsiVector):
// each element within tolerance relative to the larger of its own size and
// its matrix's (vector's) norm, so that an element near zero is held to the
// matrix's precision rather than its own. Returns the largest difference
// found, in those units (0 when every element is the same double).
export function assertCalibrationClose(result, tool, tolerance) {
  assert.ok(result.ok, result.error);
  if (tool.status === 'refused') {
    // Refused before any fit: no calibration on either side.
    assert.equal(result.status, 'refused');
    assert.ok(result.softIron.every(Number.isNaN) && result.hardIron.every(Number.isNaN));
    return 0;
  }
  const toolS = tool.hsiMatrix === null ? new Array(9).fill(null) : tool.hsiMatrix.flat();
  const toolH = tool.hsiVector === null ? new Array(3).fill(null) : tool.hsiVector;
  const pageS = result.softIron.map((v) => (Number.isFinite(v) ? v : null));
  const pageH = result.hardIron.map((v) => (Number.isFinite(v) ? v : null));
  const normS = norm(toolS), normH = norm(toolH);
  const worst = Math.max(
    ...pageS.map((v, k) => difference(v, toolS[k], Math.max(Math.abs(toolS[k] ?? 0), normS, 1e-300))),
    ...pageH.map((v, k) => difference(v, toolH[k], Math.max(Math.abs(toolH[k] ?? 0), normH, 1e-300))));
  assert.ok(worst <= tolerance,
    `page S ${pageS} h ${pageH}\ntool S ${toolS} h ${toolH}\nlargest relative difference ${worst}`);
  return worst;
}

// Two JSON documents alike: the same keys and strings everywhere, numbers
// within tolerance relative to their size (absolutely below 1). Returns the
// paths that differ.
export function jsonDifferences(a, b, tolerance, path = '') {
  if (typeof a === 'number' && typeof b === 'number') {
    return Math.abs(a - b) <= tolerance * Math.max(1, Math.abs(b)) ? [] : [`${path}: ${a} vs ${b}`];
  }
  if (Array.isArray(a) && Array.isArray(b)) {
    if (a.length !== b.length) return [`${path}: length ${a.length} vs ${b.length}`];
    return a.flatMap((v, i) => jsonDifferences(v, b[i], tolerance, `${path}[${i}]`));
  }
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const keys = [...new Set([...Object.keys(a), ...Object.keys(b)])].sort();
    return keys.flatMap((k) => (k in a && k in b
      ? jsonDifferences(a[k], b[k], tolerance, `${path}.${k}`) : [`${path}.${k}: only in one`]));
  }
  return a === b ? [] : [`${path}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`];
}
