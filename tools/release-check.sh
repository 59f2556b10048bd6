#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the artifacts that tools/release.sh made, by their contents and as
# their users meet them, and reports every failure by artifact and reason.
# What each artifact must hold is worked out here from the release's own
# commit (which the source tarball names) and from the targets' toolchains,
# never from the artifacts themselves:
#
#   SHA256SUMS      matches, and names exactly the artifacts expected
#   source tarball  holds exactly the commit's files, byte for byte and
#                   mode for mode, and unpacked into an empty directory
#                   builds, runs and passes its tests with the README's
#                   own two commands
#   each .deb       lintian finds nothing, informational tags included; its
#                   control file is what dpkg-gencontrol makes of the
#                   commit's (fields in dpkg's order, Installed-Size by
#                   dpkg's rule); no maintainer scripts; its exact file list,
#                   modes, owners and times; a Depends on the target's C
#                   library package at least at the newest GLIBC_ version
#                   the program needs; the copyright file, changelog and
#                   manual page the commit's; the program built for the
#                   target's ELF class, machine and byte order, and printing
#                   the report (through qemu for a foreign CPU).  The amd64
#                   one is then installed with dpkg -i, run from the PATH,
#                   its manual page read with man, and removed with dpkg -r,
#                   which must leave none of its files.
#   the .rpm        rpmlint finds no error; its name, version, release and
#                   architecture, its exact file list, no compiler flags
#                   claimed; requires the C library the program links, and
#                   installed into a scratch root runs
#   each tarball    its exact file list and modes, owners root/root (0/0),
#                   the commit's time on every entry; LICENSE, README.md and
#                   the manual page the commit's; a static program for the
#                   target, which prints the report
#   the .zip        exactly the expected files; LICENSE.txt and README.txt
#                   the commit's with CRLF line ends; a PE32+ x86-64
#                   record-demo.exe with the release's version in its
#                   version resource, which under Wine prints the report
#                   with CRLF line ends
#
#   usage: tools/release-check.sh [ARTIFACT_DIR]   (default build/artifacts)
#
# It must run in the repository that made the release, since the commit is
# what the artifacts are compared with.  Installing the .deb needs root,
# and a machine where record-demo is not installed already.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/artifacts}
dir=$(cd "$dir" && pwd) || exit 1
LC_ALL=C
TZ=UTC0
export LC_ALL TZ

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
fail() {
	echo "release-check: $1: $2" >&2
	failures=$((failures + 1))
}
passed() {
	echo "release-check: $1: $2"
}
stop() {
	echo "release-check: $*" >&2
	exit 1
}

# The release's commit, as git archive recorded it in the source tarball.
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 ||
	stop "$root is not a git repository, so there is no commit to compare" \
		"the artifacts with; run the check in the repository that made them"
source_tarball=""
for file in "$dir"/record-demo-*.tar.gz; do
	case $file in
	*-linux-*) ;;
	*) [ -f "$file" ] && source_tarball=$(basename "$file") ;;
	esac
done
[ -n "$source_tarball" ] || stop "$dir holds no source tarball, so the release's commit is not known"
commit=$(gzip -dc "$dir/$source_tarball" | git get-tar-commit-id) ||
	stop "$source_tarball does not name the commit it was made from"
git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null ||
	stop "$source_tarball was made from $commit, which this repository does not hold"
version=$(git -C "$root" show "$commit:VERSION")
epoch=$(git -C "$root" show -s --format=%ct "$commit")
stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
echo "release-check: the release of $version, commit $commit"

# What the commit makes: its files, and the documents that configuring it
# writes (the manual page, Debian's copyright, changelog and control).
mkdir "$scratch/commit"
git -C "$root" -c tar.umask=022 archive --format=tar "$commit" | tar -xf - -C "$scratch/commit"
cmake -S "$scratch/commit" -B "$scratch/reference" >"$scratch/reference.log" 2>&1 ||
	stop "the commit cannot be configured: $(tail -n 5 "$scratch/reference.log")"
reference=$scratch/reference
well_formed=$scratch/well_formed
c++ -std=c++17 -O2 -o "$well_formed" "$scratch/commit/tests/well_formed.cpp" ||
	stop "cannot build tests/well_formed.cpp"

