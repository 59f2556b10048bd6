// SPDX-License-Identifier: MIT
/* global $, element, hex, parseReport, start, traceRun, stepsOf, findingsOf, RECORD_SIZE */
/* exported showTraces */
// The steps of each build's run, one at a time: each record's bytes as
// they then stand, the store just made, the lines written so far, and the
// line of the source that the store comes from where the build says so.

// The builds that the page traces, in the order it offers them.
const VIEWS = [
	{ name: 'release', part: 'traced', sitesPart: null, sizePart: 'module',
		title: 'The release build',
		about: 'the module as it ships, optimised; the page runs a traced copy of its very bytes' },
	{ name: 'as-written', part: 'as-written', sitesPart: 'as-written-sites',
		sizePart: 'as-written',
		title: 'As written (-O0 -fno-builtin)',
		about: 'another build of the same source, not optimised and with memset a call of the ' +
			'C library: it does what each line of main says, in order, at addresses of its own' },
];

const byteText = (byte) => byte.toString(16).padStart(2, '0');
const fieldList = (fields) => fields.length === 2 ? 'fields a and b' : `field ${fields[0]}`;

// What a build's line table says of a store: a line of one of the files
// the page shows, or only the function, where the store lies elsewhere.
function siteOf(view, step) {
	const site = view.sites && step.id ? view.sites[step.id - 1] : null;
	if (!site) return null;
	const [name, file, line] = site;
	return file ? { file, line, function: name } : name ? { function: name } : null;
}

function describeStep(view, step) {
	if (step.kind === 'line') {
		const numbers = step.count === 1 ? `line ${step.first}` :
			`lines ${step.first} to ${step.first + step.count - 1}`;
		return `The program writes ${numbers} to standard output: ${JSON.stringify(step.text)}.`;
	}
	const parts = step.touched.map(({ record, fields }) => {
		const now = step.records[record];
		return `record ${record + 1} (${fieldList(fields)}): now a ${now.a}, b ${now.b}`;
	});
	const who = step.kind === 'system' ? 'The page\'s WASI function stores' :
		`A ${step.size}-byte store puts`;
	let text = `${who} ${[...step.bytes].map(byteText).join(' ')} at ${hex(step.address)}, ` +
		`into ${parts.join('; ')}.`;
	const site = siteOf(view, step);
	if (site && site.file) text += ` It comes from ${site.file}, line ${site.line}.`;
	else if (site) text += ` It lies inside ${site.function}, in the C library.`;
	return text;
}

// Each sentence only where the trace of this build shows it.
function sayFindings(view) {
	const found = view.findings;
	const list = $('findings');
	list.replaceChildren();
	const say = (name, text) => {
		const item = element('li', text);
		item.dataset.finding = name;
		list.append(item);
	};
	if (found.stores && !found.held) {
		say('no-ten-or-twenty', `No store into a record's 8 bytes ever leaves a field at 10 or 20: the values ` +
			`that main gives records 2 and 3 before clearing them never reach memory.`);
	}
	if (found.newline !== null) {
		say('newline', `The byte 10 is stored elsewhere, at ${hex(found.newline)}: it is the newline of a ` +
			`line in the C library's buffer for standard output, written out from there.`);
	}
	if (found.loads && !found.recordLoads) {
		say('no-record-loads', `No load from a record's bytes happens while main runs (the run loads ` +
			`${found.loads} times elsewhere): every value the report prints was worked out ` +
			`when the program was built, and stands in the code as a constant.`);
	}
	if (found.recordLoads) {
		say('record-loads', `${found.recordLoads} loads read the records' bytes: each report reads a and b ` +
			`from memory before printing them.`);
	}
	if (found.held) {
		say('held', `In ${found.held} steps a record holds 10 or 20 before memset clears it.`);
	}
}

