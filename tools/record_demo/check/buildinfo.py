# SPDX-License-Identifier: MIT
"""The record of the tools that the release was made with: one paragraph
in the release's own form, of the release's version name and the
machine's architecture, that names every package that the commit's
tools/release needs (packages.release_tools), each at one version and
architecture.  Whether they are this machine's is the remake's to say
(remade.py)."""

from .. import buildinfo, tables


def check(context, artifact, report):
    with open(context.artifact_path(artifact.name), "rb") as file:
        data = file.read()
    try:
        record = buildinfo.read(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        report.fail("buildinfo", f"is not a record of the release's tools: {error}")
        return None
    if record.version != context.commit.version:
        report.fail("version", f"records the tools of {record.version}, where "
                    f"{context.commit.version}, the commit's version name, belongs")
    native = next(t.name for t in tables.targets(context.tree) if t.kind == "native")
    if record.architecture != native:
        report.fail("buildinfo", f"says the release was made on {record.architecture}, where "
                    f"it is made on {native}, the native target's")
    named = {p.name for p in record.packages} | {f"{p.name}:{p.arch}" for p in record.packages}
    unnamed = [tool for tool in context.tool_packages if tool not in named]
    if unnamed:
        report.fail("buildinfo", f"does not name {', '.join(unnamed)}, which the release's "
                    "tools come from (tools/packages.txt, and each target's compiler)")
    return f"names the {len(record.packages)} Debian packages that the release was made with"
