// SPDX-License-Identifier: MIT
'use strict';
/* global prepareTraces, showTraces */
/* exported ProcExit, wasi, parseReport, start, layoutBefore, layoutAfter, wasmMap, draw, describe,
   showLines, RECORD_SIZE */
// What tools/page put in: the module as it was built, its traced copy
// and the traced copy of the build as written, with what that build's
// line table says of each load and store, all in one zlib stream (PARTS
// names each part and its length, in order).  What docs/report-lines.txt
// says of each line and below them is in the HTML already; all the rest
// the page reads from the modules as they run here.
const BUNDLE = "@BUNDLE@";
const PARTS = "@PARTS@";

// The record that the program is about: two 32-bit fields, a then b.
const RECORD_SIZE = 8;
const FIELD_SIZE = 4;

// WASI preview 1, as far as the module imports it.
const ERRNO_SUCCESS = 0;
const ERRNO_BADF = 8;
const ERRNO_SPIPE = 70;
const FILETYPE_CHARACTER_DEVICE = 2;
const RIGHTS_FD_WRITE = 1n << 6n;

// proc_exit must not return to the module: it ends _start by throwing.
class ProcExit {
	constructor(code) { this.code = code; }
}

// Byte arrays one after the other, as one.
function concatenated(parts) {
	const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
	parts.reduce((at, part) => { bytes.set(part, at); return at + part.length; }, 0);
	return bytes;
}

// What the page's WASI functions store in the module's memory is part of
// a trace as much as the module's own stores.
function systemWrote(state, address, size) {
	state.events?.push({ kind: 'system', address, size,
		bytes: new Uint8Array(state.instance.exports.memory.buffer, address, size).slice() });
}

// The standard streams are a terminal that cannot seek, as a console
// would be, so the C library flushes standard output at every line and
// the page sees each write the program made.
function wasi(state) {
	const open = new Set([0, 1, 2]);
	const memory = () => state.instance.exports.memory.buffer;
	return {
		fd_write(fd, iovs, count, written) {
			if (!open.has(fd) || fd === 0) return ERRNO_BADF;
			const view = new DataView(memory());
			const parts = [];
			const pieces = [];
			for (let i = 0; i < count; i++) {
				const base = view.getUint32(iovs + 8 * i, true);
				const length = view.getUint32(iovs + 8 * i + 4, true);
				parts.push(new Uint8Array(memory(), base, length).slice());
				pieces.push([base, length]);
			}
			const bytes = concatenated(parts);
			// Where the stack is while the program writes: below where it
			// started, by as much as the calls that led here use.
			const stackPointer = state.instance.exports.__stack_pointer.value >>> 0;
			state.writes.push({ fd, bytes, stackPointer });
			// A traced run keeps the calls that led to each write, as the
			// browser names them: each function's number and code offset.
			state.events?.push({ kind: 'write', fd, bytes, pieces, stack: new Error() });
			view.setUint32(written, bytes.length, true);
			systemWrote(state, written, 4);
			return ERRNO_SUCCESS;
		},
		fd_close(fd) {
			return open.delete(fd) ? ERRNO_SUCCESS : ERRNO_BADF;
		},
		fd_seek(fd) {
			return open.has(fd) ? ERRNO_SPIPE : ERRNO_BADF;
		},
		fd_fdstat_get(fd, stat) {
			if (!open.has(fd)) return ERRNO_BADF;
			const view = new DataView(memory());
			for (let i = 0; i < 24; i++) view.setUint8(stat + i, 0);
			view.setUint8(stat, FILETYPE_CHARACTER_DEVICE);
			view.setBigUint64(stat + 8, fd === 0 ? 0n : RIGHTS_FD_WRITE, true);
			systemWrote(state, stat, 24);
			return ERRNO_SUCCESS;
		},
		proc_exit(code) {
			throw new ProcExit(code);
		},
	};
}

const hex = (number) => number.toString(16);
const $ = (id) => document.getElementById(id);

