# SPDX-License-Identifier: MIT
"""The page around the WebAssembly module: one HTML file that holds the
module, what docs/report-lines.txt says of the lines for wasi, the version
and the license, and the script that runs the module and draws what it
printed.  Beside the module it holds a traced copy of it, and a traced
copy of the same source built as written (no optimisation), with what
that build's line table says of each of its loads and stores; and the
declarations from src/ that the steps of the trace point into.  Its HTML,
its style and its script are files of their own in page/, which this
fills in.  What is known before the module runs, each line's meaning, the
notes and the declarations, is written into the HTML, so that a reader
without JavaScript has it too.  Nothing on the page comes from a run made
here: the script reads all it shows from the modules it runs, so the same
inputs give the same bytes."""

import base64
import hashlib
import html
import json
import os
import re
import zlib

from . import lines, tables, trace

KIND = "wasi"

# The most the page may weigh, in bytes: it is one file that a learner
# opens or mails as it is.
BUDGET = 125_000

SOURCES = "page"
HTML = "page.html"
# The style sheets and the scripts, each joined in this order into the
# page's one inline style and its one inline script: a script sees the
# names that those before it declare.
STYLES = ("page.css",)
SCRIPTS = ("page.js", "trace.js", "steps.js")

# Each style sheet and script opens with its license line, which the page
# leaves out, since it says its license once, at its top; the line's end
# stays, so that what follows keeps its line numbers.
LICENSE_LINES = {".css": "/* SPDX-License-Identifier: MIT */",
                 ".js": "// SPDX-License-Identifier: MIT"}

# Comments are for whoever reads page/: the page leaves out every comment
# of a style sheet, and every one of a script that stands on lines of its
# own (ESLint's directives among them), keeping their line ends, so that
# what follows keeps its line numbers.
COMMENTS = {".css": re.compile(r"/\*.*?\*/", re.S),
            ".js": re.compile(r"^[ \t]*(?://[^\n]*|/\*.*?\*/)[ \t]*$", re.M | re.S)}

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
    comment = COMMENTS[os.path.splitext(name)[1]]
    return comment.sub(lambda found: "\n" * found.group(0).count("\n"),
                       text[len(license_line):])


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


# The declarations of src/ that the page shows beside the trace: each as
# its file, the line that opens it and the line that closes it.  Only
# steps in these files name a line.
DECLARATIONS = (("src/record.h", r"struct ST_ABC \{", r"\};"),
                ("src/record.h", r"inline void print_address\(", r"\}"),
                ("src/record.h", r"inline void report\(", r"\}"),
                ("src/record.h", r"inline void fn\(", r"\}"),
                ("src/main.cpp", r"int main\(\)", r"\}"))

# The modules in the page, in the order of the one compressed stream that
# holds them: the module as built, its traced copy and what the line table
# of record-demo-lines says of that copy's loads, stores and calls, the
# traced copy of the build as written with what its own line table says
# of them, and the views of the CPUs that the release ships programs
# for, made when the page is made (tools/record_demo/native.py).
BUNDLE = ("module", "traced", "traced-sites", "as-written", "as-written-sites", "native")

def declarations(root=tables.ROOT):
    """Each declaration of DECLARATIONS as [file, first line's number,
    its lines]."""
    found = []
    for name, opening, closing in DECLARATIONS:
        with open(os.path.join(root, name), encoding="utf-8") as file:
            text = file.read().splitlines()
        first = next((i for i, line in enumerate(text) if re.match(opening, line)), None)
        if first is None:
            raise SystemExit(f"page: {name} has no line that opens with {opening}")
        last = next((i for i in range(first, len(text)) if re.fullmatch(closing, text[i])), None)
        if last is None:
            raise SystemExit(f"page: {name} never closes what line {first + 1} opens")
        found.append([name, first + 1, text[first:last + 1]])
    return found


def traced_copies(module, as_written, lines_module=None, native=None):
    """The parts of the page's bundle, made by bundle_parts() once neither
    module holds what the trace cannot see."""
    trace.refuse_unseen(module, "the module")
    if as_written is not None:
        trace.refuse_unseen(as_written, "the build as written")
    return bundle_parts(module, as_written, lines_module, native)


def sources():
    return {name for name, _, _ in DECLARATIONS}


