# SPDX-License-Identifier: MIT
"""The page opened in Debian's Chromium, headless, as its reader opens it
(from disk), in a sandbox (sandbox.py: the user nobody, no network,
nothing writable but the browser's own profile), driven over the DevTools
protocol on a pipe: every request it makes is seen, and a script put in
place before the page's own records each use of an API that stores or
sends something (the policy's storage rule names them).  Then it reads,
for each view that the page offers, the findings that it shows."""

import json
import os
import select
import subprocess
import time

from .. import sandbox

# How long the page may take to draw its steps, and a view to show.
PATIENCE = 30

# The flags that keep a headless Chromium from reaching out on its own.
FLAGS = ("--headless", "--remote-debugging-pipe", "--no-first-run", "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--disable-extensions", "--mute-audio")

# Put in place before the page's scripts: each API that the policy names
# (a global, or a property of document or navigator), whether a property,
# a function or a constructor, records its use, and still works.
WATCH = r"""
(() => {
	const touched = [];
	Object.defineProperty(window, '__recordDemoTouched', { value: touched });
	const owners = { document, navigator };
	for (const path of %s) {
		const [first, second] = path.split('.');
		const owner = second ? owners[first] : window;
		const name = second || first;
		let holder = owner;
		while (holder && !Object.getOwnPropertyDescriptor(holder, name))
			holder = Object.getPrototypeOf(holder);
		if (!holder) continue;
		const own = Object.getOwnPropertyDescriptor(holder, name);
		const record = () => touched.push(path);
		if (own.get || own.set) {
			Object.defineProperty(holder, name, { configurable: true, enumerable: own.enumerable,
				get() { record(); return own.get ? own.get.call(this) : undefined; },
				set(value) { record(); if (own.set) own.set.call(this, value); } });
		} else if (typeof own.value === 'function') {
			const wrapped = new Proxy(own.value, {
				apply(target, self, args) { record(); return Reflect.apply(target, self, args); },
				construct(target, args, made) { record(); return Reflect.construct(target, args, made); },
			});
			Object.defineProperty(holder, name, { ...own, value: wrapped });
		} else {
			Object.defineProperty(holder, name, { configurable: true, enumerable: own.enumerable,
				get() { record(); return own.value; } });
		}
	}
})();
"""

# What is read off the page once it has drawn: each view's name and the
# findings that it shows, each as its name and its sentence.
READ_VIEWS = r"""
(async () => {
	const views = {};
	const buttons = [...document.querySelectorAll('#views button[data-view]')];
	for (const button of buttons) {
		button.click();
		await new Promise((resolve) => setTimeout(resolve, 0));
		views[button.dataset.view] = [...document.querySelectorAll('#findings li')]
			.map((item) => [item.dataset.finding || '', item.textContent]);
	}
	return JSON.stringify(views);
})()
"""


class Failed(Exception):
    """The browser could not open or read the page; the message says why."""


class Browser:
    """One Chromium, spoken to over its debugging pipe."""

    def __init__(self, context, page):
        self.work = context.scratch_directory("browser")
        sandbox.prepare(self.work)
        to_browser = os.pipe()
        from_browser = os.pipe()
        self.out, self.into = to_browser[1], from_browser[0]
        reading, writing = to_browser[0], from_browser[1]
        # The browser reads commands from descriptor 3 and writes to 4,
        # where a shell in the sandbox puts the pipes' ends.
        argv = sandbox.with_descriptors(
            ["chromium", *FLAGS, f"--user-data-dir={os.path.join(self.work, 'profile')}",
             "about:blank"], {reading: 3, writing: 4})
        self.process = subprocess.Popen(
            sandbox.command(argv, readable=[context.scratch, os.path.dirname(page)],
                            writable=[self.work]),
            env=sandbox.environment(self.work), pass_fds=(reading, writing),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(reading)
        os.close(writing)
        self.buffer = b""
        self.number = 0
        self.events = []
        self.session = None

    def send(self, method, params=None, session=True):
        self.number += 1
        message = {"id": self.number, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        return self.answer(self.number)

    def answer(self, number):
        deadline = time.monotonic() + PATIENCE
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                message = json.loads(raw)
                if message.get("id") == number:
                    if "error" in message:
                        raise Failed(f"the browser refuses: {message['error']}")
                    return message.get("result", {})
                if "method" in message:
                    self.events.append(message)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.into], [], [], left)[0]:
                raise Failed("the browser does not answer")
            data = os.read(self.into, 1 << 16)
            if not data:
                raise Failed("the browser has gone")
            self.buffer += data

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True})
        if "exceptionDetails" in result:
            raise Failed(f"the page's reading fails: {result['exceptionDetails'].get('text')}")
        return result["result"].get("value")

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except (Failed, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for fd in (self.out, self.into):
            try:
                os.close(fd)
            except OSError:
                pass


def open_page(context, page, apis):
    """What the page does in Chromium: (requests, touched, views), the
    URLs that it requested besides its own, the APIs of apis that its
    scripts reached, and each view's findings, by view."""
    browser = Browser(context, page)
    try:
        target = browser.send("Target.createTarget", {"url": "about:blank"},
                              session=False)["targetId"]
        browser.session = browser.send("Target.attachToTarget", {"targetId": target,
                                                                 "flatten": True},
                                       session=False)["sessionId"]
        browser.send("Network.enable")
        browser.send("Page.enable")
        browser.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH % json.dumps(
            list(apis))})
        url = "file://" + page
        browser.send("Page.navigate", {"url": url})
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                if browser.evaluate("document.querySelector('#steps')?.dataset.drawn === 'all' "
                                    "|| /could not run/.test(document.querySelector('#status')"
                                    "?.textContent || '')"):
                    break
            except Failed:
                pass  # the page is still being loaded
            if time.monotonic() > deadline:
                raise Failed(f"the page draws no steps in {PATIENCE} s")
            time.sleep(0.1)
        views = json.loads(browser.evaluate(READ_VIEWS))
        touched = sorted(set(browser.evaluate("[...window.__recordDemoTouched]") or []))
        requests = sorted({event["params"]["request"]["url"] for event in browser.events
                           if event["method"] == "Network.requestWillBeSent"
                           and event["params"]["request"]["url"] != url})
        return requests, touched, views
    finally:
        browser.close()
