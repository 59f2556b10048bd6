// SPDX-License-Identifier: MIT
// What the page's steps must agree with, for each view of one table: the
// traced copies that the page carries, run here under Node's own WASI
// with hooks of the test's own; each native view's program, run here
// under valgrind's lackey again; each build's own disassembly (llvm-objdump
// for a module, objdump for a program) and debug information (llvm-dwarfdump
// for a module's line table, addr2line for a program's), none of them
// the tools that made the page; and the source that the steps point into.
// The page's stepping is driven from the keyboard alone.
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync }
	from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WASI } from 'node:wasi';
import { inflateSync } from 'node:zlib';

const RECORD_SIZE = 8;

// The views, one row each: where a wasm view's traced copy and sites lie
// in the bundle, and which file holds the code as built and its line
// table (the module itself, or what --lines or --as-written names); the
// lines as written that the view's stores leave out, a fact of this
// program as each build makes it.
export const VIEWS = [
	{ name: 'release', kind: 'wasm', part: 'traced', sites: 'traced-sites', built: 'module',
		lines: 'lines', noStoreOfItsOwn: [17, 21, 25] },
	{ name: 'as-written', kind: 'wasm', part: 'as-written', sites: 'as-written-sites',
		built: 'as-written', lines: 'as-written', noStoreOfItsOwn: [] },
	{ name: 'x86-64', kind: 'native', noStoreOfItsOwn: [17, 21, 25] },
	{ name: 'x86', kind: 'native', noStoreOfItsOwn: [21, 25] },
];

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
			pending[id] = { id, address: (address >>> 0) + (offset >>> 0), size };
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

const overlaps = (event, address) =>
	event.address < address + RECORD_SIZE && address < event.address + event.size;
const recordsOf = (lines) => [3, 8, 13].map((line) => parseInt(lines[line], 16));

// Each store into a record, in order, with the record's fields after it
// where all its bytes are known.
function storesInto(lines, stores) {
	const records = recordsOf(lines);
	const bytes = records.map(() => Array(RECORD_SIZE).fill(null));
	return stores.filter((store) => records.some((address) => overlaps(store, address)))
		.map((store) => {
			const record = records.findIndex((address) => overlaps(store, address));
			records.forEach((address, r) => {
				for (let i = 0; i < store.size; i++) {
					const at = store.address + i - address;
					if (at >= 0 && at < RECORD_SIZE && store.bytes) bytes[r][at] = store.bytes[i];
				}
			});
			// lackey reports no values: a native store's are the page's to
			// show, and checked at the end against what the run printed.
			return { ...store, record: record + 1, offset: store.address - records[record],
				after: store.bytes ? bytes.map((own) => [0, 4].map((from) =>
					Buffer.from(own.slice(from, from + 4)).readInt32LE(0))) : null };
		});
}

// What the run of a traced copy shows of the records: each store into
// one, and how many loads read a record's bytes.
export async function expectedTrace(module) {
	const run = await traced(module);
	const lines = run.output.split('\n').slice(0, 17);
	const records = recordsOf(lines);
	const recordLoads = run.events.filter((event) => event.kind === 'load' &&
		records.some((address) => overlaps(event, address))).length;
	return { lines, stores: storesInto(lines, run.events.filter((e) => e.kind === 'store')),
		recordLoads };
}

// What a tool prints, once for each command: every browser's steps are
// checked against the same answers.
const answers = new Map();
function tool(command, args, input) {
	const key = JSON.stringify([command, args, input]);
	if (!answers.has(key))
		answers.set(key, execFileSync(command, args, { encoding: 'utf8', input, maxBuffer: 1 << 28 }));
	return answers.get(key);
}

// What valgrind's lackey sees of a native program's main, run here again
// in a directory of the test's own: where valgrind loaded it (as its own
// -v -v account says), and each store into a record from main's first
// instruction to its return.
const nativeTraces = new Map();
function nativeTrace(program, lines) {
	if (!nativeTraces.has(program)) nativeTraces.set(program, traceNative(program, lines));
	return nativeTraces.get(program);
}

