// The page: a log (opened or dropped) calibrated by the library compiled to
// WebAssembly, shown in 3D with its coverage, report, verdict and
// downloads; and the live path, readings streamed from a board over Web
// Serial. Every number and every line of the report comes from the module;
// this file only moves text in and draws what comes out.
import createThulcaraModule from 'thulcara-wasm';
import sample3d from '../../examples/data/synthetic-3d.csv';
import sample2d from '../../examples/data/synthetic-2d.csv';
import { ReadingsView } from './view3d.js';
import { drawCoverage, turnAdvice } from './coverage.js';
import { LiveController } from './live.js';

const SAMPLES = {
  'synthetic-3d': { text: sample3d, name: 'synthetic-3d.csv', kind: 'calibrate3d' },
  'synthetic-2d': { text: sample2d, name: 'synthetic-2d.csv', kind: 'calibrate2d' },
};

const $ = (id) => document.getElementById(id);
const state = { wasm: null, log: null, result: null };

// ---- tabs (arrow keys move between them, as a tab list should) -------------
function selectTab(name) {
  for (const tab of ['log', 'live']) {
    const selected = tab === name;
    $(`tab-${tab}`).setAttribute('aria-selected', String(selected));
    $(`tab-${tab}`).tabIndex = selected ? 0 : -1;
    $(`view-${tab}`).hidden = !selected;
  }
  if (name === 'live') state.live?.show();
  else state.view?.resize();
}
for (const tab of ['log', 'live']) {
  $(`tab-${tab}`).addEventListener('click', () => selectTab(tab));
  $(`tab-${tab}`).addEventListener('keydown', (e) => {
    if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      const next = tab === 'log' ? 'live' : 'log';
      selectTab(next);
      $(`tab-${next}`).focus();
    }
  });
}

// ---- options ----------------------------------------------------------------
function readOptions() {
  const kind = document.querySelector('input[name="kind"]:checked').value;
  const number = (id) => ($(id).value.trim() === '' ? NaN : Number($(id).value));
  return {
    kind,
    latitude: number('lat'),
    longitude: number('lon'),
    attitude: $('attitude').value,
    method: Number($('method').value),
    mountingRotation: number('mounting'),
    columns: $('columns').value.trim().split(/\s+/).filter(Boolean),
    delimiter: $('delimiter').value,
    noHeader: $('no-header').checked,
    degrees: $('degrees').checked,
    skipBadRows: $('skip-bad').checked,
    noRescale: $('no-rescale').checked,
    unit: $('unit').value,
    countsPerUnit: number('counts-per-unit'),
    countsUnit: $('counts-unit').value,
    compass: Number.isFinite(number('compass')) ? number('compass') : -1,
    field: number('field'),
    fieldUnit: $('field-unit').value,
    fieldInclination: number('field-inclination'),
    lag: $('lag').value === 'fixed' ? String(number('lag-ms')) : $('lag').value,
    softIron: $('soft-iron').value,
    loss: $('loss').value,
    maximumRate: number('max-rate'),
    gravityBand: number('gravity-band'),
    gravity: number('gravity'),
    minimumQuasiStatic: number('min-quasi-static'),
    crossCheckLimit: number('cross-check-limit'),
  };
}