# Each target, one line: the preset, the Debian architecture (- for
# Windows), the command that runs its programs here, and its compiler.
cxx=$(command -v c++)
{
	printf 'test\t%s\t\t%s\n' "$(dpkg --print-architecture)" "$cxx"
	cmake -P "$scratch/commit/tools/targets.cmake" | while IFS="	" read -r preset _ compiler _ emulator; do
		case $preset in
		windows-*) architecture=- ;;
		*) architecture=${preset#linux-} ;;
		esac
		printf '%s\t%s\t%s\t%s\n' "$preset" "$architecture" "$emulator" "$(command -v "$compiler")"
	done
} >"$scratch/targets"

# The artifacts there must be, each with its kind and target.
{
	echo "$source_tarball source -"
	echo "record-demo-$version-1.x86_64.rpm rpm test"
	while IFS="	" read -r preset architecture _ _; do
		case $preset in
		windows-*) echo "record-demo-$version-$preset.zip zip $preset" ;;
		*)
			echo "record-demo_${version}_$architecture.deb deb $preset"
			echo "record-demo-$version-linux-$architecture.tar.gz portable $preset"
			;;
		esac
	done <"$scratch/targets"
} >"$scratch/expected"

target() { # PRESET FIELD: 2 architecture, 3 emulator, 4 compiler
	awk -F '\t' -v p="$1" -v f="$2" '$1 == p { print $f }' "$scratch/targets"
}

# The ELF class, byte order and machine that the target's compiler makes.
target_elf() {
	echo 'int x;' | "$(target "$1" 4)" -x c++ -c -o "$scratch/probe.o" - &&
		elf_kind "$scratch/probe.o"
}
elf_kind() {
	readelf -hW "$1" 2>/dev/null | sed -n 's/^ *\(Class\|Data\|Machine\): *//p' | tr '\n' ';'
}

# The target's C library package, as its shlibs file names it: the
# package that holds the libc that the toolchain's libc.so links.
libc_package() {
	script=$("$(target "$1" 4)" -print-file-name=libc.so)
	library=$(sed -n 's/.*GROUP//p' "$script" | grep -o '[^ ()]*/libc\.so\.[0-9.]*' | head -n 1)
	owner=$(dpkg -S "$library" 2>/dev/null | sed 's/: .*//')
	[ -n "$owner" ] || return 1
	sed -n 's/^libc [0-9.]* \([^ ]*\).*/\1/p' "/var/lib/dpkg/info/$owner.shlibs" | sed 's/:.*//'
}

# listing TARFILE: MODE OWNERS NUMERIC-OWNERS DATE TIME PATH for every
# entry.
listing() {
	tar -tvf "$1" --full-time --numeric-owner | awk '{ print $2 }' >"$scratch/numbers" &&
		tar -tvf "$1" --full-time | awk '{ print $1, $2, $4, $5, $6 }' |
		paste -d ' ' "$scratch/numbers" - | awk '{ print $2, $3, $1, $4, $5, $6 }'
}

# check_entries ARTIFACT TARFILE EXPECTED: every entry owned by root/root
# (0/0) and stamped with the commit's time, and the entries' modes and
# paths exactly EXPECTED (lines "MODE PATH").
check_entries() {
	listing "$2" >"$scratch/listing" || { fail "$1" "its files cannot be listed"; return 1; }
	bad=$(awk -v stamp="$stamp" '$2 != "root/root" || $3 != "0/0" || ($4 " " $5) != stamp' "$scratch/listing" | head -n 3 | tr '\n' ' ')
	[ -z "$bad" ] || fail "$1" "entries not owned by root/root (0/0) with the commit's time ($stamp): $bad"
	awk '{ print $1, $6 }' "$scratch/listing" | sort >"$scratch/entries"
	echo "$3" | sort >"$scratch/wanted-entries"
	if ! cmp -s "$scratch/entries" "$scratch/wanted-entries"; then
		fail "$1" "its files and modes are not exactly the expected ones: $(diff "$scratch/wanted-entries" "$scratch/entries" | grep '^[<>]' | head -n 6 | tr '\n' ' ')"
		return 1
	fi
}

# same ARTIFACT WHAT FILE REFERENCE: FILE must be REFERENCE, byte for byte.
same() {
	if [ ! -f "$3" ]; then
		fail "$1" "holds no $2"
	elif ! cmp -s "$3" "$4"; then
		fail "$1" "its $2 is not the commit's: $(diff "$4" "$3" | grep '^[<>]' | head -n 3 | tr '\n' ' ')"
	fi
}