function showStep(view, wanted) {
	const steps = view.steps;
	const number = Math.max(0, Math.min(steps.length - 1, wanted));
	const step = steps[number];
	const where = $('steps');
	where.dataset.view = view.name;
	where.dataset.step = number;
	$('step').value = number;
	$('step-number').textContent = `Step ${number + 1} of ${steps.length}`;
	// aria-disabled rather than disabled: a disabled button loses the
	// focus, and with it the arrow keys that step back.
	$('previous').setAttribute('aria-disabled', String(number === 0));
	$('next').setAttribute('aria-disabled', String(number === steps.length - 1));
	const text = $('step-text');
	text.textContent = describeStep(view, step);
	const site = siteOf(view, step);
	Object.assign(text.dataset, { kind: step.kind, file: site?.file || '',
		line: site?.line || '', function: site?.function || '' });

	const marked = new Map(step.kind === 'line' ? [] :
		step.touched.map(({ record, offsets }) => [record, offsets]));
	view.records.forEach((record, r) => {
		const row = $('bytes').tBodies[0].rows[r];
		const now = step.records[r];
		const cells = row.cells;
		cells[0].textContent = `record ${r + 1} at ${record.printed}`;
		for (let i = 0; i < RECORD_SIZE; i++) {
			const cell = cells[1 + i];
			cell.textContent = byteText(now.bytes[i]);
			const offsets = marked.get(r);
			cell.classList.toggle('stored', Boolean(offsets) && offsets[0] <= i && i < offsets[1]);
		}
		cells[9].textContent = String(now.a);
		cells[10].textContent = String(now.b);
		row.dataset.bytes = [...now.bytes].map(byteText).join('');
		row.classList.toggle('touched', marked.has(r));
	});

	const written = step.kind === 'line' ? step.first + step.count - 1 : step.lines;
	[...$('written').children].forEach((item, i) => {
		item.classList.toggle('pending', i >= written);
		item.classList.toggle('latest', step.kind === 'line' && i >= step.first - 1 && i < written);
	});
	for (const line of document.querySelectorAll('.source-line')) {
		line.classList.toggle('current', Boolean(site && site.file) &&
			line.dataset.file === site.file && Number(line.dataset.line) === site.line);
	}
}

function showView(views, name) {
	const view = views.find((candidate) => candidate.name === name);
	for (const button of $('views').querySelectorAll('button'))
		button.setAttribute('aria-pressed', String(button.dataset.view === name));
	$('view-about').textContent = view.problem || `${view.title}: ${view.about}. Module ` +
		`${view.size} bytes; records at ${view.records.map((r) => r.printed).join(', ')}.`;
	$('stepper').hidden = !view.steps;
	const list = $('written');
	list.replaceChildren(...(view.lines || []).map((line) => element('li', line || '(empty)')));
	if (!view.steps) {
		$('findings').replaceChildren();
		$('step-text').textContent = '';
		$('steps').dataset.view = name;
		return view;
	}
	sayFindings(view);
	$('step').max = view.steps.length - 1;
	showStep(view, 0);
	return view;
}

// Runs each build's traced copy; a view shows steps only when its run
// printed the report that the page can trust: the release build's copy
// exactly what the module printed, the build as written a well-formed
// report whose every line but the addresses is the module's.  Each view
// is made whole here: what its run printed and, where the page trusts
// it, its steps and findings, or else the problem.
async function traceView(view, compiling, parts, plain) {
	const run = await traceRun(await compiling);
	const lines = run.output.split('\n');
	if (lines.at(-1) === '') lines.pop();
	const report = parseReport(lines);
	const records = report ? report.records : [];
	const made = { ...view, size: parts[view.sizePart].length, lines, records,
		sites: view.sitesPart ? JSON.parse(new TextDecoder().decode(parts[view.sitesPart])) : null,
		steps: null, findings: null, problem: null };
	// The lines that name an address, which a build of its own may print
	// otherwise.
	const addresses = new Set(report ? [...report.records, ...report.pointers]
		.map((named) => named.line - 1) : []);
	const fixed = (text) => text.split('\n').filter((line, i) => !addresses.has(i));
	if (view.name === 'release' && run.output !== plain.output) {
		made.problem = 'The traced copy of the release build printed something else than the ' +
			'module itself, so the page shows none of its steps.';
	} else if (!report || fixed(run.output).join('\n') !== fixed(plain.output).join('\n')) {
		made.problem = `${view.title} did not print the report that the module printed, so the ` +
			'page shows none of its steps.';
	} else {
		made.steps = stepsOf(run, records);
		made.findings = findingsOf(run, records, made.steps);
	}
	return made;
}

async function showTraces(parts, plain) {
	// Every copy compiles at once, while the first runs.
	const present = VIEWS.filter((view) => parts[view.part]);
	const compiling = present.map((view) => WebAssembly.compile(parts[view.part]));
	const views = [];
	for (const [i, view] of present.entries())
		views.push(await traceView(view, compiling[i], parts, plain));
	let shown = null;
	const chooser = $('views');
	chooser.replaceChildren(...views.map((view) => {
		const button = element('button', view.title);
		button.type = 'button';
		button.dataset.view = view.name;
		button.addEventListener('click', () => { shown = showView(views, view.name); });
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
	$('trace-controls').hidden = false;
	shown = showView(views, views[0].name);
	$('steps').dataset.drawn = 'true';
}

// Everything the page's scripts declare is defined by now.
start();