// The same run as a command line, for users who move to the tool.
function commandLine(options, fileName) {
  const quote = (text) => (/^[\w.,=/:+-]+$/.test(text) ? text : `'${text.replace(/'/g, "'\\''")}'`);
  const parts = ['thulcara-hsi', options.kind, quote(fileName)];
  if (Number.isFinite(options.latitude)) parts.push('--lat', options.latitude);
  if (Number.isFinite(options.longitude)) parts.push('--lon', options.longitude);
  if (options.kind === 'calibrate3d' && options.method !== 2) parts.push('--method', options.method);
  if (Number.isFinite(options.field)) {
    parts.push('--field', `${options.field}${options.fieldUnit}${Number.isFinite(options.fieldInclination) ? `,${options.fieldInclination}` : ''}`);
  }
  if (options.attitude !== 'auto') parts.push('--attitude', options.attitude);
  if (options.softIron !== 'auto') parts.push('--soft-iron', options.softIron);
  if (options.lag !== 'auto') parts.push('--lag', options.lag);
  if (options.loss !== 'none') parts.push('--loss', options.loss);
  const defaults = { maximumRate: ['--max-rate', 0.35], gravityBand: ['--gravity-band', 0.05],
    gravity: ['--gravity', 9.80665], minimumQuasiStatic: ['--min-quasi-static', 100],
    crossCheckLimit: ['--cross-check-limit', 2] };
  for (const [key, [flag, value]] of Object.entries(defaults)) {
    if (Number.isFinite(options[key]) && options[key] !== value) parts.push(flag, options[key]);
  }
  if (Number.isFinite(options.mountingRotation)) parts.push('--mounting-rotation', options.mountingRotation);
  for (const assignment of options.columns) parts.push('--columns', quote(assignment));
  if (options.delimiter !== 'auto') parts.push('--delimiter', options.delimiter);
  if (options.noHeader) parts.push('--no-header');
  if (options.degrees) parts.push('--degrees');
  if (options.skipBadRows) parts.push('--skip-bad-rows');
  if (options.noRescale) parts.push('--no-rescale');
  if (options.unit) parts.push('--unit', options.unit);
  if (options.unit === 'counts') parts.push('--counts-per-unit', options.countsPerUnit, '--counts-unit', options.countsUnit);
  if (options.compass >= 0) parts.push('--compass', options.compass);
  return `${parts.join(' ')} --json`;
}

function updateOptionStates() {
  const kind = document.querySelector('input[name="kind"]:checked').value;
  $('method').disabled = kind !== 'calibrate3d';
  $('lag-ms').disabled = $('lag').value !== 'fixed';
  $('counts-per-unit').disabled = $('unit').value !== 'counts';
  $('counts-unit').disabled = $('unit').value !== 'counts';
  if (state.log) $('cli').textContent = `Same as: ${commandLine(readOptions(), state.log.name)}`;
}
$('log-form').addEventListener('change', updateOptionStates);
$('log-form').addEventListener('input', updateOptionStates);

// ---- loading a log --------------------------------------------------------------
function setLog(text, name) {
  state.log = { text, name };
  $('file-name').textContent = `Loaded ${name} (${text.length.toLocaleString('en')} characters).`;
  $('run').disabled = !state.wasm;
  updateOptionStates();
}

async function openFile(file) {
  setLog(await file.text(), file.name);
  runCalibration();
}

$('file').addEventListener('change', (e) => {
  if (e.target.files.length) openFile(e.target.files[0]);
});
const drop = $('drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer.files.length) openFile(e.dataTransfer.files[0]);
});
drop.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); $('file').click(); }
});
for (const button of document.querySelectorAll('[data-sample]')) {
  button.addEventListener('click', () => {
    const sample = SAMPLES[button.dataset.sample];
    document.querySelector(`input[name="kind"][value="${sample.kind}"]`).checked = true;
    setLog(sample.text, sample.name);
    runCalibration();
  });
}

// ---- calibration and results ------------------------------------------------------
function showError(message) {
  $('results').hidden = false;
  $('verdict').className = 'verdict poor';
  $('verdict').textContent = 'Not calibrated';
  $('warnings').replaceChildren(Object.assign(document.createElement('li'), {
    className: 'error', textContent: message }));
  $('turn-hint').textContent = '';
  $('report').textContent = '';
  $('downloads').replaceChildren();
  state.view?.clear();
  drawCoverage($('coverage'), new Array(72).fill(0), 'No readings');
}

