# SPDX-License-Identifier: MIT
"""A release made again from its commit, as the commit's own tools make
it: a scratch clone of the repository at the commit, and that clone's
tools/release, into a directory of its own, which a file REMADE marks as
a remake.  It is made once and kept where it is asked to lie (Kept): the
check compares every artifact of a release with it, and the self-test
hands the remake of the undamaged release to the check of its damaged
copy; the check makes the last release's packages the same way.

What lies in such a directory is used only when whoever hands it in
vouches for it with its digest (DIR=DIGEST), the one that the check that
made it wrote beside it (DIR.sha256) and printed: a directory holds
whatever was last put there, and a mark in it proves nothing, since the
same damage put into a release and into its remake would pass.  Without a
digest, or with one that its files do not give, the remake is made anew
there."""

import hashlib
import os
import re
import shutil
import subprocess

from . import packing, tables

# What a directory of a remake holds: the release's artifacts,
# record-demo..., and SHA256SUMS, and the mark that a remake made it.
RELEASE_FILE = re.compile(r"record-demo[-_].+|SHA256SUMS|REMADE")
MARK = "REMADE"


def mark_text(commit):
    """What a remake's mark says: that it is the commit's own release,
    remade, not a copy of a release whose every byte would match."""
    return f"the release of {commit.sha}, made again by its own tools/release\n"


class Failed(Exception):
    """The remake could not be made; the message says why."""


def last_lines(text, count=6):
    """The end of what a tool said, on one line."""
    return " / ".join(text.strip().splitlines()[-count:])


def unusable(directory, commit, tools=None):
    """Why directory does not hold the remake of commit made with tools,
    this machine's record (a buildinfo.Record), where they are given; None
    where it does."""
    try:
        with open(os.path.join(directory, MARK), encoding="utf-8") as file:
            if file.read() != mark_text(commit):
                return f"{directory} holds the remake of another commit"
    except (OSError, UnicodeDecodeError):
        return f"{directory} holds no remake"
    sums = os.path.join(directory, "SHA256SUMS")
    if not os.path.isfile(sums):
        return f"{directory} holds no release"
    with open(sums, encoding="utf-8", errors="replace") as file:
        if file.read() != packing.sums_text(directory, besides=(MARK,)):
            return f"the SHA256SUMS of {directory} is not that of its files"
    try:
        sha = packing.archived_commit(directory)
    except packing.Failed as failure:
        return str(failure)
    if sha != commit.sha:
        return f"{directory} holds the release of {sha}"
    if tools is None:
        return None
    record = os.path.join(directory, tables.artifact_file("buildinfo", commit.version))
    try:
        with open(record, encoding="utf-8") as file:
            if file.read() != tools.text():
                return f"{directory} was made with other tools than this machine's"
    except (OSError, UnicodeDecodeError):
        return f"{directory} holds no record of its tools"
    return None


def digest(directory):
    """What vouches for a kept release: the SHA-256 of its mark and its
    SHA256SUMS, which name the commit and every artifact's bytes."""
    found = hashlib.sha256()
    for name in (MARK, "SHA256SUMS"):
        with open(os.path.join(directory, name), "rb") as file:
            found.update(file.read())
    return found.hexdigest()


class Kept:
    """Where a release made again from its commit is kept: a directory,
    and the digest that its caller vouches for it with, if any."""

    def __init__(self, directory, vouched=None):
        self.directory = directory
        self.vouched = vouched

    @classmethod
    def parse(cls, argument):
        """DIR or DIR=DIGEST, as the check and the self-test take it."""
        directory, _, vouched = argument.partition("=")
        if vouched and not re.fullmatch(r"[0-9a-f]{64}", vouched):
            raise SystemExit(f"{argument}: the digest after = is 64 hex digits")
        return cls(os.path.abspath(directory), vouched or None)

    def unusable(self, commit, tools=None):
        """Why the directory cannot be used as the release of commit (made
        with tools, where they are given); None where it can."""
        if self.vouched is None:
            return f"nothing vouches for what {self.directory} holds"
        reason = unusable(self.directory, commit, tools)
        if reason is None and digest(self.directory) != self.vouched:
            reason = f"{self.directory} does not hold what its digest vouches for"
        return reason

    def make_unless_there(self, root, commit, work, tools=None, only=()):
        """Makes the release of commit there, unless it is there already
        and vouched for; returns whether it was made now."""
        if self.unusable(commit, tools) is None:
            return False
        make(root, commit, self.directory, work, only)
        self.vouched = digest(self.directory)
        with open(self.directory + ".sha256", "w", encoding="utf-8") as file:
            file.write(self.vouched + "\n")
        return True


def make(root, commit, directory, work, only=()):
    """The release of commit, made into directory by the commit's own
    tools/release in a clone of root in work (an empty directory), of the
    artifacts only names (all where it is empty); what directory held
    before, a release or nothing, is replaced."""
    if os.path.isdir(directory):
        others = [name for name in os.listdir(directory) if not RELEASE_FILE.fullmatch(name)]
        if others:
            raise Failed(f"{directory} holds {', '.join(sorted(others)[:3])}, which no release "
                         "holds, so no remake replaces it")
        shutil.rmtree(directory)
    elif os.path.lexists(directory):
        raise Failed(f"{directory} is not a directory, so no remake is made there")
    clone = os.path.join(work, "record-demo")
    for command in (["git", "clone", "--quiet", "--no-checkout", root, clone],
                    ["git", "-C", clone, "checkout", "--quiet", "--detach", commit.sha]):
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        if done.returncode:
            raise Failed(f"cannot clone {commit.sha}: {last_lines(done.stderr)}")
    done = subprocess.run([os.path.join(clone, "tools", "release"), directory,
                           *(["--only", *only] if only else [])],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          check=False)
    if done.returncode:
        raise Failed(f"the commit's own tools/release fails: {last_lines(done.stdout)}")
    with open(os.path.join(directory, MARK), "w", encoding="utf-8") as file:
        file.write(mark_text(commit))
