#!/bin/bash
# Bad paths given to txlog-file-exerciser, run in an empty directory: a log
# file that cannot be opened, and a journal path naming a directory. Each is
# refused with status 1 and a message on standard error before the journal is
# touched. Prints "bad_paths: ok" when every check holds.
set -u
prog=$1

fail() {
	echo "bad_paths: FAIL: $*"
	exit 1
}

# Runs the program (bounded: a writer that is not refused runs until killed);
# sets st and err (its standard error).
run() {
	timeout -s KILL 30 "$prog" "$@" >out 2>err
	st=$?
	err=$(cat err)
}

# The run was refused with status 1 and exactly this message.
refused() { # message what
	[ "$st" -eq 1 ] || fail "$2: status $st, not 1 (stderr: $err)"
	[ "$(head -n 1 err)" = "$1" ] || fail "$2: stderr is '$err', not '$1'"
}

nolog="no/such/dir/x.log"
msg="txlog-file-exerciser: cannot open log file $nolog: No such file or directory"

run -n -j J -l "$nolog"
refused "$msg" "create with a bad log file"
[ ! -e J ] || fail "create with a bad log file made the journal"

"$prog" -n -s -r -j J -l made.log || fail "cannot make a journal"
cp J J.before
for opts in "-r" "" "-s -r"; do
	# shellcheck disable=SC2086 # the options are words
	run $opts -j J -l "$nolog"
	refused "$msg" "'$opts' with a bad log file"
	cmp -s J J.before || fail "'$opts' with a bad log file changed the journal"
done

mkdir D
for opts in "" "-s" "-s -r"; do
	# shellcheck disable=SC2086
	run -n $opts -j D -l d.log
	refused "txlog-file-exerciser: cannot create journal D: Is a directory" "'-n $opts' on a directory"
	[ -d D ] || fail "'-n $opts' removed the directory"
done

# An existing regular file is replaced by a new journal, as before.
echo junk >F
"$prog" -n -s -r -j F -l f.log || fail "-n on a regular file exited with status $?"
grep -q "txlog-file-exerciser: done replaying, res=0$" f.log || fail "-n on a regular file made no journal"
echo "bad_paths: ok"
