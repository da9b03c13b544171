#!/bin/sh
# Runs every row of a refusal table, each run through the program runner in a
# fresh working directory of its own under the current one, and fails when
# any program does not refuse as its row says:
#   check_refusals.sh <ruk-progtest> <table> <paths> [runner options...]
# <paths> holds a "<target> <file>" line per program (written by the build);
# the runner options (a --timeout-scale) go to every run. Under a file-size
# limit of 0 a program that does not refuse cannot fill the disk.
#
# A row "<target> [<status> <regex>]" runs the program with --bogus-option.
# A row "<target> <status> <values> <arguments...> | <regex>" runs it once per
# value of the comma-separated <values>, with {} in the arguments and in the
# regex standing for the value.
runner=$1
table=$2
paths=$3
shift 3
runner_opts="$*"
limit=10 # seconds a program has to refuse
failed=

# check <name> <status> <regex> <arguments...>
check() {
	c_name=$1 c_status=$2 c_re=$3
	shift 3
	c_file=$(sed -n "s|^$c_name ||p" "$paths")
	case $c_status in
	'') c_expect='--expect-exit 1' c_re="^usage: .*$c_name \\(takes no arguments\\)\$" ;;
	nonzero) c_expect=--expect-nonzero ;;
	SIG*) c_expect="--expect-signal $c_status" ;;
	*) c_expect="--expect-exit $c_status" ;;
	esac
	c_log=$c_name.log
	# shellcheck disable=SC2086 # $c_expect and $runner_opts are options and values
	if "$runner" $runner_opts --timeout "$limit" --rlimit fsize=0 --workdir "$PWD/$c_name" \
		$c_expect --expect-line "$c_re" -- "$c_file" "$@" >"$c_log" 2>&1 </dev/null; then
		printf 'ok   %s %s: %s\n' "$c_name" "$*" "$(grep -v -m 1 '^ruk-progtest: ' "$c_log")"
	else
		echo "FAIL $c_name $*, the end of its run:"
		tail -n 15 "$c_log" | sed 's/^/     /'
		failed="$failed
     $c_name $*"
	fi
}

while IFS= read -r row; do
	case $row in '' | '#'*) continue ;; esac
	case $row in
	*' | '*)
		re=${row#* | }
		# shellcheck disable=SC2086 # the row's words
		set -- ${row%% | *}
		name=$1 status=$2 values=$3
		shift 3
		for value in $(echo "$values" | tr , ' '); do
			# shellcheck disable=SC2046 # the arguments' words, the value in place of {}
			check "$name" "$status" "$(echo "$re" | sed "s/{}/$value/g")" \
				$(echo "$*" | sed "s/{}/$value/g")
		done
		;;
	*)
		read -r name status re <<-ROW
			$row
		ROW
		check "$name" "$status" "$re" --bogus-option
		;;
	esac
done <"$table"

[ -z "$failed" ] && exit 0
echo "did not refuse as their rows say:$failed"
exit 1
