// SPDX-License-Identifier: MIT
// The page that tools/page makes around record-demo's WebAssembly module,
// opened from disk in headless Chromium and Firefox ESR as a user would
// open it: what it shows must be what the module prints, drawn where the
// module says its records and regions lie, and it must hold for every
// reader: from the keyboard, on a phone-sized screen, in the dark, in
// forced colours, on paper, without JavaScript or WebAssembly, with no
// violation that axe-core finds and nothing that moves as it loads.  A
// second page, made here around a module whose records are static, must
// draw them in static storage.
// The steps of each of its views must be what the traced copies it
// carries do when run here, and what each native view's program does
// when run here again under valgrind's lackey, each with the line and the
// instruction that the build's own debug information and disassembly
// give it; a page made with the build as written in the release build's
// place must say nothing that only the release build's trace shows.
//   usage: node page_test.mjs --source DIR --page PAGE --module MODULE
//            --version VERSION_NAME [--static-module MODULE]
//            [--as-written MODULE] [--lines MODULE] [--native-work DIR]
// --lines names record-demo-lines, the module with its line table, and
// --native-work the directory in which the native views' programs were
// built (tools/native-views).
// Exits 77 (a skip) when a browser or an npm package is missing, naming
// what to install, unless CI=true, where that is a failure.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { WASI } from 'node:wasi';
import { VIEWS, bundleOf, checkNoReleaseSentences, checkTraces } from './trace_checks.mjs';

const SKIP = 77;
const RECORD_SIZE = 8;
const HEIGHT = 800;
// The smallest text the picture may have, in CSS pixels, and the least
// contrast of any of its text with what that text lies on (WCAG AA).
const SMALLEST_TEXT = 12;
const LEAST_CONTRAST = 4.5;
// Loads of the page, the CPU slowed so many times, in which nothing may
// move.
const STEADY_LOADS = 5;
const SLOWER_CPU = 4;
// How long the page may take to show every view, once the module has run.
const ALL_VIEWS_MS = 20000;
const AXE_RULES = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

const options = {};
for (let i = 2; i + 1 < process.argv.length; i += 2)
	options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const needed of ['source', 'page', 'module', 'version']) {
	if (!options[needed]) {
		console.error('usage: node page_test.mjs --source DIR --page PAGE --module MODULE ' +
			'--version VERSION_NAME [--static-module MODULE]');
		process.exit(2);
	}
}

function unavailable(reason) {
	if (process.env.CI === 'true') {
		console.error(`FAIL: ${reason}`);
		process.exit(1);
	}
	console.log(`page: skipped: ${reason}`);
	process.exit(SKIP);
}

const failures = [];
function check(group, what, held, found) {
	console.log(`${held ? 'ok  ' : 'FAIL'} ${group}: ${what}${held ? '' : `; found ${found}`}`);
	if (!held) failures.push(`${group}: ${what}`);
}

// The Debian package that installs a file, as tools/packages.txt says.
function packageOf(file) {
	const table = readFileSync(join(options.source, 'tools', 'packages.txt'), 'utf8');
	const row = table.split('\n').map((line) => line.trim().split(/\s+/))
		.find((fields) => !fields[0].startsWith('#') && fields[1] === file);
	return row ? row[2] : 'the browser';
}

const asRoot = process.getuid && process.getuid() === 0;
// Each browser, and how it takes each setting: Chromium per page, through
// its DevTools protocol; Firefox, over WebDriver BiDi, only through the
// preferences of a profile of the test's own, at launch.  Each may be
// another browser of the same kind, named in the environment.
const BROWSERS = [
	{ name: 'Chromium', file: '/usr/bin/chromium', variable: 'RECORD_DEMO_CHROMIUM', cdp: true,
		launch: (path) => ({ executablePath: path, args: asRoot ? ['--no-sandbox'] : [] }) },
	{ name: 'Firefox', file: '/usr/bin/firefox-esr', variable: 'RECORD_DEMO_FIREFOX', cdp: false,
		launch: (path, setting, profile) => ({ browser: 'firefox', executablePath: path,
			userDataDir: profile, extraPrefsFirefox: firefoxPreferences(setting) }) },
];
for (const browser of BROWSERS) {
	browser.path = process.env[browser.variable] || browser.file;
	if (!existsSync(browser.path))
		unavailable(`no ${browser.name} at ${browser.path}: apt-get install ${packageOf(browser.file)}`);
}
let puppeteer;
let axeSource;
try {
	puppeteer = (await import('puppeteer-core')).default;
	axeSource = readFileSync(join(options.source, 'tests', 'page', 'node_modules', 'axe-core',
		'axe.min.js'), 'utf8');
} catch {
	unavailable(`no puppeteer-core or axe-core: npm ci --prefix ${join(options.source, 'tests', 'page')}`);
}

// Every way a reader may meet the page, each in both browsers and at each
// width: its colours, whether scripts run and whether there is any
// WebAssembly.  Only the first is slowed down to see that nothing moves,
// and printed.
const SETTINGS = [
	{ name: 'light', scheme: 'light', steady: true, print: true },
	{ name: 'dark', scheme: 'dark' },
	{ name: 'forced colours', scheme: 'light', forced: true },
	{ name: 'forced colours, dark', scheme: 'dark', forced: true },
	{ name: 'no JavaScript', scheme: 'light', script: false },
	{ name: 'no WebAssembly', scheme: 'light', wasm: false },
	{ name: 'static records', scheme: 'light', page: 'static', widths: [1280] },
	{ name: 'the build as written in the release build\'s place', scheme: 'light',
		page: 'swapped', widths: [1280], concerns: ['taken', 'swapped'] },
].map((setting) => ({ script: true, wasm: true, page: 'page', widths: [1280, 360], ...setting }));

