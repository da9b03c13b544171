#!/bin/sh
# Runs every program of the refusal table with --bogus-option, each through
# the program runner in a fresh working directory of its own under the
# current one, and fails when any program does not refuse as its row says:
#   check_refusals.sh <ruk-progtest> <table> <paths> [runner options...]
# <paths> holds a "<target> <file>" line per program (written by the build);
# the runner options (a --timeout-scale) go to every run. Under a file-size
# limit of 0 a program that does not refuse cannot fill the disk.
runner=$1
table=$2
paths=$3
shift 3
limit=10 # seconds a program has to refuse
failed=

while read -r name status re; do
	case $name in '' | '#'*) continue ;; esac
	file=$(sed -n "s|^$name ||p" "$paths")
	case $status in
	'') expect='--expect-exit 1' re="^usage: .*$name \\(takes no arguments\\)\$" ;;
	nonzero) expect=--expect-nonzero ;;
	SIG*) expect="--expect-signal $status" ;;
	*) expect="--expect-exit $status" ;;
	esac
	log=$name.log
	# shellcheck disable=SC2086 # $expect is an option and its value
	if "$runner" "$@" --timeout "$limit" --rlimit fsize=0 --workdir "$PWD/$name" $expect \
		--expect-line "$re" -- "$file" --bogus-option >"$log" 2>&1 </dev/null; then
		printf 'ok   %s: %s\n' "$name" "$(grep -v -m 1 '^ruk-progtest: ' "$log")"
	else
		echo "FAIL $name, the end of its run:"
		tail -n 15 "$log" | sed 's/^/     /'
		failed="$failed $name"
	fi
done <"$table"

[ -z "$failed" ] && exit 0
echo "did not refuse --bogus-option as their rows say:$failed"
exit 1
