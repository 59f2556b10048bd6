# SPDX-License-Identifier: MIT
"""The damages to the page: a part of its bundle, or its script."""

import json
import os
import re
import tempfile

from .. import page
from .unpacked import sh


def one_byte(part):
    """The second line's format says B where b belongs: one byte."""
    if part.count(b"b %d\n") != 1:
        raise SystemExit("release-selftest: the page's module does not hold its second "
                         "line's format once")
    return part.replace(b"b %d\n", b"B %d\n")


def renamed_hook(part):
    """The store hook that binaryen's instrumentation calls, renamed."""
    if part.count(b"store_ptr") != 1:
        raise SystemExit("release-selftest: the page's traced copy does not name its store "
                         "hook once")
    return part.replace(b"store_ptr", b"store_ptx")


def moved(place):
    """A place of the trace, [function, file, line] from the innermost
    out, its lines in files of the source one further down."""
    return [[name, file, line + 1 if file else line] for name, file, line in place]


def shifted(part):
    """Every line that the sites of a traced copy name, of its stores
    and of its calls, one further down."""
    sites = json.loads(part)
    sites["accesses"] = [access[:3] + [access[3] and moved(access[3])] if access else access
                         for access in sites["accesses"]]
    sites["calls"] = [call[:2] + [moved(call[2])] for call in sites["calls"]]
    return page.json_part(sites)


def native_edit(part, edit):
    """The page's views of the CPUs as edit(x86-64's view, 32-bit x86's)
    leaves them."""
    views = {view["name"]: view for view in json.loads(part)}
    edit(views["x86-64"], views["x86"])
    return page.json_part(list(views.values()))


def other_step(view, other):
    """The 32-bit program's first step in the view of the .deb's."""
    view["steps"][0] = other["steps"][0]


def line_moved(view, _):
    """The first step's line one further down."""
    step = view["steps"][0]
    step[5] = moved(step[5])


def lines_build(view, other):
    """The view's lines said to be from the debug build of the other
    program, whose code is other."""
    view["lines"]["code"] = other["lines"]["code"]


def bulk_memory(part, work):
    """The module with one more function, which nothing calls, holding a
    memory.fill, as a toolchain that brings bulk memory would leave it:
    made with binaryen's own text format."""
    text_path, made = os.path.join(work, "bulk.wat"), os.path.join(work, "bulk.wasm")
    given = os.path.join(work, "given.wasm")
    with open(given, "wb") as file:
        file.write(part)
    sh(["wasm-dis", given, "-o", text_path])
    with open(text_path, encoding="utf-8") as file:
        text = file.read().rstrip()
    with open(text_path, "w", encoding="utf-8") as file:
        file.write(text.removesuffix(")") + "(func $unseen\n"
                   "  (memory.fill (i32.const 0) (i32.const 0) (i32.const 0)))\n)\n")
    sh(["wasm-as", "--enable-bulk-memory", "--enable-mutable-globals", text_path, "-o", made])
    with open(made, "rb") as file:
        return file.read()


# How bundled() changes a part of the page's bundle: the part's new bytes,
# given the parts and a scratch directory; None leaves the part out.
BUNDLE_EDITS = {
    "one-byte": lambda parts, name, _: one_byte(parts[name]),
    "plain": lambda parts, _, __: parts["module"],
    "hook": lambda parts, name, _: renamed_hook(parts[name]),
    "optimised": lambda parts, _, __: parts["traced"],
    "shifted": lambda parts, name, _: shifted(parts[name]),
    "dropped": lambda parts, _, __: None,
    "bulk-memory": lambda parts, name, work: bulk_memory(parts[name], work),
    "other-step": lambda parts, name, _: native_edit(parts[name], other_step),
    "line-moved": lambda parts, name, _: native_edit(parts[name], line_moved),
    "lines-build": lambda parts, name, _: native_edit(parts[name], lines_build),
}