function firefoxPreferences(setting) {
	const preferences = {
		'layout.css.prefers-color-scheme.content-override': setting.scheme === 'dark' ? 0 : 1,
	};
	if (setting.forced) {
		// Always the reader's colours, as a high-contrast theme sets them.
		preferences['browser.display.document_color_use'] = 2;
		preferences['browser.display.use_system_colors'] = false;
		preferences['browser.display.foreground_color'] = setting.scheme === 'dark' ?
			'#ffffff' : '#000000';
		preferences['browser.display.background_color'] = setting.scheme === 'dark' ?
			'#000000' : '#ffffff';
		// And its links' colours, which a dark theme makes light.
		preferences['browser.anchor_color'] = setting.scheme === 'dark' ? '#ffff00' : '#0000ee';
		preferences['browser.visited_color'] = setting.scheme === 'dark' ? '#ffa0ff' : '#551a8b';
	}
	if (!setting.script) preferences['javascript.enabled'] = false;
	return preferences;
}

async function chromiumMedia(page, setting, media = '') {
	const session = await page.createCDPSession();
	await session.send('Emulation.setEmulatedMedia', { media, features: [
		{ name: 'prefers-color-scheme', value: setting.scheme },
		{ name: 'forced-colors', value: setting.forced ? 'active' : 'none' }] });
	return session;
}

// What the module prints, and which way its stack grows, under Node's own
// WASI, which has nothing in common with the page's.
function runUnderNode(module) {
	const runner = join(options.source, 'tools', 'wasi-run.mjs');
	let stdout;
	let status = 0;
	try {
		stdout = execFileSync(process.execPath, ['--no-warnings', runner, module],
			{ encoding: 'utf8' });
	} catch (error) {
		stdout = error.stdout;
		status = error.status;
	}
	return { stdout, status };
}

async function exportsOf(module) {
	const wasi = new WASI({ version: 'preview1', args: [module], env: {}, returnOnExit: true,
		stdout: openSync('/dev/null', 'w') });
	const imports = { wasi_snapshot_preview1: { ...wasi.wasiImport } };
	const stackPointers = [];
	let instance;
	const write = imports.wasi_snapshot_preview1.fd_write;
	imports.wasi_snapshot_preview1.fd_write = (...args) => {
		stackPointers.push(instance.exports.__stack_pointer.value >>> 0);
		return write(...args);
	};
	instance = await WebAssembly.instantiate(
		await WebAssembly.compile(readFileSync(module)), imports);
	const found = { dataEnd: instance.exports.__data_end.value >>> 0,
		heapBase: instance.exports.__heap_base.value >>> 0,
		stackStart: instance.exports.__stack_pointer.value >>> 0 };
	wasi.start(instance);
	found.lowestStackPointer = Math.min(...stackPointers);
	return found;
}

// The rows of docs/report-lines.txt that the page must show: those for
// all kinds of target or for wasi.
function explanations() {
	const table = readFileSync(join(options.source, 'docs', 'report-lines.txt'), 'utf8');
	const shown = { line: [], note: [] };
	for (const row of table.split('\n')) {
		if (!row.trim() || row.startsWith('#')) continue;
		const [what, , platforms, , text] = row.split(' | ').map((field) => field.trim());
		if (platforms === 'all' || platforms.split(',').includes('wasi'))
			shown[what].push(text === '-' ? '' : text.replaceAll('`', ''));
	}
	return shown;
}

// Counts every instance of the module that the page makes and every
// write each one makes, outside the page's own code, and every breach of
// its policy.  The traced copies, which import binaryen's hooks from
// "env", are not counted: the trace's own checks look at those.
function instrument() {
	window.instances = [];
	window.violations = [];
	document.addEventListener('securitypolicyviolation',
		(event) => window.violations.push(`${event.violatedDirective} ${event.blockedURI}`));
	if (typeof WebAssembly !== 'object') return;
	const instantiate = WebAssembly.instantiate;
	WebAssembly.instantiate = function (source, imports) {
		if (imports.env) return instantiate.call(this, source, imports);
		const seen = { writes: 0 };
		window.instances.push(seen);
		const wasi = { ...imports.wasi_snapshot_preview1 };
		const write = wasi.fd_write;
		wasi.fd_write = (...args) => { seen.writes++; return write(...args); };
		return instantiate.call(this, source, { ...imports, wasi_snapshot_preview1: wasi });
	};
}

// A browser with no WebAssembly at all, as some are built or set up;
// Chromium has no switch that takes the object away.
function withoutWebAssembly() {
	delete globalThis.WebAssembly;
}

// Every layout shift from the start, as Chromium measures them.
// Those after input too, which a reader's own stepping makes.
function watchShifts() {
	window.shifts = [];
	window.everyShift = [];
	new PerformanceObserver((list) => {
		for (const entry of list.getEntries()) {
			if (!entry.hadRecentInput) window.shifts.push(entry.value);
			window.everyShift.push(entry.value);
		}
	}).observe({ type: 'layout-shift', buffered: true });
}

async function open(browser, setting, path, width, before = []) {
	const page = await browser.newPage();
	const errors = [];
	page.on('pageerror', (error) => errors.push(error.message));
	page.on('console', (message) => {
		if (message.type() === 'error') errors.push(message.text());
	});
	const cdp = browser.engine.cdp;
	if (cdp) {
		await chromiumMedia(page, setting);
		if (!setting.script) await page.setJavaScriptEnabled(false);
	}
	await page.setViewport({ width, height: HEIGHT, ...(width < 600 ? { isMobile: true,
		hasTouch: true } : {}) });
	if (!setting.wasm) await page.evaluateOnNewDocument(withoutWebAssembly);
	for (const script of [instrument, ...before]) await page.evaluateOnNewDocument(script);
	await page.goto(pathToFileURL(resolve(path)).href, { waitUntil: 'load' });
	if (setting.script && setting.wasm) {
		await waitForRun(page, 1);
		await page.waitForSelector('#steps[data-drawn="all"]', { timeout: ALL_VIEWS_MS })
			.catch(() => errors.push('the page never showed all its views'));
	}
	return { page, errors };
}

