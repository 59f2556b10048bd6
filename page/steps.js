// SPDX-License-Identifier: MIT
/* global $, element, hex, parseReport, picture, showLines, wasmMap, traceRun, stepsOf, findingsOf,
   heldSteps, framesOf, fieldValue, RECORD_SIZE, FIELD_SIZE, start */
/* exported prepareTraces, showTraces */
// The steps of each view, one at a time: each record's bytes as they then
// stand, the store just made, the line of the source it comes from, the
// calls from main that led to it and its instruction, and the lines
// written so far; and every view's steps for each record side by side.

// The views that the page offers, in order: the two builds whose traced
// copies it runs here, then the CPUs whose views were made with it.
const VIEWS = [
	{ name: 'release', kind: 'wasm', part: 'traced', sitesPart: 'traced-sites', sizePart: 'module',
		title: 'Release build', module: 'the module',
		about: 'the module as it ships, built by the optimiser; the page runs a traced copy of its ' +
			'very bytes here' },
	{ name: 'as-written', kind: 'wasm', part: 'as-written', sitesPart: 'as-written-sites',
		sizePart: 'as-written', title: 'As written (-O0 -fno-builtin)', module: 'the build as written',
		about: 'another build of the same source, without the optimiser and with memset a call of ' +
			'the C library: it does what each line of main says, in order, at addresses of its own; ' +
			'the page runs a traced copy of it here' },
	{ name: 'x86-64', kind: 'native' },
	{ name: 'x86', kind: 'native' },
];

const byteText = (byte) => byte === null ? '??' : byte.toString(16).padStart(2, '0');
const bytesText = (bytes) => [...bytes].map(byteText).join(' ');
const fieldList = (fields) => fields.length === 2 ? 'fields a and b' : `field ${fields[0]}`;
const valueText = (value) => value === null ? 'not yet stored' : String(value);
const cellText = (value) => value === null ? '?' : String(value);
const linkTo = (view, number, text) => {
	const link = element('a', text || `step ${number + 1}`);
	link.href = `#${view.name}-${number + 1}`;
	return link;
};

// A place of the sites, [function, file, line] from an inlined call's out
// to its function's, as calls from the outermost in, each inlined but the
// first.
const callsIn = (place) => [...place].reverse().map(([name, file, line], j) =>
	({ name, file, line, inlined: j > 0 }));

// The calls from main down to a step, each { name, file, line } where the
// line table names a line of src/, or { name } alone, and whether the
// optimiser inlined it: from the frames of the step's stack, the
// innermost first, and `own`, the place of the step's own load or store
// (undefined for a write, whose innermost frame is a call).
function callsOf(sites, frames, own) {
	const calls = new Map(sites.calls.map(([traced, , place]) => [traced, place]));
	const main = frames.findIndex((frame) => sites.functions[frame.function] === 'main');
	if (main < 0) return null;
	const chain = [];
	frames.slice(0, main + 1).reverse().forEach((frame, i, outer) => {
		const place = i === outer.length - 1 && own !== undefined ? own : calls.get(frame.offset);
		if (place) {
			chain.push(...callsIn(place));
		} else {
			chain.push({ name: sites.functions[frame.function] });
		}
	});
	return chain;
}

// The line a step names: the innermost call of its chain that lies in a
// file of src/.
const lineOf = (chain) => chain && [...chain].reverse().find((call) => call.file) || null;

// Each step's calls, its line and its instruction, worked out only when
// the page first shows it (or a table of all of them), from its stack.
function lazily(step, resolve) {
	let done = null;
	const get = () => done || (done = resolve());
	for (const name of ['chain', 'site', 'instruction'])
		Object.defineProperty(step, name, { get: () => get()[name] });
}

