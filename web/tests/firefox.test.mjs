// The log path in Firefox (headless, driven over WebDriver BiDi, the
// protocol Firefox itself serves): the bundled 3D sample calibrates to the
// tool's numbers with no console error. Skipped when no Firefox is found
// (firefox-esr or firefox on PATH, or THULCARA_FIREFOX) or this Node.js has
// no WebSocket (Node 20 needs --experimental-websocket; CI passes it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { serve, toolJson, ROOT } from './harness.mjs';

function findFirefox() {
  if (process.env.THULCARA_FIREFOX) return process.env.THULCARA_FIREFOX;
  for (const name of ['firefox-esr', 'firefox']) {
    for (const dir of (process.env.PATH ?? '').split(delimiter)) {
      if (dir && existsSync(join(dir, name))) return join(dir, name);
    }
  }
  return null;
}

const firefox = findFirefox();
const skip = !firefox ? 'no Firefox found' : typeof WebSocket === 'undefined' ? 'no WebSocket in this Node.js' : false;

// Starts Firefox with a fresh profile and resolves to its BiDi address.
function startFirefox(profile) {
  const child = spawn(firefox, ['--headless', '--no-remote', '--profile', profile, '--remote-debugging-port', '0'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Firefox did not start: ${text}`)), 60000);
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const found = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(text);
      if (found) {
        clearTimeout(timer);
        resolve({ child, address: found[1] });
      }
    });
    child.on('exit', (code) => reject(new Error(`Firefox exited (${code}): ${text}`)));
  });
}

class Bidi {
  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.waiting = new Map();
    this.events = [];
    socket.addEventListener('message', ({ data }) => {
      const message = JSON.parse(data);
      if (message.id && this.waiting.has(message.id)) {
        const { resolve, reject } = this.waiting.get(message.id);
        this.waiting.delete(message.id);
        if (message.type === 'error') reject(new Error(`${message.error}: ${message.message}`));
        else resolve(message.result);
      } else if (message.type === 'event') {
        this.events.push(message);
      }
    });
  }

  static async connect(address) {
    const socket = new WebSocket(`${address}/session`);
    await new Promise((resolve, reject) => {
      socket.addEventListener('open', resolve);
      socket.addEventListener('error', () => reject(new Error('no BiDi connection')));
    });
    return new Bidi(socket);
  }

  send(method, params = {}) {
    const id = this.next++;
    this.socket.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
  }

  async evaluate(context, expression) {
    const result = await this.send('script.evaluate', {
      expression, target: { context }, awaitPromise: true, resultOwnership: 'none' });
    if (result.type === 'exception') throw new Error(result.exceptionDetails.text);
    return result.result.value;
  }

  async waitFor(context, expression, timeout = 30000) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(context, expression);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${expression}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

test('Firefox: the bundled 3D sample gives the tool\'s calibration', { skip }, async () => {
  const server = await serve();
  const profile = mkdtempSync(join(tmpdir(), 'thulcara-firefox-'));
  // No update checks or other background traffic from a fresh profile.
  writeFileSync(join(profile, 'user.js'), [
    'user_pref("app.update.enabled", false);',
    'user_pref("browser.shell.checkDefaultBrowser", false);',
    'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
    'user_pref("toolkit.telemetry.enabled", false);',
    'user_pref("network.captive-portal-service.enabled", false);',
    'user_pref("browser.safebrowsing.malware.enabled", false);',
    'user_pref("browser.safebrowsing.phishing.enabled", false);',
    // Software WebGL, so the 3D view draws without a GPU.
    'user_pref("webgl.force-enabled", true);',
  ].join('\n'));
  const { child, address } = await startFirefox(profile);
  let bidi;
  try {
    bidi = await Bidi.connect(address);
    await bidi.send('session.new', { capabilities: {} });
    await bidi.send('session.subscribe', { events: ['log.entryAdded'] });
    const tree = await bidi.send('browsingContext.getTree', {});
    const context = tree.contexts[0].context;
    await bidi.send('browsingContext.setViewport', { context, viewport: { width: 1400, height: 1000 } });
    await bidi.send('browsingContext.navigate', { context, url: server.url, wait: 'complete' });
    await bidi.waitFor(context, 'document.body.dataset.ready === "true"');
    await bidi.evaluate(context, 'document.querySelector(\'[data-sample="synthetic-3d"]\').click()');
    await bidi.waitFor(context, 'document.body.dataset.calibrated === "1"');
    const page = JSON.parse(await bidi.evaluate(context,
      'JSON.stringify({ r: window.thulcaraPage.state.result.calibration, s: window.thulcaraPage.state.result.status, v: document.getElementById("verdict").textContent })'));
    const tool = toolJson(['calibrate3d', join(ROOT, 'examples', 'data', 'synthetic-3d.csv'), '--lat', '52.51', '--lon', '13.33']);
    const toolS = tool.hsiMatrix.flat();
    page.r.softIron.forEach((v, k) => assert.ok(Math.abs(v - toolS[k]) <= 1e-12 * Math.abs(toolS[k]), `S[${k}]`));
    page.r.hardIron.forEach((v, k) => assert.ok(Math.abs(v - tool.hsiVector[k]) <= 1e-12 * Math.abs(tool.hsiVector[k]), `h[${k}]`));
    assert.equal(page.s, tool.status);
    // The live tab offers a port where the browser has Web Serial, else
    // says it is missing.
    await bidi.evaluate(context, 'document.getElementById("tab-live").click()');
    const live = JSON.parse(await bidi.evaluate(context, 'JSON.stringify({ serial: "serial" in navigator, '
      + 'missingShown: !document.getElementById("serial-missing").hidden, '
      + 'connect: !document.getElementById("connect").disabled })'));
    assert.equal(live.missingShown, !live.serial);
    assert.equal(live.connect, live.serial);
    if (process.env.THULCARA_WEB_SCREENSHOTS) {
      await bidi.evaluate(context, 'document.getElementById("tab-log").click()');
      const shot = await bidi.send('browsingContext.captureScreenshot', { context });
      mkdirSync(process.env.THULCARA_WEB_SCREENSHOTS, { recursive: true });
      writeFileSync(join(process.env.THULCARA_WEB_SCREENSHOTS, 'web-firefox.png'), Buffer.from(shot.data, 'base64'));
    }
    const errors = bidi.events.filter((e) => e.method === 'log.entryAdded' && e.params.level === 'error')
      .map((e) => e.params.text);
    assert.deepEqual(errors, []);
  } finally {
    try { await bidi?.send('session.end'); } catch { /* Firefox is stopped below either way */ }
    child.kill();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    rmSync(profile, { recursive: true, force: true });
    await server.close();
  }
});