// A module without its custom sections (names, DWARF), as the page
// carries the build as written.
function withoutCustomSections(from, to) {
	const strip = 'import sys\nfrom record_demo.trace import without_custom_sections\n' +
		'with open(sys.argv[1], "rb") as given, open(sys.argv[2], "wb") as made:\n' +
		'    made.write(without_custom_sections(given.read()))\n';
	execFileSync('/usr/bin/python3', ['-c', strip, from, to],
		{ env: { ...process.env, PYTHONPATH: join(options.source, 'tools'),
			PYTHONDONTWRITEBYTECODE: '1' } });
}

async function waitForRun(page, number) {
	try {
		await page.waitForFunction((n) => document.getElementById('report').dataset.run === String(n),
			{ timeout: 10000 }, number);
		return true;
	} catch {
		return false;
	}
}

const shown = (page) => page.evaluate(() => ({
	printed: [...document.querySelectorAll('#report tbody td.printed')].map((td) => td.textContent),
	meanings: [...document.querySelectorAll('#report tbody td.meaning')]
		.map((td) => td.textContent),
	notes: [...document.querySelectorAll('#notes li')].map((li) => li.textContent),
	exit: document.getElementById('exit').textContent,
	status: document.getElementById('report').dataset.status,
	writes: Number(document.getElementById('report').dataset.writes),
	instances: window.instances,
}));

function checkText(group, found, expected) {
	const text = found.printed.map((line) => `${line}\n`).join('');
	check(group, 'the lines are what the module prints under Node', text === expected.stdout,
		JSON.stringify(text));
	check(group, 'the module exits with status 0 under Node', expected.status === 0,
		expected.status);
	check(group, 'the exit status shown is 0',
		found.status === '0' && found.exit === 'Exit status: 0', `${found.status}, "${found.exit}"`);
}

// Every box and region as drawn: its SVG attributes, its data and where it
// lies on the screen.
const drawn = (page) => page.evaluate(() => {
	const screen = (node) => {
		const box = node.getBoundingClientRect();
		return { top: box.top, bottom: box.bottom, left: box.left, right: box.right };
	};
	const attributes = (node, names) =>
		Object.fromEntries(names.map((name) => [name, Number(node.getAttribute(name))]));
	const scaled = document.querySelector('#memory .to-scale');
	return {
		// On the screen, a box is where its fields are: Firefox counts the
		// outline's stroke in, Chromium does not.
		records: [...document.querySelectorAll('#memory g.record')].map((group) => {
			const box = group.querySelector('rect.box');
			const fields = [...group.querySelectorAll('rect.field')].map(screen);
			return { number: Number(group.dataset.record), address: group.dataset.address,
				a: group.dataset.a, b: group.dataset.b,
				...attributes(box, ['x', 'y', 'width', 'height']), screen: {
					top: Math.min(...fields.map((field) => field.top)),
					bottom: Math.max(...fields.map((field) => field.bottom)) } };
		}),
		scaled: scaled && { from: scaled.dataset.from, to: scaled.dataset.to,
			...attributes(scaled, ['y', 'height']), screen: screen(scaled) },
		regions: Object.fromEntries([...document.querySelectorAll('#memory rect.region')].map(
			(rect) => [rect.dataset.region, { from: rect.dataset.from, to: rect.dataset.to,
				screen: screen(rect) }])),
		pointers: [...document.querySelectorAll('#memory g.pointer')].map((group) => ({
			name: group.dataset.name, label: group.querySelector('text').textContent,
			...attributes(group.querySelector('line'), ['x2', 'y2']) })),
		growth: (() => {
			const line = document.querySelector('#memory line.growth');
			return line && attributes(line, ['y1', 'y2']);
		})(),
		words: [...document.querySelectorAll('#memory-text li')].map((li) => li.textContent),
		cut: (() => {
			const edge = document.getElementById('memory').getBoundingClientRect();
			return [...document.querySelectorAll('#memory text, #memory rect, #memory line')]
				.filter((node) => !node.closest('defs')).filter((node) => {
					const box = node.getBoundingClientRect();
					return box.left < edge.left - 0.5 || box.right > edge.right + 0.5 ||
						box.top < edge.top - 0.5 || box.bottom > edge.bottom + 0.5;
				}).map((node) => node.textContent || node.tagName);
		})(),
	};
});

const near = (x, y) => Math.abs(x - y) < 0.5;