function traceNative(program, lines) {
	const [main, size] = tool('nm', ['-S', lines]).split('\n').map((line) => line.split(' '))
		.filter((fields) => fields[3] === 'main').map(([at, length]) =>
			[parseInt(at, 16), parseInt(length, 16)])[0];
	const returns = new Set(tool('objdump', ['-d', `--start-address=${main}`,
		`--stop-address=${main + size}`, program]).split('\n').filter((line) => /\tret/.test(line))
		.map((line) => parseInt(line, 16)));
	const scratch = mkdtempSync(join(tmpdir(), 'record-demo-lackey-'));
	try {
		copyFileSync(program, join(scratch, 'record-demo'));
		const done = spawnSync('setarch', ['-R', '/usr/bin/valgrind.bin', '--tool=lackey',
			'--trace-mem=yes', '--vgdb=no', '-v', '-v', `--log-file=${join(scratch, 'log')}`,
			'./record-demo'], { cwd: scratch, env: {}, encoding: 'utf8' });
		const log = readFileSync(join(scratch, 'log'), 'utf8').split('\n');
		const loaded = log.findIndex((line) => /Reading syms from .*\/record-demo$/.test(line));
		const [, svma, avma] = /svma 0x([0-9a-f]+), avma 0x([0-9a-f]+)/.exec(log[loaded + 1]);
		const base = parseInt(avma, 16) - parseInt(svma, 16);
		const output = done.stdout.split('\n').slice(0, 17);
		const during = [];
		let at = null;
		let running = false;
		for (const line of log) {
			const instruction = /^I\s+([0-9a-f]+),/.exec(line);
			if (instruction) {
				// main's run ends with the first of its returns that runs.
				if (running && returns.has(at)) break;
				at = parseInt(instruction[1], 16) - base;
				if (at === main) running = true;
				continue;
			}
			const data = /^ [SM]\s+([0-9a-f]+),(\d+)$/.exec(line);
			if (data && running) during.push({ at, address: parseInt(data[1], 16), size: Number(data[2]) });
		}
		return { output, stores: storesInto(output, during), loaded: base };
	} finally {
		rmSync(scratch, { recursive: true, force: true });
	}
}

// Each step of the view shown, read from the page after moving to it
// with the arrow keys only.
async function stepsShown(page, view) {
	await page.click(`#views button[data-view="${view}"]`);
	await page.waitForFunction((name) => document.getElementById('steps').dataset.view === name,
		{}, view);
	await page.focus('#next');
	const count = await page.$eval('#step', (input) => Number(input.max) + 1);
	const read = () => page.evaluate(() => {
		const text = document.getElementById('step-text');
		return { step: Number(document.getElementById('steps').dataset.step), ...text.dataset,
			text: text.textContent,
			more: document.getElementById('step-more').textContent,
			valuetext: document.getElementById('step').getAttribute('aria-valuetext'),
			bytes: [...document.querySelectorAll('#bytes tbody tr')].map((row) => row.dataset.bytes),
			// As the reader sees it: in words.
			made: [...document.querySelectorAll('#bytes tbody tr')].map((row) =>
				!row.textContent.includes('not yet made')),
			marked: [...document.querySelectorAll('.source-line.current')].map((line) =>
				`${line.parentElement.dataset.file}:${line.dataset.line}`) };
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
	const findings = await page.$$eval('#findings li', (items) =>
		items.map((item) => ({ name: item.dataset.finding, text: item.textContent })));
	return { count, steps, past, back, findings };
}

const fieldsOf = (hex) => [0, 8].map((at) => hex.slice(at, at + 8).includes('?') ? null :
	Buffer.from(hex.slice(at, at + 8), 'hex').readInt32LE(0));

// The source's lines, and the records' names and the lines that make
// them, in the order main defines them.
function sourceOf(source) {
	const files = Object.fromEntries(['src/main.cpp', 'src/record.h'].map((name) =>
		[name, readFileSync(join(source, name), 'utf8').split('\n')]));
	const made = files['src/main.cpp'].flatMap((line, i) =>
		/\bST_ABC (\w+) = /.test(line) ? [{ name: /\bST_ABC (\w+) = /.exec(line)[1], line: i + 1 }] : []);
	return { files, made };
}

// What a module's line table says of a code offset, as llvm-dwarfdump's
// lookup names it: the line of the innermost place.
// A module in a file named by its contents, which the tools read: the
// same bytes are the same file, so that the tools' answers can be kept.
const modules = mkdtempSync(join(tmpdir(), 'record-demo-modules-'));
process.on('exit', () => rmSync(modules, { recursive: true, force: true }));
function fileOf(module) {
	const file = join(modules, `${createHash('sha256').update(module).digest('hex')}.wasm`);
	if (!existsSync(file)) writeFileSync(file, module);
	return file;
}

function lineAt(module, offset) {
	const file = fileOf(module);
	const found = /Line info: file '([^']+)', line (\d+)/.exec(
		tool('llvm-dwarfdump-14', [`--lookup=${offset}`, file]));
	return found ? `${found[1]}:${found[2]}` : null;
}

