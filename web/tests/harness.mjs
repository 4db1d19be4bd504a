// Shared pieces of the page's tests: a static file server for web/dist on
// the loopback interface (started and stopped by each test file), Debian's
// Chromium driven by playwright-core (found on PATH, or named by
// THULCARA_CHROMIUM; playwright-core never downloads a browser here), and
// the command-line tool whose JSON the page must reproduce.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { delimiter, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const WEB = resolve(fileURLToPath(new URL('..', import.meta.url)));
export const ROOT = resolve(WEB, '..');
export const DIST = join(WEB, 'dist');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.csv': 'text/csv' };

// Serves dir on 127.0.0.1 at a free port; resolves to { url, close }.
export function serve(dir = DIST) {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = join(dir, path.endsWith('/') ? `${path}index.html` : path);
    if (!file.startsWith(dir)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end('not found');
    }
  });
  return new Promise((resolvePromise) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolvePromise({
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise((done) => { server.closeAllConnections?.(); server.close(done); }),
      });
    });
  });
}

export function findChromium() {
  if (process.env.THULCARA_CHROMIUM) return process.env.THULCARA_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const dir of (process.env.PATH ?? '').split(delimiter)) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no Chromium found: install it (scripts/install-deps --ci) or set THULCARA_CHROMIUM');
}

// Headless Chromium with the flags that keep it off the network; software
// WebGL so the 3D view draws without a GPU.
export async function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
}

// A page that fails the test on any console error or uncaught exception.
export async function openPage(browser, url, { initScript } = {}) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 }, acceptDownloads: true });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  return { page, context, problems };
}

export function toolPath() {
  const tool = process.env.THULCARA_HSI_TOOL ?? join(ROOT, 'build', 'tools', 'thulcara-hsi');
  if (!existsSync(tool)) throw new Error(`${tool} is missing: build the tool first (or set THULCARA_HSI_TOOL)`);
  return tool;
}

// The tool's --json report (exit status 3, a poor verdict, still prints it).
export function toolJson(args) {
  try {
    return JSON.parse(execFileSync(toolPath(), [...args, '--json'], { encoding: 'utf8' }));
  } catch (error) {
    if (error.status === 3 && error.stdout) return JSON.parse(error.stdout);
    throw error;
  }
}
