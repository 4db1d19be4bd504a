// The log path: every bundled log, opened in the page as a user opens it
// (the file input), gives the tool's calibration (S and h within 1e-12 of
// the tool's --json, relative to the larger of the element and its matrix's
// or vector's norm) and the tool's verdict,
// warnings and report; options set in the form reach the library as the
// tool's flags do; a log the reader refuses shows the reader's message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { toolJson, toolPath, ROOT } from './harness.mjs';
import { pageSession, readResult, assertCalibrationClose, maybeScreenshot, jsonDifferences } from './page-helpers.mjs';

const TOLERANCE = 1e-12;
// After an estimated lag: the estimate is rounded to 10 µs, so both builds
// apply the same shift and agree as closely as without one. Each such log is
// also run with --lag off.
const LAG_TOLERANCE = 1e-12;
const LAG_FIGURES = 1e-9;
const EXAMPLES = join(ROOT, 'examples', 'data');
const RECORDED = join(ROOT, 'tests', 'data', 'recorded');
const SITE = ['--lat', '52.51', '--lon', '13.33'];

// Each log with the option sets it is calibrated with: the form's fields and
// the same run's tool flags.
const CASES = [
  { log: join(EXAMPLES, 'synthetic-3d.csv'), runs: [
    { form: { kind: 'calibrate3d' }, args: ['calibrate3d'] },
    { form: { kind: 'calibrate3d', method: '1' }, args: ['calibrate3d', '--method', '1'] },
    { form: { kind: 'calibrate3d', field: '49.6', inclination: '66.9', unit: 'uT' },
      args: ['calibrate3d', '--field', '49.6uT,66.9', '--unit', 'uT'] },
    // The solver's stopping test may fall on another iteration after an
    // estimated lag, should a last-bit difference land on it.
    { form: { kind: 'calibrate3d', attitude: 'acc' }, args: ['calibrate3d', '--attitude', 'acc'],
      tolerance: LAG_TOLERANCE, iterationsMayDiffer: true },
    { form: { kind: 'calibrate3d', attitude: 'acc', lag: 'off' }, args: ['calibrate3d', '--attitude', 'acc', '--lag', 'off'] },
    { form: { kind: 'filter' }, args: ['filter'] },
    { form: { kind: 'calibrate2d' }, args: ['calibrate2d'] },
  ] },
  { log: join(EXAMPLES, 'synthetic-2d.csv'), runs: [
    { form: { kind: 'calibrate2d' }, args: ['calibrate2d'] },
    // A planar set has no 3D solution (the verdict says so): the fit is so
    // ill-conditioned that the last-bit differences of the two C libraries'
    // sine and cosine grow to about 4e-10 of S (1e-8 in the report's figures
    // derived from it). Held to 1e-8 there, its figures to 1e-6.
    { form: { kind: 'calibrate3d' }, args: ['calibrate3d'], tolerance: 1e-8, figureTolerance: 1e-6 },
  ] },
  { log: join(EXAMPLES, 'broad-02-every-8th.csv'), runs: [
    { form: { kind: 'calibrate3d' }, args: ['calibrate3d'], tolerance: LAG_TOLERANCE, figureTolerance: LAG_FIGURES },
    { form: { kind: 'calibrate3d', lag: 'off' }, args: ['calibrate3d', '--lag', 'off'] },
    { form: { kind: 'filter' }, args: ['filter'], tolerance: LAG_TOLERANCE, figureTolerance: LAG_FIGURES },
  ] },
  { log: join(RECORDED, 'broad-02-slow-rotation.csv'), runs: [
    { form: { kind: 'calibrate3d' }, args: ['calibrate3d'], tolerance: LAG_TOLERANCE, figureTolerance: LAG_FIGURES },
    { form: { kind: 'calibrate3d', lag: 'off' }, args: ['calibrate3d', '--lag', 'off'] },
    { form: { kind: 'calibrate3d', attitude: 'none' }, args: ['calibrate3d', '--attitude', 'none'] },
    { form: { kind: 'calibrate3d', attitude: 'acc' }, args: ['calibrate3d', '--attitude', 'acc'],
      tolerance: LAG_TOLERANCE, figureTolerance: LAG_FIGURES },
    { form: { kind: 'calibrate3d', softIron: 'general', lag: 'off' },
      args: ['calibrate3d', '--soft-iron', 'general', '--lag', 'off'] },
    { form: { kind: 'calibrate3d', softIron: 'symmetric', lag: '15', loss: 'huber' },
      args: ['calibrate3d', '--soft-iron', 'symmetric', '--lag', '15', '--loss', 'huber'] },
    // The filter's 8,589 steps carry the resampled readings' differences
    // further: held to 1e-9; with --lag off, 1e-12.
    { form: { kind: 'filter' }, args: ['filter'], tolerance: 1e-9, figureTolerance: LAG_FIGURES },
    { form: { kind: 'filter', lag: 'off' }, args: ['filter', '--lag', 'off'] },
  ] },
  { log: join(RECORDED, 'broad-05-slow-rotation-breaks.csv'), runs: [
    { form: { kind: 'calibrate3d' }, args: ['calibrate3d'], tolerance: LAG_TOLERANCE, figureTolerance: LAG_FIGURES },
    { form: { kind: 'calibrate3d', lag: 'off' }, args: ['calibrate3d', '--lag', 'off'] },
  ] },
];

