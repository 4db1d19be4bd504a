// The live path: a board streams CSV lines over a serial port (Web Serial,
// Chromium-based browsers). Each line goes to the module's live session,
// which reads it with the library's log reader and runs the 2D selection
// test and the sequential filter on it as it arrives; the view and the
// coverage follow. "Calibrate now" hands everything collected, as a CSV
// log, to the log path's bulk fit.
import { ReadingsView } from './view3d.js';
import { drawCoverage, turnAdvice } from './coverage.js';

const $ = (id) => document.getElementById(id);
const DEFAULT_HEADER = 'mag_x,mag_y,mag_z,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z';

export class LiveController {
  constructor(wasm, { onCalibrate, goToLog }) {
    this.wasm = wasm;
    this.onCalibrate = onCalibrate;
    this.view = null;
    this.session = null;
    this.port = null;
    this.reader = null;
    this.pending = false;
    $('go-log').addEventListener('click', goToLog);
    if (!('serial' in navigator)) {
      $('serial-missing').hidden = false;
      $('connect').disabled = true;
      $('live-status').textContent = 'Web Serial is not available in this browser.';
    }
    $('connect').addEventListener('click', () => this.connect());
    $('disconnect').addEventListener('click', () => this.stop());
    $('calibrate-now').addEventListener('click', () => this.calibrateNow());
    drawCoverage($('live-coverage'), new Array(72).fill(0), 'Coverage fills as readings arrive');
  }

  // The field's inclination at the site set in the log view (for the turn
  // advice), from the library's field model.
  inclination() {
    const lat = Number($('lat').value), lon = Number($('lon').value);
    if ($('lat').value === '' || $('lon').value === '' || !Number.isFinite(lat) || !Number.isFinite(lon)) return NaN;
    return this.wasm.fieldInclination(lat, lon);
  }

  show() {
    if (!this.view) this.view = new ReadingsView($('live-scene'));
    this.view.resize();
  }

  async connect() {
    let port;
    try {
      port = await navigator.serial.requestPort();
      await port.open({ baudRate: Number($('baud').value) });
    } catch (error) {
      $('live-status').textContent = `No port opened: ${error.message ?? error}`;
      return;
    }
    this.show();
    this.view.clear();
    this.port = port;
    this.session?.delete();
    this.session = new this.wasm.LiveSession(Math.max(1, Math.round(Number($('live-rate').value) || 50)));
    this.header = null;
    this.lines = [];
    this.errors = 0;
    $('connect').disabled = true;
    $('disconnect').disabled = false;
    $('calibrate-now').disabled = true;
    $('live-status').textContent = 'Connected: waiting for readings…';
    this.readLoop();
  }

  async readLoop() {
    const decoder = new TextDecoder();
    let buffered = '';
    this.reader = this.port.readable.getReader();
    try {
      for (;;) {
        const { value, done } = await this.reader.read();
        if (done) break;
        buffered += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffered.indexOf('\n')) >= 0) {
          this.line(buffered.slice(0, end).replace(/\r$/, ''));
          buffered = buffered.slice(end + 1);
        }
        this.schedule();
      }
      if (buffered.trim()) this.line(buffered);
    } catch (error) {
      $('live-status').textContent = `The port stopped: ${error.message ?? error}`;
    } finally {
      this.reader.releaseLock();
      this.reader = null;
      this.finish();
    }
  }

  line(text) {
    const trimmed = text.trim();
    if (!trimmed || trimmed.startsWith('#')) return;
    if (this.header === null) {
      // A first line with a letter in it is the header; else the default.
      this.header = /[A-Za-z_]/.test(trimmed.replace(/e[+-]?\d/gi, '')) ? trimmed : DEFAULT_HEADER;
      const answer = this.session.setHeader(this.header);
      if (!answer.ok) {
        $('live-status').textContent = answer.error;
        this.header = null;
        return;
      }
      if (this.header === trimmed) return;
    }
    if (trimmed === this.header) return;  // a board may resend its header
    const answer = this.session.addLine(trimmed);
    if (answer.ok) this.lines.push(trimmed);
    else {
      this.errors += 1;
      this.lastError = answer.error;
    }
  }

  schedule() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.update();
    });
  }

  update() {
    if (!this.session) return;
    const snapshot = this.session.snapshot();
    const filled = snapshot.sphereCounts.filter((c) => c > 0).length;
    const coverageText = `${filled} of 72 bins (${((100 * filled) / 72).toFixed(1)} %)`;
    $('live-count').textContent = snapshot.samples.toLocaleString('en');
    $('live-kept').textContent = snapshot.haveGyro ? snapshot.kept.toLocaleString('en') : 'needs gyro_x..z';
    $('live-coverage-figure').textContent = coverageText;
    $('live-h').textContent = snapshot.filterRunning
      ? `(${snapshot.filter.hardIron.map((v) => v.toPrecision(5)).join(', ')})`
      : `waiting for ${snapshot.warmUp} readings`;
    const problems = this.errors ? `; ${this.errors} lines not read (${this.lastError})` : '';
    $('live-status').textContent = this.port
      ? `Receiving: ${snapshot.samples} readings${problems}.`
      : `Stopped after ${snapshot.samples} readings${problems}.`;
    $('live-hint').textContent = snapshot.samples > 0
      ? turnAdvice(snapshot.sphereCounts.map((c) => c > 0), this.inclination()) : '';
    const canvas = $('live-coverage');
    canvas.dataset.filled = String(filled);
    canvas.dataset.samples = String(snapshot.samples);
    canvas.dataset.kept = String(snapshot.kept);
    canvas.dataset.filter = snapshot.filterRunning ? 'running' : 'waiting';
    canvas.setAttribute('aria-label', `Live coverage: ${coverageText} hold a reading`);
    drawCoverage(canvas, snapshot.sphereCounts, `${coverageText} hold a reading`);
    this.view.setRadius(1);
    this.view.setPoints('calibrated', snapshot.points, snapshot.filterRunning ? 'calibrated' : 'raw');
    this.view.setEmptyBins(snapshot.sphereCounts.flatMap((c, bin) => (c > 0 ? [] : [bin])));
    $('calibrate-now').disabled = snapshot.samples === 0;
  }

  async stop() {
    try {
      await this.reader?.cancel();
    } catch {
      // the port is going away either way
    }
  }

  async finish() {
    try {
      await this.port?.close();
    } catch {
      // already closed
    }
    this.port = null;
    this.update();
    $('connect').disabled = !('serial' in navigator);
    $('disconnect').disabled = true;
    document.body.dataset.liveDone = 'true';
  }

  calibrateNow() {
    if (!this.header || this.lines.length === 0) return;
    this.onCalibrate(`${this.header}\n${this.lines.join('\n')}\n`);
  }
}