function element(name, text, className) {
	const node = document.createElement(name);
	if (text !== undefined) node.textContent = text;
	if (className) node.className = className;
	return node;
}

function decode(writes, fd) {
	const chosen = writes.filter((write) => write.fd === fd).map((write) => write.bytes);
	return new TextDecoder().decode(concatenated(chosen));
}

// The report as the program prints it: three records of five lines (a, b,
// a in hex, the address, an empty line), then record 3's address through
// fn and from a pointer.  Anything else gives null, and nothing is drawn.
function parseReport(lines) {
	if (lines.length !== 17) return null;
	const address = /^[0-9a-f]+$/;
	const records = [];
	for (let i = 0; i < 3; i++) {
		const [a, b, bits, where, empty] = lines.slice(5 * i, 5 * i + 5);
		const fieldA = /^a (-?[0-9]+)$/.exec(a);
		const fieldB = /^b (-?[0-9]+)$/.exec(b);
		if (!fieldA || !fieldB || !address.test(bits) || !address.test(where) || empty !== '')
			return null;
		records.push({ number: i + 1, a: fieldA[1], b: fieldB[1], printed: where,
			address: parseInt(where, 16), line: 5 * i + 4 });
	}
	const pointers = [['fn', 16], ['pointer', 17]].map(([name, line]) => ({ name, line,
		printed: lines[line - 1], address: parseInt(lines[line - 1], 16) }));
	if (!pointers.every((pointer) => address.test(pointer.printed))) return null;
	return { records, pointers };
}

// A picture of memory from top (high addresses) to bottom: the stretch
// the records cover to scale, every other stretch between two places
// worth marking shortened to a band with a break in it.  A map says what
// to draw: its regions, the places it names, its bottom and top, and
// which way the stack grows; wasmMap() makes the map of a module's
// memory, and a native view one of main's frame.
const TOP = 28;
const BAND = 40;
const WIDTH = 380;
const BAR = { left: 92, right: 182 };
const BOX = { left: 100, right: 164 };
const GROWTH_X = 173;
const LABEL_X = 192;
// The picture's text is 15 units high (page.css), which is still 12 CSS
// pixels where the picture is shrunk to fit a phone 360 pixels wide, a
// scroll bar beside it.
const LINE_HEIGHT = 18;

function plan(map, report) {
	const low = Math.min(...report.records.map((record) => record.address));
	const high = Math.max(...report.records.map((record) => record.address)) + RECORD_SIZE;
	const scale = Math.min(8, Math.max(1.5, 300 / (high - low)));
	const marks = [map.bottom, map.top, ...map.regions.flatMap((region) => [region.from, region.to]),
		...map.labels.map(([address]) => address), low, high];
	const points = [...new Set(marks)].filter((point) => point <= low || point >= high)
		.sort((x, y) => y - x);
	const segments = [];
	let top = TOP;
	for (let i = 0; i + 1 < points.length; i++) {
		const to = points[i];
		const from = points[i + 1];
		const toScale = from === low && to === high;
		const height = toScale ? (to - from) * scale : BAND;
		segments.push({ from, to, top, height, toScale });
		top += height;
	}
	const y = (address) => {
		const segment = segments.find((s) => s.from <= address && address <= s.to);
		return segment.top + (segment.to - address) / (segment.to - segment.from) * segment.height;
	};
	return { segments, scale, low, high, bottom: top, y };
}

function svg(parent, name, attributes, text) {
	const node = document.createElementNS('http://www.w3.org/2000/svg', name);
	for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
	if (text !== undefined) node.textContent = text;
	parent.append(node);
	return node;
}

// Lines of text, each a list of parts: text, or an address to be set in
// the typewriter face.
function multiline(parent, x, y, lines, attributes) {
	const text = svg(parent, 'text', { x, y, ...attributes });
	lines.forEach((parts, i) => {
		const line = svg(text, 'tspan', { x, dy: i ? LINE_HEIGHT : 0 });
		for (const part of parts) {
			if (typeof part === 'string') line.append(part);
			else svg(line, 'tspan', { class: part.className || 'address' }, part.address || part.text);
		}
	});
	return text;
}

