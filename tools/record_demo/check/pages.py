# SPDX-License-Identifier: MIT
"""The page: an HTML file of this release, whose Content-Security-Policy is
exactly the one that the release gate's policy writes (it loads nothing
and runs only its own script and style), with no element that loads
anything, and the MIT license in its footer; it runs the very module
that the release's WebAssembly archive holds.  Every module it carries is
read out of its bundle and compared with what is made again here: its
traced copy with what the one instrumentation command makes of the
archive's module, and the build as written, with what its line table
says of each load and store, with what the commit's own preset builds,
traced the same way.  Opened in Chromium (browser.py), it makes no
request and reaches no API that stores or sends anything, and every
finding that it shows of a view holds against the trace of that view's
module, as the check runs and reads it itself (traces.py)."""

import binascii
import html.parser
import json
import re
import tarfile
import zlib

from .. import tables, trace, webassembly
from ..page import BUNDLE, bundle_parts, csp_hash, unbundle
from . import browser, licenses, traces
from .context import AS_WRITTEN, LINES

# The part of the page's bundle whose run each of its module's views
# shows, by the view's name, and the part that names each store's place;
# each view of a CPU shows the recording of that name in the part
# "native".  A view that is none of these shows a trace that the check
# cannot work out again, and fails.
VIEW_PARTS = {"release": ("traced", None), "as-written": ("as-written", "as-written-sites")}
NATIVE_PART = "native"


def check(context, artifact, report):
    with open(context.artifact_path(artifact.name), "rb") as file:
        data = file.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        report.fail("kind", f"is not UTF-8 text, so no browser reads it as this page: {error}")
        return None
    if not re.match(r"<!doctype html>", text, re.IGNORECASE):
        report.fail("kind", "is not an HTML page: it does not begin with <!DOCTYPE html>")
        return None
    page = Page(text)
    version = context.commit.version
    named = sorted(set(re.findall(r"\brecord-demo\s+v?([0-9][0-9A-Za-z.~+-]*[0-9A-Za-z])",
                                  " ".join(page.text))))
    if named != [version]:
        report.fail("version", f"names record-demo {', '.join(named) or 'with no version'}, "
                    f"where {version}, the release's version, belongs")
    for problem in page.policy_problems():
        report.fail("csp", problem)
    problem = exact_policy(context, page)
    if problem:
        report.fail("csp", problem)
    for problem in page.loading(context.policy["loads"]):
        report.fail("loads", problem)
    if page.license is None:
        report.fail("license", "its footer shows no license")
    else:
        licenses.check_page(context, report, page.license)
    archive = tables.artifact_file("wasm", version, artifact.target)
    inside = context.program_row("wasm").path
    try:
        parts = bundled_parts(page)
    except ValueError as error:
        report.fail("bundle", f"holds no modules as tools/page bundles them: {error}")
        return None
    try:
        with tarfile.open(context.artifact_path(archive), "r:gz") as tarball:
            released = tarball.extractfile(f"{archive.removesuffix('.tar.gz')}/{inside}").read()
    except (tarfile.TarError, OSError, EOFError, KeyError, AttributeError) as error:
        report.fail("module", f"cannot be compared with {archive}'s {inside}, which cannot "
                    f"be read: {error}")
        return None
    reference = f"the {inside} of {archive}"
    if not check_modules(context, artifact, report, page, parts, released, reference):
        return None
    if report.failures:
        return None
    if not check_in_browser(context, artifact, report, parts):
        return None
    return (f"record-demo {version}; its policy is the release gate's, and it loads "
            f"nothing; it runs {reference}, byte for byte, the copy that "
            f"{' '.join(trace.INSTRUMENT)} makes of it, and {AS_WRITTEN} as the commit's "
            f"{artifact.target.preset} preset builds it, traced the same way, with what its "
            "line table says of each load and store; each imports only the WASI functions "
            "that the page supplies, the traced copies binaryen's hooks besides; in Chromium "
            "it makes no request, reaches no storage, and every finding it shows holds "
            "against its trace")


