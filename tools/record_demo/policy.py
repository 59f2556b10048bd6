# SPDX-License-Identifier: MIT
"""The release gate's policy, tools/policy.txt: what a user may meet in a
release, rule by rule, each with its reason, read once.  The check has a
reading for every rule that this module knows (RULES, with the fields
each reads), and refuses a policy that lacks one of them, names one it
does not know, or leaves out a field or a reason, so that a rule can be
loosened only by changing the policy, which the changelog must then say
(changed_since)."""

import os
import subprocess
from dataclasses import dataclass

from . import failures, tables

PATH = os.path.join("tools", "policy.txt")

# Every rule, with the fields that its reading takes from the policy.
RULES = {
    "control-fields": ("Fields",), "rpm-tags": ("Tags",),
    "maintainer-scripts": ("Deb-Control-Files",), "paths": ("Under",), "owners": ("Owner",),
    "special-modes": ("Forbidden",), "line-ends": ("Archives",), "depends": (),
    "requires": (), "license": ("Files", "Template"), "spdx": ("Identifier", "Exempt"),
    "stderr": (), "writes": (), "unproven": (), "csp": ("Policy",),
    "loads": ("Attributes", "Meta"), "requests": (), "storage": ("APIs",), "findings": (),
    "runner": (), "version-name": (), "release-date": (), "policy-changelog": ("Names",),
    "claim": ("Words",), "uname": (), "page-size": ("Pages",),
}


@dataclass(frozen=True)
class Rule:
    name: str
    fields: dict    # field: its value, as the policy writes it
    why: str

    def words(self, field):
        """A field's value as words."""
        return tuple(self.fields[field].split())

    def lines(self, field):
        """A field of several lines, one item a line, "." for an empty
        line."""
        lines = self.fields[field].split("\n")
        if lines and not lines[0].strip():
            lines = lines[1:]
        return tuple("" if line.strip() == "." else line.strip() for line in lines)

    def table(self, field):
        """A field of lines "KEY: VALUE", as a dict."""
        found = {}
        for line in self.lines(field):
            key, _, value = line.partition(":")
            found[key.strip()] = value.strip()
        return found


def parse(text, where=PATH):
    """The rules of a policy's text, by name; stops, saying what is wrong,
    where it is not one that the check can hold a release to."""
    from debian import deb822   # pylint: disable=import-outside-toplevel
    rules = {}
    lines = [line for line in text.splitlines(True) if not line.startswith("#")]
    for paragraph in deb822.Deb822.iter_paragraphs(lines):
        name = paragraph.get("Rule", "")
        if name not in RULES:
            raise SystemExit(f"{where}: no reading of the check holds a release to a rule "
                             f"called '{name}' (tools/record_demo/policy.py knows "
                             f"{', '.join(RULES)})")
        if name in rules:
            raise SystemExit(f"{where}: the rule {name} is written twice")
        wanted = set(RULES[name]) | {"Rule", "Why"}
        if set(paragraph) != wanted:
            raise SystemExit(f"{where}: the rule {name} has the fields "
                             f"{', '.join(paragraph)}, where {', '.join(sorted(wanted))} "
                             "belong")
        if not paragraph["Why"].strip():
            raise SystemExit(f"{where}: the rule {name} gives no reason")
        if failures.unknown([name]):
            raise SystemExit(f"{where}: the rule {name} is no failure of tools/failures.txt")
        rules[name] = Rule(name, {k: v for k, v in paragraph.items() if k not in ("Rule", "Why")},
                           " ".join(paragraph["Why"].split()))
    missing = [name for name in RULES if name not in rules]
    if missing:
        raise SystemExit(f"{where} leaves out {', '.join(missing)}: a rule is loosened in the "
                         "policy, never by leaving it out")
    return rules


def read(root=tables.ROOT):
    """The policy that the tree at root holds."""
    path = os.path.join(root, PATH)
    with open(path, encoding="utf-8") as file:
        return parse(file.read(), path)


def text_at(root, sha):
    """The policy's text at a commit, or None where it has none."""
    done = subprocess.run(["git", "-C", root, "show", f"{sha}:{PATH}"], capture_output=True,
                          text=True, check=False)
    return done.stdout if done.returncode == 0 else None


def changed_since(root, sha, last):
    """Whether the policy of commit sha differs from that of the last
    release (a tables.Commit, or None where there is none)."""
    if last is None:
        return False
    return text_at(root, sha) != text_at(root, last.sha)


def entry_of(changelog, version):
    """The text of a changelog's entry for version (a release X.Y.Z), or
    of its Unreleased section where version is None."""
    heading = "## [Unreleased]" if version is None else f"## [{version}]"
    lines = changelog.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith(heading)), None)
    if start is None:
        return ""
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
               len(lines))
    return "\n".join(lines[start + 1:end])


def unannounced(root, commit, last, rules):
    """Why the commit's changelog does not say that its policy changed
    since the last release, or None where it does or nothing changed."""
    if not changed_since(root, commit.sha, last):
        return None
    changelog = tables.git(root, "show", f"{commit.sha}:CHANGELOG.md")
    released = commit.version == commit.numeric_version
    entry = entry_of(changelog, commit.numeric_version if released else None)
    names = rules["policy-changelog"].words("Names")
    if any(name in entry for name in names):
        return None
    where = f"its entry for {commit.numeric_version}" if released else \
        "its Unreleased section"
    return (f"the policy differs from that of the last release, {last.version}, and the "
            f"changelog does not say so: {where} names no {' or '.join(names)}")
