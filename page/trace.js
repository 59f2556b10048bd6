// SPDX-License-Identifier: MIT
/* global wasi, ProcExit, decode, RECORD_SIZE, FIELD_SIZE */
/* exported traceRun, stepsOf, findingsOf, HOOKS */
// Runs a traced copy of a module: binaryen's memory instrumentation has
// it call a hook before every load and store, handing the hook a number
// of the instruction (from 1, in code order), how many bytes it moves,
// its offset, the address and, for a store, the value.  From that trace
// come the steps that the page shows: every store that falls in one of
// the records, and every line as the program writes it.

// The hooks, all in binaryen's "env" module.
const HOOKS = 'env';
const VALUE_TYPES = ['i32', 'i64', 'f32', 'f64'];

function hooks(events) {
	const pending = new Map();
	const imports = {
		store_ptr(id, bytes, offset, address) {
			pending.set(id, { address: (address >>> 0) + (offset >>> 0), size: bytes });
			return address;
		},
		load_ptr(id, bytes, offset, address) {
			events.push({ kind: 'load', id, address: (address >>> 0) + (offset >>> 0), size: bytes });
			return address;
		},
	};
	for (const type of VALUE_TYPES) {
		imports[`store_val_${type}`] = (id, value) => {
			const { address, size } = pending.get(id);
			events.push({ kind: 'store', id, address, size, bytes: bytesOf(type, value, size) });
			return value;
		};
		imports[`load_val_${type}`] = (id, value) => value;
	}
	return imports;
}

// The bytes a store of `size` bytes writes, in memory order (the low byte
// first: WebAssembly is little-endian).
function bytesOf(type, value, size) {
	const view = new DataView(new ArrayBuffer(8));
	if (type === 'i32') view.setInt32(0, value, true);
	else if (type === 'i64') view.setBigInt64(0, value, true);
	else if (type === 'f32') view.setFloat32(0, value, true);
	else view.setFloat64(0, value, true);
	return new Uint8Array(view.buffer, 0, size).slice();
}

// One run of a traced copy: what it wrote, each load and store and write
// in the order they happened, where its last line was written, and its
// memory as it was before the run.
async function traceRun(compiled) {
	const events = [];
	const state = { instance: null, writes: [], events };
	const instance = await WebAssembly.instantiate(compiled,
		{ wasi_snapshot_preview1: wasi(state), [HOOKS]: hooks(events) });
	state.instance = instance;
	const before = new Uint8Array(instance.exports.memory.buffer).slice();
	let exit = null;
	let trap = null;
	try {
		instance.exports._start();
		exit = 0;
	} catch (thrown) {
		if (thrown instanceof ProcExit) exit = thrown.code;
		else trap = thrown;
	}
	const output = decode(state.writes, 1);
	const lastLine = events.findLastIndex((event) => event.kind === 'write' && event.fd === 1);
	return { events, lastLine, before, exit, trap, output };
}

const FIELDS = [{ name: 'a', offset: 0 }, { name: 'b', offset: FIELD_SIZE }];
const fieldValue = (bytes, offset) =>
	new DataView(bytes.buffer, bytes.byteOffset + offset, FIELD_SIZE).getInt32(0, true);

// The steps of a run whose report names the records' addresses: each store
// into a record's bytes, and each line written, up to the program's last
// line (after it the program only closes its output).  Each step holds
// every record's bytes as they then stand.
function stepsOf(run, records) {
	const shadow = records.map((record) =>
		run.before.slice(record.address, record.address + RECORD_SIZE));
	const steps = [];
	let lines = 0;
	const snapshot = () => shadow.map((bytes) => ({ bytes: bytes.slice(),
		a: fieldValue(bytes, 0), b: fieldValue(bytes, FIELD_SIZE) }));
	run.events.slice(0, run.lastLine + 1).forEach((event, index) => {
		if (event.kind === 'write') {
			if (event.fd !== 1) return;
			const text = new TextDecoder().decode(event.bytes);
			const count = text.split('\n').length - 1;
			steps.push({ kind: 'line', index, first: lines + 1, count, text,
				records: snapshot() });
			lines += count;
			return;
		}
		if (event.kind !== 'store' && event.kind !== 'system') return;
		const touched = [];
		records.forEach((record, r) => {
			const from = Math.max(event.address, record.address);
			const to = Math.min(event.address + event.size, record.address + RECORD_SIZE);
			if (from >= to) return;
			for (let at = from; at < to; at++)
				shadow[r][at - record.address] = event.bytes[at - event.address];
			const offsets = [from - record.address, to - record.address];
			touched.push({ record: r, offsets, fields: FIELDS.filter((field) =>
				field.offset < offsets[1] && offsets[0] < field.offset + FIELD_SIZE)
				.map((field) => field.name) });
		});
		if (touched.length) {
			steps.push({ kind: event.kind, index, id: event.id, address: event.address,
				size: event.size, bytes: event.bytes, touched, lines, records: snapshot() });
		}
	});
	return steps;
}

// What the trace shows of how the records got their contents, each fact
// only where the trace bears it out.
function findingsOf(run, records, steps) {
	const inRecord = (event) => records.some((record) =>
		event.address < record.address + RECORD_SIZE && record.address < event.address + event.size);
	const during = run.events.slice(0, run.lastLine + 1);
	const stores = steps.filter((step) => step.kind !== 'line');
	const loads = during.filter((event) => event.kind === 'load');
	const recordLoads = loads.filter(inRecord);
	const sample = new Set([10, 20]);
	const held = stores.filter((step) => step.records.some((record) =>
		sample.has(record.a) || sample.has(record.b)));
	// A byte 10 stored outside the records, and written out afterwards by
	// a write to standard output: a newline in the C library's buffer.
	const newline = during.find((event, index) => event.kind === 'store' && event.size === 1 &&
		event.bytes[0] === 10 && !inRecord(event) && during.slice(index).some((later) =>
		later.kind === 'write' && later.fd === 1 && later.pieces.some(([base, length]) =>
			base <= event.address && event.address < base + length)));
	return { stores: stores.length, loads: loads.length, recordLoads: recordLoads.length,
		held: held.length, newline: newline ? newline.address : null };
}
