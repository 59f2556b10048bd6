#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the artifacts that tools/release.sh made the way their users meet
# them, and reports every failure by artifact and reason:
#
#   SHA256SUMS        matches, and names exactly the artifacts expected
#   source tarball    holds exactly the commit's files, and unpacked into an
#                     empty directory builds, runs and passes its tests with
#                     the README's own two commands
#   each .deb         passes lintian, names its architecture and a Depends,
#                     and its program prints the report (through qemu for a
#                     foreign CPU); the amd64 one is installed with dpkg -i,
#                     run from the PATH, its manual page read with man, and
#                     removed with dpkg -r, which must leave none of its files
#   the .rpm          passes rpmlint, lists the program, manual page and
#                     license, requires what the program links, and
#                     installed into a scratch root runs
#   each tarball      holds a static program (no loader, no shared library),
#                     its manual page, LICENSE and README, and the program
#                     prints the report
#   the .zip          holds record-demo.exe, and LICENSE.txt and README.txt
#                     with CRLF line ends; under Wine the program prints the
#                     report with CRLF line ends
#
#   usage: tools/release-check.sh [ARTIFACT_DIR]   (default build/artifacts)
#
# Installing the .deb needs root, and a machine where record-demo is not
# installed already.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/artifacts}
dir=$(cd "$dir" && pwd) || exit 1
wine=/usr/lib/wine/wine64

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The one judge of a well-formed report, built for this machine; a
# foreign CPU's report is judged with that CPU's address width.
well_formed=$scratch/well_formed
c++ -std=c++17 -O2 -o "$well_formed" "$root/tests/well_formed.cpp" || {
	echo "release-check: cannot build tests/well_formed.cpp" >&2
	exit 1
}

failures=0
fail() {
	echo "release-check: $1: $2" >&2
	failures=$((failures + 1))
}
passed() {
	echo "release-check: $1: $2"
}

version=$(sed -n 's/^project(record-demo VERSION \([0-9.]*\).*/\1/p' \
	"$root/CMakeLists.txt")
[ -n "$version" ] || { echo "release-check: no version in CMakeLists.txt" >&2; exit 1; }

# What each target's artifacts are called, and how its programs run here:
# one line each of the Debian architecture (or -), the archive's platform
# name and the emulator command (or nothing).
native_platform=linux-$(uname -m)
{
	printf '%s\t%s\t\n' "$(dpkg --print-architecture)" "$native_platform"
	cmake -P "$root/tools/targets.cmake" | while IFS="	" read -r _ _ _ platform compiler _ emulator; do
		case $platform in
		windows-*) architecture=- ;;
		*) architecture=$(dpkg-architecture -t "${compiler%-g++*}" \
			-qDEB_HOST_ARCH 2>/dev/null) ;;
		esac
		printf '%s\t%s\t%s\n' "$architecture" "$platform" "$emulator"
	done
} >"$scratch/targets"

# The artifacts there must be, each with its kind and target.
{
	echo "record-demo-$version.tar.gz source"
	echo "record-demo-$version-1.x86_64.rpm rpm"
	while IFS="	" read -r architecture platform _; do
		case $platform in
		windows-*) echo "record-demo-$version-$platform.zip zip $platform" ;;
		*)
			echo "record-demo_${version}_$architecture.deb deb $platform"
			echo "record-demo-$version-$platform.tar.gz portable $platform"
			;;
		esac
	done <"$scratch/targets"
} >"$scratch/expected"

emulator_for() {
	awk -F '\t' -v p="$1" '$2 == p { print $3 }' "$scratch/targets"
}
architecture_for() {
	awk -F '\t' -v p="$1" '$2 == p { print $1 }' "$scratch/targets"
}

# run_report ARTIFACT PROGRAM EMULATOR [--crlf]: runs the program and
# checks that it succeeds with the well-formed report.
run_report() {
	# shellcheck disable=SC2086 # the emulator is a command and its words
	$3 "$2" >"$scratch/report" 2>"$scratch/report.err"
	status=$?
	# shellcheck disable=SC2086 # no option is no word
	if [ $status -ne 0 ]; then
		fail "$1" "$(basename "$2") exited $status: $(head -c 300 "$scratch/report.err")"
	elif ! "$well_formed" ${4:-} "$scratch/report" 2>"$scratch/report.err"; then
		fail "$1" "$(basename "$2") does not print the well-formed report: $(cat "$scratch/report.err")"
	else
		return 0
	fi
	return 1
}