def json_part(value):
    return json.dumps(value, separators=(",", ":")).encode()


def bundle_parts(module, as_written, lines_module=None, native=None):
    """The parts of the page's bundle: the module, its traced copy and,
    given record-demo-lines, what its line table says of that copy's
    loads, stores and calls; given the build as written, that build's
    traced copy without its debug information, and what its line table
    says of it; given the native views (JSON), those.  The release check
    makes them again with this, to compare."""
    parts = {"module": module, "traced": trace.instrumented(module)}
    if lines_module is not None:
        parts["traced-sites"] = json_part(trace.sites(parts["traced"], module, lines_module,
                                                      sources()))
    if as_written is not None:
        traced = trace.without_custom_sections(
            trace.instrumented(as_written, keep_debug_info=True))
        parts["as-written"] = traced
        parts["as-written-sites"] = json_part(trace.sites(traced, as_written, as_written,
                                                          sources()))
    if native is not None:
        parts["native"] = native
    return parts


def bundle(parts):
    """The parts, one after the other in one zlib stream at level 9, in
    base64, and each one's name and length, in order."""
    names = [name for name in BUNDLE if name in parts]
    joined = b"".join(parts[name] for name in names)
    packed = base64.b64encode(zlib.compress(joined, 9)).decode()
    return packed, [[name, len(parts[name])] for name in names]


def unbundle(packed, lengths):
    """The parts of a bundle, by name: what the page's script reads."""
    joined = zlib.decompress(base64.b64decode(packed, validate=True))
    parts, at = {}, 0
    for name, length in lengths:
        parts[name] = joined[at:at + length]
        at += length
    if at != len(joined):
        raise ValueError(f"the bundle holds {len(joined)} bytes, its parts {at}")
    return parts


def parts_of(text):
    """The parts of the bundle of a page that this module wrote."""
    values = [json.loads(re.search(rf"^const {name} = (.*);$", text, re.M).group(1))
              for name in ("BUNDLE", "PARTS")]
    return unbundle(*values)


def listing(found):
    """The declarations as the page shows them; each line knows its number,
    which the style shows before it."""
    blocks = []
    for name, first, text in found:
        rows = "".join(f'<span class="source-line" data-line="{first + i}">'
                       f'{html.escape(line) or " "}</span>' for i, line in enumerate(text))
        blocks.append(f'<figure class="source"><figcaption><code>{html.escape(name)}</code>'
                      f'</figcaption><pre data-file="{html.escape(name)}">{rows}</pre></figure>')
    return "\n".join(blocks)


def byte_rows():
    """The rows of the table of the records' bytes, before any step."""
    cells = "<td>?</td>" * 10
    return "\n".join(f'<tr><th scope="row">record {number}</th>{cells}</tr>'
                     for number in (1, 2, 3))


def page(module, version, license_text, root=tables.ROOT, as_written=None, lines_module=None,
         native=None):
    """The page's text, for the module's bytes and those of the same
    source built as written, of record-demo-lines and the native views,
    where the page is given them."""
    packed, lengths = bundle(traced_copies(module, as_written, lines_module, native))
    values = {"BUNDLE": script_value(packed), "PARTS": script_value(lengths)}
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
        "SOURCE": listing(declarations(root)), "BYTEROWS": byte_rows(),
        "STYLE": style, "SCRIPT": script}, [HTML])


def read_module(path):
    with open(path, "rb") as file:
        module = file.read()
    if module[:4] != b"\0asm":
        raise SystemExit(f"page: {path} is not a WebAssembly module")
    return module


def write(module_path, output, version, root=tables.ROOT, as_written_path=None,
          lines_path=None, native_path=None):
    module = read_module(module_path)
    as_written = read_module(as_written_path) if as_written_path else None
    lines_module = read_module(lines_path) if lines_path else None
    native = None
    if native_path:
        with open(native_path, "rb") as file:
            native = file.read()
    with open(os.path.join(root, "LICENSE"), encoding="utf-8") as file:
        license_text = file.read()
    text = page(module, version, license_text, root, as_written, lines_module, native)
    size = len(text.encode("utf-8"))
    if size > BUDGET:
        raise SystemExit(f"page: the page would be {size} bytes, over its budget of {BUDGET}")
    with open(output, "w", encoding="utf-8", newline="\n") as file:
        file.write(text)
