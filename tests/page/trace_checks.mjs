// SPDX-License-Identifier: MIT
// What the page's steps must agree with: the traced copies that the page
// carries, run here under Node's own WASI with hooks of the test's own,
// and the source that the steps point into.  The page's stepping is
// driven from the keyboard alone.
import { openSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { WASI } from 'node:wasi';
import { inflateSync } from 'node:zlib';

const RECORD_SIZE = 8;

// The parts of a page's bundle, as its script names them.
export function bundleOf(pageFile) {
	const text = readFileSync(pageFile, 'utf8');
	const packed = /const BUNDLE = "([A-Za-z0-9+/=]*)";/.exec(text);
	const parts = /const PARTS = (\[[^\n]*\]);/.exec(text);
	if (!packed || !parts) throw new Error(`${pageFile} holds no bundle`);
	const joined = inflateSync(Buffer.from(packed[1], 'base64'));
	const found = {};
	let at = 0;
	for (const [name, length] of JSON.parse(parts[1])) {
		found[name] = joined.subarray(at, at + length);
		at += length;
	}
	return found;
}

// Every store and load of one run of a traced copy, and what it printed.
async function traced(module) {
	const events = [];
	const pending = {};
	const wasi = new WASI({ version: 'preview1', args: [], env: {}, returnOnExit: true,
		stdout: openSync('/dev/null', 'w') });
	const env = {
		store_ptr: (id, size, offset, address) => {
			pending[id] = { address: (address >>> 0) + (offset >>> 0), size };
			return address;
		},
		load_ptr: (id, size, offset, address) => {
			events.push({ kind: 'load', address: (address >>> 0) + (offset >>> 0), size });
			return address;
		},
	};
	for (const type of ['i32', 'i64', 'f32', 'f64']) {
		env[`load_val_${type}`] = (id, value) => value;
		env[`store_val_${type}`] = (id, value) => {
			const buffer = Buffer.alloc(8);
			if (type === 'i64') buffer.writeBigInt64LE(value);
			else if (type === 'i32') buffer.writeInt32LE(value);
			else if (type === 'f32') buffer.writeFloatLE(value);
			else buffer.writeDoubleLE(value);
			events.push({ kind: 'store', ...pending[id], bytes: buffer.subarray(0, pending[id].size) });
			return value;
		};
	}
	const imports = { wasi_snapshot_preview1: { ...wasi.wasiImport }, env };
	let instance;
	let output = '';
	const write = imports.wasi_snapshot_preview1.fd_write;
	imports.wasi_snapshot_preview1.fd_write = (fd, iovs, count, written) => {
		const view = new DataView(instance.exports.memory.buffer);
		for (let i = 0; i < count && fd === 1; i++) {
			output += Buffer.from(instance.exports.memory.buffer, view.getUint32(iovs + 8 * i, true),
				view.getUint32(iovs + 8 * i + 4, true)).toString();
		}
		return write(fd, iovs, count, written);
	};
	instance = await WebAssembly.instantiate(await WebAssembly.compile(module), imports);
	wasi.start(instance);
	return { events, output };
}

// What the run shows of the records: each store into one, in order, with
// the record's fields after it, and how many loads read a record's bytes.
export async function expectedTrace(module) {
	const run = await traced(module);
	const lines = run.output.split('\n').slice(0, 17);
	const records = [3, 8, 13].map((line) => parseInt(lines[line], 16));
	const bytes = records.map(() => Buffer.alloc(RECORD_SIZE));
	const overlaps = (event, address) =>
		event.address < address + RECORD_SIZE && address < event.address + event.size;
	const stores = [];
	for (const event of run.events) {
		const index = records.findIndex((address) => overlaps(event, address));
		if (index < 0 || event.kind !== 'store') continue;
		records.forEach((address, r) => {
			for (let i = 0; i < event.size; i++) {
				const at = event.address + i - address;
				if (at >= 0 && at < RECORD_SIZE) bytes[r][at] = event.bytes[i];
			}
		});
		stores.push({ record: index + 1, address: event.address, size: event.size,
			bytes: event.bytes.toString('hex'),
			after: bytes.map((record) => [record.readInt32LE(0), record.readInt32LE(4)]) });
	}
	const recordLoads = run.events.filter((event) => event.kind === 'load' &&
		records.some((address) => overlaps(event, address))).length;
	return { lines, records, stores, recordLoads };
}

// Each step of the view shown, read from the page after moving to it
// with the arrow keys only.
async function stepsShown(page, view) {
	await page.click(`#views button[data-view="${view}"]`);
	await page.focus('#next');
	const count = await page.$eval('#step', (input) => Number(input.max) + 1);
	const read = () => page.evaluate(() => {
		const text = document.getElementById('step-text');
		return { step: Number(document.getElementById('steps').dataset.step), ...text.dataset,
			text: text.textContent,
			bytes: [...document.querySelectorAll('#bytes tbody tr')].map((row) => row.dataset.bytes),
			marked: [...document.querySelectorAll('.source-line.current')].map((line) =>
				`${line.dataset.file}:${line.dataset.line}`) };
	});
	const steps = [await read()];
	for (let i = 1; i < count; i++) {
		await page.keyboard.press('ArrowRight');
		steps.push(await read());
	}
	await page.keyboard.press('ArrowRight');
	const past = await read();
	for (let i = 1; i < count; i++) await page.keyboard.press('ArrowLeft');
	const back = await read();
	return { count, steps, past, back };
}

const fieldsOf = (hex) => {
	const bytes = Buffer.from(hex, 'hex');
	return [bytes.readInt32LE(0), bytes.readInt32LE(4)];
};

// The records' names in main, in the order it defines them.
function recordNames(source) {
	const main = readFileSync(join(source, 'src', 'main.cpp'), 'utf8').split('\n');
	return { main, names: [...main.join('\n').matchAll(/\bST_ABC (\w+) = /g)].map((m) => m[1]) };
}

// The page's steps and sentences for each view, against the run of its
// traced copy here.  `check(what, held, found)` records each fact.
export async function checkTraces(check, page, parts, source) {
	const { main, names } = recordNames(source);
	const plain = parts.module ? await traced(parts.module) : null;
	for (const [view, part] of [['release', 'traced'], ['as-written', 'as-written']]) {
		if (!parts[part]) continue;
		const expected = await expectedTrace(parts[part]);
		const shown = await stepsShown(page, view);
		const stores = shown.steps.filter((step) => step.kind === 'store');
		check(`${view}: one step for each store into a record, and one for each line`,
			stores.length === expected.stores.length &&
			shown.steps.filter((step) => step.kind === 'line').length === 17,
			`${stores.length} stores of ${expected.stores.length}, ${shown.count} steps`);
		const mismatch = stores.findIndex((step, i) => {
			const want = expected.stores[i];
			return !want || !step.text.includes(`${want.size}-byte store`) ||
				want.after.some(([a, b], r) => fieldsOf(step.bytes[r]).join() !== [a, b].join());
		});
		check(`${view}: each store step shows the records' bytes as the run left them`,
			mismatch < 0, `step ${mismatch + 1}: ${stores[mismatch]?.text}`);
		const last = shown.steps.at(-1).bytes.map(fieldsOf);
		const printed = [0, 5, 10].map((line) => [
			Number(expected.lines[line].slice(2)), Number(expected.lines[line + 1].slice(2))]);
		check(`${view}: after the last step each record holds what its report printed`,
			JSON.stringify(last) === JSON.stringify(printed), JSON.stringify(last));
		check(`${view}: the arrow keys reach the last step, stop there, and come back`,
			shown.steps.at(-1).step === shown.count - 1 && shown.past.step === shown.count - 1 &&
			shown.back.step === 0, `${shown.steps.at(-1).step}, ${shown.past.step}, ${shown.back.step}`);

		const findings = await page.$$eval('#findings li', (items) =>
			items.map((item) => item.dataset.finding));
		const held = expected.stores.some((store) => store.after.some(([a, b]) =>
			[10, 20].includes(a) || [10, 20].includes(b)));
		check(`${view}: it says that no field ever holds 10 or 20 exactly when none does`,
			findings.includes('no-ten-or-twenty') === !held, findings.join());
		check(`${view}: it says that no load reads a record exactly when none does`,
			findings.includes('no-record-loads') === (expected.recordLoads === 0),
			`${findings.join()}; ${expected.recordLoads} loads of records here`);

		if (view === 'release' && plain) {
			check('release: the traced copy prints what the module prints',
				(await traced(parts.traced)).output === plain.output, 'another report');
		}
		if (view !== 'as-written') continue;
		// Records 2 and 3 get 10 and 20, and then memset's zeros, in order.
		for (const record of [2, 3]) {
			const states = expected.stores.filter((store) => store.record === record)
				.map((store) => store.after[record - 1].join());
			const ten = states.indexOf('10,20');
			check(`as written: record ${record} holds 10 and 20, then zeros`,
				ten >= 0 && states.at(-1) === '0,0' && ten < states.length - 1, states.join(' '));
		}
		// Each store names what the line table gives it: a line of main
		// that names the record, or memset, inside which the clearing
		// stores lie.
		const unnamed = stores.filter((step, i) => {
			const record = expected.stores[i]?.record;
			if (step.file === 'src/main.cpp') {
				return !record || !main[Number(step.line) - 1].includes(names[record - 1]) ||
					step.marked.join() !== `src/main.cpp:${step.line}`;
			}
			return step.function !== 'memset' || step.marked.length !== 0;
		});
		check('as written: each store names and marks its line of main, or memset',
			unnamed.length === 0, unnamed.map((step) => step.text).join(' / '));
		const zeros = stores.filter((step, i) => expected.stores[i]?.record > 1 &&
			/^0+$/.test(expected.stores[i].bytes));
		check('as written: the stores that clear records 2 and 3 lie in memset',
			zeros.length >= 2 && zeros.every((step) => step.function === 'memset'),
			zeros.map((step) => step.function).join());
	}
}

// The sentences that the release build's trace bears out, which a page
// made with the build as written in the release build's place must not
// say of it.
export const RELEASE_SENTENCES = ['no-ten-or-twenty', 'newline', 'no-record-loads'];

export async function checkNoReleaseSentences(check, page) {
	await page.click('#views button[data-view="release"]');
	const findings = await page.$$eval('#findings li', (items) =>
		items.map((item) => item.dataset.finding));
	check('a page with the build as written in the release build\'s place says none of what ' +
		'the release build\'s trace shows', !findings.some((name) => RELEASE_SENTENCES.includes(name)),
	findings.join());
}