# check_program ARTIFACT PRESET PROGRAM [--crlf]: built for the target, and
# prints the well-formed report when run as its users run it.
check_program() {
	wanted=""
	case $2 in
	windows-*) ;;
	*)
		wanted=$(target_elf "$2")
		got=$(elf_kind "$3")
		[ "$got" = "$wanted" ] || {
			fail "$1" "the program is not built for $2: $got where $wanted belongs"
			return 1
		}
		;;
	esac
	bits=64
	case $wanted in *ELF32*) bits=32 ;; esac
	# shellcheck disable=SC2086 # the emulator is a command and its words
	$(target "$2" 3) "$3" >"$scratch/report" 2>"$scratch/report.err"
	status=$?
	# shellcheck disable=SC2086 # no option is no word
	if [ $status -ne 0 ]; then
		fail "$1" "$(basename "$3") exited $status: $(head -c 300 "$scratch/report.err")"
	elif ! "$well_formed" --address-bits $bits ${4:-} "$scratch/report" 2>"$scratch/report.err"; then
		fail "$1" "$(basename "$3") does not print the well-formed report: $(cat "$scratch/report.err")"
	else
		return 0
	fi
	return 1
}

check_source() {
	a=$1
	top=record-demo-$version
	gzip -dc "$dir/$a" >"$scratch/source.tar" || { fail "$a" "cannot be decompressed"; return; }
	# Exactly the commit's files and modes, by its own git archive.
	git -C "$root" -c tar.umask=022 archive --format=tar --prefix="$top/" "$commit" >"$scratch/commit.tar"
	listing "$scratch/commit.tar" | awk '{ print $1, $6 }' | sort >"$scratch/commit-entries"
	check_entries "$a" "$scratch/source.tar" "$(cat "$scratch/commit-entries")"
	mkdir "$scratch/source"
	tar -xf "$scratch/source.tar" -C "$scratch/source" || { fail "$a" "cannot be unpacked"; return; }
	tree=$scratch/source/$top
	if ! diff -r "$scratch/commit" "$tree" >"$scratch/source.diff" 2>&1; then
		fail "$a" "its files are not the commit's: $(head -n 4 "$scratch/source.diff" | tr '\n' ' ')"
		return
	fi
	passed "$a" "exactly the commit's files"
	# The README's own commands, exactly as written there.
	run=$(grep -x 'cmake -S \. -B build/release && .*' "$tree/README.md")
	test=$(grep -x 'cmake -S \. -B build/test .*' "$tree/README.md")
	if [ -z "$run" ] || [ -z "$test" ]; then
		fail "$a" "its README shows no build-and-run or build-and-test command"
		return
	fi
	if ! (cd "$tree" && sh -c "$run") >"$scratch/source-run.log" 2>&1; then
		fail "$a" "the README's build-and-run command fails: $(tail -n 5 "$scratch/source-run.log")"
	else
		tail -n 17 "$scratch/source-run.log" >"$scratch/source-report"
		if "$well_formed" "$scratch/source-report" 2>/dev/null; then
			passed "$a" "the README's build-and-run command prints the report"
		else
			fail "$a" "the README's build-and-run command does not end with the report"
		fi
	fi
	if (cd "$tree" && sh -c "$test") >"$scratch/source-test.log" 2>&1; then
		passed "$a" "the README's build-and-test command passes: $(grep 'tests passed' "$scratch/source-test.log")"
	else
		fail "$a" "the README's build-and-test command fails: $(tail -n 5 "$scratch/source-test.log")"
	fi
}

deb_entries="drwxr-xr-x ./
drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
-rwxr-xr-x ./usr/bin/record-demo
drwxr-xr-x ./usr/share/
drwxr-xr-x ./usr/share/doc/
drwxr-xr-x ./usr/share/doc/record-demo/
-rw-r--r-- ./usr/share/doc/record-demo/changelog.gz
-rw-r--r-- ./usr/share/doc/record-demo/copyright
drwxr-xr-x ./usr/share/man/
drwxr-xr-x ./usr/share/man/man1/
-rw-r--r-- ./usr/share/man/man1/record-demo.1.gz"