def check_modules(context, artifact, report, page, parts, released, reference):
    """Every part of the page's bundle against what is made again here
    from the archive's module and the commit's build as written, what
    each module imports, and that none holds what the trace cannot see.
    Returns whether the parts could be made again to compare."""
    for name in ("module", "traced", "as-written"):
        unseen(report, f"its {name} part", parts[name])
    try:
        # Built once, for every directory's page, from the commit.
        as_written, lines_module = context.as_written[artifact.target.name].result()
    except RuntimeError as error:
        report.fail("cannot-remake", f"its build as written cannot be made again here: {error}")
        return False
    # The instrumentation refuses what it cannot see, so neither is traced
    # again where either holds it.
    if unseen(report, reference, released) or \
            unseen(report, f"{AS_WRITTEN} as the commit builds it", as_written):
        return False
    try:
        made = bundle_parts(released, as_written, lines_module, parts["native"])
    except SystemExit as error:
        # The one failure that the module's lines can have of their own.
        failure = "lines-build" if "line table" in str(error) else "cannot-remake"
        report.fail(failure, f"its modules cannot be made again here to compare: {error}")
        return False
    whats = {
        "module": f"the module it runs is not {reference}",
        "traced": f"its traced copy is not what {' '.join(trace.INSTRUMENT)} makes of "
                  f"{reference} here",
        "as-written": f"its build as written is not {AS_WRITTEN} as the commit's "
                      f"{artifact.target.preset} preset builds it here, traced the same way",
    }
    for name, what in whats.items():
        if parts[name] != made[name]:
            report.fail(name, f"{what}: {first_difference(parts[name], made[name])}")
    for name, what in (("traced-sites", f"the module, which {LINES}'s"),
                       ("as-written-sites", "its build as written, which that build's")):
        problem = sites_difference(parts[name], made[name])
        if problem:
            report.fail("sites", f"what it says of the loads, stores and calls of {what} line "
                        f"table names, is not what that table says: {problem}")
    for problem in import_problems(page, parts, released):
        report.fail("imports", problem)
    return True


def exact_policy(context, page):
    """Why the page's policy is not exactly the one that the release
    gate's policy writes for its one script and one style, or None."""
    scripts = [piece for piece in page.scripts]
    if len(scripts) != 1 or len(page.styles) != 1 or None in scripts + page.styles:
        return (f"it has {len(scripts)} scripts and {len(page.styles)} styles, where one "
                "inline script and one inline style belong, which the policy names by hash")
    wanted = context.policy["csp"].fields["Policy"].replace(
        "@SCRIPT@", csp_hash("".join(scripts[0]))).replace(
        "@STYLE@", csp_hash("".join(page.styles[0])))
    if page.policies and page.policies[0] != wanted:
        return f"its policy is \"{page.policies[0]}\", where \"{wanted}\" belongs"
    return None


def check_in_browser(context, artifact, report, parts):
    """The page in Chromium: no request but for itself, no API of the
    policy's storage rule reached, and each finding of each view one that
    the check's own trace of the view's module bears out.  Returns whether
    the page could be opened."""
    try:
        requests, touched, views = browser.open_page(
            context, context.artifact_path(artifact.name),
            context.policy["storage"].words("APIs"))
    except browser.Failed as error:
        report.fail("findings", f"cannot be read in Chromium: {error}")
        return False
    if requests:
        report.fail("requests", f"requests {', '.join(requests[:3])}")
    if touched:
        report.fail("storage", f"its scripts reach {', '.join(touched)}")
    try:
        steps = view_steps(context, parts, views)
    except (traces.Failed, ValueError, KeyError, TypeError) as error:
        report.fail("findings", f"its views' runs cannot be worked out again: {error}")
        return True
    written = steps.get("as-written")
    lines = traces.as_written_lines(written) if written else None
    for view, shown in sorted(views.items()):
        if view not in steps:
            report.fail("findings", f"its view {view} shows a trace that the check cannot run "
                        "again (tools/record_demo/check/pages.py knows "
                        f"{', '.join(sorted(set(VIEW_PARTS) | set(natives(parts))))})")
            continue
        derived = traces.findings(steps[view], lines if view != "as-written" else None)
        for name, sentence in shown:
            ways = (derived or {}).get(name)
            if not ways:
                report.fail("findings", f"its view {view} says \"{sentence}\", which its run, "
                            "as the check works it out, does not bear out")
            elif not any(traces.says(sentence, words) for words in ways):
                report.fail("findings", f"its view {view} says \"{sentence}\", where its run, "
                            "as the check works it out, says " +
                            " or ".join(f"\"{' … '.join(words)}\"" for words in ways))
    return True


