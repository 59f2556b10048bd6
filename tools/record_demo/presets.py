# SPDX-License-Identifier: MIT
"""The CMake presets: those of the targets, made from cmake/targets.txt,
and the reading of every preset file for CI."""

import json
import os

from . import tables

TARGETS_FILE = os.path.join("cmake", "presets", "targets.json")
SUITE = ", warnings as errors, with tests"


def display_name(target):
    """What a target's preset says it builds and runs."""
    if target.kind == "windows":
        return f"Windows {target.name} ({target.description}), run under Wine{SUITE}"
    if target.kind == "wasi":
        return f"{target.description} ({target.triplet}), run under Node{SUITE}"
    parts = [target.description]
    if target.uname and target.uname != target.name:
        parts.append(target.uname)
    if target.note != "-":
        parts.append(target.note)
    return f"Linux {target.name} ({', '.join(parts)}), run under qemu-user{SUITE}"


def test_preset(target):
    """A target's test preset.  A Windows suite runs one test at a time,
    and a test that fails runs once more: on a busy machine 32-bit Wine's
    loader now and then dies of a segmentation fault as it ends a
    process, after the program has printed all it had to and exited, more
    often when several of its processes end at once, and less often but
    still (two of some eight CI runs) one at a time.  A test that fails
    twice fails the suite."""
    preset = {"name": target.preset, "inherits": "suite", "configurePreset": target.preset}
    if target.kind == "windows":
        preset["execution"] = {"jobs": 1, "repeat": {"mode": "until-pass", "count": 2}}
    return preset


def target_presets(root=tables.ROOT):
    """The text of cmake/presets/targets.json: a configure, build, test
    and workflow preset for every target but the native one."""
    crossed = [t for t in tables.targets(root) if t.kind != "native"]
    document = {
        "version": 6,
        "vendor": {"record-demo": "Made from cmake/targets.txt by tools/generate; do not edit."},
        "include": ["base.json"],
        "configurePresets": [{
            "name": t.preset,
            "displayName": display_name(t),
            "inherits": ["test", "strict"],
            "toolchainFile": f"${{sourceDir}}/cmake/toolchains/{t.kind}.cmake",
            "cacheVariables": {"RECORD_DEMO_TARGET": t.name},
        } for t in crossed],
        "buildPresets": [{"name": t.preset, "configurePreset": t.preset} for t in crossed],
        "testPresets": [test_preset(t) for t in crossed],
        "workflowPresets": [{"name": t.preset, "steps": [
            {"type": "configure", "name": t.preset},
            {"type": "build", "name": t.preset},
            {"type": "test", "name": t.preset}]} for t in crossed],
    }
    return json.dumps(document, indent=2) + "\n"


def load(root=tables.ROOT):
    """Every preset of CMakePresets.json and the files it includes, by
    kind, in the order that cmake lists them: a file's own, then those
    of each file it includes."""
    merged = {"configurePresets": [], "buildPresets": [], "testPresets": [],
              "workflowPresets": []}
    seen = set()

    def read(path):
        path = os.path.normpath(path)
        if path in seen:
            return
        seen.add(path)
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
        for kind, presets in merged.items():
            presets.extend(document.get(kind, []))
        for included in document.get("include", []):
            read(os.path.join(os.path.dirname(path), included))

    read(os.path.join(root, "CMakePresets.json"))
    return merged


def test_steps(root=tables.ROOT):
    """Every test step of every workflow preset, in order: (workflow, test
    preset, its configuration or None, its configure preset, that
    preset's display name)."""
    presets = load(root)
    by_name = {kind: {p["name"]: p for p in found} for kind, found in presets.items()}

    steps = []
    for workflow in presets["workflowPresets"]:
        for step in workflow["steps"]:
            if step["type"] != "test":
                continue
            test = by_name["testPresets"][step["name"]]
            configure = test["configurePreset"]
            steps.append((workflow["name"], test["name"], test.get("configuration"),
                          configure, by_name["configurePresets"][configure]["displayName"]))
    return steps


def workflows(root=tables.ROOT):
    return [w["name"] for w in load(root)["workflowPresets"]]