check_deb() {
	a=$1
	preset=$2
	file=$dir/$a
	architecture=$(target "$preset" 2)
	before=$failures
	lintian -I --fail-on error,warning,info "$file" >"$scratch/lintian" 2>&1 ||
		fail "$a" "lintian: $(grep -E '^[EWI]:' "$scratch/lintian" | tr '\n' ' ')"
	unpacked=$scratch/deb-$preset
	mkdir -p "$unpacked"
	if ! dpkg-deb -R "$file" "$unpacked" 2>"$scratch/dpkg-deb.err"; then
		fail "$a" "cannot be unpacked: $(cat "$scratch/dpkg-deb.err")"
		return
	fi
	scripts=""
	for control_file in "$unpacked"/DEBIAN/*; do
		case ${control_file##*/} in
		control | md5sums) ;;
		*) scripts="$scripts ${control_file##*/}" ;;
		esac
	done
	[ -z "$scripts" ] || fail "$a" "has maintainer scripts or other control files: $scripts"
	(cd "$unpacked" && md5sum --check --quiet --strict DEBIAN/md5sums) >/dev/null 2>&1 ||
		fail "$a" "its md5sums do not match its files"
	dpkg-deb --fsys-tarfile "$file" >"$scratch/deb.tar"
	check_entries "$a" "$scratch/deb.tar" "$deb_entries"
	# The control file as dpkg-gencontrol makes it of the commit's, over
	# the package's own files: the fields, their order, Installed-Size.
	depends=$(dpkg-deb -f "$file" Depends)
	data=$scratch/deb-data-$preset
	dpkg-deb -x "$file" "$data"
	if ! (cd "$reference/packaging" && dpkg-gencontrol -cdebian/control \
		-ldebian/changelog -f"$scratch/files" -P"$data" \
		-O"$scratch/control" -DArchitecture="$architecture" \
		-V"shlibs:Depends=$depends") 2>"$scratch/gencontrol.err"; then
		fail "$a" "dpkg-gencontrol cannot make its control file: $(cat "$scratch/gencontrol.err")"
	elif ! cmp -s "$scratch/control" "$unpacked/DEBIAN/control"; then
		fail "$a" "its control file is not what dpkg-gencontrol makes of the commit's: $(diff "$scratch/control" "$unpacked/DEBIAN/control" | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
	fi
	program=$data/usr/bin/record-demo
	package=$(libc_package "$preset") || package=""
	newest=$(readelf -VW "$program" 2>/dev/null | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' |
		sort -t . -k 1,1n -k 2,2n -k 3,3n | tail -n 1)
	at=$(echo "$depends" | sed -n "s/^$package (>= \([0-9.]*\))\$/\1/p")
	if [ -z "$package" ] || [ -z "$newest" ]; then
		fail "$a" "cannot tell which C library package and version its program needs"
	elif [ -z "$at" ]; then
		fail "$a" "Depends is not '$package (>= VERSION)', the target's C library: '$depends'"
	elif ! dpkg --compare-versions "$at" ge "$newest"; then
		fail "$a" "Depends asks for $package $at, but the program needs GLIBC_$newest"
	fi
	same "$a" "copyright file" "$data/usr/share/doc/record-demo/copyright" "$reference/packaging/debian/copyright"
	gzip -dc "$data/usr/share/doc/record-demo/changelog.gz" >"$scratch/changelog" 2>/dev/null
	same "$a" "changelog" "$scratch/changelog" "$reference/packaging/debian/changelog"
	gzip -dc "$data/usr/share/man/man1/record-demo.1.gz" >"$scratch/manual" 2>/dev/null
	same "$a" "manual page" "$scratch/manual" "$reference/man/record-demo.1"
	check_program "$a" "$preset" "$program" &&
		[ "$failures" -eq "$before" ] &&
		passed "$a" "Architecture: $architecture, Depends: $depends; its program prints the report"
	# Installed only when everything else held: it would run as root.
	[ "$preset" = test ] && [ "$failures" -eq "$before" ] && install_deb "$a"
}