# is_static ARTIFACT PROGRAM: no loader asked for and no shared library.
is_static() {
	if readelf -lW "$2" | grep -q INTERP; then
		fail "$1" "the program asks for a dynamic loader"
	elif readelf -dW "$2" | grep -q NEEDED; then
		fail "$1" "the program needs shared libraries: $(readelf -dW "$2" | grep NEEDED | tr -s ' ')"
	else
		readelf -hW "$2" | grep -q 'Type:.*DYN' && kind="static PIE" || kind="static"
		passed "$1" "$kind"
		return 0
	fi
	return 1
}

check_source() {
	a=$1
	tar -tzf "$dir/$a" >"$scratch/entries" || { fail "$a" "cannot be listed"; return; }
	top=record-demo-$version
	if grep -v "^$top/" "$scratch/entries" | grep -q .; then
		fail "$a" "holds entries outside $top/"
	fi
	sed -n "s|^$top/||p" "$scratch/entries" | grep -v -e '/$' -e '^$' |
		sort >"$scratch/files"
	if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
		git -C "$root" ls-files | sort >"$scratch/committed"
		if ! cmp -s "$scratch/files" "$scratch/committed"; then
			fail "$a" "does not hold exactly the commit's files: $(diff "$scratch/committed" "$scratch/files" | grep '^[<>]' | head -5 | tr '\n' ' ')"
		fi
	fi
	mkdir "$scratch/source"
	tar -xzf "$dir/$a" -C "$scratch/source" || { fail "$a" "cannot be unpacked"; return; }
	tree=$scratch/source/$top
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

check_deb() {
	a=$1
	platform=$2
	file=$dir/$a
	lintian --fail-on error,warning "$file" >"$scratch/lintian" 2>&1 ||
		fail "$a" "lintian: $(grep -E '^[EW]:' "$scratch/lintian" | tr '\n' ' ')"
	info=$(dpkg-deb -f "$file" Package Version Architecture Depends)
	expected_architecture=$(architecture_for "$platform")
	echo "$info" | grep -qx "Package: record-demo" || fail "$a" "is not the package record-demo"
	echo "$info" | grep -qx "Version: $version" || fail "$a" "is not version $version"
	echo "$info" | grep -qx "Architecture: $expected_architecture" ||
		fail "$a" "is not for $expected_architecture: $(echo "$info" | grep Architecture)"
	echo "$info" | grep -Eqx 'Depends: libc6 \(>= [0-9.]+\)' ||
		fail "$a" "Depends is not the C library at a version: $(echo "$info" | grep Depends)"
	dpkg-deb -c "$file" | awk '{ print $NF }' | sed 's|^\./|/|' >"$scratch/deb-files"
	for path in /usr/bin/record-demo /usr/share/man/man1/record-demo.1.gz \
		/usr/share/doc/record-demo/copyright /usr/share/doc/record-demo/changelog.gz; do
		grep -qx "$path" "$scratch/deb-files" || fail "$a" "does not hold $path"
	done
	unpacked=$scratch/deb-$platform
	mkdir -p "$unpacked"
	dpkg-deb -x "$file" "$unpacked" || { fail "$a" "cannot be unpacked"; return; }
	head -n 1 "$unpacked/usr/share/doc/record-demo/copyright" |
		grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
		fail "$a" "its copyright file is not in the machine-readable format"
	run_report "$a" "$unpacked/usr/bin/record-demo" "$(emulator_for "$platform")" &&
		passed "$a" "$(echo "$info" | grep -E 'Architecture|Depends' | tr '\n' ' ')and its program prints the report"
	[ "$platform" = "$native_platform" ] && install_deb "$a"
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
		run_report "$a" record-demo "" && passed "$a" "installed, record-demo on the PATH prints the report"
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
	while read -r path; do
		[ -d "$path" ] || [ ! -e "$path" ] || left="$left $path"
	done <"$scratch/deb-files"
	if [ -n "$left" ]; then
		fail "$a" "dpkg -r left files behind:$left"
	else
		passed "$a" "dpkg -r leaves none of its files"
	fi
}

check_rpm() {
	a=$1
	file=$dir/$a
	rpmlint -c "$root/tools/rpmlint.toml" "$file" >"$scratch/rpmlint" 2>&1 ||
		fail "$a" "rpmlint: $(grep ': E: ' "$scratch/rpmlint" | tr '\n' ' ')"
	rpm -qpl "$file" >"$scratch/rpm-files" 2>/dev/null
	for path in /usr/bin/record-demo /usr/share/man/man1/record-demo.1.gz \
		/usr/share/licenses/record-demo/LICENSE; do
		grep -qx "$path" "$scratch/rpm-files" || fail "$a" "does not list $path"
	done
	rpm -qpR "$file" 2>/dev/null | grep -q '^libc\.so\.6(GLIBC_' ||
		fail "$a" "does not require the C library that its program links"
	rpmroot=$scratch/rpm-root
	mkdir -p "$rpmroot"
	if ! { rpm --root "$rpmroot" --initdb &&
		rpm --root "$rpmroot" --nodeps -i "$file"; } >"$scratch/rpm.log" 2>&1; then
		fail "$a" "rpm -i into a scratch root fails: $(tail -n 3 "$scratch/rpm.log")"
		return
	fi
	while read -r path; do
		[ -e "$rpmroot$path" ] || fail "$a" "installs no $path"
	done <"$scratch/rpm-files"
	run_report "$a" "$rpmroot/usr/bin/record-demo" "" &&
		passed "$a" "installed into a scratch root, its program prints the report"
}

check_portable() {
	a=$1
	platform=$2
	top=record-demo-$version-$platform
	tar -tzf "$dir/$a" >"$scratch/entries" || { fail "$a" "cannot be listed"; return; }
	if grep -v "^$top/" "$scratch/entries" | grep -q .; then
		fail "$a" "holds entries outside $top/"
	fi
	for path in bin/record-demo share/man/man1/record-demo.1 LICENSE README.md; do
		grep -qx "$top/$path" "$scratch/entries" || fail "$a" "does not hold $path"
	done
	unpacked=$scratch/portable-$platform
	mkdir -p "$unpacked"
	tar -xzf "$dir/$a" -C "$unpacked" || { fail "$a" "cannot be unpacked"; return; }
	program=$unpacked/$top/bin/record-demo
	is_static "$a" "$program" &&
		run_report "$a" "$program" "$(emulator_for "$platform")" &&
		passed "$a" "its program prints the report from the unpacked tree"
}

check_zip() {
	a=$1
	platform=$2
	top=record-demo-$version-$platform
	unpacked=$scratch/zip
	mkdir -p "$unpacked"
	unzip -q "$dir/$a" -d "$unpacked" || { fail "$a" "cannot be unpacked"; return; }
	for path in record-demo.exe LICENSE.txt README.txt; do
		[ -f "$unpacked/$top/$path" ] || fail "$a" "does not hold $path"
	done
	for text in LICENSE.txt README.txt; do
		[ -f "$unpacked/$top/$text" ] || continue
		awk '!/\r$/ { bad = 1 } END { exit bad }' "$unpacked/$top/$text" ||
			fail "$a" "$text has lines that do not end in CRLF"
	done
	run_report "$a" "$unpacked/$top/record-demo.exe" "env WINEDEBUG=-all $wine" --crlf &&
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

while read -r a kind platform; do
	[ -f "$dir/$a" ] || continue
	case $kind in
	source) check_source "$a" ;;
	deb) check_deb "$a" "$platform" ;;
	rpm) check_rpm "$a" ;;
	portable) check_portable "$a" "$platform" ;;
	zip) check_zip "$a" "$platform" ;;
	esac
done <"$scratch/expected"

if [ "$failures" -ne 0 ]; then
	echo "release-check: $failures failures" >&2
	exit 1
fi
echo "release-check: every artifact in $dir passed"