function wasmSteps(view, run, records, sites) {
	const steps = stepsOf(run, records);
	for (const step of steps) {
		if (step.kind === 'system' || !sites) continue;
		lazily(step, () => {
			const frames = framesOf(step.stack);
			if (step.kind === 'line') {
				const chain = frames && callsOf(sites, frames);
				if (chain) chain.push({ name: 'fd_write', page: true });
				// The call in the source that led to the write.
				const frame = frames && frames.find((candidate) =>
					sites.calls.some(([traced]) => traced === candidate.offset));
				const call = frame && sites.calls.find(([traced]) => traced === frame.offset);
				const callee = frame && frames[frames.indexOf(frame) - 1];
				return { chain, site: lineOf(chain), instruction: call && callee ?
					{ text: `call ${sites.functions[callee.function]}`, offset: call[1] } : null };
			}
			const [offset, text, function_, own] = sites.accesses[step.id - 1];
			const chain = frames ? callsOf(sites, frames, own) :
				sites.functions[function_] === 'main' && own ? callsIn(own) :
					[{ name: sites.functions[function_] }];
			return { chain, site: lineOf(chain), instruction: { text, offset } };
		});
	}
	return steps;
}

// The steps of a native view, from what was recorded when the page was
// made: each store into a record, its bytes where its instruction names
// them (lackey does not), and the bytes of each record, unknown until a
// store puts them there.
function nativeSteps(view, records) {
	const shadow = records.map(() => Array(RECORD_SIZE).fill(null));
	const made = records.map(() => false);
	return view.recorded.steps.map(([at, text, address, size, stored, place, caller, name]) => {
		const bytes = stored === null ? Array(size).fill(null) :
			stored.match(/../g).map((pair) => parseInt(pair, 16));
		const touched = [];
		records.forEach((record, r) => {
			const from = Math.max(address, record.address);
			const to = Math.min(address + size, record.address + RECORD_SIZE);
			if (from >= to) return;
			for (let i = from; i < to; i++) shadow[r][i - record.address] = bytes[i - address];
			made[r] = true;
			const offsets = [from - record.address, to - record.address];
			touched.push({ record: r, offsets, fields: ['a', 'b'].filter((field, k) =>
				k * FIELD_SIZE < offsets[1] && offsets[0] < (k + 1) * FIELD_SIZE) });
		});
		// A store in a function that main calls is named by main's call.
		const chain = caller ? [...callsIn(caller[1] || [['main', null, 0]]), { name }] :
			callsIn(place || [[name, null, 0]]);
		return { kind: 'store', address, size, bytes, touched, chain, site: lineOf(chain),
			instruction: { text, offset: at, run: at + view.recorded.load },
			records: shadow.map((record, r) => ({ bytes: [...record], made: made[r],
				a: fieldValue(record, 0), b: fieldValue(record, FIELD_SIZE) })) };
	});
}

function describeStep(view, step) {
	if (step.kind === 'line') {
		const numbers = step.count === 1 ? `line ${step.first}` :
			`lines ${step.first} to ${step.first + step.count - 1}`;
		return `The program writes ${numbers} of its report to standard output: ` +
			`${JSON.stringify(step.text)}.`;
	}
	const parts = step.touched.map(({ record, fields }) => {
		const now = step.records[record];
		return `record ${record + 1} (${fieldList(fields)}): now a ${valueText(now.a)}, ` +
			`b ${valueText(now.b)}`;
	});
	const who = step.kind === 'system' ? 'The page\'s WASI function stores' :
		`${step.size === 8 ? 'An' : 'A'} ${step.size}-byte store puts`;
	return `${who} ${bytesText(step.bytes)} at ${hex(step.address)}, into ${parts.join('; ')}.`;
}

// The text of a line of the source, as the page lists it.
function sourceText(site) {
	const line = document.querySelector(`pre[data-file="${site.file}"] ` +
		`.source-line[data-line="${site.line}"]`);
	return line ? line.textContent.trim() : '';
}

function callsText(chain) {
	if (!chain) return 'not known: the stack named no call of main';
	const said = (call) => {
		if (call.page) return 'fd_write, the page\'s own function';
		const about = [...(call.file ? [] : ['the C library']),
			...(call.inlined ? ['inlined by the optimiser'] : [])];
		return `${call.name}${call.file ? `, line ${call.line}${call.file === 'src/main.cpp' ? '' :
			` of ${call.file}`}` : ''}${about.length ? ` (${about.join(', ')})` : ''}`;
	};
	const parts = [];
	for (let i = 0; i < chain.length; i++) {
		if (chain[i].file || chain[i].page) {
			parts.push(said(chain[i]));
			continue;
		}
		// A run of the C library's own calls: its first and last, and how
		// many lie between.
		let j = i;
		while (j + 1 < chain.length && !chain[j + 1].file && !chain[j + 1].page) j++;
		parts.push(said(chain[i]));
		if (j - i > 1) parts.push(`${j - i - 1} more calls in the C library`);
		if (j > i) parts.push(said(chain[j]));
		i = j;
	}
	return parts.join(' \u2192 ');
}