# The native package, installed as a user would.
install_deb() {
	a=$1
	if [ "$(id -u)" -ne 0 ]; then
		fail "$a" "installing it with dpkg -i needs root"
		return
	fi
	if dpkg -s record-demo >/dev/null 2>&1; then
		fail "$a" "record-demo is installed already, so dpkg -i would replace it; remove it first"
		return
	fi
	if ! dpkg -i "$dir/$a" >"$scratch/dpkg.log" 2>&1; then
		fail "$a" "dpkg -i fails: $(tail -n 3 "$scratch/dpkg.log")"
		return
	fi
	if [ "$(command -v record-demo)" != /usr/bin/record-demo ]; then
		fail "$a" "after dpkg -i, record-demo on the PATH is '$(command -v record-demo)'"
	else
		check_program "$a" test /usr/bin/record-demo && passed "$a" "installed, record-demo on the PATH prints the report"
	fi
	if MANPAGER=cat MANWIDTH=80 man record-demo >"$scratch/man" 2>&1 &&
		grep -q 'EXIT STATUS' "$scratch/man"; then
		passed "$a" "man record-demo renders the page"
	else
		fail "$a" "man record-demo does not render the page: $(head -c 200 "$scratch/man")"
	fi
	if ! dpkg -r record-demo >"$scratch/dpkg.log" 2>&1; then
		fail "$a" "dpkg -r fails: $(tail -n 3 "$scratch/dpkg.log")"
		return
	fi
	left=""
	for path in $(dpkg-deb -c "$dir/$a" | awk '{ print $NF }' | sed 's|^\./|/|'); do
		[ -d "$path" ] || [ ! -e "$path" ] || left="$left $path"
	done
	if [ -n "$left" ]; then
		fail "$a" "dpkg -r left files behind:$left"
	else
		passed "$a" "dpkg -r leaves none of its files"
	fi
}

check_rpm() {
	a=$1
	file=$dir/$a
	before=$failures
	rpmlint -c "$root/tools/rpmlint.toml" "$file" >"$scratch/rpmlint" 2>&1 ||
		fail "$a" "rpmlint: $(grep ': E: ' "$scratch/rpmlint" | tr '\n' ' ')"
	header=$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH}' "$file" 2>/dev/null)
	[ "$header" = "record-demo $version 1 x86_64" ] ||
		fail "$a" "is '$header', not 'record-demo $version 1 x86_64'"
	[ -z "$(rpm -qp --qf '%{OPTFLAGS}' "$file" 2>/dev/null)" ] ||
		fail "$a" "claims compiler flags that its build did not use: $(rpm -qp --qf '%{OPTFLAGS}' "$file")"
	rpm -qplv "$file" 2>/dev/null | awk '{ print $1, $3 "/" $4, $NF }' | sort >"$scratch/rpm-entries"
	sort >"$scratch/rpm-wanted" <<EOF
-rwxr-xr-x root/root /usr/bin/record-demo
-rw-r--r-- root/root /usr/share/man/man1/record-demo.1.gz
drwxr-xr-x root/root /usr/share/licenses/record-demo
-rw-r--r-- root/root /usr/share/licenses/record-demo/LICENSE
EOF
	cmp -s "$scratch/rpm-entries" "$scratch/rpm-wanted" ||
		fail "$a" "its files are not exactly the expected ones: $(diff "$scratch/rpm-wanted" "$scratch/rpm-entries" | grep '^[<>]' | tr '\n' ' ')"
	rpm -qpR "$file" 2>/dev/null | grep -q '^libc\.so\.6(GLIBC_' ||
		fail "$a" "does not require the C library that its program links"
	rpmroot=$scratch/rpm-root
	mkdir -p "$rpmroot"
	if ! { rpm --root "$rpmroot" --initdb &&
		rpm --root "$rpmroot" --nodeps --noscripts -i "$file"; } >"$scratch/rpm.log" 2>&1; then
		fail "$a" "rpm -i into a scratch root fails: $(tail -n 3 "$scratch/rpm.log")"
		return
	fi
	same "$a" "license" "$rpmroot/usr/share/licenses/record-demo/LICENSE" "$scratch/commit/LICENSE"
	check_program "$a" test "$rpmroot/usr/bin/record-demo" &&
		[ "$failures" -eq "$before" ] &&
		passed "$a" "installed into a scratch root, its program prints the report"
}

portable_entries="drwxr-xr-x @
-rw-r--r-- @LICENSE
-rw-r--r-- @README.md
drwxr-xr-x @bin/
-rwxr-xr-x @bin/record-demo
drwxr-xr-x @share/
drwxr-xr-x @share/man/
drwxr-xr-x @share/man/man1/
-rw-r--r-- @share/man/man1/record-demo.1"

