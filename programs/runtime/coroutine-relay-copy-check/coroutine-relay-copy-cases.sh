#!/bin/bash
# Runs coroutine-relay-copy-check on a random input of 1 MiB + 1000 bytes in
# the current directory and checks its status, its output lines and the copy.
# Prints "coroutine-relay-copy-cases: ok" when every check holds; exits 77
# (skipped) where the case cannot run here.
#
#   coroutine-relay-copy-cases.sh PROGRAM tcp|pipe|aio|aio-pipe|quiet|full|same-file
set -u
prog=$1
case_=$2
log=log.txt
size=1049576
pages=1048576

fail() {
	echo "coroutine-relay-copy-cases: FAIL: $*"
	tail -n 50 "$log" 2>/dev/null | sed 's/^/  | /'
	exit 1
}

run() { # expected-status args...
	local want=$1
	shift
	"$prog" "$@" >"$log" 2>&1
	local st=$?
	[ "$st" -eq "$want" ] || fail "exit status $st, expected $want"
}

expect_line() { # pattern
	grep -Eq -- "$1" "$log" || fail "no line matching '$1'"
}

same() { # files compared in full
	cmp -s in out || fail "out differs from in"
}

same_pages() { # out holds exactly the whole pages of in
	[ "$(stat -c %s out)" -eq "$pages" ] || fail "out has $(stat -c %s out) bytes, expected $pages"
	cmp -s -n "$pages" in out || fail "out differs from the first $pages bytes of in"
}

# O_DIRECT is refused on some file systems (tmpfs before Linux 6.6).
probe_direct() {
	dd if=/dev/zero of=probe bs=4096 count=1 oflag=direct 2>/dev/null || exit 77
	rm -f probe
}

head -c "$size" /dev/urandom >in || fail "cannot make the input"

case $case_ in
tcp)
	run 0 -i in -o out
	expect_line "co_accept OK from 127\.0\.0\.1:"
	expect_line "co_connect OK"
	expect_line "enter"
	same
	;;
pipe)
	# A longer output is cut to the copy.
	head -c $((2 * size)) /dev/urandom >out || fail "cannot make the old output"
	run 0 -i in -o out -p
	same
	;;
aio)
	probe_direct
	head -c $((2 * size)) /dev/urandom >out || fail "cannot make the old output"
	run 0 -i in -o out -a
	same_pages
	;;
aio-pipe)
	probe_direct
	run 0 -i in -o out -a -p
	same_pages
	;;
quiet)
	run 0 -i in -o out -p -d 2
	grep -q "enter" "$log" && fail "a level-7 trace shows at level 2"
	same
	;;
full)
	run 1 -i in -o /dev/full -p
	expect_line "No space left on device"
	;;
same-file)
	# The input under any name is refused as the output and left whole.
	cp in in.orig || fail "cannot copy the input"
	ln in hardlink && ln -s in symlink || fail "cannot link the input"
	for o in in ./in hardlink symlink; do
		run 255 -i in -o "$o" -p
		expect_line "^in and $o are the same file$"
		expect_line "^Usage: prog -i"
		cmp -s in in.orig || fail "-o $o changed the input"
	done
	;;
*)
	fail "unknown case $case_"
	;;
esac
echo "coroutine-relay-copy-cases: ok"
