# SPDX-License-Identifier: MIT
"""The license as every artifact ships it: each file that the policy
names (LICENSE, LICENSE.txt, Debian's copyright) is the MIT license of
the policy's template word for word, only its copyright line free, in
whatever line ends it has, and Debian's copyright file the same in its
machine-readable form (DEP-5: License: Expat, the text indented, the
copyright in its own field); and every SPDX-License-Identifier of the
source says MIT, and every file of it that the policy does not exempt
has one.  A scanner that finds the license's words would call a text MIT
that adds to it; these are compared word by word."""

import fnmatch
import os
import re

from debian import deb822

HOLDER = "@HOLDER@"


def template(context):
    """The policy's license, as lines, and the index of its copyright
    line, which holds HOLDER."""
    lines = list(context.policy["license"].lines("Template"))
    return lines, next(i for i, line in enumerate(lines) if HOLDER in line)


def words(text):
    return text.split()


def difference(found, wanted):
    """Where two texts part, word by word, or None where they do not."""
    for number, (a, b) in enumerate(zip(found, wanted), 1):
        if a != b:
            return f"word {number} is '{a}' where '{b}' belongs"
    if len(found) != len(wanted):
        extra = found[len(wanted):]
        return (f"it goes on after the license: '{' '.join(extra[:8])}'" if extra else
                f"it stops after word {len(found)}, before '{' '.join(wanted[len(found):][:8])}'")
    return None


def license_problem(context, text):
    """Why text is not the policy's license with some copyright line, or
    None where it is: the words before its copyright line those of the
    template's heading, and the words after it the template's."""
    lines, at = template(context)
    prefix = lines[at].split(HOLDER)[0].strip()
    found = text.replace("\r\n", "\n").split("\n")
    index = next((i for i, line in enumerate(found) if line.strip().startswith(prefix)), None)
    if index is None:
        return f"it has no line that begins '{prefix}'"
    return difference(words("\n".join(found[:index])), words("\n".join(lines[:at]))) or \
        difference(words("\n".join(found[index + 1:])), words("\n".join(lines[at + 1:])))


def copyright_problem(context, text):
    """Why a Debian copyright file is not the policy's license in DEP-5's
    form, or None where it is."""
    lines, at = template(context)
    permission = words("\n".join(lines[at + 1:]))
    paragraphs = list(deb822.Deb822.iter_paragraphs(text.splitlines(True)))
    if len(paragraphs) != 3:
        return f"it has {len(paragraphs)} paragraphs, where DEP-5's header, Files: * and " \
            "License: Expat belong"
    header, files, license_paragraph = paragraphs
    if not header.get("Format", "").startswith("https://www.debian.org/doc/packaging-manuals/"
                                               "copyright-format/1.0"):
        return "its first paragraph is not DEP-5's header"
    if files.get("Files") != "*" or files.get("License") != "Expat" or \
            not files.get("Copyright", "").strip():
        return "its Files paragraph is not Files: *, a Copyright and License: Expat"
    name, _, body = license_paragraph.get("License", "").partition("\n")
    if name.strip() != "Expat" or set(license_paragraph) != {"License"}:
        return "its last paragraph is not License: Expat with its text"
    # Each line of its text is indented, and "." stands for an empty one.
    body = "\n".join("" if line.strip() == "." else line for line in body.split("\n"))
    return difference(words(body), permission)


def check_files(context, report, files):
    """files: each file of an artifact, by its path in it, with its bytes:
    each that the policy names is the license."""
    names = context.policy["license"].words("Files")
    for path in sorted(files):
        name = os.path.basename(path)
        if name not in names:
            continue
        try:
            text = files[path].decode("utf-8")
        except UnicodeDecodeError:
            report.fail("license", f"{path} is not UTF-8 text")
            continue
        problem = copyright_problem(context, text) if name == "copyright" else \
            license_problem(context, text)
        if problem:
            report.fail("license", f"{path} is not the MIT license of tools/policy.txt: "
                        f"{problem}")


def check_page(context, report, text):
    """The license that the page shows in its footer."""
    problem = license_problem(context, text)
    if problem:
        report.fail("license", f"the license in its footer is not the MIT license of "
                    f"tools/policy.txt: {problem}")


IDENTIFIER = re.compile(r"SPDX-License-Identifier:\s*([A-Za-z0-9.+-]+)")


def check_source(context, report, files):
    """files: every file of the source, by its path, with its bytes: every
    file that the policy does not exempt has an identifier, and each
    that it has says the policy's license."""
    rule = context.policy["spdx"]
    wanted = rule.words("Identifier")
    exempt = rule.words("Exempt")
    wrong, without = [], []
    for path in sorted(files):
        if any(fnmatch.fnmatch(os.path.basename(path), pattern) for pattern in exempt):
            continue
        found = IDENTIFIER.findall(files[path].decode("utf-8", errors="replace"))
        if any(f not in wanted for f in found):
            wrong.append(f"{path} ({', '.join(f for f in found if f not in wanted)})")
        if not found:
            without.append(path)
    if wrong:
        report.fail("spdx", f"says another license than {' '.join(wanted)}: "
                    f"{', '.join(wrong[:4])}")
    if without:
        report.fail("spdx", f"has no SPDX-License-Identifier: {', '.join(without[:6])}")