function instructionText(view, step) {
	const found = step.instruction;
	if (!found) return 'not known';
	return view.kind === 'native' ?
		`${found.text}, at ${hex(found.offset)} in the program (${hex(found.run)} in that run)` :
		`${found.text}, at byte ${hex(found.offset)} of ${view.module}`;
}

// A step as the page shows it: what happens; its line, with that line's
// text, its calls from main and its instruction; and what the page notes.
function stepParts(view, step) {
	const details = element('dl');
	const rows = [['Line', step.site ? `line ${step.site.line} of ${step.site.file}: ` :
		step.kind === 'system' ? 'none: the page itself stores these bytes' : 'none of src/']];
	if (step.kind !== 'system')
		rows.push(['Calls', callsText(step.chain)], ['Instruction', instructionText(view, step)]);
	rows.forEach(([term, text], i) => {
		details.append(element('dt', term, `row-${i + 2}`));
		const value = element('dd', text, `row-${i + 2}`);
		if (term === 'Line' && step.site) value.append(element('code', sourceText(step.site)));
		details.append(value);
	});
	return [element('p', describeStep(view, step), 'what'), details,
		element('p', step.note || '', 'note')];
}

// What a store leaves unchanged, said where the reader might expect a
// change: a field whose bytes the store touched keeps its value.
function keptNote(step, before) {
	if (step.kind === 'line' || !before) return null;
	const notes = step.touched.flatMap(({ record, fields }) => fields.filter((field) => {
		const was = before.records[record][field];
		return was !== null && was !== 0 && was === step.records[record][field];
	}).map((field) => {
		const { bytes } = step.records[record];
		const from = field === 'a' ? 0 : FIELD_SIZE;
		const held = [...Array(FIELD_SIZE).keys()].map((i) => from + i).filter((i) => bytes[i]);
		return `${field} is still ${step.records[record][field]}: its value lies in byte ` +
			`${held.join(' and ')} (${held.map((i) => byteText(bytes[i])).join(' ')} in hex), which ` +
			'this store leaves as it was';
	}));
	return notes.length ? `${notes.join('; ')}.` : null;
}

function sayFindings(view, list) {
	list.replaceChildren();
	const say = (name, ...parts) => {
		const item = element('li');
		item.append(...parts);
		item.dataset.finding = name;
		list.append(item);
	};
	const found = view.findings;
	if (!found) return;
	if (found.stores && !found.held.length) {
		say('no-ten-or-twenty', 'No store into a record\'s 8 bytes ever leaves a field at 10 or ' +
			'20: the values that main gives records 2 and 3 before clearing them never reach memory.');
	}
	if (found.newline !== null) {
		say('newline', `The byte 10 is stored elsewhere, at ${hex(found.newline)}: it is the ` +
			'newline of a line in the C library\'s buffer for standard output, written out from there.');
	}
	if (found.loads && !found.recordLoads) {
		say('no-record-loads', 'No load from a record\'s bytes happens while main runs (the run ' +
			`loads ${found.loads} times elsewhere): every value the report prints was worked out ` +
			'when the program was built, and stands in the code as a constant.');
	}
	if (found.recordLoads) {
		say('record-loads', `${found.recordLoads} loads read the records' bytes: each report reads ` +
			'a and b from memory before printing them.');
	}
	if (found.held.length) {
		say('held', `In ${found.held.length} steps a record holds 10 or 20 before memset clears ` +
			'it: ', ...rangeLinks(view, found.held), '.');
	}
	if (found.order) {
		say('byte-order', linkTo(view, found.order.step), ` stores ${found.order.field} = ` +
			`${found.order.value} as ${found.order.bytes}: the low byte first, at the lowest ` +
			'address, then the higher ones. That order is called little-endian; WebAssembly and ' +
			'x86 both keep it.');
	}
	for (const missing of view.merged || []) {
		say('no-store-of-its-own', `Line ${missing.line} has no store of its own here: `,
			linkTo(view, missing.step), ` leaves record ${missing.record} as line ` +
			`${missing.as} leaves it as written (a ${missing.a}, b ${missing.b}), so that what ` +
			`line ${missing.line} would leave there never stands in memory.`);
	}
}

