# SPDX-License-Identifier: MIT
"""What the standard judges say of a program, as a user who runs them
meets it: hardening-check and checksec over an ELF program, pesec over a
PE one.  Each finding must be one that tools/accepted.txt accepts for
this program (a protection that the build leaves out, or that cannot be
read off the finished program, a way of linking that a judge misreads,
a target); any other fails."""

from .. import findings


def check(context, report, target, build, path, name, found, link):
    """found: the program's protections as binaries.py reads them; link:
    how it is linked (pie, static-pie, static, exe).  Returns whether every
    finding is accepted."""

    def applies(where):
        kind, *argument = where
        if kind == "every":
            return True
        if kind == "not-shown":
            return argument[0] in build.left_out or isinstance(found.get(argument[0]), tuple)
        if kind == "linked":
            return argument[0] == link
        return argument[0] == target.name

    held = True
    family = "pe" if target.kind == "windows" else "elf"
    for judge in findings.PROGRAM_JUDGES[family]:
        try:
            said = findings.judge_program(judge, path)
        except findings.Unreadable as error:
            report.fail("judges", f"{judge} cannot read {name}: {error}")
            held = False
            continue
        wrong = findings.unaccepted(context.accepted, judge, said, applies)
        if wrong:
            report.fail("judges", f"{judge} says of {name} what tools/accepted.txt does not "
                        f"accept: {'; '.join(wrong)}")
            held = False
    return held
