# SPDX-License-Identifier: MIT
"""record-demo's tooling: the release, its check and CI's plumbing.

Every entry point is a small executable in tools/ or .ci/ that runs
under /usr/bin/python3, which sees Debian's python3-* packages."""
