// SPDX-License-Identifier: MIT
// The page that tools/page makes around record-demo's WebAssembly module,
// opened from disk in headless Chromium as a user would open it: what it
// shows must be what the module prints, drawn where the module says its
// records and regions lie, and it must work from the keyboard and on a
// phone-sized screen.  A second page, made here around a module whose
// records are static, must draw them in static storage.
//   usage: node page_test.mjs --source DIR --page PAGE --module MODULE
//            --version VERSION_NAME [--static-module MODULE]
// Exits 77 (a skip) when Chromium or puppeteer-core is missing, unless
// CI=true, where that is a failure.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { WASI } from 'node:wasi';

const SKIP = 77;
const RECORD_SIZE = 8;
const PHONE = { width: 360, height: 640 };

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
	console.log(`SKIP: ${reason}`);
	process.exit(SKIP);
}

const failures = [];
function check(group, what, held, found) {
	console.log(`${held ? 'ok  ' : 'FAIL'} ${group}: ${what}${held ? '' : `; found ${found}`}`);
	if (!held) failures.push(`${group}: ${what}`);
}

// RECORD_DEMO_CHROMIUM names another browser of the same kind.
const browserPath = process.env.RECORD_DEMO_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(browserPath)) unavailable(`no Chromium at ${browserPath}: apt-get install chromium`);
let puppeteer;
try {
	puppeteer = (await import('puppeteer-core')).default;
} catch {
	unavailable(`no puppeteer-core: npm ci --prefix ${join(options.source, 'tests', 'page')}`);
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

// Counts every instance the page makes and every write each one makes,
// outside the page's own code, and every breach of its policy.
function instrument() {
	window.instances = [];
	window.violations = [];
	document.addEventListener('securitypolicyviolation',
		(event) => window.violations.push(`${event.violatedDirective} ${event.blockedURI}`));
	const instantiate = WebAssembly.instantiate;
	WebAssembly.instantiate = function (source, imports) {
		const seen = { writes: 0 };
		window.instances.push(seen);
		const wasi = { ...imports.wasi_snapshot_preview1 };
		const write = wasi.fd_write;
		wasi.fd_write = (...args) => { seen.writes++; return write(...args); };
		return instantiate.call(this, source, { ...imports, wasi_snapshot_preview1: wasi });
	};
}

async function open(browser, path, viewport) {
	const page = await browser.newPage();
	const errors = [];
	page.on('pageerror', (error) => errors.push(error.message));
	page.on('console', (message) => {
		if (message.type() === 'error') errors.push(message.text());
	});
	if (viewport) await page.setViewport(viewport);
	await page.evaluateOnNewDocument(instrument);
	await page.goto(pathToFileURL(resolve(path)).href);
	await waitForRun(page, 1);
	return { page, errors };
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
		records: [...document.querySelectorAll('#memory g.record')].map((group) => {
			const box = group.querySelector('rect.box');
			return { number: Number(group.dataset.record), address: group.dataset.address,
				a: group.dataset.a, b: group.dataset.b,
				...attributes(box, ['x', 'y', 'width', 'height']), screen: screen(box) };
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

	const third = records[2];
	for (const name of ['fn', 'pointer']) {
		const arrow = picture.pointers.find((p) => p.name === name);
		check(group, `an arrow from ${name} ends on record 3's box`, arrow &&
			arrow.label.startsWith(name) && near(arrow.x2, third.x) &&
			arrow.y2 > third.y && arrow.y2 < third.y + third.height,
			arrow && `"${arrow.label}" to ${arrow.x2},${arrow.y2}; box at ${third.x},${third.y} ` +
				`${third.height} tall`);
	}

	const grows = exports.lowestStackPointer < exports.stackStart ? 'down' : 'up';
	check(group, `the stack is drawn growing ${grows}, as its pointer moves under Node`,
		picture.growth && (grows === 'down' ? picture.growth.y2 > picture.growth.y1 :
			picture.growth.y2 < picture.growth.y1) && picture.words.join(' ').includes(`grows ${grows}`),
		JSON.stringify(picture.growth));
}

const checkCalm = (group, page, errors) => page.evaluate(() => window.violations).then((v) => {
	check(group, 'the policy blocks nothing the page needs', v.length === 0, v.join('; '));
	check(group, 'no script error', errors.length === 0, errors.join('; '));
});

const browser = await puppeteer.launch({ executablePath: browserPath, headless: true,
	args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [] })
	.catch((error) => unavailable(`Chromium does not start: ${error.message}`));
const scratch = mkdtempSync(join(tmpdir(), 'record-demo-page-'));
try {
	const expected = runUnderNode(options.module);
	const memory = await exportsOf(options.module);
	{
		const { page, errors } = await open(browser, options.page);
		const found = await shown(page);
		checkText('page', found, expected);
		const rows = explanations();
		check('page', 'each line has its explanation for wasi beside it',
			JSON.stringify(found.meanings) === JSON.stringify(rows.line),
			JSON.stringify(found.meanings));
		check('page', 'the notes are those for wasi',
			JSON.stringify(found.notes) === JSON.stringify(rows.note), JSON.stringify(found.notes));
		checkDrawing('page', await drawn(page), expected.stdout, memory, 'stack');

		// Run again: a second instance of its own, whose writes the page shows.
		await page.click('#again');
		const ran = await waitForRun(page, 2);
		const again = await shown(page);
		check('run again', 'the button makes a second instance, which writes',
			ran && again.instances.length === 2 && again.instances[1].writes > 0,
			JSON.stringify(again.instances));
		check('run again', 'the page counts the second instance\'s writes',
			again.instances.length === 2 && again.writes === again.instances[1].writes,
			`${again.writes} shown`);
		checkText('run again', again, expected);

		// The keyboard alone: Tab reaches the button, which shows that it
		// has the focus, and Enter and Space each run the module again.
		await page.evaluate(() => document.activeElement && document.activeElement.blur());
		let focused = false;
		for (let i = 0; i < 10 && !focused; i++) {
			await page.keyboard.press('Tab');
			focused = await page.evaluate(() => document.activeElement.id === 'again');
		}
		const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
		check('keyboard', 'Tab reaches the button, with a visible focus',
			focused && outline !== 'none', `focused ${focused}, outline ${outline}`);
		for (const [key, run] of [['Enter', 3], ['Space', 4]]) {
			await page.keyboard.press(key);
			const done = await waitForRun(page, run);
			const count = (await shown(page)).instances.length;
			check('keyboard', `${key} runs the module again`, done && count === run,
				`${count} instances`);
		}
		await checkCalm('page', page, errors);
		await page.close();
	}
	{
		const { page, errors } = await open(browser, options.page,
			{ ...PHONE, isMobile: true, hasTouch: true });
		const wide = await page.evaluate((width) => {
			const overflow = [...document.querySelectorAll('body *')].filter((node) => {
				const box = node.getBoundingClientRect();
				return box.width > 0 && (box.left < -0.5 || box.right > width + 0.5);
			}).map((node) => `${node.tagName.toLowerCase()}#${node.id}.${node.className.baseVal ??
				node.className} ${node.getBoundingClientRect().right}`);
			const picture = document.getElementById('memory');
			return { overflow, scroll: document.documentElement.scrollWidth,
				pictureWidth: picture.getBoundingClientRect().width,
				viewBoxWidth: picture.viewBox.baseVal.width };
		}, PHONE.width);
		check('phone', `nothing is wider than ${PHONE.width} px or scrolls sideways`,
			wide.overflow.length === 0 && wide.scroll <= PHONE.width,
			`scroll width ${wide.scroll}; ${wide.overflow.slice(0, 5).join(', ')}`);
		check('phone', 'the picture is scaled to fit', wide.pictureWidth <= PHONE.width &&
			wide.pictureWidth < wide.viewBoxWidth, `${wide.pictureWidth} px wide`);
		await checkCalm('phone', page, errors);
		await page.close();
	}
	if (options['static-module']) {
		const path = join(scratch, 'static-records.html');
		execFileSync('/usr/bin/python3', [join(options.source, 'tools', 'page'),
			options['static-module'], path, options.version]);
		const { page, errors } = await open(browser, path);
		const staticExpected = runUnderNode(options['static-module']);
		checkText('static records', await shown(page), staticExpected);
		checkDrawing('static records', await drawn(page), staticExpected.stdout,
			await exportsOf(options['static-module']), 'static');
		await checkCalm('static records', page, errors);
		await page.close();
	}
} finally {
	await browser.close();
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