// The 3D sample as users' logs come: semicolons, other column names, a row
// that cannot be read; the page takes the tool's reader options for it.
function variantLog() {
  const dir = mkdtempSync(join(tmpdir(), 'thulcara-web-'));
  const file = join(dir, 'variant-semicolons.csv');
  const lines = readFileSync(join(EXAMPLES, 'synthetic-3d.csv'), 'utf8').trim().split('\n');
  const names = lines[0].split(',').map((n) => ({ mag_x: 'MagX', mag_y: 'MagY', mag_z: 'MagZ', yaw: 'Heading' }[n] ?? n));
  const rows = lines.slice(1).map((line) => line.split(',').join(';'));
  rows.splice(10, 0, rows[10].replace(/^[^;]*;[^;]*/, '0;nan'));
  writeFileSync(file, `${names.join(';')}\n${rows.join('\n')}\n`);
  return file;
}
// The recorded log with its magnetic columns alone: the automatic attitude
// finds none and calibrate3d takes the attitude-free fit, as the tool does.
function magneticOnlyLog() {
  const dir = mkdtempSync(join(tmpdir(), 'thulcara-web-'));
  const file = join(dir, 'magnetic-only.csv');
  const lines = readFileSync(join(RECORDED, 'broad-02-slow-rotation.csv'), 'utf8').trim().split('\n');
  const header = lines[0].split(',');
  const keep = ['mag_x', 'mag_y', 'mag_z'].map((name) => header.indexOf(name));
  writeFileSync(file, `${lines.map((line) => keep.map((k) => line.split(',')[k]).join(',')).join('\n')}\n`);
  return file;
}
CASES.push({ log: magneticOnlyLog(), runs: [{ form: { kind: 'calibrate3d' }, args: ['calibrate3d'] }] });
CASES.push({ log: variantLog(), runs: [
  { form: { kind: 'calibrate3d', delimiter: 'semicolon', columns: 'mag=MagX,MagY,MagZ ypr=Heading,pitch,roll', skipBadRows: true },
    args: ['calibrate3d', '--delimiter', 'semicolon', '--columns', 'mag=MagX,MagY,MagZ', '--columns', 'ypr=Heading,pitch,roll', '--skip-bad-rows'] },
  { form: { kind: 'calibrate3d', delimiter: 'semicolon', columns: 'mag=MagX,MagY,MagZ ypr=Heading,pitch,roll', skipBadRows: true, mounting: '2' },
    args: ['calibrate3d', '--delimiter', 'semicolon', '--columns', 'mag=MagX,MagY,MagZ', '--columns', 'ypr=Heading,pitch,roll', '--skip-bad-rows', '--mounting-rotation', '2'] },
] });

const session = pageSession();

// Sets the form as a user would; unnamed fields go back to their defaults.
// Fields the chosen fit does not use are disabled and left alone.
async function setForm(page, form) {
  await page.check(`input[name="kind"][value="${form.kind}"]`);
  if (!await page.isVisible('#loss')) await page.click('#log-form details summary');
  const fields = { '#method': form.method ?? '2', '#attitude': form.attitude ?? 'auto',
    '#delimiter': form.delimiter ?? 'auto', '#soft-iron': form.softIron ?? 'auto',
    '#lag': form.lag === undefined ? 'auto' : /^[-\d.]+$/.test(form.lag) ? 'fixed' : form.lag,
    '#loss': form.loss ?? 'none' };
  for (const [selector, value] of Object.entries(fields)) {
    if (await page.isEnabled(selector)) await page.selectOption(selector, value);
  }
  if (form.lag !== undefined && /^[-\d.]+$/.test(form.lag)) await page.fill('#lag-ms', form.lag);
  await page.fill('#columns', form.columns ?? '');
  await page.fill('#field', form.field ?? '');
  await page.fill('#field-inclination', form.inclination ?? '');
  if (await page.isEnabled('#unit')) await page.selectOption('#unit', form.unit ?? '');
  await page.fill('#mounting', form.mounting ?? '');
  await page.setChecked('#skip-bad', form.skipBadRows ?? false);
}

