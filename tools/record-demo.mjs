// SPDX-License-Identifier: MIT
// Runs record-demo's WebAssembly module for WASI (preview 1) under Node,
// as it ships beside the module: the module gets the arguments that
// follow its path and the three standard streams, and its exit status is
// the process's.  It gets nothing else: no directory is preopened and no
// environment variable passed, since record-demo reads neither.  (The
// test suite's runner, tools/wasi-run.mjs in the source, preopens what
// the tests need, and does not ship.)
//   usage: node --no-warnings record-demo.mjs MODULE [ARG]...
import { readFile } from 'node:fs/promises';
import { argv, exit, stderr } from 'node:process';
import { WASI } from 'node:wasi';

const args = argv.slice(2);
if (args.length === 0) {
	stderr.write('usage: node --no-warnings record-demo.mjs MODULE [ARG]...\n');
	exit(2);
}
const wasi = new WASI({ version: 'preview1', args, env: {}, preopens: {}, returnOnExit: true });
const module = await WebAssembly.compile(await readFile(args[0]));
// wasiImport, unlike getImportObject, is there in Node 18 too.
const instance = await WebAssembly.instantiate(module, { wasi_snapshot_preview1: wasi.wasiImport });
exit(wasi.start(instance));
