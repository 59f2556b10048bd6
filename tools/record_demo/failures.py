# SPDX-License-Identifier: MIT
"""The names that the release check reports its failures by, read once
from tools/failures.txt, each with what it means.  The check's Report
refuses any other name, and the self-test and the plants read their
tables against it before they run anything, so that a misspelt name can
neither be reported nor be waited for in vain."""

import functools
import os
import re

from . import tables

TABLE = os.path.join("tools", "failures.txt")
NAME = re.compile(r"[a-z][a-z0-9-]*")


class Unregistered(ValueError):
    """A failure name that tools/failures.txt does not list."""


@functools.lru_cache(maxsize=None)
def registered(root=tables.ROOT):
    """Every failure name, with what it means, in the table's order."""
    path = os.path.join(root, TABLE)
    found = {}
    for number, fields in tables.rows(path):
        if len(fields) != 2 or not NAME.fullmatch(fields[0]):
            raise SystemExit(f"{path}:{number}: not NAME | MEANING, the name lower case "
                             "letters, digits and hyphens")
        if fields[0] in found:
            raise SystemExit(f"{path}:{number}: {fields[0]} is listed twice")
        found[fields[0]] = fields[1]
    return found


def require(name, root=tables.ROOT):
    """Raises Unregistered unless name is a failure of the table."""
    if name not in registered(root):
        raise Unregistered(f"'{name}' is not a failure that {TABLE} lists")


def unknown(names, root=tables.ROOT):
    """Those of names that the table does not list."""
    return [name for name in names if name not in registered(root)]