function checkDrawing(group, picture, stdout, exports, region) {
	check(group, 'nothing drawn is cut off at the picture\'s edges', picture.cut.length === 0,
		picture.cut.join(', '));
	const lines = stdout.split('\n');
	const printed = [lines[3], lines[8], lines[13]];
	const addresses = printed.map((line) => parseInt(line, 16));
	const records = picture.records.sort((x, y) => x.number - y.number);
	check(group, 'three boxes, at the addresses of lines 4, 9 and 14',
		records.length === 3 && records.every((r, i) => r.address === printed[i]),
		records.map((r) => r.address).join(' '));
	check(group, 'each box holds the fields its report printed', records.length === 3 &&
		records.every((r, i) => `a ${r.a}` === lines[5 * i] && `b ${r.b}` === lines[5 * i + 1]),
		records.map((r) => `${r.a},${r.b}`).join(' '));
	const low = Math.min(...addresses);
	const high = Math.max(...addresses) + RECORD_SIZE;
	const scaled = picture.scaled;
	check(group, `the stretch drawn to scale is the one the records cover, ${low.toString(16)} ` +
		`to ${high.toString(16)}`, scaled && parseInt(scaled.from, 16) === low &&
		parseInt(scaled.to, 16) === high, scaled && `${scaled.from} to ${scaled.to}`);
	if (records.length !== 3 || !scaled) return;

	// In the picture's own units and on the screen alike, a box is eight
	// bytes tall and as far below the top of the scaled stretch as its end
	// is below the stretch's end: high addresses are drawn at the top.
	const unitsPerByte = scaled.height / (high - low);
	const onScreen = (scaled.screen.bottom - scaled.screen.top) / (high - low);
	const placed = records.every((r, i) =>
		near(r.y, scaled.y + (high - addresses[i] - RECORD_SIZE) * unitsPerByte) &&
		near(r.height, RECORD_SIZE * unitsPerByte));
	check(group, 'each box is drawn to scale at its address', placed,
		records.map((r) => `y ${r.y} height ${r.height}`).join(', '));
	const placedOnScreen = records.every((r, i) =>
		near(r.screen.top, scaled.screen.top + (high - addresses[i] - RECORD_SIZE) * onScreen) &&
		near(r.screen.bottom - r.screen.top, RECORD_SIZE * onScreen));
	check(group, 'on the screen too', placedOnScreen,
		records.map((r) => `${r.screen.top}..${r.screen.bottom}`).join(', '));
	const order = [...records].sort((x, y) => parseInt(y.address, 16) - parseInt(x.address, 16));
	check(group, 'the higher its address, the higher a box is drawn', order.every((r, i) =>
		i === 0 || r.screen.top >= order[i - 1].screen.bottom - 0.5),
		order.map((r) => `${r.address}@${r.screen.top}`).join(' '));

	const hex = (n) => n.toString(16);
	const regions = { static: [0, exports.dataEnd], stack: [exports.dataEnd, exports.heapBase] };
	for (const [name, [from, to]] of Object.entries(regions)) {
		const found = picture.regions[name];
		check(group, `the ${name} region is ${hex(from)} to ${hex(to)}, as the module exports it`,
			found && found.from === hex(from) && found.to === hex(to),
			found && `${found.from} to ${found.to}`);
	}
	const home = picture.regions[region];
	check(group, `every box lies inside the ${region} region as drawn`, home && records.every((r) =>
		r.screen.top >= home.screen.top - 0.5 && r.screen.bottom <= home.screen.bottom + 0.5),
		home && `${region} ${home.screen.top}..${home.screen.bottom}`);

	check(group, `the picture in words puts each record at its address, in the ${region} region`,
		records.every((r, i) => picture.words.some((words) => words.startsWith(`Record ${i + 1} `) &&
			words.includes(` ${printed[i]}, `) && words.includes(region))),
		picture.words.filter((words) => words.startsWith('Record')).join(' '));

	// Lines 16 and 17 print the address of record 3, which names its
	// first byte, the lowest of its eight: both arrows end on that byte,
	// at one and the same place.
	const third = records[2];
	const firstByte = { top: third.y + third.height * (RECORD_SIZE - 1) / RECORD_SIZE,
		bottom: third.y + third.height };
	const arrows = ['fn', 'pointer'].map((name) => picture.pointers.find((p) => p.name === name));
	const ends = arrows.map((arrow) => arrow && `"${arrow.label}" to ${arrow.x2},${arrow.y2}`)
		.join('; ') + `; record 3's first byte at ${third.x}, ${firstByte.top}..${firstByte.bottom}`;
	check(group, 'the arrows from fn and pointer end on record 3\'s first byte',
		arrows.every((arrow, i) => arrow && arrow.label.startsWith(['fn', 'pointer'][i]) &&
			near(arrow.x2, third.x) && arrow.y2 >= firstByte.top && arrow.y2 <= firstByte.bottom),
		ends);
	check(group, 'both end at the same place', arrows.every(Boolean) &&
		near(arrows[0].x2, arrows[1].x2) && near(arrows[0].y2, arrows[1].y2), ends);

	const grows = exports.lowestStackPointer < exports.stackStart ? 'down' : 'up';
	check(group, `the stack is drawn growing ${grows}, as its pointer moves under Node`,
		picture.growth && (grows === 'down' ? picture.growth.y2 > picture.growth.y1 :
			picture.growth.y2 < picture.growth.y1) && picture.words.join(' ').includes(`grows ${grows}`),
		JSON.stringify(picture.growth));
}

// The concerns, each a function of one load of the page in one browser
// and setting, which checks what holds there and leaves the rest alone.

// The report: each line's meaning and the notes are there whatever runs;
// what was printed, only where the module ran.
async function report(load) {
	const found = await shown(load.page);
	const rows = explanations();
	check(load.group, 'each line has its explanation for wasi beside it',
		JSON.stringify(found.meanings) === JSON.stringify(rows.line), JSON.stringify(found.meanings));
	check(load.group, 'the notes are those for wasi',
		JSON.stringify(found.notes) === JSON.stringify(rows.note), JSON.stringify(found.notes));
	const description = await load.page.$eval('meta[name="description"]', (meta) => meta.content)
		.catch(() => '');
	check(load.group, 'a meta description says what the page shows',
		description.startsWith(`record-demo ${options.version} `) && description.length > 80,
		JSON.stringify(description));
	if (load.ran) checkText(load.group, found, load.expected);
	else {
		check(load.group, 'nothing is shown as printed', found.printed.every((line) => line === ''),
			JSON.stringify(found.printed));
	}
}