function download(fileName, text, mime) {
  const url = URL.createObjectURL(new Blob([text], { type: mime }));
  const link = Object.assign(document.createElement('a'), { href: url, download: fileName });
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function showResult(result) {
  $('results').hidden = false;
  const good = result.status === 'good';
  $('verdict').className = `verdict ${good ? 'good' : 'poor'}`;
  $('verdict').textContent = result.status.toUpperCase();
  $('warnings').replaceChildren(...result.warnings.map((w) => Object.assign(
    document.createElement('li'), { textContent: w })));
  $('report').textContent = result.report;
  $('turn-hint').textContent = turnAdvice(result.sphereCounts.map((c) => c > 0), result.inclinationDegrees);
  const view = state.view;
  view.setRadius(result.target);
  view.setPoints('raw', result.raw, 'raw');
  view.setPoints('calibrated', result.calibrated, 'calibrated');
  view.setEmptyBins(result.sphereCounts.flatMap((c, bin) => (c > 0 ? [] : [bin])));
  view.setVisible('raw', $('show-raw').checked);
  view.setVisible('calibrated', $('show-cal').checked);
  view.setVisible('gaps', $('show-gaps').checked);
  const filled = result.sphereCounts.filter((c) => c > 0).length;
  drawCoverage($('coverage'), result.sphereCounts,
    `${filled} of 72 bins hold a calibrated reading (${((100 * filled) / 72).toFixed(1)} %)`);
  const buttons = result.downloads.map((item) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = item.label;
    button.dataset.download = item.id;
    button.title = item.fileName;
    if (item.notes?.length) button.title = `${item.fileName}: ${item.notes.join(' ')}`;
    button.addEventListener('click', () => download(item.fileName, item.text, item.mime));
    return button;
  });
  $('downloads').replaceChildren(...buttons);
  if (result.gaps.length) {
    const note = document.createElement('p');
    note.className = 'small';
    note.textContent = result.gaps.join(' ');
    $('downloads').appendChild(note);
  }
}

function runCalibration() {
  if (!state.wasm || !state.log) return;
  const options = readOptions();
  $('cli').textContent = `Same as: ${commandLine(options, state.log.name)}`;
  let result;
  try {
    result = state.wasm.calibrateLog(state.log.text, state.log.name, options);
  } catch (error) {
    showError(`The calibration stopped: ${error.message ?? error}`);
    return;
  }
  state.result = result;
  if (!result.ok) {
    showError(result.error);
    return;
  }
  showResult(result);
  document.body.dataset.calibrated = String(Number(document.body.dataset.calibrated || 0) + 1);
}

$('log-form').addEventListener('submit', (e) => { e.preventDefault(); runCalibration(); });
$('show-raw').addEventListener('change', (e) => state.view.setVisible('raw', e.target.checked));
$('show-cal').addEventListener('change', (e) => state.view.setVisible('calibrated', e.target.checked));
$('show-gaps').addEventListener('change', (e) => state.view.setVisible('gaps', e.target.checked));
$('reset-view').addEventListener('click', () => state.view.resetView());

// ---- start -------------------------------------------------------------------
state.view = new ReadingsView($('scene'));
createThulcaraModule().then((wasm) => {
  state.wasm = wasm;
  $('engine').textContent = `Calibration library ${wasm.libraryVersion()} (WebAssembly) ready.`;
  $('run').disabled = !state.log;
  state.live = new LiveController(wasm, {
    onCalibrate: (text) => {
      selectTab('log');
      setLog(text, 'live-capture.csv');
      runCalibration();
    },
    goToLog: () => { selectTab('log'); $('drop').focus(); },
  });
  document.body.dataset.ready = 'true';
}).catch((error) => {
  $('engine').textContent = `The calibration library could not start: ${error.message ?? error}`;
  $('engine').className = 'status error';
});
updateOptionStates();
// Exposed for the page's tests and for users who script the page.
window.thulcaraPage = { state, runCalibration, setLog };