// Step numbers as ranges of links: "steps 9 to 24", "step 3".
function rangeLinks(view, numbers) {
	const ranges = [];
	for (const number of numbers) {
		const last = ranges.at(-1);
		if (last && last[1] === number - 1) last[1] = number;
		else ranges.push([number, number]);
	}
	return ranges.flatMap(([from, to], i) => [...(i ? [', '] : []),
		...(from === to ? [linkTo(view, from)] : [linkTo(view, from, `steps ${from + 1}`), ' to ',
			linkTo(view, to, `${to + 1}`)])]);
}

// Which line of main a store of the build as written belongs to, and
// what it leaves in its record: for each record, each line's last state.
function linesAsWritten(view) {
	const found = [[], [], []];
	for (const step of view.steps || []) {
		if (step.kind === 'line' || step.kind === 'system') continue;
		const main = step.chain && step.chain.find((call) => call.name === 'main' && call.file);
		if (!main) continue;
		for (const { record } of step.touched) {
			const last = found[record].at(-1);
			const state = step.records[record].bytes;
			if (last && last.line === main.line) last.state = state;
			else found[record].push({ line: main.line, state });
		}
	}
	return found;
}

const agrees = (state, wanted) => state.every((byte, i) => byte === null || byte === wanted[i]);

// For a view other than the build as written: each store that leaves a
// record as a later line as written does, the lines before it having no
// store of their own; each such step gets a note, and the view its
// findings.
function compareWithAsWritten(view, lines) {
	view.merged = [];
	const next = [0, 0, 0];
	view.steps.forEach((step, number) => {
		if (step.kind !== 'store') return;
		for (const { record } of step.touched) {
			const own = lines[record];
			const state = step.records[record].bytes;
			const match = own.findIndex((line, i) => i >= next[record] && agrees(state, line.state));
			if (match < 0) continue;
			const skipped = own.slice(next[record], match);
			next[record] = match + 1;
			if (!skipped.length) continue;
			const now = step.records[record];
			for (const line of skipped) {
				view.merged.push({ line: line.line, step: number, record: record + 1,
					as: own[match].line, a: valueText(now.a), b: valueText(now.b) });
			}
			const names = skipped.map((line) => line.line);
			step.note = `This one store does what lines ${[...names, own[match].line].join(' and ')} ` +
				`do as written: it leaves record ${record + 1} as line ${own[match].line} does ` +
				`(a ${valueText(now.a)}, b ${valueText(now.b)}). Line${names.length > 1 ? 's' : ''} ` +
				`${names.join(' and ')} ${names.length > 1 ? 'have' : 'has'} no store of ` +
				`${names.length > 1 ? 'their' : 'its'} own here: the optimiser leaves out a store ` +
				'that nothing reads before it is overwritten.';
		}
	});
}

// Findings that every view can show: the first store that puts a value
// other than 0 into a field, which shows the bytes' order.
function byteOrder(view) {
	for (const [number, step] of view.steps.entries()) {
		if (step.kind === 'line') continue;
		for (const { record, fields } of step.touched) {
			for (const field of fields) {
				const value = step.records[record][field];
				if (!value) continue;
				const from = field === 'a' ? 0 : FIELD_SIZE;
				const bytes = step.records[record].bytes.slice(from, from + FIELD_SIZE);
				if (bytes.includes(null)) continue;
				return { step: number, field, value, bytes: bytesText(bytes) };
			}
		}
	}
	return null;
}