// Where the page cannot run the module, it says why; no button offers
// what cannot happen, and none is hidden only from the eye.
async function unable(load) {
	const state = await load.page.evaluate(() => ({
		status: document.getElementById('status').textContent,
		buttons: [...document.querySelectorAll('button')].map((button) => ({ id: button.id,
			seen: button.checkVisibility({ visibilityProperty: true }), hidden: button.hidden })),
		noscript: [...document.querySelectorAll('noscript')].map((node) => node.textContent),
		source: [...document.querySelectorAll('.source-line')].filter((line) =>
			line.checkVisibility()).map((line) => line.textContent),
		picture: document.querySelector('#where figure').checkVisibility(),
	}));
	const seen = state.buttons.filter((button) => button.seen);
	if (load.ran) {
		const again = state.buttons.filter((button) => button.id === 'again');
		check(load.group, 'the button to run again is there', again.length === 1 &&
			again.every((button) => button.seen && !button.hidden), JSON.stringify(again));
		return;
	}
	check(load.group, 'no button is shown', seen.length === 0, JSON.stringify(seen));
	const declared = ['struct ST_ABC {', 'int main()'];
	check(load.group, 'the record type and main are shown as the source declares them',
		declared.every((text) => state.source.includes(text)), state.source.slice(0, 3).join(' / '));
	check(load.group, 'no box is left for a picture that cannot be drawn', !state.picture,
		'the picture\'s figure is shown');
	if (!load.setting.wasm) {
		check(load.group, 'the status says plainly that there is no WebAssembly',
			/no WebAssembly/.test(state.status) && !/Starting/.test(state.status), state.status);
	}
	if (!load.setting.script) {
		check(load.group, 'the status claims nothing, and the page says that JavaScript is off',
			state.status === '' && state.noscript.some((text) => /JavaScript, which is off/.test(text)),
			`"${state.status}"; ${state.noscript.join(' ')}`);
	}
}

async function drawing(load) {
	if (!load.ran) return;
	checkDrawing(load.group, await drawn(load.page), load.expected.stdout, load.memory,
		load.setting.page === 'static' ? 'static' : 'stack');
}

// Each run of the picture's text: how big it is on the screen, and its
// colour against that of what it is drawn on, the last shape before it
// under its middle, or the page.
const pictureText = (page) => page.evaluate(() => {
	const picture = document.getElementById('memory');
	const scale = picture.getBoundingClientRect().width / picture.viewBox.baseVal.width;
	const filled = (node) => {
		const style = getComputedStyle(node);
		return style.fill !== 'none' && Number(style.fillOpacity) > 0 &&
			!/rgba\(.*, 0\)$/.test(style.fill);
	};
	const shapes = [...picture.querySelectorAll('rect, polygon, path, circle')]
		.filter((node) => !node.closest('defs') && filled(node));
	const pageColour = () => {
		for (let node = picture; node; node = node.parentElement) {
			const colour = getComputedStyle(node).backgroundColor;
			if (!/rgba\(.*, 0\)$|transparent/.test(colour)) return colour;
		}
		return 'rgb(255, 255, 255)';
	};
	return [...picture.querySelectorAll('text, tspan')].filter((node) =>
		[...node.childNodes].some((child) => child.nodeType === Node.TEXT_NODE &&
			child.textContent.trim())).map((node) => {
		const box = node.getBoundingClientRect();
		const x = (box.left + box.right) / 2;
		const y = (box.top + box.bottom) / 2;
		const under = shapes.filter((shape) => {
			const area = shape.getBoundingClientRect();
			return shape.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING &&
				area.left <= x && x <= area.right && area.top <= y && y <= area.bottom;
		}).at(-1);
		return { text: node.textContent, size: parseFloat(getComputedStyle(node).fontSize) * scale,
			fill: getComputedStyle(node).fill,
			ground: under ? getComputedStyle(under).fill : pageColour() };
	});
});

