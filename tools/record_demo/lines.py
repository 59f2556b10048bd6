# SPDX-License-Identifier: MIT
"""docs/report-lines.txt: what each line of the report means and the notes
that go with them, by the kinds of target they hold for."""

import os
import re
import textwrap
from dataclasses import dataclass

from . import tables

TABLE = os.path.join("docs", "report-lines.txt")
LINES = 17


@dataclass(frozen=True)
class Row:
    """One row of the table."""

    what: str
    number: int
    platforms: tuple
    sample: str
    text: str

    def holds_for(self, kind):
        return self.platforms == ("all",) or kind in self.platforms

    @property
    def printed(self):
        """The line as the sample run printed it."""
        return "" if self.sample == "-" else self.sample

    @property
    def explanation(self):
        return "" if self.text == "-" else self.text


def rows(root=tables.ROOT):
    """Every row, in the table's order, once it is known that each kind of
    target has one row of every line and its notes numbered from 1."""
    path = os.path.join(root, TABLE)
    kinds = sorted({target.kind for target in tables.targets(root)})
    found = []
    for number, fields in tables.rows(path):
        if len(fields) != 5:
            raise SystemExit(f"{path}:{number}: not five fields")
        what, position, platforms, sample, text = fields
        platforms = tuple(platforms.split(","))
        if what not in ("line", "note"):
            raise SystemExit(f"{path}:{number}: neither line nor note: {what}")
        if platforms != ("all",) and not set(platforms) <= set(kinds):
            raise SystemExit(f"{path}:{number}: platforms must be all or some of "
                             f"{','.join(kinds)}, not {','.join(platforms)}")
        if not position.isdigit():
            raise SystemExit(f"{path}:{number}: not a number: {position}")
        found.append(Row(what, int(position), platforms, sample, text))
    for kind in kinds:
        for what, count in (("line", LINES), ("note", None)):
            numbers = [row.number for row in found if row.what == what and row.holds_for(kind)]
            if numbers != list(range(1, (count or len(numbers)) + 1)):
                raise SystemExit(f"{path}: the {what}s for {kind} are numbered "
                                 f"{' '.join(map(str, numbers)) or 'nowhere'}, not 1 to "
                                 f"{count or len(numbers)} in order")
    return found


def lines(kind, root=tables.ROOT):
    """The seventeen lines' rows for one kind of target, in order."""
    return [row for row in rows(root) if row.what == "line" and row.holds_for(kind)]


def notes(kind=None, root=tables.ROOT):
    """The notes for one kind of target, or every note, in order."""
    return [row for row in rows(root)
            if row.what == "note" and (kind is None or row.holds_for(kind))]


def readme_block(root=tables.ROOT):
    """The README's "What it shows" below its heading: the sample run of
    the native target with each line explained, then every note."""
    sample = lines("native", root)
    width = max(len(row.printed) for row in sample) + 4
    out = ["A sample run, with each line explained:", "", "```text"]
    for row in sample:
        # A text block shows Markdown as it stands: no code marks there.
        plain = row.explanation.replace("`", "")
        out.append(f"{row.printed:<{width}}{row.number:>2}  {plain}".rstrip())
    out += ["```", "",
            "(The right-hand column is commentary; the program prints only the left.)", ""]
    for row in notes(None, root):
        out += textwrap.wrap(row.explanation, 75, initial_indent="- ", subsequent_indent="  ",
                             break_long_words=False, break_on_hyphens=False)
    return "\n".join(out) + "\n"




# The manual page's blocks, in roff.
def roff_literal(text):
    """Text that roff prints as it stands: a backslash as itself, and each
    hyphen a minus sign, as in a command or a number."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def roff_text(markdown):
    """Markdown with `code` only as roff's text: code in bold, as it
    stands; elsewhere a hyphen before a digit is a minus sign."""
    return "".join(f"\\fB{roff_literal(part)}\\fP" if i % 2 else
                   re.sub(r"(?<![\w-])-(?=[0-9])", r"\\-", part.replace("\\", "\\e"))
                   for i, part in enumerate(markdown.split("`")))


def roff_line(text):
    """A line of roff's input that is text, even where it begins as a
    request would."""
    return f"\\&{text}" if text.startswith((".", "'")) or not text else text


def roff_sentences(text):
    """Filled text as roff wants it: one sentence to a line, so that it
    knows where each ends."""
    return [roff_line(sentence) for sentence in re.split(r"(?<=[.!?]) +(?=[A-Z])", text)]


def manual_lines(root=tables.ROOT):
    """The manual's account of the report: the native target's sample run
    as a list of its lines, each with what it means, then every note."""
    # The list's items are not spaced out, so that the report stands as
    # it is printed, a record to a stretch.
    out = ["A sample run, each line with what it means:", ".PD 0"]
    for row in lines("native", root):
        said = [part for part in (row.printed and f"`{row.printed}`", row.explanation) if part]
        out += [".TP 4", str(row.number)]
        if said:
            out += roff_sentences(" \\(em ".join(roff_text(part) for part in said))
    out.append(".PD")
    for row in notes(None, root):
        out += [".PP", *roff_sentences(roff_text(row.explanation))]
    return "\n".join(out) + "\n"


def manual_sample(root=tables.ROOT):
    """The manual's example of a run: the native target's sample, as the
    program prints it."""
    printed = [roff_line(roff_literal(row.printed)) for row in lines("native", root)]
    return "\n".join([".RS", ".nf", "$ record\\-demo", *printed, ".fi", ".RE"]) + "\n"
