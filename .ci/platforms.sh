#!/bin/sh
# SPDX-License-Identifier: MIT
# The table of platforms and build types in docs/platforms.md, made from
# the presets and from what each preset's tests printed when they last ran
# (the JUnit files under build/junit/, which .ci/run leaves): what each one
# builds, and what its suite skipped and why, in the tests' own words.
#   usage: .ci/platforms.sh print|check|write
#
# check fails, showing the difference, when the document's table is not
# the one the last runs give; write puts that table into the document.
# Both fail, as print does, when a run's results cannot be trusted: no
# test cases, fewer than the preset's suite holds, or a skip without a
# reason.
set -eu
cd "$(dirname "$0")/.."
mode=${1:-print}
document=docs/platforms.md
begin='<!-- platforms: made by .ci/platforms.sh write; do not edit by hand -->'
end='<!-- end of platforms -->'
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One line per test step: its name as the table shows it, the display
# name, and then each line that skips.sh gives, all tab-separated.
results() {
	cmake -P .ci/presets.cmake >"$scratch/steps"
	while IFS="	" read -r workflow test configuration configure display; do
		junit=build/junit/$test.xml
		if [ ! -f "$junit" ]; then
			echo "platforms: no test results for the preset $test ($junit);" \
				"run its workflow, or .ci/run, first" >&2
			exit 1
		fi
		name="\`$workflow\`"
		[ "$configuration" = - ] || name="$name, $configuration"
		sh .ci/skips.sh "$junit" >"$scratch/skips"
		ran=$(sed -n 's/^tests	//p' "$scratch/skips")
		options=""
		[ "$configuration" = - ] || options="-C $configuration"
		# shellcheck disable=SC2086 # no option is no word
		suite=$(ctest --test-dir "build/$configure" $options -N 2>/dev/null |
			sed -n 's/^Total Tests: //p')
		if [ "${ran:-0}" -eq 0 ]; then
			echo "platforms: $junit holds no test cases" >&2
			exit 1
		elif [ -z "$suite" ] || [ "$ran" -lt "$suite" ]; then
			echo "platforms: $junit holds $ran test cases, but the suite of" \
				"build/$configure has ${suite:-none that ctest can list}" >&2
			exit 1
		fi
		if grep -q '	no reason given$' "$scratch/skips"; then
			echo "platforms: $junit: a test was skipped without saying why:" \
				"$(grep '	no reason given$' "$scratch/skips" | cut -f 2 | tr '\n' ' ')" >&2
			exit 1
		fi
		grep -v '^tests	' "$scratch/skips" | LC_ALL=C sort |
			sed "s|^|$name	$display	|"
		printf '%s\t%s\tran\n' "$name" "$display"
	done <"$scratch/steps"
}

table() {
	results >"$scratch/results"
	echo "| preset | what it builds and runs |"
	echo "|---|---|"
	awk -F '\t' '$3 == "ran" { print "| " $1 " | " $2 " |" }' "$scratch/results"
	echo
	echo "What the suites skip, and the protections that the hardening"
	echo "check is not to find, each with the presets it is about:"
	echo
	# One line per reason, naming every preset it holds for.
	awk -F '\t' '
		$3 == "ran" { next }
		{
			key = $3 "\t" $4 "\t" $5
			if (!(key in presets)) order[++count] = key
			presets[key] = presets[key] (presets[key] == "" ? "" : ", ") $1
		}
		END {
			for (i = 1; i <= count; i++) {
				split(order[i], part, "\t")
				what = part[1] == "skipped" ? "skips `" part[2] "`" : "leaves out `" part[2] "`"
				print "- " what ": " part[3] " (" presets[order[i]] ")"
			}
		}' "$scratch/results"
}

case $mode in
print)
	table
	;;
check | write)
	{ echo "$begin"; table; echo "$end"; } >"$scratch/fresh"
	awk -v begin="$begin" -v end="$end" -v fresh="$scratch/fresh" '
		$0 == begin { while ((getline line < fresh) > 0) print line; skip = 1; found = 1; next }
		$0 == end { skip = 0; next }
		!skip { print }
		END { if (!found) exit 1 }
	' "$document" >"$scratch/document" || {
		echo "platforms: $document has no table between the markers" >&2
		exit 1
	}
	if [ "$mode" = write ]; then
		cp "$scratch/document" "$document"
	elif ! diff -u "$document" "$scratch/document"; then
		echo "platforms: the table in $document is not what the tests" \
			"printed; .ci/platforms.sh write puts it right" >&2
		exit 1
	fi
	;;
*)
	echo "usage: .ci/platforms.sh print|check|write" >&2
	exit 2
	;;
esac
