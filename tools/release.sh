#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes every release artifact of the checked-out commit with CPack, from
# the presets' build trees (reusing any that a suite already built), into
# one directory with a SHA256SUMS file over them:
#
#   record-demo-VERSION.tar.gz                 the source
#   record-demo_VERSION_ARCH.deb               for amd64 and each Linux target
#   record-demo-VERSION-1.x86_64.rpm           for Fedora, RHEL and the like
#   record-demo-VERSION-linux-ARCH.tar.gz      a static executable per CPU
#   record-demo-VERSION-windows-x64.zip        for 64-bit Windows
#
#   usage: tools/release.sh [OUTPUT_DIR]       (default build/artifacts)
#
# Every time stamp comes from the commit's date (SOURCE_DATE_EPOCH), so two
# runs on one commit give the same bytes.  Each .deb must pass lintian and
# the .rpm rpmlint (with tools/rpmlint.toml) before it counts as made.  The
# output directory holds either every artifact and SHA256SUMS, or nothing:
# a missing tool stops the run before anything is made, and any failure
# leaves no output directory at all.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/artifacts}
case $out in
/*) ;;
*) out=$PWD/$out ;;
esac
cd "$root"

say() { echo "release: $*" >&2; }
die() {
	say "$*"
	exit 1
}

# Every tool that some artifact needs, with the Debian package it comes
# in; the cross compilers are named in their toolchain files.
missing=""
need() {
	command -v "$1" >/dev/null 2>&1 || missing="$missing $2"
}
need git git
need cmake cmake
need cpack cmake
need c++ g++
need gzip gzip
need readelf binutils
need sha256sum coreutils
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need dpkg-architecture dpkg-dev
need lintian lintian
need rpmbuild rpm
need rpmlint rpmlint
targets=$(cmake -P tools/targets.cmake)
while IFS="	" read -r _ _ _ _ compiler package _; do
	need "$compiler" "$package"
done <<EOF
$targets
EOF
if [ -n "$missing" ]; then
	die "missing tools; nothing was made.  Install the Debian packages:$missing"
fi

# The artifacts must be what the commit holds, and nothing else.
if [ -n "$(git status --porcelain)" ]; then
	die "the work tree differs from the commit (git status); commit or" \
		"stash the changes first.  Nothing was made."
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
say "making the artifacts of $(git rev-parse --short HEAD) in $out"

rm -rf "$out"
staging=$out.partial
rm -rf "$staging"
mkdir -p "$staging"
trap 'rm -rf "$staging"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# package PRESET GENERATOR...: configures the preset's tree, builds what
# the packages install, and packs it with each generator.  cpack would
# build the whole tree first, tests and all; the tree's install step is
# told not to, since only the program and its documents are packed.
package() {
	preset=$1
	shift
	tree=$root/build/$preset
	log=$staging/$preset.log
	say "packing $preset as $*"
	if ! cmake --preset "$preset" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
		>"$log" 2>&1; then
		cat "$log" >&2
		die "$preset: configuring failed"
	fi
	build_targets=record-demo
	case $preset in
	windows-*) ;;
	*) build_targets="$build_targets record-demo-debian-docs" ;;
	esac
	# shellcheck disable=SC2086 # the targets are words
	if ! cmake --build "$tree" --target $build_targets >>"$log" 2>&1; then
		cat "$log" >&2
		die "$preset: building failed"
	fi
	for generator in "$@"; do
		made=$staging/$preset-$generator
		if ! cpack --config "$tree/CPackConfig.cmake" -G "$generator" \
			-B "$made" >>"$log" 2>&1; then
			cat "$log" >&2
			die "$preset: cpack -G $generator failed"
		fi
		take "$preset" "$made"
	done
}

# take PRESET DIR: checks the one package that cpack left in DIR and moves
# it into the staging directory.
take() {
	set -- "$1" "$2" "$(find "$2" -maxdepth 1 -type f \
		\( -name '*.deb' -o -name '*.rpm' -o -name '*.tar.gz' -o -name '*.zip' \))"
	if [ -z "$3" ] || [ "$(echo "$3" | wc -l)" -ne 1 ]; then
		die "$1: cpack did not leave exactly one package in $2"
	fi
	case $3 in
	*.deb)
		lintian --fail-on error,warning "$3" >"$staging/lintian.log" 2>&1 || {
			cat "$staging/lintian.log" >&2
			die "$1: lintian finds errors or warnings in $(basename "$3")"
		}
		;;
	*.rpm)
		rpmlint -c "$root/tools/rpmlint.toml" "$3" >"$staging/rpmlint.log" 2>&1 || {
			cat "$staging/rpmlint.log" >&2
			die "$1: rpmlint finds errors in $(basename "$3")"
		}
		;;
	esac
	mv "$3" "$staging/"
	rm -rf "$2"
}

package test DEB RPM
package static TGZ
echo "$targets" | while IFS="	" read -r suite static _; do
	case $suite in
	windows-*)
		package "$suite" ZIP
		;;
	*)
		package "$suite" DEB
		package "$static" TGZ
		;;
	esac
done

say "packing the source"
if ! cpack --config "$root/build/test/CPackSourceConfig.cmake" \
	-B "$staging/source" >"$staging/source.log" 2>&1; then
	cat "$staging/source.log" >&2
	die "source: cpack failed"
fi
take source "$staging/source"

rm -f "$staging"/*.log
(cd "$staging" && sha256sum -- * >SHA256SUMS.partial && mv SHA256SUMS.partial SHA256SUMS)
mv "$staging" "$out"
trap - EXIT
say "made $(($(wc -l <"$out/SHA256SUMS"))) artifacts in $out; check them with tools/release-check.sh $out"
