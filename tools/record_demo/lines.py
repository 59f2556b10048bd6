# SPDX-License-Identifier: MIT
"""docs/report-lines.txt: what each line of the report means and the notes
that go with them, by the kinds of target they hold for."""

import os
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
        out.append(f"{row.printed:<{width}}{row.number:>2}  {row.explanation}".rstrip())
    out += ["```", "",
            "(The right-hand column is commentary; the program prints only the left.)", ""]
    for row in notes(None, root):
        out += textwrap.wrap(row.explanation, 75, initial_indent="- ", subsequent_indent="  ",
                             break_long_words=False, break_on_hyphens=False)
    return "\n".join(out) + "\n"