check_portable() {
	a=$1
	preset=$2
	top=record-demo-$version-linux-$(target "$preset" 2)
	before=$failures
	gzip -dc "$dir/$a" >"$scratch/portable.tar" || { fail "$a" "cannot be decompressed"; return; }
	check_entries "$a" "$scratch/portable.tar" "$(echo "$portable_entries" | sed "s|@|$top/|")"
	unpacked=$scratch/portable-$preset
	mkdir -p "$unpacked"
	tar -xf "$scratch/portable.tar" -C "$unpacked" || { fail "$a" "cannot be unpacked"; return; }
	same "$a" "LICENSE" "$unpacked/$top/LICENSE" "$scratch/commit/LICENSE"
	same "$a" "README.md" "$unpacked/$top/README.md" "$scratch/commit/README.md"
	same "$a" "manual page" "$unpacked/$top/share/man/man1/record-demo.1" "$reference/man/record-demo.1"
	program=$unpacked/$top/bin/record-demo
	if readelf -lW "$program" 2>/dev/null | grep -q INTERP; then
		fail "$a" "the program asks for a dynamic loader"
	elif readelf -dW "$program" 2>/dev/null | grep -q NEEDED; then
		fail "$a" "the program needs shared libraries"
	fi
	check_program "$a" "$preset" "$program" &&
		[ "$failures" -eq "$before" ] &&
		passed "$a" "a static program for $preset, which prints the report from the unpacked tree"
}

check_zip() {
	a=$1
	preset=$2
	top=record-demo-$version-$preset
	before=$failures
	unzip -Z1 "$dir/$a" 2>/dev/null | sort >"$scratch/zip-entries"
	printf '%s\n' "$top/" "$top/LICENSE.txt" "$top/README.txt" "$top/record-demo.exe" |
		sort >"$scratch/zip-wanted"
	cmp -s "$scratch/zip-entries" "$scratch/zip-wanted" ||
		fail "$a" "does not hold exactly the expected files: $(diff "$scratch/zip-wanted" "$scratch/zip-entries" | grep '^[<>]' | tr '\n' ' ')"
	unpacked=$scratch/zip
	mkdir -p "$unpacked"
	unzip -q "$dir/$a" -d "$unpacked" || { fail "$a" "cannot be unpacked"; return; }
	for text in LICENSE:LICENSE README.md:README; do
		sed 's/$/\r/' "$scratch/commit/${text%:*}" >"$scratch/${text#*:}.txt"
		same "$a" "${text#*:}.txt" "$unpacked/$top/${text#*:}.txt" "$scratch/${text#*:}.txt"
	done
	exe=$unpacked/$top/record-demo.exe
	x86_64-w64-mingw32-objdump -f "$exe" 2>/dev/null | grep -q 'file format pei-x86-64' ||
		fail "$a" "record-demo.exe is not a 64-bit Windows executable"
	strings -el "$exe" | grep -qx "$version" ||
		fail "$a" "record-demo.exe's version resource does not say $version"
	check_program "$a" "$preset" "$exe" --crlf &&
		[ "$failures" -eq "$before" ] &&
		passed "$a" "under Wine, record-demo.exe prints the report with CRLF line ends"
}

# The checksums, and the set of artifacts.
if [ ! -f "$dir/SHA256SUMS" ]; then
	fail SHA256SUMS "missing, so the artifacts are not a complete release"
elif (cd "$dir" && sha256sum --check --strict --quiet SHA256SUMS) >"$scratch/sums" 2>&1; then
	passed SHA256SUMS "every checksum matches"
else
	fail SHA256SUMS "does not match: $(sed -n 's/: FAILED.*//p' "$scratch/sums" | tr '\n' ' ')"
fi
(cd "$dir" && ls -1) | grep -vx SHA256SUMS | sort >"$scratch/present"
cut -d ' ' -f 1 "$scratch/expected" | sort >"$scratch/wanted"
for a in $(comm -23 "$scratch/wanted" "$scratch/present"); do
	fail "$a" "missing"
done
for a in $(comm -13 "$scratch/wanted" "$scratch/present"); do
	fail "$a" "not an artifact of this release"
done
[ ! -f "$dir/SHA256SUMS" ] || [ "$(cut -d ' ' -f 3 "$dir/SHA256SUMS" | sort)" = "$(cat "$scratch/present")" ] ||
	fail SHA256SUMS "does not name exactly the artifacts in $dir"

while read -r a kind preset; do
	[ -f "$dir/$a" ] || continue
	case $kind in
	source) check_source "$a" ;;
	deb) check_deb "$a" "$preset" ;;
	rpm) check_rpm "$a" ;;
	portable) check_portable "$a" "$preset" ;;
	zip) check_zip "$a" "$preset" ;;
	esac
done <"$scratch/expected"

if [ "$failures" -ne 0 ]; then
	echo "release-check: $failures failures" >&2
	exit 1
fi
echo "release-check: every artifact in $dir passed"