function luminance(colour) {
	const [r, g, b] = colour.match(/[0-9.]+/g).slice(0, 3).map((value) => {
		const channel = Number(value) / 255;
		return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
	});
	return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(one, other) {
	const [light, dark] = [luminance(one), luminance(other)].sort((x, y) => y - x);
	return (light + 0.05) / (dark + 0.05);
}

async function readable(load) {
	if (!load.ran) return;
	const runs = await pictureText(load.page);
	const small = runs.filter((run) => run.size < SMALLEST_TEXT - 0.01);
	check(load.group, `no text in the picture is below ${SMALLEST_TEXT} CSS px`,
		runs.length > 0 && small.length === 0,
		small.map((run) => `"${run.text}" ${run.size.toFixed(1)} px`).join(', ') || 'no text');
	const faint = runs.filter((run) => run.fill === run.ground ||
		contrast(run.fill, run.ground) < LEAST_CONTRAST);
	check(load.group, `every text of the picture stands out from what it lies on, ` +
		`${LEAST_CONTRAST}:1 or more`, runs.length > 0 && faint.length === 0,
		faint.map((run) => `"${run.text}" ${run.fill} on ${run.ground}`).join(', '));
}

// The views that the page offers, as its buttons name them, and a
// view shown at a step, as a reader would move there: its button, then
// the slider.
const viewsOf = (page) => page.$$eval('#views button', (buttons) =>
	buttons.map((button) => button.dataset.view));

async function showAt(page, view, step) {
	await page.click(`#views button[data-view="${view}"]`);
	await page.evaluate((number) => {
		const slider = document.getElementById('step');
		slider.value = number;
		slider.dispatchEvent(new Event('input', { bubbles: true }));
	}, step);
}

// The first step of the view shown that marks a line of the source.
const markedStep = (page) => page.evaluate(async () => {
	const slider = document.getElementById('step');
	for (let number = 0; number <= Number(slider.max); number++) {
		slider.value = number;
		slider.dispatchEvent(new Event('input', { bubbles: true }));
		if (document.querySelector('.source-line.current')) return number;
	}
	return null;
});

// A phone: nothing is wider than the screen, at any step of any view; the
// picture is shrunk to fit it and comes before the long notes; and the
// line of the source that a step names is shown beside its text, both
// in sight at once.
async function narrow(load) {
	if (load.width >= 600) return;
	const wide = await load.page.evaluate((width) => {
		const overflow = [...document.querySelectorAll('body *')].filter((node) => {
			const box = node.getBoundingClientRect();
			return box.width > 0 && (box.left < -0.5 || box.right > width + 0.5);
		}).map((node) => `${node.tagName.toLowerCase()}#${node.id}.${node.className.baseVal ??
			node.className} ${node.getBoundingClientRect().right}`);
		const picture = document.getElementById('memory');
		return { overflow, scroll: document.documentElement.scrollWidth,
			pictureWidth: picture.getBoundingClientRect().width,
			viewBoxWidth: picture.viewBox.baseVal.width,
			pictureTop: picture.getBoundingClientRect().top,
			notesTop: document.getElementById('notes').getBoundingClientRect().top };
	}, load.width);
	check(load.group, `nothing is wider than ${load.width} px or scrolls sideways`,
		wide.overflow.length === 0 && wide.scroll <= load.width,
		`scroll width ${wide.scroll}; ${wide.overflow.slice(0, 5).join(', ')}`);
	check(load.group, 'the picture is scaled to fit', wide.pictureWidth <= load.width &&
		wide.pictureWidth < wide.viewBoxWidth, `${wide.pictureWidth} px wide`);
	check(load.group, 'the picture comes before the notes', wide.pictureTop < wide.notesTop,
		`picture at ${wide.pictureTop}, notes at ${wide.notesTop}`);
	if (!load.ran) return;
	for (const view of await viewsOf(load.page)) {
		await showAt(load.page, view, 0);
		const found = await load.page.evaluate(async (width) => {
			const slider = document.getElementById('step');
			const wider = [];
			const apart = [];
			for (let number = 0; number <= Number(slider.max); number++) {
				slider.value = number;
				slider.dispatchEvent(new Event('input', { bubbles: true }));
				// The page's width, less a scroll bar beside it.
				const page = document.documentElement;
				if (page.scrollWidth !== page.clientWidth || page.clientWidth > width) {
					wider.push(`step ${number + 1}: ${page.scrollWidth} of ${page.clientWidth}`);
				}
				const marked = document.querySelector('.source-line.current');
				if (!marked) continue;
				const text = document.getElementById('step-text');
				text.scrollIntoView({ block: 'start' });
				const shown = document.querySelector('#step-more dd code');
				const box = shown?.getBoundingClientRect();
				if (!shown || shown.textContent.trim() !== marked.textContent.trim() ||
						text.getBoundingClientRect().top < -1 || box.bottom > innerHeight) {
					apart.push(`step ${number + 1}`);
				}
			}
			return { wider, apart };
		}, load.width);
		check(load.group, `${view}: the page is ${load.width} px wide at every step`,
			found.wider.length === 0, found.wider.join(', '));
		check(load.group, `${view}: each step's text and the line it marks, shown beside it, are ` +
			'in sight together', found.apart.length === 0, found.apart.join(', '));
	}
}

// axe-core, evaluated as a source through the browser's protocol, which
// the page's policy does not govern, at a step of each view that marks a
// line of the source, where the marks' colours are in play.  Its timers
// do not run in a page without scripts, which Chromium can allow again
// once the page has loaded without them, and without running the page's
// own.  Firefox cannot: there the same HTML is checked in Chromium alone.
async function accessible(load) {
	if (!load.setting.script && !load.browser.engine.cdp) return;
	if (!load.setting.script) await load.page.setJavaScriptEnabled(true);
	await load.page.evaluate(axeSource);
	// The whole page once; for each other view what a view changes: the
	// report's table, the picture and the steps.
	const axe = (within) => load.page.evaluate(async (tags, include) => {
		const found = await window.axe.run(include ? { include } : document,
			{ runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
		return found.violations.map((violation) => `${violation.id} (${violation.nodes.map((node) =>
			node.target.join(' ')).join(', ')})`);
	}, AXE_RULES, within);
	if (!load.ran) {
		const violations = await axe();
		check(load.group, `axe-core finds no violation of ${AXE_RULES.join(', ')}`,
			violations.length === 0, violations.join('; '));
		return;
	}
	for (const [i, view] of (await viewsOf(load.page)).entries()) {
		await showAt(load.page, view, 0);
		const step = await markedStep(load.page);
		const violations = await axe(i ? ['#printed', '#where', '#steps'] : null);
		// The page around the module whose records are static has no line
		// table to mark a line from.
		const marks = load.setting.page !== 'static';
		check(load.group, `${view}, at step ${step === null ? 1 : step + 1}` +
			`${marks ? ', which marks a line' : ''}: axe-core finds no violation of ` +
			`${AXE_RULES.join(', ')}`, (step !== null || !marks) && violations.length === 0,
		`${step === null ? 'no step marks a line; ' : ''}${violations.join('; ')}`);
	}
}

// On paper, as Chromium prints the page to PDF, read back with
// pdftotext: what a reader keeps, the report with its meanings, the
// picture of the release build (the one drawn even when another view was
// shown), the findings and every view's steps as a table, and the
// license in full; no button and no slider.
async function printed(load) {
	if (!load.setting.print || !load.browser.engine.cdp || !load.ran) return;
	const views = await viewsOf(load.page);
	await showAt(load.page, views[0], 0);
	const kept = await load.page.evaluate(() => ({
		meanings: [...document.querySelectorAll('#report td.meaning')].map((cell) => cell.textContent),
		findings: [...document.querySelectorAll('#print-steps li')].map((item) => item.textContent),
		titles: [...document.querySelectorAll('#print-steps h3')].map((heading) => heading.textContent),
		records: [...document.querySelectorAll('#memory g.record')].map((group) =>
			`record ${group.dataset.record} at ${group.dataset.address}`),
	}));
	if (views.includes('as-written')) await showAt(load.page, 'as-written', 0);
	const file = join(scratch, 'printed.pdf');
	writeFileSync(file, await load.page.pdf());
	const said = execFileSync('pdftotext', ['-raw', file, '-'], { encoding: 'utf8' });
	const paper = said.replace(/\s+/g, ' ');
	const words = (text) => text.replace(/\s+/g, ' ').trim();
	const license = readFileSync(join(options.source, 'LICENSE'), 'utf8');
	const missing = [...kept.meanings, ...kept.findings, ...kept.titles, ...kept.records]
		.map(words).filter((text) => text && !paper.replace(/- /g, '-').includes(text));
	check(load.group, 'printed, it holds the report\'s meanings, the release build\'s picture, every ' +
		'view\'s findings and a table of its steps', missing.length === 0 && kept.titles.length ===
		views.length, `${kept.titles.length} tables; missing ${missing.slice(0, 3).join(' / ')}`);
	const steps = (said.match(/^\s*1\s+(An? \d+-byte store|The program writes)/gm) || []).length;
	check(load.group, 'printed, each view\'s table begins with its first step', steps === views.length,
		`${steps} tables begin`);
	check(load.group, 'printed, it shows the license in full', paper.includes(words(license)),
		'no license');
	const pressable = ['Run again', 'Previous', 'Next', 'Link to this step'].filter((text) =>
		paper.includes(text));
	check(load.group, 'printed, it shows no button and no slider', pressable.length === 0,
		pressable.join(', '));
}

async function calm(load) {
	const violations = await load.page.evaluate(() => window.violations || []);
	check(load.group, 'the policy blocks nothing the page needs', violations.length === 0,
		violations.join('; '));
	check(load.group, 'no script error', load.errors.length === 0, load.errors.join('; '));
}

// Run again, with the mouse and then from the keyboard alone: each makes
// an instance of its own, whose writes the page shows.  Last, since it
// changes what the page shows.
async function rerun(load) {
	if (!load.ran) return;
	const { page, group } = load;
	await page.click('#again');
	const ran = await waitForRun(page, 2);
	const again = await shown(page);
	check(group, 'the button makes a second instance, which writes',
		ran && again.instances.length === 2 && again.instances[1].writes > 0,
		JSON.stringify(again.instances));
	check(group, 'the page counts the second instance\'s writes',
		again.instances.length === 2 && again.writes === again.instances[1].writes,
		`${again.writes} shown`);
	checkText(group, again, load.expected);

	// From the heading, Tab reaches the button, which shows that it has
	// the focus, and Enter and Space each run the module again.
	await page.click('h1');
	let focused = false;
	for (let i = 0; i < 10 && !focused; i++) {
		await page.keyboard.press('Tab');
		focused = await page.evaluate(() => document.activeElement.id === 'again');
	}
	const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
	check(group, 'Tab reaches the button, with a visible focus',
		focused && outline !== 'none', `focused ${focused}, outline ${outline}`);
	for (const [name, key, run] of [['Enter', 'Enter', 3], ['Space', ' ', 4]]) {
		await page.keyboard.press(key);
		const done = await waitForRun(page, run);
		const count = (await shown(page)).instances.length;
		check(group, `${name} runs the module again`, done && count === run, `${count} instances`);
	}
}

// Nothing moves while the page loads and runs the module, in loads of
// their own with the CPU slowed down, nor from one step to the next of
// any view, however it is stepped: every shift counts there, those right
// after a key is pressed too.  Chromium alone measures layout shifts.
async function steady(load) {
	if (!load.setting.steady || !load.browser.engine.cdp) return;
	const totals = [];
	let stepping = null;
	for (let i = 0; i < STEADY_LOADS; i++) {
		const page = await load.browser.newPage();
		const session = await chromiumMedia(page, load.setting);
		await session.send('Emulation.setCPUThrottlingRate', { rate: SLOWER_CPU });
		await page.setViewport({ width: load.width, height: HEIGHT });
		await page.evaluateOnNewDocument(watchShifts);
		await page.goto(pathToFileURL(resolve(load.path)).href, { waitUntil: 'load' });
		await waitForRun(page, 1);
		// The steps of the trace come after the run, and must not move
		// anything either.
		await page.waitForSelector('#steps[data-drawn="all"]', { timeout: ALL_VIEWS_MS })
			.catch(() => {});
		// Layout shifts are reported after the frame that makes them.
		const settled = () => page.evaluate(() => new Promise((done) =>
			requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)))));
		await settled();
		totals.push(await page.evaluate(() => window.shifts.reduce((sum, value) => sum + value, 0)));
		if (i === STEADY_LOADS - 1) {
			await session.send('Emulation.setCPUThrottlingRate', { rate: 1 });
			stepping = [];
			for (const view of await viewsOf(page)) {
				await showAt(page, view, 0);
				await settled();
				const before = await page.evaluate(() => window.everyShift.length);
				await page.focus('#next');
				const count = await page.$eval('#step', (input) => Number(input.max) + 1);
				for (let step = 1; step < count; step++) await page.keyboard.press('ArrowRight');
				await page.click('#previous');
				await settled();
				stepping.push([view, await page.evaluate((from) =>
					window.everyShift.slice(from).reduce((sum, value) => sum + value, 0), before)]);
			}
		}
		await page.close();
	}
	check(load.group, `no layout shift in ${STEADY_LOADS} loads with the CPU slowed ` +
		`${SLOWER_CPU} times`, totals.every((total) => total === 0), totals.join(', '));
	check(load.group, 'no layout shift from one step to the next of any view',
		stepping.length > 0 && stepping.every(([, total]) => total === 0),
		stepping.map(([view, total]) => `${view} ${total}`).join(', '));
}

