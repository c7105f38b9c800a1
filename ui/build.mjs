// Builds the interface into the folder that the program embeds.
//
//   node build.mjs [--out DIR] [--site-host HOST] [--dev]
//
// DIR (default ../out) ends up holding index.html, the not-found page under both of its names,
// the icon, and under assets/ the page's script, the answers' renderer it loads later, one
// stylesheet and the font files, with content hashes in their names. The folder is built beside DIR and put in its place at the end, so a build that stops
// half-way never leaves a half-written folder under DIR's name.
import * as esbuild from 'esbuild';
import { copyFile, mkdir, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

/** Packages whose code or fonts end up in the folder; their licences travel with them. */
const SHIPPED_PACKAGES = [
  'preact',
  'markdown-it',
  'entities',
  'linkify-it',
  'mdurl',
  'punycode.js',
  'uc.micro',
  'dompurify',
  '@fontsource-variable/geist',
  '@fontsource-variable/geist-mono',
  '@fontsource/spectral',
];

/** Fonts drawn on the first screen; the page asks for them before the stylesheet is read. */
const PRELOADED_FONTS = /^geist-(latin|cyrillic)-wght-normal-/;

function parseArgs(argv) {
  const args = { out: join(here, '..', 'out'), siteHost: 'quorvex.ru', dev: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--out') args.out = argv[++i];
    else if (a === '--site-host') args.siteHost = argv[++i];
    else if (a === '--dev') args.dev = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.out || !args.siteHost) throw new Error('usage: node build.mjs [--out DIR] [--site-host HOST] [--dev]');
  if (!/^[a-z0-9.-]+$/i.test(args.siteHost)) throw new Error(`not a host name: ${args.siteHost}`);
  return args;
}

async function licences() {
  const parts = ['Third-party software and fonts shipped with this interface.\n'];
  for (const name of SHIPPED_PACKAGES) {
    const dir = join(here, 'node_modules', name);
    const pkg = JSON.parse(await readFile(join(dir, 'package.json'), 'utf8'));
    let text = '';
    for (const file of ['LICENSE', 'LICENSE.txt', 'LICENSE.md', 'license']) {
      try {
        text = await readFile(join(dir, file), 'utf8');
        break;
      } catch {
        // next name
      }
    }
    parts.push(`\n==== ${pkg.name} ${pkg.version} (${pkg.license ?? 'see below'}) ====\n\n${text.trim()}\n`);
  }
  return parts.join('');
}

export async function buildInterface({ out, siteHost = 'quorvex.ru', dev = false }) {
  out = resolve(out);
  const temp = `${out}.tmp-${process.pid}`;
  await rm(temp, { recursive: true, force: true });
  await mkdir(join(temp, 'assets'), { recursive: true });

  const common = {
    absWorkingDir: here,
    bundle: true,
    format: 'esm',
    target: ['chrome110', 'safari16'],
    minify: !dev,
    sourcemap: false,
    outdir: join(temp, 'assets'),
    // Russian text as UTF-8 rather than \u escapes, which take three times the bytes.
    charset: 'utf8',
    entryNames: '[name]-[hash]',
    assetNames: '[name]-[hash]',
    metafile: true,
    logLevel: 'warning',
  };
  const url = (file) => `/${relative(temp, file).split('\\').join('/')}`;

  // The answers' renderer (markdown-it and DOMPurify, over half of the code) is a script of its own
  // that the page fetches after its first screen: built apart, so that the page's script imports
  // nothing and runs as soon as it has come, like a single file.
  const renderer = await esbuild.build({ ...common, entryPoints: { markdown: join(here, 'src/lib/markdown.ts') } });
  const rendererFile = Object.keys(renderer.metafile.outputs).find((p) => p.endsWith('.js'));
  if (!rendererFile) throw new Error('the renderer was not built');

  const result = await esbuild.build({
    ...common,
    entryPoints: { app: join(here, 'src/main.tsx') },
    loader: { '.woff2': 'file' },
    jsx: 'automatic',
    jsxImportSource: 'preact',
    external: ['/assets/*'],
    define: {
      __VESTRION_SITE_HOST__: JSON.stringify(siteHost),
      __VESTRION_RENDERER__: JSON.stringify(url(resolve(here, rendererFile))),
    },
  });

  const outputs = Object.keys(result.metafile.outputs).map((p) => resolve(here, p));
  const script = outputs.find((p) => p.endsWith('.js'));
  const style = outputs.find((p) => p.endsWith('.css'));
  if (!script || !style) throw new Error('the bundle has no script or no stylesheet');
  const fonts = outputs.filter((p) => p.endsWith('.woff2') && PRELOADED_FONTS.test(basename(p)));

  const head = [
    ...fonts.map((f) => `<link rel="preload" href="${url(f)}" as="font" type="font/woff2" crossorigin>`),
    `<link rel="stylesheet" href="${url(style)}">`,
    `<script type="module" src="${url(script)}"></script>`,
  ].join('\n  ');
  const template = await readFile(join(here, 'index.html'), 'utf8');
  if (!template.includes('<!-- build:head -->')) throw new Error('index.html lost its <!-- build:head --> mark');
  await writeFile(join(temp, 'index.html'), template.replace('<!-- build:head -->', head));

  // The not-found page answers under both names the window may ask for.
  await copyFile(join(here, '404.html'), join(temp, '404.html'));
  await copyFile(join(here, '404.html'), join(temp, '_not-found.html'));
  for (const file of ['icon.png', 'not-found.css']) await copyFile(join(here, 'public', file), join(temp, file));
  await writeFile(join(temp, 'licenses.txt'), await licences());

  const old = `${out}.old-${process.pid}`;
  await rm(old, { recursive: true, force: true });
  await mkdir(dirname(out), { recursive: true });
  try {
    await rename(out, old);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  await rename(temp, out);
  await rm(old, { recursive: true, force: true });
  return { out, script: url(script).replace(/^\//, ''), style: url(style).replace(/^\//, '') };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  try {
    const args = parseArgs(process.argv.slice(2));
    const built = await buildInterface(args);
    console.log(`interface built into ${built.out}`);
  } catch (e) {
    console.error(`build.mjs: ${e.message ?? e}`);
    process.exit(1);
  }
}
