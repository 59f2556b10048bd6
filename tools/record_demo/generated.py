# SPDX-License-Identifier: MIT
"""The files made from the project's tables, which are committed so that
configuring and building need nothing but CMake: tools/generate writes
them, and CI checks that each is what its table gives."""

import difflib
import os

from . import presets, tables


def files(root=tables.ROOT):
    """Each generated file, by its path in the source tree, with the text
    it must hold."""
    return {presets.TARGETS_FILE: presets.target_presets(root)}


def write(root=tables.ROOT):
    for path, text in files(root).items():
        with open(os.path.join(root, path), "w", encoding="utf-8") as file:
            file.write(text)
        print(f"generate: wrote {path}")


def check(root=tables.ROOT):
    """Whether every generated file is current; shows the difference of
    each that is not."""
    current = True
    for path, text in files(root).items():
        try:
            with open(os.path.join(root, path), encoding="utf-8") as file:
                found = file.read()
        except FileNotFoundError:
            found = ""
        if found != text:
            current = False
            print("".join(difflib.unified_diff(
                found.splitlines(True), text.splitlines(True), path, f"{path} as made")))
            print(f"generate: {path} is not what its table gives; tools/generate writes it")
    if current:
        print(f"generate: all {len(files(root))} generated files are current")
    return current