def natives(parts):
    """The recordings of the CPUs' views in the bundle, by view."""
    if NATIVE_PART not in parts:
        return {}
    return {recorded["name"]: recorded for recorded in json.loads(parts[NATIVE_PART])}


def view_steps(context, parts, views):
    """The steps of each view that the page shows and the check can work
    out again, by view: each module's as the check's own run of it gives
    them, each CPU's from its recording; the build as written's always,
    since the others' findings are held to its lines."""
    steps = {}
    recorded = natives(parts)
    for view in sorted(set(views) | {"as-written"}):
        if view in VIEW_PARTS:
            part, sites = VIEW_PARTS[view]
            if part in parts and (sites is None or sites in parts):
                steps[view] = traces.wasm_steps(
                    traces.run(context, parts[part], view, frames=sites is not None),
                    sites and json.loads(parts[sites]))
        elif view in recorded:
            steps[view] = traces.native_steps(recorded[view])
    return steps


def unseen(report, what, module):
    """Reports, as unseen, each bulk memory instruction that the module
    holds; returns whether it holds one."""
    try:
        found = trace.unseen(module)
    except SystemExit:
        return False  # llvm-objdump reads no module there: the comparisons say so
    if found:
        report.fail("unseen", f"{what} holds {', '.join(found)}, which the memory "
                    "instrumentation cannot see, so that the steps of its trace would miss "
                    "what it does")
    return bool(found)


def first_difference(found, wanted):
    first = next((i for i, (a, b) in enumerate(zip(found, wanted)) if a != b),
                 min(len(found), len(wanted)))
    return f"{len(found)} bytes where {len(wanted)} belong, the first difference at byte {first}"


def sites_difference(found, wanted):
    """How the page's account of a traced copy's loads, stores and calls
    differs from the one made here, at the first place where they part;
    None where they do not."""
    if found == wanted:
        return None
    try:
        sites = json.loads(found)
    except ValueError as error:
        return f"it is not JSON: {error}"
    expected = json.loads(wanted)
    if not isinstance(sites, dict) or set(sites) != set(expected):
        return f"it is not an object of {', '.join(sorted(expected))}"
    for part in sorted(expected):
        if not isinstance(sites[part], list):
            return f"its {part} are not a list"
        for number, (site, belongs) in enumerate(zip(sites[part], expected[part]), 1):
            if site != belongs:
                return f"{part} {number} is {json.dumps(site)} where {json.dumps(belongs)} belongs"
        if len(sites[part]) != len(expected[part]):
            return f"it names {len(sites[part])} {part} where {len(expected[part])} belong"
    return "it is written otherwise than tools/page writes it"


