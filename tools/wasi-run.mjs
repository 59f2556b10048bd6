// SPDX-License-Identifier: MIT
// The test suite's runner: runs a WebAssembly module built for WASI
// (preview 1) under Node, as a program of this machine: the module gets
// the arguments that follow its path, the environment and the three
// standard streams, and its exit status is the process's.
//   usage: node --no-warnings wasi-run.mjs [--dir DIR]... MODULE [ARG]...
//
// Each --dir DIR is preopened for the module under its own path, for the
// tests that need a directory.  It does not ship: the WebAssembly archive
// holds tools/record-demo.mjs, which hands the module nothing more than
// its arguments and standard streams.
import { readFile } from 'node:fs/promises';
import { basename } from 'node:path';
import { argv, env, exit, stderr } from 'node:process';
import { fileURLToPath } from 'node:url';
import { WASI } from 'node:wasi';

const args = argv.slice(2);
const preopens = {};
while (args[0] === '--dir' && args.length > 1) {
	preopens[args[1]] = args[1];
	args.splice(0, 2);
}
if (args.length === 0) {
	const self = basename(fileURLToPath(import.meta.url));
	stderr.write(`usage: node --no-warnings ${self} [--dir DIR]... MODULE [ARG]...\n`);
	exit(2);
}
const wasi = new WASI({ version: 'preview1', args, env, preopens, returnOnExit: true });
const module = await WebAssembly.compile(await readFile(args[0]));
// wasiImport, unlike getImportObject, is there in Node 18 too.
const instance = await WebAssembly.instantiate(module, { wasi_snapshot_preview1: wasi.wasiImport });
exit(wasi.start(instance));