// Labels on the right, each as near its place as the one above allows,
// joined to that place by a leader.
function placeLabels(group, labels) {
	labels.sort((x, y) => x.y - y.y);
	let free = 0;
	for (const label of labels) {
		const height = label.lines.length * LINE_HEIGHT;
		const top = Math.max(label.y - height / 2, free);
		free = top + height + 3;
		svg(group, 'line', { class: 'leader', x1: BAR.right, y1: label.y, x2: LABEL_X - 3,
			y2: top + LINE_HEIGHT / 2 });
		multiline(group, LABEL_X, top + 12, label.lines, {});
	}
	return free;
}

const regionOf = (map, address) =>
	map.regions.find((region) => region.from <= address && address < region.to);

// The map of a module's memory: static data below __data_end, the stack
// from there to __heap_base, where it starts and grows down from, and the
// heap above it, to the end of memory.
function wasmMap(layout) {
	const growth = layout.stackInUse === null ? null :
		layout.stackInUse < layout.stackStart ? 'down' : 'up';
	const labels = [[layout.memoryEnd, 'end of memory'], [layout.heapBase, '__heap_base'],
		[layout.stackStart, '__stack_pointer', 'at the start'], [layout.dataEnd, '__data_end']];
	if (growth) {
		labels.push([layout.stackInUse, '__stack_pointer', 'while it writes:',
			`the stack grows ${growth}`]);
	}
	const words = [`The module's memory is ${layout.memoryEnd} bytes, 0 to ${hex(layout.memoryEnd)} ` +
		`in hex. Static data lies below __data_end, ${hex(layout.dataEnd)}; the stack lies from ` +
		`there to __heap_base, ${hex(layout.heapBase)}, and the heap above it.`,
	growth ? `The stack starts at ${hex(layout.stackStart)}, where __stack_pointer stood before ` +
		`the run, and grows ${growth}: while the module wrote its output, __stack_pointer ` +
		`reached ${hex(layout.stackInUse)}.` : `The stack starts at ${hex(layout.stackStart)}; ` +
		'the page saw no write that showed which way it grows.'];
	return { bottom: 0, top: layout.memoryEnd, labels, words,
		growth: growth && { from: layout.stackStart, to: layout.stackInUse },
		regions: [
			{ name: 'static', title: 'static data', from: 0, to: layout.dataEnd },
			{ name: 'stack', title: 'stack', from: layout.dataEnd, to: layout.heapBase },
			{ name: 'heap', title: 'heap', from: layout.heapBase, to: layout.memoryEnd },
		].filter((region) => region.to > region.from) };
}

