// SPDX-License-Identifier: MIT
/* global wasi, ProcExit, decode, layoutBefore, layoutAfter, RECORD_SIZE, FIELD_SIZE */
/* exported traceRun, stepsOf, findingsOf, heldSteps, framesOf, HOOKS, fieldValue */
// Runs a traced copy of a module: binaryen's memory instrumentation has
// it call a hook before every load and store, handing the hook a number
// of the instruction (from 1, in code order), how many bytes it moves,
// its offset, the address and, for a store, the value.  From that trace
// come the steps that the page shows: every store that falls in one of
// the records, and every line as the program writes it.

// The hooks, all in binaryen's "env" module.
const HOOKS = 'env';
const VALUE_TYPES = ['i32', 'i64', 'f32', 'f64'];

// A store as the hooks saw it; its bytes are worked out only where the
// page asks for them, since most stores fall in no record.
class Store {
	constructor(id, address, size, type, value, stack) {
		Object.assign(this, { id, address, size, type, value, stack });
	}

	get bytes() {
		this.own ??= bytesOf(this.type, this.value, this.size);
		return this.own;
	}
}
Store.prototype.kind = 'store';

// A hook names the calls that led to a store where asked to: stackAt
// holds the numbers of the events whose calls the page wants, in a run
// the same as one before it.  A store's address comes before its value,
// whose own computing may store elsewhere first: both wait by number.
function hooks(events, stackAt) {
	const addresses = [];
	const sizes = [];
	const imports = {
		store_ptr(id, bytes, offset, address) {
			addresses[id] = (address >>> 0) + (offset >>> 0);
			sizes[id] = bytes;
			return address;
		},
		load_ptr(id, bytes, offset, address) {
			events.push({ kind: 'load', id, address: (address >>> 0) + (offset >>> 0), size: bytes });
			return address;
		},
	};
	for (const type of VALUE_TYPES) {
		imports[`store_val_${type}`] = (id, value) => {
			const stack = stackAt?.has(events.length) ? new Error() : undefined;
			events.push(new Store(id, addresses[id], sizes[id], type, value, stack));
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
	return new Uint8Array(view.buffer, 0, size);
}

// The calls that led to a store or a write, as Chromium's and Firefox's
// stacks both name a WebAssembly frame: its function's number and its
// code offset, the innermost first.  The longest chain of calls here is
// some twenty deep, which Chromium cuts at ten unless told otherwise.
const STACK_DEPTH = 100;
const FRAME = /wasm-function\[(\d+)\]:0x([0-9a-f]+)/;

// The frames of an Error made where a step happened, read only when the
// page shows the step: the browser works out the offsets of a stack's
// frames only when asked for its text, which takes a while.
function framesOf(error) {
	return error ? error.stack.split('\n').map((line) => FRAME.exec(line)).filter(Boolean)
		.map((found) => ({ function: Number(found[1]), offset: parseInt(found[2], 16) })) : null;
}

// One run of a traced copy: what it wrote, each load and store and write
// in the order they happened, where its last line was written, its
// memory as it was before the run, and its layout.
async function traceRun(compiled, stackAt) {
	const events = [];
	const state = { instance: null, writes: [], events };
	const instance = await WebAssembly.instantiate(compiled,
		{ wasi_snapshot_preview1: wasi(state), [HOOKS]: hooks(events, stackAt) });
	state.instance = instance;
	const layout = layoutBefore(instance.exports);
	const before = new Uint8Array(instance.exports.memory.buffer).slice();
	let exit = null;
	let trap = null;
	const depth = Error.stackTraceLimit;
	Error.stackTraceLimit = STACK_DEPTH;
	try {
		instance.exports._start();
		exit = 0;
	} catch (thrown) {
		if (thrown instanceof ProcExit) exit = thrown.code;
		else trap = thrown;
	} finally {
		Error.stackTraceLimit = depth;
	}
	layoutAfter(layout, instance.exports, state.writes);
	const output = decode(state.writes, 1);
	const lastLine = events.findLastIndex((event) => event.kind === 'write' && event.fd === 1);
	return { events, lastLine, before, exit, trap, output, layout };
}

const FIELDS = [{ name: 'a', offset: 0 }, { name: 'b', offset: FIELD_SIZE }];
// A field's value from its four bytes, the lowest first; null where a
// byte is not known.
const fieldValue = (bytes, offset) => {
	let value = 0;
	for (let i = offset + FIELD_SIZE - 1; i >= offset; i--) {
		if (bytes[i] === null) return null;
		value = value * 256 + bytes[i];
	}
	return value | 0;
};

// The steps of a run whose report names the records' addresses: each store
// into a record's bytes, and each line written, up to the program's last
// line (after it the program only closes its output).  Each step holds
// every record's bytes as they then stand.
function stepsOf(run, records) {
	const shadow = records.map((record) =>
		run.before.slice(record.address, record.address + RECORD_SIZE));
	const steps = [];
	let lines = 0;
	// A record is made by its first store; before it, its bytes are what
	// the memory held.
	const made = records.map(() => false);
	const snapshot = () => shadow.map((bytes, r) => ({ bytes: [...bytes], made: made[r],
		a: fieldValue(bytes, 0), b: fieldValue(bytes, FIELD_SIZE) }));
	run.events.slice(0, run.lastLine + 1).forEach((event, index) => {
		if (event.kind === 'write') {
			if (event.fd !== 1) return;
			const text = new TextDecoder().decode(event.bytes);
			const count = text.split('\n').length - 1;
			steps.push({ kind: 'line', index, first: lines + 1, count, text, stack: event.stack,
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
			made[r] = true;
			const offsets = [from - record.address, to - record.address];
			touched.push({ record: r, offsets, fields: FIELDS.filter((field) =>
				field.offset < offsets[1] && offsets[0] < field.offset + FIELD_SIZE)
				.map((field) => field.name) });
		});
		if (touched.length) {
			steps.push({ kind: event.kind, index, id: event.id, address: event.address,
				size: event.size, bytes: event.bytes, stack: event.stack, touched, lines,
				records: snapshot() });
		}
	});
	return steps;
}

// The numbers of the steps after which a record holds 10 or 20.
const SAMPLE = new Set([10, 20]);
const heldSteps = (steps) => steps.flatMap((step, number) => step.kind !== 'line' &&
	step.records.some((record) => SAMPLE.has(record.a) || SAMPLE.has(record.b)) ? [number] : []);

// What the trace shows of how the records got their contents, each fact
// only where the trace bears it out.
function findingsOf(run, records, steps) {
	const inRecord = (event) => records.some((record) =>
		event.address < record.address + RECORD_SIZE && record.address < event.address + event.size);
	const during = run.events.slice(0, run.lastLine + 1);
	const stores = steps.filter((step) => step.kind !== 'line');
	const loads = during.filter((event) => event.kind === 'load');
	const recordLoads = loads.filter(inRecord);
	const held = heldSteps(steps);
	// A byte 10 stored outside the records, and written out afterwards by
	// a write to standard output: a newline in the C library's buffer.
	const newline = during.find((event, index) => event.kind === 'store' && event.size === 1 &&
		event.bytes[0] === 10 && !inRecord(event) && during.slice(index).some((later) =>
		later.kind === 'write' && later.fd === 1 && later.pieces.some(([base, length]) =>
			base <= event.address && event.address < base + length)));
	return { stores: stores.length, loads: loads.length, recordLoads: recordLoads.length,
		held, newline: newline ? newline.address : null };
}
