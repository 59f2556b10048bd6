// SPDX-License-Identifier: MIT
// Loads each page of a benchmark again and again in one headless Chromium,
// a fresh tab for each load, and prints, as JSON on standard output, how
// long each load took from the start of its navigation until the page was
// ready, as the page itself saw it.  bench/page makes the pages, runs this
// and writes the figures.
//   usage: node page.mjs CONFIG.json
// CONFIG.json: {"rounds": N, "timeoutMs": MS, "packages": DIR,
//   "pages": [{"name": NAME, "label": WORDS, "path": FILE, "ready": SELECTOR,
//              "absent": SELECTOR or null}, ...]}
// where "absent" matches what must not be on the page once it is ready:
// what would have made bench/page choose another ready condition.
// Each round loads every page once, and each starts with the next page in
// turn.  One round before them is thrown away: the first load of all pays
// for the browser's own start-up.  A page that is not ready MS after its
// navigation started, or that throws, stops the whole run (exit status 1):
// a time it never reached is no sample.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

function fail(message) {
	console.error(`page.mjs: ${message}`);
	process.exit(1);
}

if (process.argv.length !== 3) fail('usage: node page.mjs CONFIG.json');
const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));

// Runs in every document the tab opens, before any of the page's own
// script: performance.now() counts from the navigation's start, and a
// MutationObserver sees every change to the document as it is made, so the
// time noted is the moment the page's script made the selector match, not
// the next time someone looked.
function watch(selector) {
	const observer = new MutationObserver(seen);
	function seen() {
		if (window.benchReady === undefined && document.querySelector(selector)) {
			window.benchReady = performance.now();
			observer.disconnect();
		}
	}
	observer.observe(document, { subtree: true, childList: true, attributes: true });
}

async function load(browser, page) {
	const tab = await browser.newPage();
	const errors = [];
	tab.on('pageerror', (error) => errors.push(error.message));
	try {
		await tab.evaluateOnNewDocument(watch, page.ready);
		const started = Date.now();
		const ready = await tab.goto(pathToFileURL(resolve(page.path)).href,
			{ timeout: config.timeoutMs })
			.then(() => tab.waitForFunction(() => window.benchReady !== undefined,
				{ timeout: Math.max(1, config.timeoutMs - (Date.now() - started)) }))
			.then(() => tab.evaluate(() => window.benchReady), () => undefined);
		if (errors.length) throw new Error(`${page.label} (${page.path}) threw: ${errors.join('; ')}`);
		if (ready === undefined) {
			throw new Error(`${page.label} (${page.path}) was not ready ` +
				`${config.timeoutMs / 1000} s after its navigation started: nothing matched ${page.ready}`);
		}
		if (!(ready > 0)) throw new Error(`${page.label} was ready at ${ready} ms, before it began`);
		if (page.absent && await tab.evaluate((absent) => document.querySelector(absent) !== null,
			page.absent)) {
			throw new Error(`${page.label} (${page.path}) makes ${page.absent} by script: ` +
				`its file does not show which ready condition is its own`);
		}
		return ready;
	} finally {
		await tab.close();
	}
}

// puppeteer-core is the one that the page's test pins, in DIR/node_modules.
const puppeteer = (await import(pathToFileURL(
	createRequire(join(config.packages, 'package.json')).resolve('puppeteer-core')).href)).default;
// As the page's test launches it: puppeteer's own flags, background
// networking and the rest off, and no sandbox for root, where Chromium
// refuses one.
const browser = await puppeteer.launch({
	executablePath: process.env.RECORD_DEMO_CHROMIUM || '/usr/bin/chromium', headless: true,
	args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [] })
	.catch((error) => fail(`Chromium does not start: ${error.message}`));
try {
	const pages = config.pages;
	const rounds = [];
	for (let round = -1; round < config.rounds; round++) {
		const turn = ((round % pages.length) + pages.length) % pages.length;
		const order = [...pages.slice(turn), ...pages.slice(0, turn)];
		const ms = {};
		for (const page of order) ms[page.name] = await load(browser, page);
		if (round >= 0) rounds.push({ order: order.map((page) => page.name), ms });
	}
	console.log(JSON.stringify({ browser: await browser.version(), rounds }));
} catch (error) {
	await browser.close();
	fail(error.message);
}
await browser.close();