function draw(map, report) {
	const picture = $('memory');
	picture.replaceChildren();
	const at = plan(map, report);
	const defs = svg(picture, 'defs', {});
	for (const [id, className] of [['head', 'head'], ['growth-head', 'growth-head']]) {
		const marker = svg(defs, 'marker', { id, viewBox: '0 0 10 10', refX: 9, refY: 5,
			markerWidth: 7, markerHeight: 7, orient: 'auto-start-reverse' });
		svg(marker, 'path', { d: 'M0,0 L10,5 L0,10 z', class: className });
	}

	const regions = svg(picture, 'g', { class: 'regions' });
	for (const region of map.regions) {
		svg(regions, 'rect', { class: `region ${region.name}`, 'data-region': region.name,
			'data-from': hex(region.from), 'data-to': hex(region.to), x: BAR.left,
			width: BAR.right - BAR.left, y: at.y(region.to), height: at.y(region.from) - at.y(region.to) });
	}
	const named = new Set();
	for (const segment of at.segments) {
		const region = regionOf(map, segment.from);
		if (segment.toScale) {
			svg(regions, 'rect', { class: 'to-scale', fill: 'none', 'data-from': hex(segment.from),
				'data-to': hex(segment.to), 'data-scale': at.scale, x: BAR.left,
				width: BAR.right - BAR.left, y: segment.top, height: segment.height });
			continue;
		}
		const zig = [];
		for (let x = BAR.left, i = 0; x <= BAR.right; x += 6, i++)
			zig.push(`${x},${segment.top + 30 + (i % 2 ? -3 : 3)}`);
		svg(regions, 'polyline', { class: 'break', points: zig.join(' '), 'aria-hidden': 'true' });
		if (region && !named.has(region.name)) {
			named.add(region.name);
			svg(regions, 'text', { class: 'inside', x: (BAR.left + BAR.right) / 2,
				y: segment.top + 17 }, region.title);
		}
	}

	const names = new Map();
	for (const [address, ...texts] of map.labels)
		names.set(address, [...(names.get(address) || []), ...texts]);
	const labels = [...names].map(([address, texts]) => ({ y: at.y(address), lines: [
		[{ address: hex(address) }, ` ${texts[0]}`], ...texts.slice(1).map((text) => [text])] }));

	const boxes = svg(picture, 'g', { class: 'records' });
	for (const record of report.records) {
		const top = at.y(record.address + RECORD_SIZE);
		const middle = at.y(record.address + FIELD_SIZE);
		const bottom = at.y(record.address);
		const group = svg(boxes, 'g', { class: 'record', 'data-record': record.number,
			'data-address': record.printed, 'data-a': record.a, 'data-b': record.b });
		const width = BOX.right - BOX.left;
		svg(group, 'rect', { class: 'field', 'data-field': 'b', x: BOX.left, y: top, width,
			height: middle - top });
		svg(group, 'rect', { class: 'field', 'data-field': 'a', x: BOX.left, y: middle, width,
			height: bottom - middle });
		svg(group, 'line', { class: 'divider', x1: BOX.left, x2: BOX.right, y1: middle, y2: middle });
		svg(group, 'rect', { class: 'box', x: BOX.left, y: top, width, height: bottom - top });
		if (middle - top >= LINE_HEIGHT) {
			svg(group, 'text', { class: 'inside', x: (BOX.left + BOX.right) / 2,
				y: (top + middle) / 2 + 5 }, `b ${record.b}`);
			svg(group, 'text', { class: 'inside', x: (BOX.left + BOX.right) / 2,
				y: (middle + bottom) / 2 + 5 }, `a ${record.a}`);
		}
		labels.push({ y: (top + bottom) / 2, lines: [
			[`record ${record.number} at `, { address: record.printed }],
			[`a ${record.a}, b ${record.b}`]] });
	}

	if (map.growth) {
		svg(picture, 'line', { class: 'growth', x1: GROWTH_X, x2: GROWTH_X,
			y1: at.y(map.growth.from), y2: at.y(map.growth.to), 'marker-end': 'url(#growth-head)' });
	}

	// Lines 16 and 17 of the report name an address each, that of an
	// object's first byte: an arrow from fn and one from pointer to that
	// byte, the one from above and the other from below, so that where
	// both name the same place, both arrows end there.
	const arrows = svg(picture, 'g', { class: 'pointers' });
	let lowest = 0;
	report.pointers.forEach((pointer, i) => {
		if (pointer.address + RECORD_SIZE > map.top || pointer.address < map.bottom) return;
		const end = at.y(pointer.address + 0.5);
		const labelY = Math.max(TOP, i ? end + 30 : end - 26);
		const group = svg(arrows, 'g', { class: 'pointer', 'data-name': pointer.name,
			'data-line': pointer.line, 'data-address': pointer.printed });
		multiline(group, 4, labelY, [[{ text: pointer.name, className: 'pointing' }],
			[`report line ${pointer.line}`]], {});
		svg(group, 'line', { class: 'arrow', x1: 50, y1: labelY - 4, x2: BOX.left, y2: end,
			'marker-end': 'url(#head)' });
		lowest = Math.max(lowest, labelY + LINE_HEIGHT + 4);
	});

	const labelled = svg(picture, 'g', { class: 'labels' });
	// Addresses grow upwards, as on a map of memory: the bottom edge's
	// label lies as far below it as a line of text reaches.
	svg(picture, 'text', { class: 'address', x: BAR.left - 4, y: at.bottom + 5,
		'text-anchor': 'end' }, hex(map.bottom));
	const bottom = Math.max(at.bottom + LINE_HEIGHT / 2, placeLabels(labelled, labels), lowest) + 8;
	// The page holds room for the picture before it is drawn, as tall as
	// page.html's viewBox: the picture takes no less, so that nothing
	// below it moves when it is drawn.
	const height = Math.max(Math.ceil(bottom), picture.viewBox.baseVal.height);
	picture.setAttribute('viewBox', `0 0 ${WIDTH} ${height}`);
	return at;
}

