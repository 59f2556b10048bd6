// SPDX-License-Identifier: MIT
// Runs a traced copy of record-demo's module, as binaryen's memory
// instrumentation makes it, for the release check, which works out again
// from its trace what the page says of it: the module gets the WASI
// functions that the page supplies, with their meaning (standard output
// a terminal that cannot seek, so that each line is one write), and
// binaryen's hooks, and this prints, as one JSON object, what it wrote
// to standard output, its memory before the run (base64), and each load,
// store, write and store of a WASI function, in order.
//   usage: node trace-run.mjs TRACED_MODULE
import { readFile } from 'node:fs/promises';
import { argv, stdout } from 'node:process';

const events = [];
let memory = null;
const bytes = (address, size) => Buffer.from(new Uint8Array(memory.buffer, address, size)).toString('hex');
const view = () => new DataView(memory.buffer);
class Exit { constructor(code) { this.code = code; } }
const open = new Set([0, 1, 2]);
let output = '';
const wasi = {
	fd_write(fd, iovs, count, written) {
		if (!open.has(fd) || fd === 0) return 8;
		const pieces = [];
		let text = Buffer.alloc(0);
		for (let i = 0; i < count; i++) {
			const base = view().getUint32(iovs + 8 * i, true);
			const length = view().getUint32(iovs + 8 * i + 4, true);
			pieces.push([base, length]);
			text = Buffer.concat([text, Buffer.from(new Uint8Array(memory.buffer, base, length))]);
		}
		events.push({ kind: 'write', fd, text: text.toString('latin1'), pieces });
		if (fd === 1) output += text.toString('latin1');
		view().setUint32(written, text.length, true);
		events.push({ kind: 'system', address: written, size: 4, bytes: bytes(written, 4) });
		return 0;
	},
	fd_close(fd) { return open.delete(fd) ? 0 : 8; },
	fd_seek(fd) { return open.has(fd) ? 70 : 8; },
	fd_fdstat_get(fd, stat) {
		if (!open.has(fd)) return 8;
		for (let i = 0; i < 24; i++) view().setUint8(stat + i, 0);
		view().setUint8(stat, 2);
		view().setBigUint64(stat + 8, fd === 0 ? 0n : 1n << 6n, true);
		events.push({ kind: 'system', address: stat, size: 24, bytes: bytes(stat, 24) });
		return 0;
	},
	proc_exit(code) { throw new Exit(code); },
};
const withFrames = argv[3] === '--frames';
const FRAME = /wasm-function\[(\d+)\]:0x([0-9a-f]+)/;
Error.stackTraceLimit = 100;
const frames = () => new Error().stack.split('\n').map((line) => FRAME.exec(line)).filter(Boolean)
	.map((found) => [Number(found[1]), parseInt(found[2], 16)]);
const pending = new Map();
const hooks = {
	store_ptr(id, size, offset, address) {
		pending.set(id, { address: (address >>> 0) + (offset >>> 0), size });
		return address;
	},
	load_ptr(id, size, offset, address) {
		events.push({ kind: 'load', id, address: (address >>> 0) + (offset >>> 0), size });
		return address;
	},
};
for (const type of ['i32', 'i64', 'f32', 'f64']) {
	hooks[`store_val_${type}`] = (id, value) => {
		const { address, size } = pending.get(id);
		const scratch = new DataView(new ArrayBuffer(8));
		if (type === 'i32') scratch.setInt32(0, value, true);
		else if (type === 'i64') scratch.setBigInt64(0, value, true);
		else if (type === 'f32') scratch.setFloat32(0, value, true);
		else scratch.setFloat64(0, value, true);
		events.push({ kind: 'store', id, address, size,
			bytes: Buffer.from(new Uint8Array(scratch.buffer, 0, size)).toString('hex'),
			...(withFrames ? { frames: frames() } : {}) });
		return value;
	};
	hooks[`load_val_${type}`] = (id, value) => value;
}
const module = await WebAssembly.compile(await readFile(argv[2]));
const instance = await WebAssembly.instantiate(module,
	{ wasi_snapshot_preview1: wasi, env: hooks });
memory = instance.exports.memory;
const before = Buffer.from(new Uint8Array(memory.buffer)).toString('base64');
let status = 0;
try {
	instance.exports._start();
} catch (thrown) {
	if (thrown instanceof Exit) status = thrown.code;
	else throw thrown;
}
stdout.write(JSON.stringify({ output, status, before, events }));