def import_problems(page, parts, released):
    """How what each module of the page imports is not what the page
    hands it: the module as built takes exactly the WASI functions that
    the page's script supplies, and each traced copy those of the module
    as built and binaryen's hooks besides."""
    try:
        plain = webassembly.read_wasm(released).imports
    except webassembly.NotWasm:
        return []  # the archive's own reading says so
    problems = []
    try:
        supplied = supplied_functions(page)
    except ValueError as error:
        problems.append(f"what WASI functions it supplies cannot be read: {error}")
    else:
        wanted = {(webassembly.WASI_PREVIEW1_MODULE, name, "function") for name in supplied}
        if set(plain) - wanted:
            problems.append(f"the module imports {named(sorted(set(plain) - wanted))}, which "
                            "its script does not supply, so that it cannot link")
        if wanted - set(plain):
            problems.append(f"its script supplies {named(sorted(wanted - set(plain)))}, which "
                            "the module does not import")
    hooks = [(trace.HOOK_MODULE, name, "function") for name in trace.HOOKS]
    for name in ("traced", "as-written"):
        try:
            found = webassembly.read_wasm(parts[name]).imports
        except webassembly.NotWasm as error:
            problems.append(f"its {name} part is not a WebAssembly module: {error}")
            continue
        if sorted(found) != sorted(plain + hooks):
            missing = sorted(set(plain + hooks) - set(found))
            more = sorted(set(found) - set(plain + hooks))
            problems.append(f"its {name} part imports " +
                            "; ".join(([f"{named(more)} besides"] if more else []) +
                                      ([f"not {named(missing)}"] if missing else []) or
                                      ["some twice"]) +
                            ", where those of the module and binaryen's hooks belong")
    return problems


def named(imports):
    return ", ".join(f"{module}.{name}" for module, name, _ in imports) or "nothing"


def supplied_functions(page):
    """The WASI functions that the page's script hands the modules it
    runs: the methods of the object that its function wasi() returns,
    sorted.  Raises ValueError where the script has no such function."""
    scripts = ["".join(piece) for piece in page.scripts if piece is not None]
    found = [m.group(1) for script in scripts for m in re.finditer(
        r"^function wasi\(.*?\) \{\n.*?^\treturn \{\n(.*?)^\t\};\n\}$", script,
        re.MULTILINE | re.DOTALL)]
    if len(found) != 1:
        raise ValueError(f"its scripts declare function wasi() {len(found)} times, where once "
                         "belongs")
    return sorted(set(re.findall(r"^\t\t(\w+)\(", found[0], re.MULTILINE)))


