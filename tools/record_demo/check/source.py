# SPDX-License-Identifier: MIT
"""The source tarball: the same bytes as git archive of its commit, and,
unpacked into an empty directory, a tree that builds, runs and passes its
tests with the README's own two commands."""

import os
import re
import subprocess

from .. import packing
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
    unpacked = context.scratch_directory("source")
    if run(["tar", "-xzf", path, "-C", unpacked]).returncode:
        report.fail("source", "cannot be unpacked")
        return None
    tree = os.path.join(unpacked, top)
    with open(os.path.join(tree, "README.md"), encoding="utf-8") as file:
        readme = file.read().splitlines()
    commands = {}
    for failure, pattern in README_COMMANDS:
        commands[failure] = next((line for line in readme if re.fullmatch(pattern, line)), None)
        if commands[failure] is None:
            report.fail(failure, f"its README shows no command of the form {pattern}")
    if commands["readme-run"]:
        done = run(["sh", "-c", commands["readme-run"]], cwd=tree,
                   stderr=subprocess.STDOUT, stdout=subprocess.PIPE)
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
        done = run(["sh", "-c", commands["readme-test"]], cwd=tree,
                   stderr=subprocess.STDOUT, stdout=subprocess.PIPE)
        if done.returncode:
            report.fail("readme-test", f"the README's build-and-test command fails: "
                        f"{short(done.stdout[-3000:], lines=12)}")
        else:
            passed = re.search(r".*tests passed.*", done.stdout)
            report.hold(f"the README's build-and-test command passes: "
                        f"{passed.group(0) if passed else ''}")
    return None