function showStep(view, wanted) {
	const steps = view.steps;
	const number = Math.max(0, Math.min(steps.length - 1, wanted));
	const step = steps[number];
	const where = $('steps');
	where.dataset.view = view.name;
	where.dataset.step = number;
	const slider = $('step');
	slider.value = number;
	const counted = `Step ${number + 1} of ${steps.length}`;
	$('step-number').textContent = counted;
	slider.setAttribute('aria-valuetext', `${counted}: ${step.kind === 'line' ?
		`line ${step.first} of the report written` : `a store into record ` +
		`${step.touched.map(({ record }) => record + 1).join(' and ')}`}`);
	const link = $('step-link');
	link.href = `#${view.name}-${number + 1}`;
	// aria-disabled rather than disabled: a disabled button loses the
	// focus, and with it the arrow keys that step back.
	$('previous').setAttribute('aria-disabled', String(number === 0));
	$('next').setAttribute('aria-disabled', String(number === steps.length - 1));
	const [what, details, note] = stepParts(view, step);
	const text = $('step-text');
	text.textContent = what.textContent;
	$('step-more').replaceChildren(details, note);
	const site = step.site;
	Object.assign(text.dataset, { kind: step.kind, file: site?.file || '', line: site?.line || '',
		function: step.chain ? step.chain.at(-1).name : '',
		chain: step.chain ? step.chain.map((call) => call.name).join(' ') : '',
		instruction: step.instruction?.text || '', offset: step.instruction?.offset ?? '' });

	const marked = new Map(step.kind === 'line' ? [] :
		step.touched.map(({ record, offsets }) => [record, offsets]));
	view.records.forEach((record, r) => {
		const row = $('bytes').tBodies[0].rows[r];
		const state = step.records[r];
		const cells = row.cells;
		cells[0].replaceChildren(`record ${r + 1}`, element('span',
			state.made ? `at ${record.printed}` : 'not yet made'));
		for (let i = 0; i < RECORD_SIZE; i++) {
			const cell = cells[1 + i];
			cell.textContent = byteText(state.bytes[i]);
			const offsets = marked.get(r);
			cell.classList.toggle('stored', Boolean(offsets) && offsets[0] <= i && i < offsets[1]);
		}
		cells[9].textContent = state.made ? cellText(state.a) : '\u2013';
		cells[10].textContent = state.made ? cellText(state.b) : '\u2013';
		row.dataset.bytes = state.bytes.map(byteText).join('');
		row.dataset.made = String(state.made);
		row.classList.toggle('touched', marked.has(r));
		row.classList.toggle('unmade', !state.made);
	});

	const written = step.kind === 'line' ? step.first + step.count - 1 : step.lines;
	if (view.kind === 'wasm') {
		$('written').replaceChildren(...view.lines.slice(0, written).map((line, i) =>
			element('li', line || '(empty)', step.kind === 'line' && i >= step.first - 1 ? 'latest' :
				undefined)));
	}
	for (const line of document.querySelectorAll('.source-line')) {
		line.classList.toggle('current', Boolean(site) &&
			line.parentElement.dataset.file === site.file && Number(line.dataset.line) === site.line);
	}
}

function aboutText(view) {
	if (view.problem) return view.problem;
	if (view.kind === 'native') {
		const made = view.recorded;
		return `${view.title}: recorded when this page was made, not in your browser (nothing ` +
			`native runs here): ${made.tool} ran the program that ${made.artifact} ships ` +
			`(${made.path}, SHA-256 ${made.sha256.slice(0, 16)}\u2026), and its line table is that ` +
			`of ${made.lines.program}, the same code built with -g. The addresses are that run's, ` +
			'under valgrind; a run of yours puts the stack, and the records, elsewhere. Only the ' +
			'stores of main\'s run count: before main the loader, and after it the C library, ' +
			'store into the same bytes, when they are no records.';
	}
	return `${view.title}: ${view.about}. Module ${view.size} bytes; records at ` +
		`${view.records.map((r) => r.printed).join(', ')}.`;
}

// The map whose picture is drawn, which a view of the same one leaves.
let drawn = null;