function describe(map, report, at) {
	const list = $('memory-text');
	list.replaceChildren();
	const say = (text) => list.append(element('li', text));
	map.words.forEach(say);
	say(`The records cover ${hex(at.low)} to ${hex(at.high)}, ${at.high - at.low} bytes, ` +
		`which the picture draws to scale.`);
	for (const record of report.records) {
		const region = regionOf(map, record.address);
		say(`Record ${record.number} lies at ${record.printed}, ` +
			`${region ? `in the ${region.title}` : 'outside what the picture shows'}: ` +
			`a ${record.a}, b ${record.b}.`);
	}
	for (const pointer of report.pointers) {
		const target = report.records.find((record) => record.address === pointer.address);
		say(`${pointer.name} (report line ${pointer.line}) points at ${pointer.printed}` +
			`${target ? `: record ${target.number}` : ', where no record lies'}.`);
	}
}

// Draws a run's picture and says it in words, or says why there is none.
function picture(map, report) {
	const fits = report && report.records.every((record) =>
		record.address >= map.bottom && record.address + RECORD_SIZE <= map.top);
	if (fits) {
		describe(map, report, draw(map, report));
	} else {
		$('memory').replaceChildren();
		$('memory-text').replaceChildren(element('li', 'The output is not a report of three ' +
			'records in the memory shown, so there is nothing to draw.'));
	}
}

// The page comes with a row for each line of the report, what the line
// means in it; a run fills in what it printed.  Output of another shape
// is shown whole below the table instead.
function showLines(lines) {
	const rows = [...$('report').tBodies[0].rows];
	const fits = lines.length === rows.length;
	rows.forEach((row, i) => { row.querySelector('td.printed').textContent = fits ? lines[i] : ''; });
	$('unexpected').hidden = fits;
	$('unexpected-lines').textContent = fits ? '' : lines.join('\n');
}

// What a module's exports say of its memory before it runs, and what its
// run adds: how big the memory became, and the place farthest from where
// the stack started at any write, which shows which way it grows.
function layoutBefore(exports) {
	for (const global of ['__data_end', '__heap_base', '__stack_pointer']) {
		if (!(exports[global] instanceof WebAssembly.Global))
			throw new Error(`the module does not export ${global}`);
	}
	return { dataEnd: exports.__data_end.value >>> 0, heapBase: exports.__heap_base.value >>> 0,
		stackStart: exports.__stack_pointer.value >>> 0, stackInUse: null, memoryEnd: 0 };
}

function layoutAfter(layout, exports, writes) {
	layout.memoryEnd = exports.memory.buffer.byteLength;
	for (const write of writes) {
		const distance = Math.abs(write.stackPointer - layout.stackStart);
		if (distance > 0 && (layout.stackInUse === null ||
				distance > Math.abs(layout.stackInUse - layout.stackStart))) {
			layout.stackInUse = write.stackPointer;
		}
	}
	return layout;
}

const linesOf = (output) => {
	const lines = output.split('\n');
	if (lines.at(-1) === '') lines.pop();
	return lines;
};

let compiled = null;
let runs = 0;
// Set once the steps are shown: what shows the module's own run again,
// after another view's.
let showModule = null;

