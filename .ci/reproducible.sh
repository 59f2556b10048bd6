#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the committed tree twice as RelWithDebInfo, from two clones in
# different places with their build trees laid out differently, and fails
# unless the two executables are the same bytes.
#   usage: .ci/reproducible.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM

git clone -q "$root" "$scratch/one"
git clone -q "$root" "$scratch/elsewhere/two"
cmake -S "$scratch/one" -B "$scratch/one/build" \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$scratch/one/build" --target record-demo >/dev/null
cmake -S "$scratch/elsewhere/two" -B "$scratch/build-two" \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$scratch/build-two" --target record-demo >/dev/null

if cmp "$scratch/one/build/record-demo" "$scratch/build-two/record-demo"; then
	echo "reproducible: the two RelWithDebInfo executables are identical"
else
	echo "reproducible: the two RelWithDebInfo executables differ" >&2
	exit 1
fi