async function calibrateInPage(page, run) {
  const count = await page.evaluate(() => Number(document.body.dataset.calibrated || 0));
  await setForm(page, run.form);
  await page.click('#run');
  await page.waitForFunction((n) => Number(document.body.dataset.calibrated || 0) > n, count);
  return readResult(page);
}

// The tool's text output holds the page's report text as it is.
function toolText(args) {
  try {
    return execFileSync(toolPath(), args, { encoding: 'utf8' });
  } catch (error) {
    if (error.status === 3) return error.stdout;
    throw error;
  }
}

for (const { log, runs } of CASES) {
  test(`${basename(log)} in the page equals the tool`, async (t) => {
    const { page, context, problems } = await session.open();
    try {
      await setForm(page, runs[0].form);
      await page.setInputFiles('#file', log);
      for (const run of runs) {
        const args = [run.args[0], log, ...SITE, ...run.args.slice(1)];
        const result = await calibrateInPage(page, run);
        const tool = toolJson(args);
        const worst = assertCalibrationClose(result, tool, run.tolerance ?? TOLERANCE);
        t.diagnostic(`${args[0]} ${args.slice(2).join(' ')}: largest relative difference ${worst}`);
        assert.equal(result.status, tool.status, args.join(' '));
        assert.deepEqual(result.warnings, tool.warnings);
        assert.deepEqual(result.shownWarnings, tool.warnings);
        assert.equal(result.shownVerdict, tool.status.toUpperCase());
        assert.ok(result.report.length > 0);
        assert.equal(result.shownReport, result.report);
        assert.ok(toolText(args).includes(result.report), `the tool prints the page's report for ${args.join(' ')}`);
        // The page's report document is the tool's (the input named by its
        // file name), figures to the same precision as S and h.
        const document = JSON.parse(result.json);
        assert.equal(document.input, basename(log));
        const expected = structuredClone({ ...tool, input: basename(log) });
        // A rotation of (nearly) zero degrees has no defined axis: the axis
        // is whatever the rounding leaves, on either side.
        if (run.iterationsMayDiffer) {
          delete expected.fit.iterations;
          delete document.fit.iterations;
        }
        if (Math.abs(expected.fit?.softIron?.rotationDegrees ?? 1) < 1e-6) {
          delete expected.fit.softIron.rotationAxis;
          delete document.fit.softIron.rotationAxis;
        }
        assert.deepEqual(jsonDifferences(document, expected, run.figureTolerance ?? 1e-9), []);
        // The drawn coverage is the reported coverage.
        if (tool.quality) {
          const filled = result.sphereCounts.filter((c) => c > 0).length;
          assert.equal(filled / 72, tool.quality.after.sphereCoverage);
        }
      }
      if (basename(log) === 'synthetic-3d.csv') {
        await page.check('input[name="kind"][value="calibrate3d"]');
        await page.click('#run');
        await maybeScreenshot(page, 'web-log.png');
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}

test('a log the reader refuses shows the reader\'s message, as the tool prints it', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'thulcara-web-'));
  const bad = join(dir, 'bad.csv');
  writeFileSync(bad, 'mag_x,mag_y,mag_z,yaw,pitch,roll\n1,2,3,0,0,0\n4,0.1.2,6,0,0,0\n');
  let message = '';
  try {
    execFileSync(toolPath(), ['calibrate3d', bad, ...SITE], { encoding: 'utf8', stdio: 'pipe', cwd: dir });
  } catch (error) {
    message = error.stderr.trim().replace(/^thulcara-hsi: /, '').replace(bad, 'bad.csv');
  }
  const { page, context, problems } = await session.open();
  try {
    await page.setInputFiles('#file', bad);
    await page.waitForSelector('#warnings li.error');
    const shown = await page.textContent('#warnings li.error');
    assert.ok(message.length > 0);
    assert.equal(shown, message);
    assert.equal(await page.textContent('#verdict'), 'Not calibrated');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
