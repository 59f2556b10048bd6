// SPDX-License-Identifier: MIT
// Runs a WebAssembly module built for WASI (preview 1) under Node, as a
// program of this machine: the module gets the arguments that follow its
// path, the environment and the three standard streams, and its exit
// status is the process's.
//   usage: node --no-warnings wasi-run.mjs [--dir DIR]... MODULE [ARG]...
//
// Each --dir DIR is preopened for the module under its own path.
import { readFile } from 'node:fs/promises';
import { argv, env, exit, stderr } from 'node:process';
import { WASI } from 'node:wasi';

const args = argv.slice(2);
const preopens = {};
while (args[0] === '--dir' && args.length > 1) {
	preopens[args[1]] = args[1];
	args.splice(0, 2);
}
if (args.length === 0) {
	stderr.write('usage: node --no-warnings wasi-run.mjs [--dir DIR]... MODULE [ARG]...\n');
	exit(2);
}
const wasi = new WASI({ version: 'preview1', args, env, preopens, returnOnExit: true });
const module = await WebAssembly.compile(await readFile(args[0]));
// wasiImport, unlike getImportObject, is there in Node 18 too.
const instance = await WebAssembly.instantiate(module, { wasi_snapshot_preview1: wasi.wasiImport });
exit(wasi.start(instance));
