# SPDX-License-Identifier: MIT
"""The source tarball: the same bytes as git archive of its commit; every
file of it under the MIT license (its SPDX-License-Identifier, and each
license file the policy's text); the release's version name the one that
its commit's place in the history gives, its date in the changelog that
of the commit that cut it, and a policy that changed since the last
release said so in its changelog entry; and, unpacked into an empty
directory, a tree that builds, runs and passes its tests with the
README's own two commands, run in a sandbox as the user nobody."""

import os
import re
import subprocess
import tarfile
import time

from .. import packing, policy, sandbox, tables
from . import licenses
from .commands import run
from .report import short

# The README's two commands, as a newcomer copies them.
README_COMMANDS = (("readme-run", r"cmake -S \. -B build/release && .*"),
                   ("readme-test", r"cmake -S \. -B build/test .*"))


def check(context, artifact, report):
    path = context.artifact_path(artifact.name)
    top = artifact.name.removesuffix(".tar.gz")
    with open(path, "rb") as file:
        found = file.read()
    wanted = packing.source_tarball(context.root, context.commit)
    if found != wanted:
        report.fail("source", "is not git archive of its commit, as gzip -9n packs it: "
                    f"{context.differences(artifact.name, wanted, found)}")
    else:
        report.hold("the same bytes as git archive of its commit")
    check_history(context, report)
    try:
        with tarfile.open(path, "r:gz") as archive:
            files = {m.name.removeprefix(f"{top}/"): archive.extractfile(m).read()
                     for m in archive.getmembers() if m.isfile()}
    except (tarfile.TarError, OSError, EOFError) as error:
        report.fail("source", f"cannot be read: {error}")
        return None
    licenses.check_source(context, report, files)
    licenses.check_files(context, report, files)
    unpacked = context.scratch_directory("source")
    if run(["tar", "-xzf", path, "-C", unpacked]).returncode:
        report.fail("source", "cannot be unpacked")
        return None
    sandbox.prepare(unpacked)
    tree = os.path.join(unpacked, top)
    with open(os.path.join(tree, "README.md"), encoding="utf-8") as file:
        readme = file.read().splitlines()
    commands = {}
    for failure, pattern in README_COMMANDS:
        commands[failure] = next((line for line in readme if re.fullmatch(pattern, line)), None)
        if commands[failure] is None:
            report.fail(failure, f"its README shows no command of the form {pattern}")
    if commands["readme-run"]:
        done = in_sandbox(context, unpacked, tree, commands["readme-run"])
        output = os.path.join(unpacked, "report")
        with open(output, "w", encoding="utf-8") as file:
            file.write("".join(line + "\n" for line in done.stdout.splitlines()[-17:]))
        if done.returncode:
            report.fail("readme-run", f"the README's build-and-run command fails: "
                        f"{short(done.stdout[-2000:])}")
        elif run([context.judge, output]).returncode:
            report.fail("readme-run", "the README's build-and-run command does not end "
                        "with the well-formed report")
        else:
            report.hold("the README's build-and-run command prints the report")
    if commands["readme-test"]:
        done = in_sandbox(context, unpacked, tree, commands["readme-test"])
        if done.returncode:
            report.fail("readme-test", f"the README's build-and-test command fails: "
                        f"{short(done.stdout[-3000:], lines=12)}")
        else:
            passed = re.search(r".*tests passed.*", done.stdout)
            report.hold(f"the README's build-and-test command passes: "
                        f"{passed.group(0) if passed else ''}")
    return None


def in_sandbox(context, unpacked, tree, command):
    """The README's command, run by a shell in the tree as a newcomer runs
    it, in a sandbox where only the unpacked source can be written."""
    return sandbox.run(["sh", "-c", f"cd {tree} && {command}"], readable=[context.scratch],
                       writable=[unpacked], home=unpacked, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, env=sandbox.environment(
                           unpacked, CMAKE_BUILD_PARALLEL_LEVEL=str(context.jobs),
                           CTEST_PARALLEL_LEVEL=str(context.jobs)))


def changelogs(root, shas):
    """The CHANGELOG.md of each commit, "" where it has none."""
    done = subprocess.run(["git", "-C", root, "cat-file", "--batch"],
                          input="".join(f"{sha}:CHANGELOG.md\n" for sha in shas).encode(),
                          capture_output=True, check=True).stdout
    texts, at = [], 0
    for _ in shas:
        header_end = done.index(b"\n", at)
        header = done[at:header_end].decode()
        if header.endswith(" missing"):
            texts.append("")
            at = header_end + 1
            continue
        size = int(header.split()[2])
        texts.append(done[header_end + 1:header_end + 1 + size].decode("utf-8", "replace"))
        at = header_end + 1 + size + 1
    return texts


def heading(version):
    return re.compile(rf"(?m)^## \[{re.escape(version)}\] - (\d{{4}}-\d{{2}}-\d{{2}})$")


def check_history(context, report):
    """The version name that the commit's place in its history gives: its
    VERSION, X.Y.Z, where it is the commit that cut X.Y.Z (the newest on
    its first-parent line whose changelog has X.Y.Z's heading and whose
    parent's has not) and lists nothing unreleased; else the snapshot
    X.Y.Z+gitYYYYMMDDThhmmss.HASH of its committer time in UTC.  The
    changelog dates X.Y.Z on the day, in UTC, of the commit that cut it.
    And the policy that changed since the last release is named in the
    changelog's entry."""
    commit = context.commit
    numbers = commit.numeric_version
    history = tables.git(context.root, "rev-list", "--first-parent", commit.sha).split()
    texts = changelogs(context.root, history)
    pattern = heading(numbers)
    cut = None
    for index, (sha, text) in enumerate(zip(history, texts)):
        parent = texts[index + 1] if index + 1 < len(texts) else ""
        if pattern.search(text) and not pattern.search(parent):
            cut = sha
            break
    if cut is None:
        report.fail("version-name", f"no commit of its history cut {numbers}: none adds "
                    f"\"## [{numbers}] - DATE\" to CHANGELOG.md")
        return
    own = texts[0]
    if cut == commit.sha and tables.lists_nothing_unreleased(own):
        wanted = numbers
    else:
        stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime(commit.epoch))
        wanted = f"{numbers}+git{stamp}.{commit.sha[:12]}"
    if commit.version != wanted:
        report.fail("version-name", f"the release is named {commit.version}, where its commit "
                    f"gives {wanted}: " + (f"it is the commit that cut {numbers}"
                                           if cut == commit.sha else
                                           f"{numbers} was cut by {cut[:12]}, before it"))
    cut_epoch = int(tables.git(context.root, "show", "-s", "--format=%ct", cut))
    dated = pattern.search(own).group(1)
    day = time.strftime("%Y-%m-%d", time.gmtime(cut_epoch))
    if dated != day:
        report.fail("release-date", f"CHANGELOG.md dates {numbers} {dated}, where the commit "
                    f"that cut it, {cut[:12]}, was made on {day} (UTC)")
    why = policy.unannounced(context.root, commit, context.last_release, context.policy)
    if why:
        report.fail("policy-changelog", why)