function showView(views, name, number = 0) {
	const view = views.find((candidate) => candidate?.name === name);
	for (const button of $('views').querySelectorAll('button'))
		button.setAttribute('aria-pressed', String(button.dataset.view === name));
	$('view-about').textContent = aboutText(view);
	$('stepper').hidden = !view.steps;
	$('steps').dataset.view = name;
	$('printed-by').textContent = view.printedBy;
	showLines(view.lines || []);
	if (view.map && view.map !== drawn) picture(view.map, view.report);
	drawn = view.map;
	$('written-heading').textContent = view.kind === 'native' ? 'What that run printed' :
		'Lines written so far';
	if (view.kind === 'native') {
		$('written').replaceChildren(...view.lines.map((line) => element('li', line || '(empty)')));
	}
	sayFindings(view, $('findings'));
	if (!view.steps) {
		$('step-more').replaceChildren();
		$('step-text').textContent = '';
		return view;
	}
	$('step').max = view.steps.length - 1;
	showStep(view, number);
	return view;
}

// Runs a view's traced copy, or reads what was recorded of a native
// view; a view shows steps only when its run printed the report that the
// page can trust: the release build's copy exactly what the module
// printed, any other a well-formed report whose every line but the
// addresses is the module's.  Each view is made whole here: what its run
// printed and, where the page trusts it, its steps and findings, or else
// the problem.
async function traceView(view, compiling, parts, plain) {
	let run = null;
	let lines;
	let recorded = null;
	if (view.kind === 'wasm') {
		run = await traceRun(await compiling);
		lines = run.output.split('\n');
		if (lines.at(-1) === '') lines.pop();
	} else {
		recorded = view.recorded;
		lines = recorded.output;
	}
	const report = parseReport(lines);
	const records = report ? report.records : [];
	const sites = view.sitesPart && parts[view.sitesPart] ?
		JSON.parse(new TextDecoder().decode(parts[view.sitesPart])) : null;
	const made = { ...view, size: view.sizePart ? parts[view.sizePart].length : 0, lines, report,
		records, steps: null, findings: null, problem: null, map: null,
		printedBy: view.kind === 'native' ? `printed by ${view.title}'s run under valgrind, when ` +
			'the page was made' : `printed by ${view.name === 'release' ? 'the module' :
			'the build as written'}, run here` };
	const output = lines.join('\n');
	// The lines that name an address, which a build of its own may print
	// otherwise.
	const addresses = new Set(report ? [...report.records, ...report.pointers]
		.map((named) => named.line - 1) : []);
	const fixed = (text) => text.split('\n').filter((line, i) => !addresses.has(i));
	if (view.name === 'release' && run.output !== plain.output) {
		made.problem = 'The traced copy of the release build printed something else than the ' +
			'module itself, so the page shows none of its steps.';
	} else if (!report || fixed(output).join('\n') !== fixed(plain.lines.join('\n')).join('\n')) {
		made.problem = `${made.title} did not print the report that the module printed, so the ` +
			'page shows none of its steps.';
	} else if (view.kind === 'wasm') {
		made.map = view.name === 'release' ? plain.map : wasmMap(run.layout);
		made.steps = wasmSteps(made, run, records, sites);
		// A store in a function that main calls is named by the calls that
		// led to it, which a second run, the same as the first, keeps.
		const wanted = new Set(made.steps.filter((step) => step.kind === 'store' && sites &&
			sites.functions[sites.accesses[step.id - 1][2]] !== 'main').map((step) => step.index));
		if (wanted.size) {
			const again = await traceRun(await compiling, wanted);
			if (again.output === run.output && again.events.length === run.events.length)
				made.steps = wasmSteps(made, again, records, sites);
		}
	} else {
		made.map = nativeMap(recorded, report);
		made.steps = nativeSteps(made, records);
	}
	// What the view finds, and notes of its steps, once its first step is
	// drawn.
	made.finish = () => {
		if (!made.steps) return;
		made.findings = run ? findingsOf(run, records, made.steps) : { held: heldSteps(made.steps),
			newline: null, loads: 0, recordLoads: 0, stores: made.steps.length };
		made.steps.forEach((step, i) => { step.note = keptNote(step, made.steps[i - 1]); });
		made.findings.order = byteOrder(made);
	};
	return made;
}

