# SPDX-License-Identifier: MIT
"""The page's views of the CPUs that the release ships programs for
(x86-64 and 32-bit x86): each must name its artifact and the program in
it, byte for byte; its steps must be those of that program run here again
under valgrind's lackey, compared by their instructions and the records
they fall in, since another run's addresses may differ; and the lines
that it names must be those that the line table of record-demo-lines, as
the commit builds it for that target, gives each instruction, once its
code is found to be the program's."""

import json
import subprocess

from .. import native, sandbox
from ..page import parts_of


def check(context, artifact, report):
    with open(context.artifact_path(artifact.name), encoding="utf-8") as file:
        try:
            views = json.loads(parts_of(file.read())["native"])
        except (AttributeError, KeyError, ValueError) as error:
            report.fail("native", f"holds no views of the CPUs as tools/native-views writes "
                        f"them: {error}")
            return None
    version = context.commit.version
    for view, problem in native.unshipped(views, context.directory, version, context.tree):
        report.fail("native-artifact", f"its {view.title} view {problem}")
    if report.failures:
        return None
    for view in native.VIEWS:
        shown = next(made for made in views if made["name"] == view.name)
        target = next(t for t in context.builds if t == (view.target, view.static))
        try:
            lines_program = context.lines[target].result()
        except RuntimeError as error:
            report.fail("cannot-remake", f"record-demo-lines for {view.title} cannot be built "
                        f"here: {error}")
            continue
        program = context.scratch_directory(f"native-{view.name}") + "/record-demo"
        with open(program, "wb") as file:
            file.write(native.program_in(context.artifact_path(shown["artifact"]),
                                         view.artifact, shown["path"]))
        try:
            if native.code(program) != native.code(lines_program):
                report.fail("lines-build", f"record-demo-lines, as the commit builds it for "
                            f"{view.title}, holds other code than {shown['artifact']}'s "
                            f"{shown['path']}: no line of it can be named from its line table")
                continue
            if shown["lines"]["code"] != native.code_digest(program):
                report.fail("lines-build", f"its {view.title} view names its lines from a build "
                            f"whose code (SHA-256 {shown['lines']['code']}) is not that of "
                            f"{shown['artifact']}'s {shown['path']}")
                continue
            fresh = native.view_of(view, program, lines_program, shown["artifact"], shown["path"],
                                   contained(context, view))
        except native.Failed as failure:
            report.fail("native-steps", f"its {view.title} view cannot be made again here: "
                        f"{failure}")
            continue
        problem = steps_difference(shown, fresh)
        if problem:
            report.fail("native-steps", f"its {view.title} view's steps are not those of "
                        f"{shown['artifact']}'s {shown['path']} run here again under "
                        f"{fresh['tool']}: {problem}")
            continue
        # The lines of the very steps of the run here.
        problem = lines_difference(shown, fresh)
        if problem:
            report.fail("native-lines", f"its {view.title} view names other lines than the line "
                        f"table of record-demo-lines gives its instructions: {problem}")
    if report.failures:
        return None
    return ("its views of " + " and ".join(v.title for v in native.VIEWS) + " are those of "
            "their artifacts' programs, traced here again, with the lines of record-demo-lines, "
            "whose code is theirs")


def contained(context, view):
    """A directory of the check's own where the artifact's program runs
    under valgrind, in a sandbox that may write only there, with no
    environment: the run is the same as where the page was made."""
    work = context.scratch_directory(f"native-run-{view.name}")
    sandbox.prepare(work)

    def run(argv, cwd):
        return sandbox.run(argv, readable=[context.scratch], writable=[work], env={}, cwd=cwd,
                           stdin=subprocess.DEVNULL, capture_output=True)
    return work, run


def steps_difference(shown, fresh):
    """How a view's steps differ from those of another run, at the first
    step where they part, relative to the records; None where they agree.
    The lines that print no address must be the same too."""
    addresses = {3, 8, 13, 15, 16}
    if [line for i, line in enumerate(shown["output"]) if i not in addresses] != \
            [line for i, line in enumerate(fresh["output"]) if i not in addresses]:
        return "it printed another report"
    if shown["tool"] != fresh["tool"]:
        return f"it was traced by {shown['tool']}"
    ours, theirs = native.relative(shown), native.relative(fresh)
    for number, (step, wanted) in enumerate(zip(ours, theirs), 1):
        if step != wanted:
            return f"step {number} is {describe(step)} where {describe(wanted)} belongs"
    if len(ours) != len(theirs):
        return f"it has {len(ours)} steps where {len(theirs)} belong"
    return None


def describe(step):
    at, text, record, offset, size, stored = step
    where = "no record" if record is None else f"byte {offset} of record {record + 1}"
    return f"{text} at {at:#x}, {size} bytes ({stored or 'unknown'}) into {where}"


def lines_difference(shown, fresh):
    for number, (step, wanted) in enumerate(zip(shown["steps"], fresh["steps"]), 1):
        if step[5:] != wanted[5:]:
            return f"step {number} names {json.dumps(step[5:])} where " \
                   f"{json.dumps(wanted[5:])} belongs"
    return None
