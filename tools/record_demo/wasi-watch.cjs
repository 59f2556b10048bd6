// SPDX-License-Identifier: MIT
'use strict';
// Preloaded into a WASI runner under Node (node --require wasi-watch.cjs
// RUNNER MODULE) by the release check: records, one JSON line each on
// descriptor 3, how the runner sets WASI up for the module (which
// directories it preopens and which environment variables it passes) and
// every WASI call that the module makes, with its first argument, which
// is a descriptor for the calls that take one.  The runner imports
// node:wasi as it always does: the watcher puts its own WASI in the
// builtin module's place before the runner runs.
const fs = require('node:fs');
const wasi = require('node:wasi');
const { syncBuiltinESMExports } = require('node:module');

function log(entry) {
	fs.writeSync(3, `${JSON.stringify(entry)}\n`);
}

const Original = wasi.WASI;

class Watched extends Original {
	constructor(options = {}) {
		super(options);
		log({ kind: 'wasi', preopens: Object.keys(options.preopens || {}),
			env: Object.keys(options.env || {}), args: options.args || [] });
		const own = this.wasiImport;
		const watched = {};
		for (const [name, call] of Object.entries(own)) {
			watched[name] = (...args) => {
				log({ kind: 'call', name, fd: args[0] });
				return call(...args);
			};
		}
		Object.defineProperty(this, 'wasiImport', { value: watched, writable: true,
			configurable: true, enumerable: true });
	}

	getImportObject() {
		return { wasi_snapshot_preview1: this.wasiImport };
	}
}

wasi.WASI = Watched;
syncBuiltinESMExports();