// The browser took the setting: else every check of it would pass for
// the wrong reason.
async function taken(load) {
	const media = await load.page.evaluate(() => ({
		dark: matchMedia('(prefers-color-scheme: dark)').matches,
		forced: matchMedia('(forced-colors: active)').matches,
		wasm: typeof WebAssembly === 'object',
	}));
	const { setting } = load;
	check(load.group, 'the browser shows the page as the setting asks',
		media.dark === (setting.scheme === 'dark') && media.forced === Boolean(setting.forced) &&
			media.wasm === (setting.wasm || !setting.script), JSON.stringify(media));
}

// The steps of every view, in the setting that the release's page is
// first met in; stepping changes what the page shows, so it goes after
// the rest.  A link to a step opens a page of its own there.
async function traced(load) {
	if (load.setting.page !== 'page' || load.setting.name !== 'light' ||
		load.width !== load.setting.widths[0]) return;
	const drawn = await load.page.$('#steps[data-drawn="all"]');
	check(load.group, 'the steps of every view are drawn', Boolean(drawn),
		'no #steps[data-drawn="all"]');
	if (!drawn) return;
	const views = await viewsOf(load.page);
	const wanted = VIEWS.filter((view) => view.kind === 'wasm' || options['native-work'])
		.map((view) => view.name);
	check(load.group, `it offers the views ${wanted.join(', ')}`,
		wanted.every((view) => views.includes(view)), views.join(', '));
	await checkTraces((what, held, found) => check(load.group, what, held, found), load.page,
		bundleOf(load.path), options.source, { lines: options.lines, 'as-written': options['as-written'],
			nativeWork: options['native-work'] });
	const linked = await load.browser.newPage();
	await linked.setViewport({ width: load.width, height: HEIGHT });
	await linked.goto(`${pathToFileURL(resolve(load.path)).href}#as-written-8`);
	await linked.waitForSelector('#steps[data-drawn="all"]', { timeout: ALL_VIEWS_MS })
		.catch(() => {});
	const opened = await linked.evaluate(() => ({ ...document.getElementById('steps').dataset,
		pressed: document.querySelector('#views [aria-pressed="true"]')?.dataset.view,
		link: document.getElementById('step-link').getAttribute('href'),
		seen: document.getElementById('step-text').getBoundingClientRect().top < innerHeight }));
	check(load.group, 'the link #as-written-8 opens the page at step 8 of the build as written, ' +
		'in sight', opened.view === 'as-written' && opened.step === '7' &&
		opened.pressed === 'as-written' && opened.link === '#as-written-8' && opened.seen,
	JSON.stringify(opened));
	await linked.close();
}