// Each instruction of a module as llvm-objdump shows it, by its offset in
// the module, and where its code section's contents start.
function instructionsOf(module) {
	const file = fileOf(module);
	const found = new Map();
	for (const line of tool('llvm-objdump-14', ['-d', file]).split('\n')) {
		const parts = /^\s*([0-9a-f]+):(?: [0-9a-f]{2})+\s+\t(\S+)(?:\t(.*))?$/.exec(line);
		if (parts) found.set(parseInt(parts[1], 16), { op: parts[2], operands: (parts[3] || '').trim() });
	}
	let at = 8;
	const start = (() => {
		while (at < module.length) {
			const id = module[at++];
			let size = 0;
			for (let shift = 0; ; shift += 7) {
				const byte = module[at++];
				size |= (byte & 0x7f) << shift;
				if (!(byte & 0x80)) break;
			}
			if (id === 10) return at;
			at += size;
		}
		return null;
	})();
	return { found, start };
}

// The page's steps, sentences and side-by-side counts for each view,
// against what is worked out here.  `check(what, held, found)` records
// each fact; `given` names the files of the build: module, lines,
// as-written and the native programs' work directory.
export async function checkTraces(check, page, parts, source, given) {
	const { files, made } = sourceOf(source);
	const counts = await page.$$eval('#compare td', (cells) => cells.map((cell) =>
		({ view: cell.dataset.view, stores: Number(cell.dataset.stores) })));
	const native = parts.native ? JSON.parse(parts.native) : [];
	for (const view of VIEWS) {
		let expected;
		let builtFile = null;
		let linesFile = null;
		let program = null;
		if (view.kind === 'wasm') {
			if (!parts[view.part]) continue;
			expected = await expectedTrace(parts[view.part]);
			builtFile = view.built === 'module' ? parts.module : readFileSync(given[view.built]);
			linesFile = readFileSync(given[view.lines]);
		} else {
			const recorded = native.find((candidate) => candidate.name === view.name);
			if (!recorded || !given.nativeWork) continue;
			program = join(given.nativeWork, view.name, 'shipped', recorded.path);
			linesFile = join(given.nativeWork, view.name, 'record-demo-lines');
			expected = nativeTrace(program, linesFile);
			check(`${view.name}: a fresh run under lackey prints the report the page shows`,
				expected.output.join('\n') === recorded.output.join('\n'),
				JSON.stringify(expected.output));
		}
		const shown = await stepsShown(page, view.name);
		const stores = shown.steps.filter((step) => step.kind === 'store');
		const lineSteps = shown.steps.filter((step) => step.kind === 'line');
		check(`${view.name}: one step for each store into a record` +
			(view.kind === 'wasm' ? ', and one for each line' : ''),
		stores.length === expected.stores.length &&
			lineSteps.length === (view.kind === 'wasm' ? 17 : 0),
		`${stores.length} stores of ${expected.stores.length}, ${shown.count} steps`);
		const mismatch = stores.findIndex((step, i) => {
			const want = expected.stores[i];
			return !want || !step.text.includes(`${want.size}-byte store`) ||
				!step.text.includes(` at ${want.address.toString(16)},`) ||
				view.kind === 'native' && Number(step.offset) !== want.at ||
				want.after?.some((fields, r) => fieldsOf(step.bytes[r]).join() !== fields.join());
		});
		check(`${view.name}: each store step is the store of the run here, at its address and ` +
			'its instruction, and shows the records\' bytes as the run left them',
		mismatch < 0, `step ${mismatch + 1}: ${stores[mismatch]?.text} (${stores[mismatch]?.offset})`);
		const last = shown.steps.at(-1).bytes.map(fieldsOf);
		const lines = view.kind === 'wasm' ? expected.lines : expected.output;
		const printed = [0, 5, 10].map((line) => [Number(lines[line].slice(2)),
			Number(lines[line + 1].slice(2))]);
		check(`${view.name}: after the last step each record holds what its report printed`,
			JSON.stringify(last) === JSON.stringify(printed), JSON.stringify(last));
		check(`${view.name}: the arrow keys reach the last step, stop there, and come back`,
			shown.steps.at(-1).step === shown.count - 1 && shown.past.step === shown.count - 1 &&
			shown.back.step === 0, `${shown.steps.at(-1).step}, ${shown.past.step}, ${shown.back.step}`);
		const unsaid = shown.steps.findIndex((step, i) =>
			!step.valuetext?.startsWith(`Step ${i + 1} of ${shown.count}`));
		check(`${view.name}: the slider says each step in words`, unsaid < 0,
			shown.steps[unsaid]?.valuetext);

		// Each store's instruction is the one the build's disassembly
		// has at the offset it names, and its line the one the line
		// table gives that offset, or, in a function that main calls,
		// the line of main that calls it.
		const listing = view.kind === 'wasm' ? instructionsOf(builtFile) : null;
		const accesses = listing && [...listing.found].filter(([, { op }]) =>
			/^[if](32|64)\.(load|store)/.test(op)).map(([offset]) => offset);
		const wrong = stores.filter((step, i) => {
			const record = expected.stores[i]?.record;
			if (step.marked.join() !== (step.file ? `${step.file}:${step.line}` : '')) return true;
			if (view.kind === 'native') {
				const at = Number(step.offset);
				const instruction = tool('objdump', ['-d', '--no-show-raw-insn',
					`--start-address=${at}`, `--stop-address=${at + 15}`, program]).split('\n')
					.find((line) => line.trim().startsWith(`${at.toString(16)}:`));
				const words = instruction && instruction.split('\t').slice(1).join(' ')
					.replace(/\s+/g, ' ').trim();
				// The innermost place in src/, an inlined memset of the C
				// library's headers inside it.
				const place = tool('addr2line', ['-i', '-e', linesFile, `0x${at.toString(16)}`])
					.split('\n').map((line) => line.split(' ')[0].replace(/^.*\/(src\/[^/]+)$/, '$1'))
					.find((line) => line.startsWith('src/'));
				return words !== step.instruction || place !== `${step.file}:${step.line}`;
			}
			// The instruction of the store that the run here made: the
			// load or store its hook numbers, in code order.
			const code = Number(step.offset) - listing.start;
			const instruction = listing.found.get(code);
			const [op, ...words] = step.instruction.split(' ');
			const offset = (words.find((word) => word.startsWith('offset=')) || 'offset=0').slice(7);
			if (!instruction || instruction.op !== op || accesses[expected.stores[i].id - 1] !== code ||
					offset !== (instruction.operands.split(':')[0] || '0'))
				return true;
			if (step.function === 'main') {
				const place = lineAt(linesFile, code);
				return !place || `src/${place}` !== `${step.file}:${step.line}`;
			}
			return step.function !== 'memset' ||
				!files[step.file][step.line - 1].includes(`memset(&${made[record - 1].name}`);
		});
		check(`${view.name}: each store names the instruction that the build's disassembly ` +
			'has at its offset and the line that its line table gives it, or, in memset, the ' +
			'line of main that calls memset, and marks that line', wrong.length === 0,
		wrong.map((step) => `${step.text} [${step.instruction} at ${step.offset}, ` +
			`${step.file}:${step.line}]`).join(' / '));
		if (view.kind === 'wasm') {
			const unnamed = lineSteps.filter((step) => {
				const place = lineAt(linesFile, Number(step.offset) - listing.start);
				return !step.chain.startsWith('main ') || !step.chain.endsWith(' fd_write') ||
					!place || `src/${place}` !== `${step.file}:${step.line}` ||
					!/printf|putchar/.test(files[step.file][step.line - 1]) ||
					step.marked.join() !== `${step.file}:${step.line}`;
			});
			check(`${view.name}: each line written names the calls from main to fd_write and ` +
				'the line of src/ whose call its line table gives', unnamed.length === 0,
			unnamed.map((step) => `${step.text} [${step.chain}; ${step.file}:${step.line}]`).join(' / '));
		}

		// A record is not yet made before its first store, and is made
		// from then on, by its own line or the one after it.
		const firsts = [1, 2, 3].map((record) =>
			shown.steps.indexOf(stores[expected.stores.findIndex((store) => store.record === record)]));
		const wronglyMade = [0, 1, 2].filter((r) => firsts[r] < 0 ||
			shown.steps.some((step, i) => step.made[r] !== i >= firsts[r]) ||
			![made[r].line, made[r].line + 1].includes(Number(shown.steps[firsts[r]].line)));
		check(`${view.name}: each record is not yet made before the step of line ` +
			`${made.map((record) => record.line).join(', ')} (or the line after) that makes it, and ` +
			'made from then on', wronglyMade.length === 0,
		wronglyMade.map((r) => `record ${r + 1} (first at step ${firsts[r] + 1})`).join(', '));

		const names = shown.findings.map((finding) => finding.name);
		const held = expected.stores.some((store) => store.after?.some(([a, b]) =>
			[10, 20].includes(a) || [10, 20].includes(b)));
		check(`${view.name}: it says that no field ever holds 10 or 20 exactly when none does`,
			names.includes('no-ten-or-twenty') === !held, names.join());
		if (view.kind === 'wasm') {
			check(`${view.name}: it says that no load reads a record exactly when none does`,
				names.includes('no-record-loads') === (expected.recordLoads === 0),
				`${names.join()}; ${expected.recordLoads} loads of records here`);
		}
		const said = shown.findings.filter((finding) => finding.name === 'no-store-of-its-own')
			.map((finding) => Number(/^Line (\d+) /.exec(finding.text)?.[1]));
		check(`${view.name}: it says which lines as written have no store of their own here: ` +
			`${view.noStoreOfItsOwn.join(', ') || 'none'}`,
		said.join() === view.noStoreOfItsOwn.join(), said.join());
		const counted = counts.filter((cell) => cell.view === view.name).map((cell) => cell.stores);
		const want = [1, 2, 3].map((record) =>
			expected.stores.filter((store) => store.record === record).length);
		check(`${view.name}: the side-by-side table counts each record's stores: ${want.join(', ')}`,
			counted.join() === want.join(), counted.join());
		if (view.name === 'release') {
			check('release: the traced copy prints what the module prints',
				(await traced(parts.traced)).output === (await traced(parts.module)).output,
				'another report');
		}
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
