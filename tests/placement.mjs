// SPDX-License-Identifier: MIT
// Where a WebAssembly build's records lie.  A module's memory is one
// array: its static data ends at __data_end, and its stack lies between
// there and __heap_base, growing down, as wasm-ld lays it out and as the
// module exports the two.  The three records must be distinct objects in
// that stack, not in static storage.
//   usage: node --no-warnings placement.mjs MODULE STATIC_MODULE
//
// MODULE is record-demo; STATIC_MODULE is the same program with its
// records made static, which the check must refuse, or it proves nothing.
// And since the module's stack starts at one place and its arguments never
// enter its memory, every run prints the very same report, whatever the
// arguments: the README says so of WebAssembly.
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { argv, exit } from 'node:process';
import { WASI } from 'node:wasi';

const RECORD_SIZE = 8; // two 32-bit fields
const ADDRESS_LINES = [4, 9, 14]; // each record's report ends with it

// Runs the module once, its standard output into a file, and returns what
// it wrote, its exit status and the exported bounds of its memory's parts.
async function run(path, args = []) {
	const scratch = mkdtempSync(join(tmpdir(), 'placement-'));
	const out = openSync(join(scratch, 'out'), 'w+');
	try {
		const wasi = new WASI({ version: 'preview1', args: [path, ...args], stdout: out, returnOnExit: true });
		const module = await WebAssembly.compile(readFileSync(path));
		const instance = await WebAssembly.instantiate(module,
			{ wasi_snapshot_preview1: wasi.wasiImport });
		const status = wasi.start(instance);
		const bound = (name) => {
			const global = instance.exports[name];
			if (!(global instanceof WebAssembly.Global))
				throw new Error(`${path} exports no global ${name}`);
			return global.value >>> 0;
		};
		return {
			status,
			text: readFileSync(join(scratch, 'out'), 'utf8'),
			dataEnd: bound('__data_end'),
			heapBase: bound('__heap_base'),
		};
	} finally {
		// The module closes its standard output as it ends, and Node's
		// WASI closes the file with it.
		try {
			closeSync(out);
		} catch {
			// already closed
		}
		rmSync(scratch, { recursive: true });
	}
}

// What is wrong with where one run's records lie, or [] when nothing is.
function problems(run) {
	const found = [];
	if (run.status !== 0)
		found.push(`exit status ${run.status}`);
	const lines = run.text.split('\n');
	const records = ADDRESS_LINES.map((n) => lines[n - 1]);
	if (!records.every((line) => /^[0-9a-f]{1,8}$/.test(line)))
		return [...found, `not a report with three address lines: ${JSON.stringify(run.text)}`];
	const at = records.map((line) => parseInt(line, 16));
	if (new Set(at).size !== at.length)
		found.push(`two records share an address: ${records.join(', ')}`);
	const stack = `the stack, ${run.dataEnd.toString(16)} to ${run.heapBase.toString(16)}`;
	at.forEach((address, i) => {
		if (address < run.dataEnd)
			found.push(`record ${i + 1} at ${records[i]} lies in static storage, below ${stack}`);
		else if (address + RECORD_SIZE > run.heapBase)
			found.push(`record ${i + 1} at ${records[i]} lies beyond ${stack}`);
	});
	return found;
}

if (argv.length !== 4) {
	console.error('usage: node --no-warnings placement.mjs MODULE STATIC_MODULE');
	exit(2);
}
const [module, staticModule] = argv.slice(2);
let failed = false;
const first = await run(module);
const onStack = problems(first);
for (const args of [[], ['x'.repeat(65536)], ['', 'two words']]) {
	const again = await run(module, args);
	if (again.text !== first.text)
		onStack.push(`another run, with ${args.length} arguments, printed another report:\n${again.text}`);
}
for (const problem of onStack)
	console.error(`placement: ${module}: ${problem}`);
failed ||= onStack.length > 0;
const inStatic = problems(await run(staticModule));
if (!inStatic.some((problem) => problem.includes('static storage'))) {
	console.error(`placement: ${staticModule}: its static records passed as records on the stack`);
	failed = true;
}
if (!failed)
	console.log(`placement: ${module}: three records on the stack, the same report on every run, whatever the arguments; ${staticModule}: refused (${inStatic[0]})`);
exit(failed ? 1 : 0);
