// Bundles the page into web/dist/: index.html, app.js (the page's code,
// three and the WebAssembly module in one classic script, so that the page
// also works opened from disk) and style.css.
//   node scripts/build-page.mjs [path/to/thulcara-web.js]
import { build } from 'esbuild';
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const moduleFile = resolve(process.argv[2] ?? join(web, '..', 'build-web', 'thulcara-web.js'));
if (!existsSync(moduleFile)) {
  console.error(`build-page: ${moduleFile} is missing; build the WebAssembly module first (web/build.sh)`);
  process.exit(1);
}
const dist = join(web, 'dist');
mkdirSync(dist, { recursive: true });

await build({
  entryPoints: [join(web, 'src', 'app.js')],
  bundle: true,
  format: 'iife',
  target: ['chrome110', 'firefox115'],
  outfile: join(dist, 'app.js'),
  alias: { 'thulcara-wasm': moduleFile },
  loader: { '.csv': 'text' },
  minify: true,
  sourcemap: false,
  legalComments: 'eof',
  logLevel: 'warning',
});
for (const file of ['index.html', 'style.css']) {
  copyFileSync(join(web, 'src', file), join(dist, file));
}
console.log(`build-page: wrote ${dist}`);
