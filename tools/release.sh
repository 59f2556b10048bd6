#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes every release artifact of the checked-out commit, into one
# directory with a SHA256SUMS file over them (ARCH is Debian's name of the
# CPU, as `dpkg --print-architecture` prints it):
#
#   record-demo-VERSION.tar.gz               the source, as git archive gives it
#   record-demo_VERSION_ARCH.deb             for amd64 and each Linux target
#   record-demo-VERSION-1.x86_64.rpm         for Fedora, RHEL and the like
#   record-demo-VERSION-linux-ARCH.tar.gz    a static executable per CPU
#   record-demo-VERSION-windows-x64.zip      for 64-bit Windows
#
#   usage: tools/release.sh [OUTPUT_DIR]     (default build/artifacts)
#
# One commit gives the same bytes whoever makes it, wherever and however:
# every executable is built afresh in a scratch directory from the presets
# alone, in an environment of the release's own (no exported compiler or
# linker flags, umask 022, the C locale, UTC), every time stamp is the
# commit's, every owner root, and every archive lists its files in one
# order.  Each executable must pass the hardening check for its target,
# each .deb lintian with no tag at all and the .rpm rpmlint with no error,
# before it counts as made.  The output directory holds either every
# artifact and SHA256SUMS, or nothing: a missing tool stops the run before
# anything is made, and any failure leaves no output directory at all.
set -eu

# Nothing of the caller's environment but where programs, home and
# scratch space are; every build below is then the same everywhere.  A
# clock faked from outside (faketime, as reprotest's time variation sets
# it) is kept, so that it reaches the build: the artifacts must not depend
# on when they are made either.
if [ "${RECORD_DEMO_RELEASE_ENVIRONMENT:-}" != own ]; then
	exec env -i RECORD_DEMO_RELEASE_ENVIRONMENT=own PATH="$PATH" \
		HOME="${HOME:-/nonexistent}" TMPDIR="${TMPDIR:-/tmp}" \
		${LD_PRELOAD:+LD_PRELOAD="$LD_PRELOAD"} \
		${FAKETIME:+FAKETIME="$FAKETIME"} \
		${FAKETIME_NO_CACHE:+FAKETIME_NO_CACHE="$FAKETIME_NO_CACHE"} \
		${NO_FAKE_STAT:+NO_FAKE_STAT="$NO_FAKE_STAT"} \
		sh "$0" "$@"
fi
umask 022
LC_ALL=C
TZ=UTC0
export LC_ALL TZ

say() { echo "release: $*" >&2; }
die() {
	say "$*"
	exit 1
}

# --job PRESET static|dynamic: one build tree and what is packed from it;
# run by the main part below, several at once.
if [ "${1:-}" = --job ]; then
	# shellcheck source=tools/release-job.sh
	. "$RECORD_DEMO_ROOT/tools/release-job.sh"
	job "$2" "$3"
	exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd -P)
out=${1:-$root/build/artifacts}
case $out in
/*) ;;
*) out=$PWD/$out ;;
esac
cd "$root"

# A release is of a commit, and of this repository's own commit only.
top=$(git rev-parse --show-toplevel 2>/dev/null) || top=""
if [ -z "$top" ] || [ "$(cd "$top" && pwd -P)" != "$root" ]; then
	die "$root is not the top level of a git clone of record-demo, so it" \
		"has no commit to release (an unpacked source tarball has none)." \
		"Run tools/release.sh in a clone of the repository.  Nothing was made."
fi
if [ -n "$(git status --porcelain)" ]; then
	die "the work tree differs from the commit (git status); commit or" \
		"stash the changes first.  Nothing was made."
fi
missing=$(tools/packages.sh --missing release cross | tr '\n' ' ')
[ -z "$missing" ] ||
	die "missing tools; nothing was made.  Install the Debian packages: $missing"

version=$(cat VERSION)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
commit=$(git rev-parse HEAD)
jobs=$(nproc)
RECORD_DEMO_ROOT=$root
RECORD_DEMO_VERSION=$version
export SOURCE_DATE_EPOCH RECORD_DEMO_ROOT RECORD_DEMO_VERSION
say "making the artifacts of $(git rev-parse --short HEAD) in $out"

rm -rf "$out"
staging=$out.partial
rm -rf "$staging"
mkdir -p "$staging"
work=$(mktemp -d)
RECORD_DEMO_STAGING=$staging
RECORD_DEMO_WORK=$work
export RECORD_DEMO_STAGING RECORD_DEMO_WORK
trap 'rm -rf "$staging" "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every target's dynamic build gives its .deb (the native one the .rpm
# too, Windows' the .zip), and every Linux target's static build its
# portable tarball.
targets=$(cmake -P tools/targets.cmake | cut -f 1)
{
	echo "test dynamic"
	echo "test static"
	for preset in $targets; do
		echo "$preset dynamic"
		case $preset in linux-*) echo "$preset static" ;; esac
	done
} >"$work/jobs"
mkdir -p "$work/logs"
if ! xargs -P "$jobs" -L 1 sh "$root/tools/release.sh" --job <"$work/jobs"; then
	for failed in "$work"/logs/*.failed; do
		[ -f "$failed" ] || continue
		cat "${failed%.failed}" >&2
		say "$(cat "$failed")"
	done
	die "nothing was made"
fi

say "packing the source"
git -c tar.umask=022 archive --format=tar --prefix="record-demo-$version/" \
	"$commit" | gzip -9n >"$staging/record-demo-$version.tar.gz"

(cd "$staging" && sha256sum -- * >SHA256SUMS.partial && mv SHA256SUMS.partial SHA256SUMS)
mv "$staging" "$out"
trap - EXIT
rm -rf "$work"
say "made $(($(wc -l <"$out/SHA256SUMS"))) artifacts in $out; check them with tools/release-check.sh $out"
