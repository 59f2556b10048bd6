# SPDX-License-Identifier: MIT
"""The page around the WebAssembly module: one HTML file that holds the
module, what docs/report-lines.txt says of the lines for wasi, the version
and the license, and the script that runs the module and draws what it
printed.  Its HTML, its style and its script are files of their own in
page/, which this fills in.  What is known before the module runs, each
line's meaning and the notes, is written into the HTML, so that a reader
without JavaScript has it too.  Nothing on the page comes from a run
made here: the script reads all it shows from the module it runs, so the
same inputs give the same bytes."""

import base64
import hashlib
import html
import json
import os
import re

from . import lines, tables

KIND = "wasi"

SOURCES = "page"
HTML = "page.html"
# The style sheets and the scripts, each joined in this order into the
# page's one inline style and its one inline script: a script sees the
# names that those before it declare.
STYLES = ("page.css",)
SCRIPTS = ("page.js",)

# Each style sheet and script opens with its license line, which the page
# leaves out, since it says its license once, at its top; the line's end
# stays, so that what follows keeps its line numbers.
LICENSE_LINES = {".css": "/* SPDX-License-Identifier: MIT */",
                 ".js": "// SPDX-License-Identifier: MIT"}

# Where the HTML has @NAME@, and a script "@NAME@", a string that keeps
# the script valid JavaScript as it stands in page/, the page has the
# value of NAME.
HTML_PLACE = r"@([A-Z]+)@"
SCRIPT_PLACE = r'"@([A-Z]+)@"'


def script_value(value):
    """A value as JavaScript source that cannot end the script early."""
    return json.dumps(value, ensure_ascii=True).replace("</", "<\\/")


def csp_hash(text):
    """The source of a Content-Security-Policy that lets an inline script
    or style of this text run, quoted: 'sha256-' and its hash in base64."""
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return f"'sha256-{base64.b64encode(digest).decode()}'"


def source(name, root=tables.ROOT):
    """One file of page/, as the page holds it."""
    with open(os.path.join(root, SOURCES, name), encoding="utf-8") as file:
        text = file.read()
    license_line = LICENSE_LINES.get(os.path.splitext(name)[1])
    if license_line is None:
        return text
    if not text.startswith(license_line + "\n"):
        raise SystemExit(f"page: {SOURCES}/{name} does not open with {license_line}")
    return text[len(license_line):]


def filled(text, place, values, names):
    """The text with each place that matches `place` holding the value its
    name gives, in one pass, so that no value is searched for places in
    turn; every value must have a place, and every place a value."""
    where = " and ".join(f"{SOURCES}/{name}" for name in names)
    unfilled = set(values)

    def value(match):
        if match.group(1) not in values:
            raise SystemExit(f"page: {where} has {match.group(0)}, which nothing fills")
        unfilled.discard(match.group(1))
        return values[match.group(1)]

    text = re.sub(place, value, text)
    if unfilled:
        raise SystemExit(f"page: {where} has no place for {', '.join(sorted(unfilled))}")
    return text

def markdown(text):
    """An explanation, Markdown with `code` only, as HTML."""
    return "".join(f"<code>{html.escape(part)}</code>" if i % 2 else html.escape(part)
                   for i, part in enumerate(text.split("`")))


def report_rows(root=tables.ROOT):
    """A row of the report's table for each line, its number and what it
    means, with an empty cell between them for what the run prints; the
    first line of each record's five opens a group."""
    rows = []
    for row in lines.lines(KIND, root):
        first = ' class="first"' if row.number % 5 == 1 and row.number < 16 else ""
        rows.append(f'<tr{first}><td class="number">{row.number}</td><td class="printed"></td>'
                    f'<td class="meaning">{markdown(row.explanation)}</td></tr>')
    return "\n".join(rows)


def page(module, version, license_text, root=tables.ROOT):
    """The page's text, for the module's bytes."""
    values = {"MODULE": script_value(base64.b64encode(module).decode())}
    script = filled("".join(source(name, root) for name in SCRIPTS), SCRIPT_PLACE, values, SCRIPTS)
    style = "".join(source(name, root) for name in STYLES)
    # Only this script and this stylesheet may run, and the module be
    # compiled; nothing may be fetched, so the page works where it lies.
    policy = (f"default-src 'none'; script-src {csp_hash(script)} 'wasm-unsafe-eval'; "
              f"style-src {csp_hash(style)}; base-uri 'none'; form-action 'none'")
    return filled(source(HTML, root), HTML_PLACE, {
        "POLICY": html.escape(policy), "VERSION": html.escape(version),
        "LICENSE": html.escape(license_text.strip()), "ROWS": report_rows(root),
        "NOTES": "\n".join(f"<li>{markdown(row.explanation)}</li>"
                           for row in lines.notes(KIND, root)),
        "STYLE": style, "SCRIPT": script}, [HTML])


def write(module_path, output, version, root=tables.ROOT):
    with open(module_path, "rb") as file:
        module = file.read()
    if module[:4] != b"\0asm":
        raise SystemExit(f"page: {module_path} is not a WebAssembly module")
    with open(os.path.join(root, "LICENSE"), encoding="utf-8") as file:
        license_text = file.read()
    text = page(module, version, license_text, root)
    with open(output, "w", encoding="utf-8", newline="\n") as file:
        file.write(text)
