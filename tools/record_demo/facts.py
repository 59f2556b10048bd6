# SPDX-License-Identifier: MIT
"""docs/platform-facts.txt: what record-demo does differently from
platform to platform, in the words that the documents say it in, each
row tied to what the suites of its platforms find; and the check that
every suite's findings are its row's."""

import os
import textwrap
from dataclasses import dataclass

from . import junit, lines, presets, tables

TABLE = os.path.join("docs", "platform-facts.txt")


@dataclass(frozen=True)
class Row:
    fact: str
    platforms: tuple
    found: dict
    text: str


def rows(root=tables.ROOT):
    """Every row, in the table's order, once it is known that the rows of
    each fact stand together and name kinds and targets that there are."""
    path = os.path.join(root, TABLE)
    targets = tables.targets(root)
    known = {t.kind for t in targets} | {t.label for t in targets}
    found = []
    for number, fields in tables.rows(path):
        if len(fields) != 4:
            raise SystemExit(f"{path}:{number}: not four fields")
        fact, platforms, findings, text = fields
        platforms = tuple(platforms.split(","))
        if not set(platforms) <= known:
            raise SystemExit(f"{path}:{number}: no such kind or target: "
                             f"{', '.join(sorted(set(platforms) - known))}")
        pairs = [pair.strip().partition("=") for pair in findings.split(",")]
        if not all(name and equals and value for name, equals, value in pairs):
            raise SystemExit(f"{path}:{number}: found is not NAME=VALUE, ...: {findings}")
        if found and found[-1].fact != fact and fact in {row.fact for row in found}:
            raise SystemExit(f"{path}:{number}: the rows of {fact!r} do not stand together")
        found.append(Row(fact, platforms, {name: value for name, _, value in pairs}, text))
    return found


def facts(root=tables.ROOT):
    """Each fact with its rows, in the table's order."""
    grouped = {}
    for row in rows(root):
        grouped.setdefault(row.fact, []).append(row)
    return grouped


def row_for(fact_rows, target):
    """The row of a fact that holds for a target: the one that names it,
    else the one that names its kind; None where none does."""
    named = [row for row in fact_rows if target.label in row.platforms]
    kind = [row for row in fact_rows if target.kind in row.platforms]
    chosen = named or kind
    return chosen[0] if len(chosen) == 1 else None


# The documents' blocks.
def markdown(root=tables.ROOT):
    """The facts as a list in Markdown, one item each."""
    out = []
    for fact, fact_rows in facts(root).items():
        said = f"**{fact}.** " + " ".join(row.text for row in fact_rows)
        out += textwrap.wrap(said, 75, initial_indent="- ", subsequent_indent="  ",
                             break_long_words=False, break_on_hyphens=False)
    return "\n".join(out) + "\n"


def manual(root=tables.ROOT):
    """The facts as the manual page's tagged paragraphs, in roff."""
    out = []
    for fact, fact_rows in facts(root).items():
        out += [".TP", f".B {fact}"]
        for row in fact_rows:
            out += lines.roff_sentences(lines.roff_text(row.text))
    return "\n".join(out) + "\n"


# What the suites found.
def platform_of(configure, targets):
    """The target that a configure preset builds for: the one whose preset
    it is, or the native one, which every preset of a build type builds
    for."""
    return next((t for t in targets if t.kind != "native" and t.preset == configure),
                next(t for t in targets if t.kind == "native"))


def disagreements(root=tables.ROOT):
    """Where a suite's findings, in the results of its last run, are not
    those of the row that covers its platform: one line each.  Results
    that are missing, or that hold a finding twice over, count too."""
    targets = tables.targets(root)
    grouped = facts(root)
    problems = []
    for _, test, _, configure, _ in presets.test_steps(root):
        path = os.path.join(root, "build", "junit", f"{test}.xml")
        if not os.path.exists(path):
            problems.append(f"{test}: no results of its suite ({path}): run its workflow "
                            "preset, or .ci/workflows, first")
            continue
        findings = junit.read(path).facts
        target = platform_of(configure, targets)
        for fact, fact_rows in grouped.items():
            names = {name for row in fact_rows for name in row.found}
            row = row_for(fact_rows, target)
            wanted = row.found if row else {}
            seen = {name: values for name, values in findings.items() if name in names}
            twice = {name: values for name, values in seen.items() if len(values) > 1}
            if twice:
                problems.append(f"{test}: {fact}: the suite found more than one value of "
                                f"{', '.join(f'{n} ({sorted(v)})' for n, v in twice.items())}")
                continue
            got = {name: next(iter(values)) for name, values in seen.items()}
            if got != wanted:
                said = ", ".join(f"{n}={v}" for n, v in sorted(got.items())) or "nothing"
                says = ", ".join(f"{n}={v}" for n, v in sorted(wanted.items())) or "nothing"
                where = f"the row for {', '.join(row.platforms)}" if row else "no row"
                problems.append(f"{test} ({target.label}): {fact}: the suite found {said}, "
                                f"but {where} of {TABLE} says {says}")
    return problems