def edit_script(test, name, edit):
    """The page's one script as edit(script) leaves it, and the policy's
    hash of it made anew, so that the browser would still run it and only
    the edit is wrong."""
    path = os.path.join(test.copy, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    scripts = re.findall(r"<script>(.*?)</script>", text, re.DOTALL)
    if len(scripts) != 1:
        raise SystemExit(f"release-selftest: {name} does not have one script")
    other = edit(scripts[0])

    def digest(script):
        # As the check reads a policy's source, without the quotes, which
        # the page's attribute writes as character references.
        return page.csp_hash(script).strip("'")

    if text.count(digest(scripts[0])) != 1:
        raise SystemExit(f"release-selftest: {name}'s policy does not name its script's hash once")
    text = text.replace(digest(scripts[0]), digest(other)).replace(scripts[0], other)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def bundled(test, name, argument):
    """One part of the page's bundle changed, as "PART HOW" says (HOW one
    of BUNDLE_EDITS), and the page's bundle and the lengths of its parts
    written again as tools/page writes them."""
    part, _, how = argument.partition(" ")

    def edit(script):
        values = {}
        for const in ("BUNDLE", "PARTS"):
            found = re.findall(rf"^const {const} = (.*);$", script, re.MULTILINE)
            if len(found) != 1:
                raise SystemExit(f"release-selftest: {name}'s script does not set const "
                                 f"{const} once")
            values[const] = found[0]
        parts = page.unbundle(json.loads(values["BUNDLE"]), json.loads(values["PARTS"]))
        if part not in parts or how not in BUNDLE_EDITS:
            raise SystemExit(f"release-selftest: no such damage to {name}'s bundle: {argument}")
        changed = BUNDLE_EDITS[how](parts, part, tempfile.mkdtemp(dir=test.work))
        if changed is None:
            del parts[part]
        else:
            parts[part] = changed
        packed, lengths = page.bundle(parts)
        for const, value in (("BUNDLE", packed), ("PARTS", lengths)):
            script = script.replace(f"const {const} = {values[const]};",
                                    f"const {const} = {page.script_value(value)};")
        return script

    edit_script(test, name, edit)


def unsupplied(test, name, function):
    """The page's script hands the modules no such WASI function: its
    method left out of what the script's wasi() returns."""

    def edit(script):
        method = re.compile(rf"^\t\t{re.escape(function)}\(.*?^\t\t\}},\n",
                            re.MULTILINE | re.DOTALL)
        if len(method.findall(script)) != 1:
            raise SystemExit(f"release-selftest: {name}'s script does not supply {function} "
                             "once")
        return method.sub("", script)

    edit_script(test, name, edit)


# The damages of this kind, by the name that tools/damages.txt gives them.
DAMAGES = {
    "page": lambda test, name, how: html_edit(test, name, how),
    "script": lambda test, name, how: script_edit(test, name, how),
    "bundled": bundled,
    "unsupplied": unsupplied,
}


def page_text(test, name, edit):
    """The page's text as edit(text) leaves it."""
    path = os.path.join(test.copy, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    changed = edit(text)
    if changed == text:
        raise SystemExit(f"release-selftest: {name} has no place for its damage")
    with open(path, "w", encoding="utf-8") as file:
        file.write(changed)


# How page() damages the page's HTML, by the name that tools/damages.txt
# gives.
PAGE_EDITS = {
    # A source that lets the page connect anywhere, beside its own.
    "connect-src": lambda text: text.replace("form-action &#x27;none&#x27;",
                                             "form-action &#x27;none&#x27;; connect-src *", 1),
    # A refresh to a web address.
    "refresh": lambda text: text.replace(
        '<meta name="viewport"', '<meta http-equiv="refresh" content="30; '
        'url=https://example.org/">\n<meta name="viewport"', 1),
    # A footer whose license grants nothing.
    "license": lambda text: text.replace("Permission is hereby granted, free of charge,",
                                         "No permission is granted,", 1),
}


def html_edit(test, name, how):
    page_text(test, name, PAGE_EDITS[how])


# How script() damages the page's one script (its hash made anew).
SCRIPT_EDITS = {
    # It counts its runs in localStorage and sends them away.
    "storage": lambda script: script.replace(
        "function start() {", "function start() {\n\tconst count = Number(localStorage."
        "getItem('runs') || 0) + 1;\n\tlocalStorage.setItem('runs', String(count));\n"
        "\tfetch(`https://example.org/?runs=${count}`).catch(() => {});", 1),
    # It says that no store leaves a field at 10 or 20 whatever the trace
    # shows.
    "finding": lambda script: script.replace("if (found.stores && !found.held.length) {",
                                             "if (found.stores) {", 1),
    # It links, for a line with no store of its own, the step after the
    # one that does that line's work.
    "merged-step": lambda script: script.replace("linkTo(view, missing.step),",
                                                 "linkTo(view, missing.step + 1),", 1),
}


def script_edit(test, name, how):
    def edit(text):
        changed = SCRIPT_EDITS[how](text)
        if changed == text:
            raise SystemExit(f"release-selftest: {name}'s script has no place for {how}")
        return changed
    edit_script(test, name, edit)
