#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the release of the checked-out commit twice more, each time as
# differently as this machine allows, and fails unless both give the same
# bytes as ARTIFACTS, the release made the plain way:
#   1. reprotest, Debian's own tool, builds from a copy of a clone in
#      another path on tmpfs, varying the environment (with compiler and
#      linker flags exported), file order (disorderfs), home, kernel
#      version, locale, PATH, time (faketime), time zone, umask, CPU count
#      and address-space layout, and shows every difference with
#      diffoscope.  The clone holds a suite's build tree configured with a
#      stray setting, as a developer's would.
#   2. reprotest's user variation cannot run here (reprotest 0.7.23 asks
#      "sudo -h localhost", which sudo 1.9 refuses), so the user nobody
#      makes it from a clone on tmpfs under a longer path, with umask 002,
#      another time zone and locale and compiler flags exported.
#   usage: .ci/reproduce.sh ARTIFACTS        (needs root, for the second)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
first=$(cd "$1" && pwd)
work=$(mktemp -d /dev/shm/record-demo-reproduce.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT

# A clone of the commit, with build/test configured with a stray setting.
clone() {
	git clone -q "$root" "$1"
	(cd "$1" && cmake --preset test -DCMAKE_CXX_FLAGS=-O0 \
		-DRECORD_DEMO_STATIC=ON >/dev/null)
}

# same NAME DIR: fails, showing every difference, unless DIR holds the
# same artifacts as the first release.
same() {
	if cmp -s "$first/SHA256SUMS" "$2/SHA256SUMS"; then
		echo "reproduce: $1: the same $(($(wc -l <"$2/SHA256SUMS"))) artifacts, byte for byte"
		return
	fi
	diff "$first/SHA256SUMS" "$2/SHA256SUMS" >&2 || true
	for artifact in $(cd "$first" && ls); do
		cmp -s "$first/$artifact" "$2/$artifact" ||
			diffoscope --text - "$first/$artifact" "$2/$artifact" | head -n 60 >&2 || true
	done
	echo "reproduce: $1: the release is not the same bytes" >&2
	exit 1
}

# reprotest's locale variation sets et_EE.UTF-8, which must exist for
# anything to vary.
locale -a | grep -qx et_EE.utf8 || localedef -i et_EE -c -f UTF-8 et_EE.UTF-8

# reprotest takes the first release as its control build: it looks for the
# artifacts under source-root/, where the build command leaves its own.
mkdir -p "$work/control/source-root/build"
cp -a "$first" "$work/control/source-root/build/artifacts"
clone "$work/source"
echo "reproduce: reprotest, with every variation it can make here"
TMPDIR=$work reprotest --control-build "$work/control" \
	--variations=+all,-user_group,-domain_host \
	--vary='environment.variables+=CXXFLAGS=-O0 -g;LDFLAGS=-Wl\x2c-z\x2clazy;CMAKE_GENERATOR=Ninja;CMAKE_BUILD_PARALLEL_LEVEL=1' \
	--store-dir "$work/store" --diffoscope-arg=--text=- \
	-s "$work/source" 'tools/release.sh build/artifacts' 'build/artifacts/*'
echo "reproduce: reprotest: no difference"

# The same again as another user.
other=$work/another/user/on/tmpfs/under/a/longer/path/record-demo
clone "$other"
mkdir "$work/home"
chown -R nobody:nogroup "$work/another" "$work/home"
# shellcheck disable=SC2016 # the inner sh expands $1
setpriv --reuid=nobody --regid=nogroup --clear-groups -- env \
	HOME="$work/home" TZ=Asia/Kathmandu LC_ALL=et_EE.UTF-8 \
	CXXFLAGS='-O0 -g' LDFLAGS=-Wl,-z,lazy \
	sh -c 'umask 002 && cd "$1" && tools/release.sh build/artifacts' \
	sh "$other"
same "nobody, umask 002, Asia/Kathmandu, et_EE.UTF-8, CXXFLAGS and LDFLAGS" \
	"$other/build/artifacts"
