#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's table of platforms and build types, made from the presets
# and from what each preset's tests printed when they last ran (the JUnit
# files under build/junit/, which .ci/run leaves): what each one builds,
# and what its suite skipped and why, in the tests' own words.
#   usage: .ci/platforms.sh print|check|write
#
# check fails, showing the difference, when the README's table is not the
# one the last runs give; write puts that table into the README.
set -eu
cd "$(dirname "$0")/.."
mode=${1:-print}
begin='<!-- platforms: made by .ci/platforms.sh write; do not edit by hand -->'
end='<!-- end of platforms -->'

table() {
	echo "| preset | what it builds and runs | what its suite skips there, and why |"
	echo "|---|---|---|"
	cmake -P .ci/presets.cmake | while IFS="	" read -r workflow test configuration display; do
		results=build/junit/$test.xml
		if [ ! -f "$results" ]; then
			echo "platforms: no test results for the preset $test ($results);" \
				"run its workflow, or .ci/run, first" >&2
			exit 1
		fi
		name="\`$workflow\`"
		[ "$configuration" = - ] || name="$name, $configuration"
		# Sorted, since CTest writes the results in the order the tests
		# happened to finish.
		skipped=$(.ci/skips.sh "$results" | LC_ALL=C sort | awk -F '\t' '
			$1 == "left out" { left = left (left == "" ? "" : ", ") $2; next }
			{
				if (!($2 in names)) order[++reasons] = $2
				names[$2] = names[$2] (names[$2] == "" ? "" : ", ") "`" $1 "`"
			}
			END {
				for (i = 1; i <= reasons; i++)
					cell = cell (cell == "" ? "" : "; ") names[order[i]] ": " order[i]
				if (left != "") {
					n = split(left, word, " ")
					list = ""
					for (j = 1; j <= n; j++)
						list = list (list == "" ? "" : ", ") "`" word[j] "`"
					cell = cell (cell == "" ? "" : "; ") "the hardening check leaves out " list
				}
				print cell == "" ? "nothing" : cell
			}')
		echo "| $name | $display | $skipped |"
	done
}

case $mode in
print)
	table
	;;
check | write)
	fresh=$(mktemp)
	trap 'rm -f "$fresh" "$fresh.readme"' EXIT
	{ echo "$begin"; table; echo "$end"; } >"$fresh"
	awk -v begin="$begin" -v end="$end" -v fresh="$fresh" '
		$0 == begin { while ((getline line < fresh) > 0) print line; skip = 1; found = 1; next }
		$0 == end { skip = 0; next }
		!skip { print }
		END { if (!found) exit 1 }
	' README.md >"$fresh.readme" || {
		echo "platforms: README.md has no table between the markers" >&2
		exit 1
	}
	if [ "$mode" = write ]; then
		cp "$fresh.readme" README.md
	elif ! diff -u README.md "$fresh.readme"; then
		echo "platforms: the README's table of platforms is not what the" \
			"tests printed; .ci/platforms.sh write puts it right" >&2
		exit 1
	fi
	;;
*)
	echo "usage: .ci/platforms.sh print|check|write" >&2
	exit 2
	;;
esac