async function run() {
	const number = ++runs;
	const status = $('status');
	const state = { instance: null, writes: [] };
	const instance = await WebAssembly.instantiate(compiled,
		{ wasi_snapshot_preview1: wasi(state) });
	state.instance = instance;
	const exports = instance.exports;
	const layout = layoutBefore(exports);
	let exit = null;
	let trap = null;
	try {
		exports._start();
		exit = 0;
	} catch (thrown) {
		if (thrown instanceof ProcExit) exit = thrown.code;
		else trap = thrown;
	}
	layoutAfter(layout, exports, state.writes);

	const output = decode(state.writes, 1);
	const lines = linesOf(output);
	const errors = decode(state.writes, 2);
	$('stderr').textContent = errors;
	$('errors').hidden = errors === '';
	$('exit').textContent = trap ? `The module stopped: ${trap.message || trap}` :
		`Exit status: ${exit}`;
	const outputWrites = state.writes.filter((write) => write.fd === 1).length;
	const where = $('report');
	where.dataset.run = number;
	where.dataset.writes = outputWrites;
	where.dataset.status = exit === null ? 'none' : exit;
	const report = parseReport(lines);
	const map = wasmMap(layout);
	showLines(lines);
	picture(map, report);
	showModule?.(map);
	status.textContent = `Run ${number}: ${lines.length} lines in ${outputWrites} writes to ` +
		`standard output.`;
	return { output, lines, report, layout, map };
}

// The parts of the bundle, by name, as the browser's own zlib reads them.
async function unbundle() {
	// The browser's own base64 where it has one, which is much faster than
	// a loop that has not been compiled yet.
	let packed = Uint8Array.fromBase64?.(BUNDLE);
	if (!packed) {
		const text = atob(BUNDLE);
		packed = new Uint8Array(text.length);
		for (let i = 0; i < text.length; i++) packed[i] = text.charCodeAt(i);
	}
	// Read by hand, from a stream of its own, rather than through a Blob,
	// whose bytes the browser would hand over in tasks of their own, after
	// it has laid out the page.
	const reader = new ReadableStream({ start(controller) {
		controller.enqueue(packed);
		controller.close();
	} }).pipeThrough(new DecompressionStream('deflate')).getReader();
	const chunks = [];
	for (let read = await reader.read(); !read.done; read = await reader.read())
		chunks.push(read.value);
	const joined = concatenated(chunks);
	const parts = {};
	let at = 0;
	for (const [name, length] of PARTS) {
		parts[name] = joined.subarray(at, at + length);
		at += length;
	}
	return parts;
}

// The script stands in the page's head, so that the modules are unpacked
// and compiled while the browser reads and lays out the rest of the page;
// what it shows waits for the document.
const loaded = new Promise((done) => {
	if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', done);
	else done();
});

function start() {
	if (typeof WebAssembly !== 'object') {
		loaded.then(() => {
			$('status').textContent = 'This browser runs no WebAssembly, so the page cannot run ' +
				'the module: what each line means is here, but not what the module prints.';
			// No picture can be drawn: its box goes, and its words say why.
			$('memory').closest('figure').hidden = true;
			$('memory-text').replaceChildren(element('li', 'Without a run there is nothing to draw.'));
		});
		return;
	}
	const fail = (error) => loaded.then(() => {
		$('status').textContent = `The module could not run: ${error}`;
	});
	loaded.then(() => { $('status').textContent = 'Starting the module\u2026'; });
	unbundle().then(async (parts) => {
		const tracing = prepareTraces(parts);
		// The module and the first view's traced copy compile at once; from
		// then on the module's run and the first step follow each other with
		// nothing to wait for, and the browser draws both at once.
		[compiled] = await Promise.all([WebAssembly.compile(parts.module), tracing[0]?.compiling,
			loaded]);
		const again = $('again');
		again.addEventListener('click', () => run().catch(fail));
		again.hidden = false;
		const plain = await run();
		showModule = await showTraces(parts, plain, tracing);
	}).catch(fail);
}
