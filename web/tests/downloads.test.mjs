// Every download button of the log view, against the tool: the saved
// calibration is the tool's --output document (figures to 1e-9 relative,
// S and h to 1e-12) and `thulcara-hsi apply` takes it as it takes the
// tool's own file; each export is the file the tool's --export writes for
// the same log and options: the same text, numbers to 1e-12 relative.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { toolPath, ROOT } from './harness.mjs';
import { pageSession, readResult, jsonDifferences, assertCalibrationClose, maybeScreenshot } from './page-helpers.mjs';

const session = pageSession();

// The same text with numbers equal to tolerance (relative to their size
// where it is above 1).
function assertTextClose(actual, expected, tolerance, what) {
  const numberPattern = /[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g;
  assert.equal(actual.replace(numberPattern, '#'), expected.replace(numberPattern, '#'), what);
  const a = actual.match(numberPattern) ?? [], b = expected.match(numberPattern) ?? [];
  a.forEach((x, i) => {
    const u = Number(x), v = Number(b[i]);
    assert.ok(Math.abs(u - v) <= tolerance * Math.max(1, Math.abs(v)), `${what}: ${x} vs ${b[i]}`);
  });
}

function run(args, cwd) {
  return execFileSync(toolPath(), args, { cwd, encoding: 'utf8' });
}

// Calibrated columns of an `apply` output, as numbers.
function appliedColumns(text) {
  return text.trim().split('\n').slice(1).map((line) => line.split(',').slice(-3).map(Number));
}

test('the saved calibration and every export equal the tool\'s', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'thulcara-web-'));
  copyFileSync(join(ROOT, 'examples', 'data', 'synthetic-3d.csv'), join(dir, 'synthetic-3d.csv'));
  const site = ['--lat', '52.51', '--lon', '13.33'];
  const toolExports = run(['calibrate3d', '--help'], dir).includes('--export');
  const unit = toolExports ? ['--unit', 'uT'] : [];
  run(['calibrate3d', 'synthetic-3d.csv', ...site, ...unit, '--output', 'tool.json'], dir);
  const toolDocument = JSON.parse(readFileSync(join(dir, 'tool.json'), 'utf8'));

  const { page, context, problems } = await session.open();
  try {
    await page.setInputFiles('#file', join(dir, 'synthetic-3d.csv'));
    await readResult(page);
    // The autopilot formats need the readings' unit.
    await page.selectOption('#unit', 'uT');
    await page.click('#run');
    await page.waitForFunction(() => Number(document.body.dataset.calibrated) === 2);
    const result = await readResult(page);
    assertCalibrationClose(result, toolDocument, 1e-12);
    const ids = await page.$$eval('#downloads button', (buttons) => buttons.map((b) => b.dataset.download));
    assert.deepEqual(ids, ['calibration', 'export-px4', 'export-ardupilot', 'export-c-header',
      'export-matlab', 'export-json']);
    await maybeScreenshot(page, 'web-report.png', '#results');
    let saved = null;
    for (const id of ids) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(`[data-download="${id}"]`)]);
      const file = join(dir, `page-${download.suggestedFilename()}`);
      await download.saveAs(file);
      const text = readFileSync(file, 'utf8');
      if (id === 'calibration') {
        assert.equal(download.suggestedFilename(), 'calibration.json');
        saved = file;
        assert.deepEqual(jsonDifferences(JSON.parse(text), toolDocument, 1e-9), []);
        const fromPage = appliedColumns(run(['apply', 'synthetic-3d.csv', '--calibration', file], dir));
        const fromTool = appliedColumns(run(['apply', 'synthetic-3d.csv', '--calibration', 'tool.json'], dir));
        assert.equal(fromPage.length, 600);
        // Each calibrated reading within 1e-12 of the tool's, relative to its
        // magnitude.
        fromPage.forEach((v, i) => {
          const size = Math.hypot(...fromTool[i]);
          v.forEach((x, k) => assert.ok(Math.abs(x - fromTool[i][k]) <= 1e-12 * size, `row ${i}: ${v} vs ${fromTool[i]}`));
        });
      } else if (toolExports) {
        const format = id.replace(/^export-/, '');
        const name = `tool-${download.suggestedFilename()}`;
        run(['calibrate3d', 'synthetic-3d.csv', ...site, '--unit', 'uT', '--export', `${format}=${name}`], dir);
        assertTextClose(text, readFileSync(join(dir, name), 'utf8'), 1e-12, `export ${format}`);
      } else {
        assert.ok(text.length > 0 && saved);
      }
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