async function swapped(load) {
	await load.page.waitForSelector('#steps[data-drawn]', { timeout: 10000 }).catch(() => {});
	await checkNoReleaseSentences((what, held, found) => check(load.group, what, held, found),
		load.page);
}

const CONCERNS = [taken, report, unable, drawing, readable, narrow, accessible, printed, calm, rerun,
	steady, traced, swapped];

const scratch = mkdtempSync(join(tmpdir(), 'record-demo-page-'));
const pages = { page: { path: options.page, module: options.module } };
try {
	if (options['static-module']) {
		pages.static = { path: join(scratch, 'static-records.html'), module: options['static-module'] };
		execFileSync('/usr/bin/python3', [join(options.source, 'tools', 'page'),
			options['static-module'], pages.static.path, options.version]);
	}
	if (options['as-written']) {
		// Its debug sections alone would take the page over its budget.
		const module = join(scratch, 'as-written.wasm');
		withoutCustomSections(options['as-written'], module);
		pages.swapped = { path: join(scratch, 'swapped.html'), module };
		execFileSync('/usr/bin/python3', [join(options.source, 'tools', 'page'),
			module, pages.swapped.path, options.version, options['as-written']]);
	}
	for (const made of Object.values(pages)) {
		made.expected = runUnderNode(made.module);
		made.memory = await exportsOf(made.module);
	}
	for (const engine of BROWSERS) {
		for (const setting of SETTINGS) {
			const made = pages[setting.page];
			if (!made) continue;
			const profile = mkdtempSync(join(scratch, 'profile-'));
			const browser = await puppeteer.launch({ headless: true, protocolTimeout: 30000,
				...engine.launch(engine.path, setting, profile) })
				.catch((error) => unavailable(`${engine.name} does not start: ${error.message}`));
			browser.engine = engine;
			try {
				for (const width of setting.widths) {
					const { page, errors } = await open(browser, setting, made.path, width);
					const load = { browser, setting, width, page, errors, path: made.path,
						expected: made.expected, memory: made.memory,
						ran: setting.script && setting.wasm,
						group: `${engine.name}, ${setting.name}, ${width} px` };
					for (const concern of CONCERNS) {
						if (!setting.concerns && concern !== swapped ||
								setting.concerns?.includes(concern.name)) await concern(load);
					}
					await page.close();
				}
			} finally {
				await browser.close();
			}
		}
	}
} finally {
	rmSync(scratch, { recursive: true, force: true });
}

if (failures.length) {
	console.log(`${failures.length} checks failed`);
	process.exit(1);
}
if (!options['static-module']) {
	unavailable('no module with static records given (--static-module): its page is not checked');
}
console.log('all checks passed');
