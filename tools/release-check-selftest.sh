#!/bin/sh
# SPDX-License-Identifier: MIT
# Shows that tools/release-check.sh reads what the artifacts hold: copies a
# real release, damages one artifact for each line of the table below,
# each in its own way, writes SHA256SUMS anew so that only the damage is
# left to find, runs the check once, and fails unless the check names every
# damaged artifact and no other.  The damage to the amd64 .deb is a
# postinst that would leave a mark if the check ever ran it.
#   usage: tools/release-check-selftest.sh ARTIFACT_DIR
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: tools/release-check-selftest.sh ARTIFACT_DIR" >&2; exit 2; }
release=$(cd "$1" && pwd)
LC_ALL=C
export LC_ALL
work=$(mktemp -d)
mark=$work/postinst-ran
trap 'rm -rf "$work"' EXIT
copy=$work/artifacts
cp -a "$release" "$copy"
version=$(cat "$root/VERSION")
epoch=$(git -C "$root" log -1 --format=%ct)

say() { echo "release-check-selftest: $*" >&2; }

# deb ARTIFACT COMMAND: unpacks the .deb, runs COMMAND in the unpacked tree
# (DEBIAN/ and all), and packs it again.
deb() {
	rm -rf "$work/deb"
	dpkg-deb -R "$copy/$1" "$work/deb"
	(cd "$work/deb" && sh -c "$2")
	dpkg-deb --root-owner-group -b "$work/deb" "$copy/$1" >/dev/null
}

# tarball ARTIFACT COMMAND [TAR-OPTIONS]: unpacks the tarball, runs COMMAND
# in the directory it unpacked into, and packs it again as the release
# does, or with TAR-OPTIONS instead of its owners and times.
tarball() {
	rm -rf "$work/tar"
	mkdir "$work/tar"
	tar -xzf "$copy/$1" -C "$work/tar"
	top=$(ls "$work/tar")
	(cd "$work/tar/$top" && sh -c "$2")
	options=${3:---owner=root:0 --group=root:0 --mtime=@$epoch}
	# shellcheck disable=SC2086 # the options are words
	(cd "$work/tar" && tar --sort=name --format=gnu $options -cf - "$top") |
		gzip -9n >"$copy/$1"
}

# The program of another artifact, unpacked.
program_of() {
	mkdir -p "$work/other"
	tar -xzf "$copy/$1" -C "$work/other"
	echo "$work/other/${1%.tar.gz}/bin/record-demo"
}

# The damages: the artifact, then what is done to it.
damages="record-demo_${version}_amd64.deb|a postinst, which runs as root when the package is installed
record-demo_${version}_arm64.deb|Depends lowered to libc6 (>= 2.17)
record-demo_${version}_i386.deb|an Installed-Size that dpkg does not compute
record-demo_${version}_armhf.deb|one more file, /usr/bin/record-demo-helper
record-demo_${version}_armel.deb|a copyright file that names another license
record-demo_${version}_mipsel.deb|another program's manual page
record-demo_${version}_mips64el.deb|its control fields out of dpkg's order
record-demo_${version}_ppc64el.deb|Architecture: powerpc
record-demo_${version}_powerpc.deb|group-writable directories, as umask 002 leaves them
record-demo-$version-linux-amd64.tar.gz|the i386 executable in the x86_64 tarball
record-demo-$version-linux-armhf.tar.gz|owned by uid 1000 with modes 0777
record-demo-$version-linux-s390x.tar.gz|time stamps of the day it was packed, not the commit's
record-demo-$version-linux-riscv64.tar.gz|a LICENSE that is not the project's
record-demo-$version-linux-ppc64.tar.gz|the ppc64el executable: the same machine, the other byte order
record-demo-$version-linux-hppa.tar.gz|another program's manual page
record-demo-$version-linux-sparc64.tar.gz|a dynamically linked program
record-demo-$version.tar.gz|a LICENSE that says \"Proprietary License\"
record-demo-$version-windows-x64.zip|one more file
record-demo-$version-1.x86_64.rpm|another package under its name: record-demo 0.9"

i386_program=$(program_of "record-demo-$version-linux-i386.tar.gz")
ppc64el_program=$(program_of "record-demo-$version-linux-ppc64el.tar.gz")
mkdir -p "$work/sparc64-deb"
dpkg-deb -x "$copy/record-demo_${version}_sparc64.deb" "$work/sparc64-deb"
other_manual=$(find /usr/share/man/man1 -name '*.1.gz' ! -name 'record-demo*' | head -n 1)

