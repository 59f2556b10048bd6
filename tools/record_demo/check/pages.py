# SPDX-License-Identifier: MIT
"""The page: an HTML file of this release, whose policy lets it load
nothing and run only its own script and style, and which runs the very
module that the release's WebAssembly archive holds."""

import base64
import html.parser
import json
import re
import tarfile

from .. import tables
from ..page import csp_hash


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
        report.fail("policy", problem)
    archive = tables.artifact_file("wasm", version, artifact.target)
    inside = context.program_row("wasm").path
    try:
        module = page_module(page)
    except ValueError as error:
        report.fail("module", f"holds no module as tools/page inlines it: {error}")
        return None
    try:
        with tarfile.open(context.artifact_path(archive), "r:gz") as tarball:
            released = tarball.extractfile(f"{archive.removesuffix('.tar.gz')}/{inside}").read()
    except (tarfile.TarError, OSError, EOFError, KeyError, AttributeError) as error:
        report.fail("module", f"cannot be compared with {archive}'s {inside}, which cannot "
                    f"be read: {error}")
        return None
    if module != released:
        first = next((i for i, (a, b) in enumerate(zip(module, released)) if a != b),
                     min(len(module), len(released)))
        report.fail("module", f"the module it runs is not the {inside} of {archive}: "
                    f"{len(module)} bytes where {len(released)} belong, the first "
                    f"difference at byte {first}")
    return (f"record-demo {version}; its policy lets it load nothing and run only its own "
            f"script and style; it runs {archive}'s {inside}, byte for byte")


class Page(html.parser.HTMLParser):
    """What a page holds, as a browser reads it: its text, its inline
    scripts and styles, and the policies that its meta elements set."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.text, self.scripts, self.styles, self.policies = [], [], [], []
        self.raw = None      # the script or style element that the parser is in
        self.inside = None   # the pieces of its text, if it is inline
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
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

    def handle_data(self, data):
        if self.raw is None:
            self.text.append(data)
        elif self.inside is not None:
            self.inside.append(data)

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


def page_module(page):
    """The module that a page runs, as tools/page inlines it: base64 in a
    JSON string, the value of `const MODULE` in the page's script.  Raises
    ValueError when there is none."""
    scripts = ["".join(piece) for piece in page.scripts if piece is not None]
    found = [m for script in scripts for m in
             re.finditer(r'\bconst MODULE = ("(?:[^"\\\n]|\\.)*");', script)]
    if len(found) != 1:
        raise ValueError(f"its scripts set const MODULE {len(found)} times, where once belongs")
    try:
        return base64.b64decode(json.loads(found[0].group(1)), validate=True)
    except ValueError as error:
        raise ValueError(f"const MODULE is not a string of base64: {error}") from error
