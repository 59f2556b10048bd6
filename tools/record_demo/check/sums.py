# SPDX-License-Identifier: MIT
"""SHA256SUMS: a checksum of every artifact in the directory, each one
right, and of nothing else."""

import hashlib
import os
import re


def check(context, artifact, report):
    path = context.artifact_path(artifact.name)
    if not os.path.exists(path):
        report.fail("sums", "missing, so the artifacts are not a complete release")
        return None
    present = sorted(n for n in os.listdir(context.directory) if n != artifact.name)
    listed, malformed, twice = {}, [], []
    with open(path, encoding="utf-8", errors="replace") as file:
        for line in file:
            found = re.fullmatch(r"([0-9a-f]{64})  (.+)", line.rstrip("\n"))
            if not found:
                malformed.append(line.strip()[:60])
            elif found.group(2) in listed:
                twice.append(found.group(2))
            else:
                listed[found.group(2)] = found.group(1)
    if malformed:
        report.fail("sums", f"lines that are not DIGEST  NAME: {'; '.join(malformed[:2])}")
    if twice:
        report.fail("sums", f"names an artifact twice: {' '.join(twice)}")
    wrong = []
    for name, digest in listed.items():
        try:
            with open(context.artifact_path(name), "rb") as file:
                if hashlib.sha256(file.read()).hexdigest() != digest:
                    wrong.append(name)
        except OSError:
            wrong.append(name)
    if wrong:
        report.fail("sums", f"does not match: {' '.join(wrong)}")
    if sorted(listed) != present:
        unlisted = sorted(set(present) - set(listed))
        absent = sorted(set(listed) - set(present))
        report.fail("sums", f"does not name exactly the artifacts in {context.directory}:"
                    + (f" not listed: {' '.join(unlisted)};" if unlisted else "")
                    + (f" listed but not there: {' '.join(absent)}" if absent else ""))
    return "every checksum matches"