// The map of a native run's stack around main: main's frame, from where
// its calls store their return addresses up to its own return address,
// which the call of main stored.
function nativeMap(recorded) {
	const [low, high] = recorded.frame;
	return { bottom: low, top: high,
		regions: [{ name: 'stack', title: 'main\'s frame', from: low, to: high }],
		labels: [[recorded.returnAddress, 'main\'s return address,', 'stored by the call of main'],
			[low, 'where main\'s calls', 'store their return address']],
		growth: { from: high, to: low },
		words: [`main's frame on the stack of that run: from ${hex(low)}, where main's calls store ` +
			`their return addresses, up to ${hex(high)}; main's own return address lies at ` +
			`${hex(recorded.returnAddress)}, stored by the call of main. The stack grows down.`] };
}

// Every view's stores into each record, side by side, each group of
// stores from one line linked to its first step.
function compare(views) {
	const table = $('compare');
	const shown = views.filter((view) => view.steps);
	const head = element('tr');
	head.append(element('th', 'record'));
	for (const view of shown) {
		const cell = element('th', view.title);
		cell.scope = 'col';
		head.append(cell);
	}
	table.tHead.replaceChildren(head);
	const rows = [0, 1, 2].map((record) => {
		const row = element('tr');
		const name = element('th', `record ${record + 1}`);
		name.scope = 'row';
		row.append(name);
		for (const view of shown) {
			const groups = [];
			view.steps.forEach((step, number) => {
				if (step.kind === 'line' || !step.touched.some((t) => t.record === record)) return;
				const key = `${step.site?.line}|${step.chain?.at(-1).name}|${step.size}`;
				const last = groups.at(-1);
				if (last && last.key === key && last.to === number - 1) {
					last.to = number;
					last.count++;
				} else {
					groups.push({ key, from: number, to: number, count: 1, step });
				}
				groups.at(-1).after = step.records[record];
			});
			const cell = element('td');
			cell.dataset.view = view.name;
			cell.dataset.stores = groups.reduce((sum, group) => sum + group.count, 0);
			const list = element('ul');
			for (const group of groups) {
				const item = element('li');
				const where = group.step.site ? `line ${group.step.site.line}` : 'no line';
				const inside = group.step.chain && !group.step.chain.at(-1).file ?
					`, in ${group.step.chain.at(-1).name}` : '';
				item.append(group.count === 1 ? linkTo(view, group.from) :
					linkTo(view, group.from, `steps ${group.from + 1} to ${group.to + 1}`),
				`: ${group.count === 1 ? 'one store' : `${group.count} stores`} of ${group.step.size} ` +
					`byte${group.step.size > 1 ? 's' : ''} (${where}${inside}) \u2192 a ` +
					`${valueText(group.after.a)}, b ${valueText(group.after.b)}`);
				list.append(item);
			}
			cell.append(list);
			row.append(cell);
		}
		return row;
	});
	table.tBodies[0].replaceChildren(...rows);
}

// On paper there is nothing to press: each view's findings and steps are
// printed as a table instead.
function printTables(views) {
	const holder = $('print-steps');
	holder.replaceChildren(...views.filter((view) => view.steps).flatMap((view) => {
		const heading = element('h3', view.title);
		const about = element('p', aboutText(view));
		const findings = element('ul');
		sayFindings(view, findings);
		const table = element('table', undefined, 'print-table');
		const head = element('tr');
		for (const title of ['step', 'what happens', 'line', 'calls', 'instruction']) {
			const cell = element('th', title);
			cell.scope = 'col';
			head.append(cell);
		}
		table.append(element('thead'));
		table.tHead.append(head);
		const body = element('tbody');
		view.steps.forEach((step, number) => {
			const row = element('tr');
			for (const text of [String(number + 1), describeStep(view, step) +
				(step.note ? ` ${step.note}` : ''), step.site ? `${step.site.file}:${step.site.line}` : '',
			step.kind === 'system' ? '' : callsText(step.chain), step.kind === 'system' ? '' :
				instructionText(view, step)])
				row.append(element('td', text));
			body.append(row);
		});
		table.append(body);
		return [heading, about, findings, table];
	}));
}

// Every step of every view, laid over each other where the shown one is,
// unseen: the box is as tall as the tallest, so that nothing below it
// moves from one step to the next, or from one view to another.
function sizeBox(views) {
	const sizer = $('step-sizer');
	sizer.replaceChildren(...views.filter((view) => view.steps).flatMap((view) =>
		view.steps.map((step) => {
			const box = element('div');
			box.append(...stepParts(view, step));
			return box;
		})));
}

