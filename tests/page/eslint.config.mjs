// SPDX-License-Identifier: MIT
// ESLint's recommended rules over all of record-demo's JavaScript, as CI
// runs them from the top of the source:
//   npx --prefix tests/page eslint -c tests/page/eslint.config.mjs page tests tools
// The config lives beside the lockfile that pins ESLint, so that its
// imports resolve to that ESLint's node_modules; with -c, its patterns are
// read from the top of the source, where the command runs.
import js from '@eslint/js';
import globals from 'globals';

export default [
	js.configs.recommended,
	{ linterOptions: { reportUnusedDisableDirectives: 'error' } },
	// The page's scripts run in the browser as its one inline script, in
	// strict mode: a name that one declares at the top and nothing uses
	// is as dead as any other.
	{
		files: ['page/**/*.js'],
		languageOptions: {
			sourceType: 'script',
			globals: globals.browser,
			parserOptions: { ecmaFeatures: { impliedStrict: true } },
		},
	},
	// Everything else is a module that Node runs; the page's test and its
	// benchmark hand Chromium functions that run in the page, so they see
	// the browser's names too.
	{ files: ['**/*.mjs'], languageOptions: { sourceType: 'module', globals: globals.node } },
	{
		files: ['tests/page/page_test.mjs', 'tests/page/trace_checks.mjs', 'bench/page.mjs'],
		languageOptions: { globals: { ...globals.node, ...globals.browser } },
	},
];