class Page(html.parser.HTMLParser):
    """What a page holds, as a browser reads it: its text, its inline
    scripts and styles, and the policies that its meta elements set."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.text, self.scripts, self.styles, self.policies = [], [], [], []
        self.raw = None      # the script or style element that the parser is in
        self.inside = None   # the pieces of its text, if it is inline
        self.elements = []   # (tag, attributes) of every element, in order
        self.footer = False  # whether the parser is in the footer
        self.preformatted = None   # the text of the footer's pre, as it is read
        self.license = None  # the license that the footer shows
        self.feed(text)
        self.close()

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, attrs))
        if tag == "footer":
            self.footer = True
        if tag == "pre" and self.footer and self.license is None:
            self.preformatted = []
        attrs = dict(attrs)
        if tag == "meta" and (attrs.get("http-equiv") or "").lower() == \
                "content-security-policy":
            self.policies.append(attrs.get("content") or "")
        if tag in ("script", "style"):
            self.raw = tag
            self.inside = [] if "src" not in attrs else None
            (self.scripts if tag == "script" else self.styles).append(self.inside)

    def handle_endtag(self, tag):
        if tag == self.raw:
            self.raw = self.inside = None
        if tag == "pre" and self.preformatted is not None:
            self.license = "".join(self.preformatted)
            self.preformatted = None
        if tag == "footer":
            self.footer = False

    def handle_data(self, data):
        if self.preformatted is not None:
            self.preformatted.append(data)
        if self.raw is None:
            self.text.append(data)
        elif self.inside is not None:
            self.inside.append(data)

    def loading(self, rule):
        """Each element that loads something, or could: an attribute that
        rule (the policy's loads rule) names, naming anything but a place
        in the page itself, and a meta element that sets anything but what
        the rule allows."""
        names = rule.words("Attributes")
        allowed_meta = rule.words("Meta")
        problems = []
        for tag, attrs in self.elements:
            for name, value in attrs:
                if name.lower() in names and not (value or "").startswith("#"):
                    problems.append(f"<{tag} {name}=\"{value}\"> loads what lies outside it")
            equiv = dict(attrs).get("http-equiv")
            if tag == "meta" and equiv is not None and equiv.lower() not in allowed_meta:
                problems.append(f"<meta http-equiv=\"{equiv}\"> sets what the page may not: "
                                f"{dict(attrs).get('content') or ''}")
        return problems

    def policy_problems(self):
        """What keeps the page from standing alone: a policy that lets it
        load anything, or that blocks its own script or style."""
        if not self.policies:
            return ["sets no Content-Security-Policy, so it may load anything from anywhere"]
        if len(self.policies) > 1:
            return [f"sets {len(self.policies)} Content-Security-Policies, where one belongs"]
        directives = {}
        for directive in self.policies[0].split(";"):
            words = directive.split()
            if words:
                directives.setdefault(words[0].lower(), words[1:])
        problems = []
        if directives.get("default-src") != ["'none'"]:
            problems.append(f"its policy's default-src is "
                            f"{' '.join(directives.get('default-src', [])) or 'missing'}, "
                            "where 'none' belongs, so that it loads nothing")
        # A source list may hold only what loads nothing and runs nothing
        # but the page's own: 'none', a hash of its inline script or
        # style, and compiling WebAssembly.  Any other source, keywords
        # such as 'unsafe-inline' or 'strict-dynamic' included, lets it
        # load or run more.
        standing_alone = ("'none'", "'wasm-unsafe-eval'")
        loading = [f"{name} {source}" for name, sources in directives.items()
                   if name.endswith("-src") for source in sources
                   if source not in standing_alone and not re.fullmatch(
                       r"'sha256-[A-Za-z0-9+/]+={0,2}'", source)]
        if loading:
            problems.append(f"its policy lets it load or run more than its own: "
                            f"{', '.join(loading)}")
        for element, pieces in (("script", self.scripts), ("style", self.styles)):
            allowed = directives.get(f"{element}-src", directives.get("default-src", []))
            blocked = [number for number, piece in enumerate(pieces, 1)
                       if piece is not None and csp_hash("".join(piece)) not in allowed]
            if blocked:
                problems.append(f"its policy blocks its own inline {element} "
                                f"{', '.join(map(str, blocked))}: its {element}-src holds no "
                                "hash of it")
        return problems


def bundled_parts(page):
    """The parts of the bundle that a page carries, as tools/page writes
    it: `const BUNDLE`, base64 in a JSON string of one zlib stream, and
    `const PARTS`, each part's name and length in the order the stream
    holds them, which must be page.BUNDLE's.  Raises ValueError where
    they are not there or do not agree."""
    scripts = ["".join(piece) for piece in page.scripts if piece is not None]
    values = {}
    for name in ("BUNDLE", "PARTS"):
        found = [m for script in scripts for m in
                 re.finditer(rf"^const {name} = (.*);$", script, re.MULTILINE)]
        if len(found) != 1:
            raise ValueError(f"its scripts set const {name} {len(found)} times, where once "
                             "belongs")
        try:
            values[name] = json.loads(found[0].group(1))
        except ValueError as error:
            raise ValueError(f"const {name} is not a JSON value: {error}") from error
    lengths = values["PARTS"]
    if not isinstance(values["BUNDLE"], str):
        raise ValueError("const BUNDLE is not a string")
    if not (isinstance(lengths, list) and all(
            isinstance(part, list) and len(part) == 2 and isinstance(part[0], str) and
            isinstance(part[1], int) and part[1] >= 0 for part in lengths)):
        raise ValueError("const PARTS is not a list of names and lengths")
    names = [name for name, _ in lengths]
    if names != list(BUNDLE):
        raise ValueError(f"its bundle holds the parts {', '.join(names) or 'none'}, where "
                         f"{', '.join(BUNDLE)} belong, in that order")
    try:
        return unbundle(values["BUNDLE"], lengths)
    except binascii.Error as error:
        raise ValueError(f"const BUNDLE is not base64: {error}") from error
    except zlib.error as error:
        raise ValueError(f"const BUNDLE is not one zlib stream: {error}") from error