// The views that the page's bundle holds, each wasm view's traced copy
// compiling at once, while the module itself runs.
function prepareTraces(parts) {
	return VIEWS.flatMap((view) => {
		if (view.kind === 'wasm') {
			return parts[view.part] ?
				[{ ...view, compiling: WebAssembly.compile(parts[view.part]) }] : [];
		}
		const recorded = parts.native && JSON.parse(new TextDecoder().decode(parts.native))
			.find((candidate) => candidate.name === view.name);
		return recorded ? [{ ...view, title: recorded.title, recorded }] : [];
	});
}

// The first view's first step is drawn as soon as its trace is in; the
// other views, what they show beside each other and on paper, follow.
// Until then a view's button waits for it.  Returns what shows the view
// of the module again.
async function showTraces(parts, plain, present) {
	drawn = plain.map;
	const views = present.map(() => null);
	const making = present.map((view, i) => i ? null : traceView(view, view.compiling, parts, plain));
	let shown = null;
	const show = async (i, number = 0) => {
		views[i] = views[i] || await making[i];
		shown = showView(views, views[i].name, number);
	};
	const chooser = $('views');
	chooser.replaceChildren(...present.map((view, i) => {
		const button = element('button', view.title);
		button.type = 'button';
		button.dataset.view = view.name;
		button.addEventListener('click', () => { show(i); });
		return button;
	}));
	const step = (by) => {
		if (shown?.steps) showStep(shown, Number($('step').value) + by);
	};
	$('previous').addEventListener('click', () => step(-1));
	$('next').addEventListener('click', () => step(1));
	$('step').addEventListener('input', () => step(0));
	$('steps').addEventListener('keydown', (event) => {
		if (event.target === $('step') || event.altKey || event.ctrlKey || event.metaKey) return;
		const moves = { ArrowLeft: -1, ArrowRight: 1 };
		if (!(event.key in moves)) return;
		event.preventDefault();
		step(moves[event.key]);
	});
	// A link to a step, #VIEW-N, opens the page at it.
	const wanted = () => {
		const found = /^#(.+)-(\d+)$/.exec(location.hash);
		const i = found ? present.findIndex((view) => view.name === found[1]) : -1;
		return i < 0 ? null : [i, Number(found[2]) - 1];
	};
	const follow = async () => {
		const [i, number] = wanted() || [];
		if (i === undefined) return;
		await show(i, number);
		// Laid out whole, so that the step scrolled to stays where it is.
		$('steps').classList.add('linked');
		$('step-heading').scrollIntoView();
	};
	window.addEventListener('hashchange', follow);
	// On paper the picture is the release build's.
	window.addEventListener('beforeprint', () => {
		if (shown && shown !== views[0] && views[0]?.map) {
			picture(views[0].map, views[0].report);
			drawn = views[0].map;
		}
	});
	window.addEventListener('afterprint', () => {
		if (shown?.map && shown.map !== drawn) {
			picture(shown.map, shown.report);
			drawn = shown.map;
		}
	});
	$('trace-controls').hidden = false;
	const linked = wanted();
	if (!linked) {
		await show(0);
		$('steps').dataset.drawn = 'first';
		// The rest after the browser has drawn the first step.
		await new Promise((done) => setTimeout(done));
	}
	for (const [i, view] of present.entries()) {
		if (!making[i]) making[i] = traceView(view, view.compiling, parts, plain);
		views[i] = await making[i];
	}
	for (const view of views) view.finish();
	const asWritten = views.find((view) => view.name === 'as-written');
	if (asWritten?.steps) {
		const lines = linesAsWritten(asWritten);
		for (const view of views) {
			if (view !== asWritten && view.steps) compareWithAsWritten(view, lines);
		}
	}
	sizeBox(views);
	compare(views);
	$('side-by-side').hidden = false;
	printTables(views);
	if (linked) await follow();
	else showView(views, shown.name, Number($('step').value));
	$('steps').dataset.drawn = 'all';
	// Running the module again shows its run, in the view of the module.
	return (map) => {
		drawn = map;
		if (shown !== views[0]) shown = showView(views, views[0].name);
	};
}

// Everything the page's scripts declare is defined by now.
start();
