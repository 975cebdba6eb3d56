// Puts the page's generated files together, for cmake/Web.cmake. Node.js
// runs it, the same node that Emscripten itself runs on; it needs nothing
// from npm. Each command writes its output whole, the same bytes on every
// run from the same inputs.
//
//   node build.mjs game GLUE.js GAME.wasm OUT.js
//       The game as one script: its WebAssembly in base64, handed to
//       Emscripten's loader as Module.wasmBinary, then the loader.
//   node build.mjs icons OUTDIR
//       icon-192.png, icon-512.png and icon.svg: the game's figure.
//   node build.mjs release WEBDIR INDEX.html SERVICE-WORKER.js FILE...
//       index.html and service-worker.js for this release of the page in
//       WEBDIR, whose other files are FILE... (paths inside WEBDIR).
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

import { iconPng, iconSvg } from "./icon.mjs";

// Writes a file through a temporary one and a rename, so that a build
// stopped halfway never leaves a file that looks finished.
function writeWhole(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  const temporary = `${path}.partial`;
  writeFileSync(temporary, data);
  renameSync(temporary, path);
}

const sha256 = (data) => createHash("sha256").update(data).digest("hex");

// The loader that Emscripten writes would fetch its WebAssembly, even from a
// data: URI inside itself, and a page whose Content-Security-Policy allows
// fetches from its own origin alone refuses that. Given the bytes as
// Module.wasmBinary (one of the loader's documented settings), it fetches
// nothing. Both stay in one file, so that a browser never pairs the loader
// of one build with the WebAssembly of another. The page (page.js) defines
// Module before this script runs; without it, Module is made here, as the
// loader would make it.
function game(gluePath, wasmPath, outPath) {
  const glue = readFileSync(gluePath, "utf8");
  const wasm = readFileSync(wasmPath);
  if (!/^var Module\s*=\s*typeof Module\s*!=\s*"undefined"\s*\?\s*Module\s*:\s*\{\}/.test(glue))
    throw new Error(`${gluePath} does not begin as Emscripten's loader does`);
  if (!glue.includes('Module["wasmBinary"]'))
    throw new Error(`${gluePath} does not take Module.wasmBinary`);
  const text =
    "// polejump: the game, compiled to WebAssembly (in base64 below), and the\n" +
    "// loader that Emscripten wrote for it. Licenses: licenses/README.txt.\n" +
    'var Module = typeof Module != "undefined" ? Module : {};\n' +
    `Module.wasmBinary = Uint8Array.from(atob("${wasm.toString("base64")}"), (c) => c.charCodeAt(0));\n` +
    glue;
  writeWhole(outPath, text);
}

function icons(outDir) {
  writeWhole(join(outDir, "icon-192.png"), iconPng(192));
  writeWhole(join(outDir, "icon-512.png"), iconPng(512));
  writeWhole(join(outDir, "icon.svg"), iconSvg());
}

// A release of the page: its id is a digest of every file that makes it
// (the sources of index.html and of the service worker included), so that
// any change to any of them is a new release.
//
// index.html asks for its scripts and style sheets with the release's id
// in their address (page.js?r=<id>): a browser's HTTP cache keeps each
// release's files apart, and the service worker answers each page with the
// files of the release that page belongs to.
//
// service-worker.js is its source after a line that gives it the release:
// its id and the SHA-256 of each file, which it checks as it keeps them.
function release(webDir, indexSource, workerSource, files) {
  const digests = {};
  for (const file of [...files].sort()) digests[file] = sha256(readFileSync(join(webDir, file)));
  const indexText = readFileSync(indexSource, "utf8");
  const workerText = readFileSync(workerSource, "utf8");
  const id = sha256(
    JSON.stringify({ files: digests, index: sha256(indexText), worker: sha256(workerText) }),
  ).slice(0, 16);

  const tagged = new Set();
  const index = indexText.replace(
    /<(script|link)\b([^>]*?)\b(src|href)="([^":?#]+)"([^>]*)>/g,
    (whole, element, before, attribute, path, after) => {
      const code = element === "script" || /\brel="stylesheet"/.test(before + after);
      if (!code || !(path in digests)) return whole;
      tagged.add(path);
      return `<${element}${before}${attribute}="${path}?r=${id}"${after}>`;
    },
  );
  if (tagged.size === 0) throw new Error(`${indexSource} loads none of the page's files`);
  writeWhole(join(webDir, "index.html"), index);
  digests["index.html"] = sha256(index);

  const header =
    "// The release of the page that this service worker keeps: made by the\n" +
    "// build (console/web/build.mjs), before the worker's own code.\n" +
    `const release = ${JSON.stringify({ id, files: digests }, null, 2)};\n\n`;
  writeWhole(join(webDir, "service-worker.js"), header + workerText);
}

const [command, ...args] = process.argv.slice(2);
if (command === "game" && args.length === 3) game(...args);
else if (command === "icons" && args.length === 1) icons(...args);
else if (command === "release" && args.length >= 4) release(args[0], args[1], args[2], args.slice(3));
else {
  console.error("usage: node build.mjs game GLUE.js GAME.wasm OUT.js\n" +
    "       node build.mjs icons OUTDIR\n" +
    "       node build.mjs release WEBDIR INDEX.html SERVICE-WORKER.js FILE...");
  process.exit(2);
}