deb "record-demo_${version}_amd64.deb" "printf '#!/bin/sh\ntouch $mark\n' >DEBIAN/postinst && chmod 0755 DEBIAN/postinst"
deb "record-demo_${version}_arm64.deb" "sed -i 's/^Depends: .*/Depends: libc6 (>= 2.17)/' DEBIAN/control"
deb "record-demo_${version}_i386.deb" "sed -i 's/^Installed-Size: .*/Installed-Size: 46/' DEBIAN/control"
deb "record-demo_${version}_armhf.deb" "cp usr/bin/record-demo usr/bin/record-demo-helper"
deb "record-demo_${version}_armel.deb" "sed -i 's/^License: Expat/License: GPL-3+/' usr/share/doc/record-demo/copyright"
deb "record-demo_${version}_mipsel.deb" "cp '$other_manual' usr/share/man/man1/record-demo.1.gz"
deb "record-demo_${version}_mips64el.deb" "{ grep '^Depends:' DEBIAN/control; grep -v '^Depends:' DEBIAN/control; } >DEBIAN/control.new && mv DEBIAN/control.new DEBIAN/control"
deb "record-demo_${version}_ppc64el.deb" "sed -i 's/^Architecture: .*/Architecture: powerpc/' DEBIAN/control"
deb "record-demo_${version}_powerpc.deb" "find usr -type d -exec chmod 0775 {} +"
tarball "record-demo-$version-linux-amd64.tar.gz" "cp '$i386_program' bin/record-demo"
tarball "record-demo-$version-linux-armhf.tar.gz" "chmod -R 0777 ." "--owner=1000 --group=1000 --mtime=@$epoch"
tarball "record-demo-$version-linux-s390x.tar.gz" "find . -exec touch -d '2001-02-03 04:05:06' {} +" "--owner=root:0 --group=root:0"
tarball "record-demo-$version-linux-riscv64.tar.gz" "echo 'All rights reserved.' >LICENSE"
tarball "record-demo-$version-linux-ppc64.tar.gz" "cp '$ppc64el_program' bin/record-demo"
tarball "record-demo-$version-linux-hppa.tar.gz" "gzip -dc '$other_manual' >share/man/man1/record-demo.1"
tarball "record-demo-$version-linux-sparc64.tar.gz" "cp '$work/sparc64-deb/usr/bin/record-demo' bin/record-demo"
# The source tarball keeps the header that names its commit, its first
# two blocks, which tar --delete would drop; its LICENSE is swapped.
source=record-demo-$version
gzip -dc "$copy/$source.tar.gz" >"$work/source.tar"
mkdir -p "$work/source/$source"
tar -xf "$work/source.tar" -C "$work/source" "$source/LICENSE"
sed -i '1s/.*/Proprietary License/' "$work/source/$source/LICENSE"
cp "$work/source.tar" "$work/files.tar"
tar --delete -f "$work/files.tar" "$source/LICENSE"
tar -rf "$work/files.tar" -C "$work/source" --owner=root:0 --group=root:0 \
	--mtime="@$epoch" "$source/LICENSE"
{ head -c 1024 "$work/source.tar"; cat "$work/files.tar"; } | gzip -9n >"$copy/$source.tar.gz"
(cd "$work" && mkdir -p zip && cd zip && unzip -q "$copy/record-demo-$version-windows-x64.zip" &&
	echo extra >"record-demo-$version-windows-x64/EXTRA.txt" &&
	rm "$copy/record-demo-$version-windows-x64.zip" &&
	zip -q -X -r "$copy/record-demo-$version-windows-x64.zip" "record-demo-$version-windows-x64")
mkdir -p "$work/rpm"
cat >"$work/rpm/other.rpmbuild" <<EOF
Name: record-demo
Version: 0.9
Release: 7
Summary: Not this release
License: MIT
%description
Not this release.
%files
EOF
rpmbuild -bb --quiet --define "_topdir $work/rpm" --define "_rpmdir $work/rpm" \
	--define "_build_name_fmt other.rpm" "$work/rpm/other.rpmbuild" >/dev/null 2>&1
cp "$work/rpm/other.rpm" "$copy/record-demo-$version-1.x86_64.rpm"
(cd "$copy" && rm SHA256SUMS && sha256sum -- * >SHA256SUMS)

say "running the check once over $(echo "$damages" | wc -l) damaged artifacts"
status=0
sh "$root/tools/release-check.sh" "$copy" >"$work/check.out" 2>"$work/check.err" || status=$?
failed=0
if [ "$status" -eq 0 ]; then
	say "the check passed a damaged release"
	failed=1
fi
if [ -e "$mark" ]; then
	say "the check ran the amd64 .deb's postinst"
	failed=1
fi
named=$(sed -n 's/^release-check: \([^:]*\): .*/\1/p' "$work/check.err" | sort -u)
while IFS='|' read -r artifact damage; do
	if echo "$named" | grep -qxF "$artifact"; then
		echo "release-check-selftest: found: $artifact: $damage"
	else
		say "NOT FOUND: $artifact: $damage"
		failed=1
	fi
done <<EOF
$damages
EOF
for artifact in $named; do
	echo "$damages" | grep -q "^$artifact|" && continue
	say "the check failed $artifact, which was not damaged: $(grep "^release-check: $artifact: " "$work/check.err" | head -n 2)"
	failed=1
done
if [ "$failed" -ne 0 ]; then
	say "what the check said:"
	cat "$work/check.err" >&2
	exit 1
fi
say "the check named every damaged artifact, and no other"
