# SPDX-License-Identifier: MIT
"""What the standard judges say of record-demo's packages and programs,
and which of it tools/accepted.txt accepts: lintian over each .deb,
rpmlint over the rpm, hardening-check (devscripts) and checksec over an
ELF program, pesec (pev) over a PE program.  The release and the check read each judge
through here, so that a finding is worded, and accepted, one way."""

import json
import os
import re
import subprocess
import tempfile
from dataclasses import dataclass

from . import tables

TABLE = os.path.join("tools", "accepted.txt")
RPMLINT_CONFIG = os.path.join("tools", "rpmlint.toml")

# Which judges read which programs, by the format's family.
PROGRAM_JUDGES = {"elf": ("hardening-check", "checksec"), "pe": ("pesec",)}
JUDGES = ("lintian", "rpmlint") + tuple(j for judges in PROGRAM_JUDGES.values() for j in judges)

# What each of the places that a row may be about is given: a protection,
# a way of linking, or a target.
WHERE = {"every": 0, "not-shown": 1, "linked": 1, "target": 1}

# checksec's fields that say something of the program, each with the
# value that a protected one has; its counts of fortified calls are not
# findings.
CHECKSEC_GOOD = {"relro": "full", "canary": "yes", "nx": "yes", "pie": "yes", "rpath": "no",
                 "runpath": "no", "symbols": "no", "fortify_source": "yes"}


class Unreadable(Exception):
    """A judge could not read what it was given; the message says what it
    said."""


@dataclass(frozen=True)
class Accepted:
    """One row of tools/accepted.txt."""

    judge: str
    finding: str
    where: tuple   # ("every",), ("not-shown", PROTECTION), ("linked", LINK), ("target", NAME)
    why: str


def accepted(root=tables.ROOT):
    """Every row of the table."""
    path = os.path.join(root, TABLE)
    found = []
    for number, fields in tables.rows(path):
        if len(fields) != 4:
            raise SystemExit(f"{path}:{number}: not four fields")
        judge, finding, where, why = fields
        where = tuple(where.split())
        if judge not in JUDGES:
            raise SystemExit(f"{path}:{number}: no such judge: {judge} (the judges are "
                             f"{' '.join(JUDGES)})")
        if not where or where[0] not in WHERE or len(where) != 1 + WHERE[where[0]]:
            raise SystemExit(f"{path}:{number}: where is every, not-shown PROTECTION, linked "
                             f"LINK or target NAME, not {' '.join(where)}")
        found.append(Accepted(judge, finding, where, why))
    return found


def unaccepted(rows, judge, findings, applies):
    """The findings of a judge that no row accepts; applies(where) says
    whether a row's where holds for what the judge read."""
    return [finding for finding in findings
            if not any(row.judge == judge and row.finding == finding and applies(row.where)
                       for row in rows)]


def _run(command, own=()):
    """The judge's run, each variable of own (HOME, TMPDIR) naming a
    directory of its own that is removed after it, since judges leave
    files there."""
    with tempfile.TemporaryDirectory(prefix=f"record-demo-{command[0]}-") as scratch:
        return subprocess.run(command, capture_output=True, text=True, check=False,
                              env=dict(os.environ, **{name: scratch for name in own}))


def lintian(path):
    """What lintian says of a .deb, informational tags included: each tag
    as "X: TAG ARGS", X its severity (E, W, I, P, X, O, N), without the
    package's name."""
    # lintian leaves files of its own in TMPDIR (mldbm-elf-*).
    done = _run(["lintian", "-I", "--fail-on", "none", path], own=("TMPDIR",))
    tag = re.compile(r"([EWIPXON]): [^\s:]+(?: [a-z]+)?: (.*?)\s*")
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    said = [tag.fullmatch(line) for line in lines]
    # It says that it cannot read a package on standard error, and exits
    # 2; a tag does not change its status with --fail-on none.
    if done.returncode != 0 or not all(said):
        raise Unreadable((done.stderr or done.stdout).strip()[-600:])
    return [f"{found.group(1)}: {found.group(2)}" for found in said]


def rpmlint(root, path):
    """What rpmlint, configured by the commit's tools/rpmlint.toml, says of
    an rpm: each error, warning and note, as "E: TAG ARGS"."""
    # rpmlint opens rpm's database, which Debian's rpm keeps in HOME, and
    # writes its own settings there.
    done = _run(["rpmlint", "-c", os.path.join(root, RPMLINT_CONFIG), path],
                own=("HOME", "TMPDIR"))
    said = re.findall(r"(?m)^[^\s:]+: ([EWI]: .*?)\s*$", done.stdout)
    # 0 is clean, 64 and 66 are errors and warnings found; anything else
    # is rpmlint failing to read the package, which it says on standard
    # error.
    if done.returncode not in (0, 64, 66) or (done.returncode and not said):
        raise Unreadable((done.stderr or done.stdout).strip()[-600:])
    return said


def judge_program(judge, path):
    """What one judge says is missing or doubtful in a program: each of
    hardening-check's lines that does not say yes, checksec's fields that
    do not have a protected program's value, or pesec's lines that do not
    say yes."""
    if judge == "hardening-check":
        # It says which architecture objdump cannot disassemble on
        # standard error, and exits 1 for any finding.
        done = _run(["hardening-check", path])
        lines = [line.strip() for line in done.stdout.splitlines()[1:] if ": " in line]
        if done.returncode not in (0, 1) or not lines:
            raise Unreadable((done.stderr or done.stdout).strip()[-600:])
        return [line for line in lines if not line.split(": ", 1)[1].startswith("yes")]
    if judge == "checksec":
        done = _run(["checksec", "--output=json", f"--file={path}"])
        try:
            fields = next(iter(json.loads(done.stdout).values()))
        except (ValueError, StopIteration, AttributeError) as error:
            raise Unreadable((done.stderr or done.stdout).strip()[-600:]) from error
        return [f"{field}: {fields.get(field, 'missing')}" for field, good in
                CHECKSEC_GOOD.items() if fields.get(field) != good]
    if judge == "pesec":
        done = _run(["pesec", path])
        lines = [re.sub(r":\s+", ": ", line.strip(), count=1) for line in done.stdout.splitlines()
                 if ":" in line]
        if done.returncode or not lines:
            raise Unreadable((done.stderr or done.stdout).strip()[-600:])
        return [line for line in lines if not line.endswith(": yes")]
    raise ValueError(judge)
