#!/bin/bash
# Runs pmem-copy-bench on a file of the kind named by CASE and checks its
# status and output. Prints "pmem-copy-bench-check: ok" when every check
# holds; exits 77 (skipped) where the case cannot run here.
#
#   pmem-copy-bench-check.sh PROGRAM run|usage|empty|diskfs
set -u
prog=$1
case_=$2
out=$(mktemp)
file=""

cleanup() {
	rm -f "$out"
	[ -n "$file" ] && rm -f "$file"
}
trap cleanup EXIT

fail() {
	echo "pmem-copy-bench-check: FAIL: $*"
	sed 's/^/  | /' "$out"
	exit 1
}

shm_file() { # size
	[ -d /dev/shm ] || exit 77
	file=$(mktemp /dev/shm/pmem-copy-bench.XXXXXX) || exit 77
	truncate -s "$1" "$file"
}

expect_line() { # pattern
	grep -Eq "$1" "$out" || fail "no line matching '$1'"
}

cpu_has() { # flag
	grep -m1 '^flags' /proc/cpuinfo | grep -qw "$1"
}

run() { # expected-status args...
	local want=$1
	shift
	"$prog" "$@" >"$out" 2>&1
	local st=$?
	[ "$st" -eq "$want" ] || fail "exit status $st, expected $want"
}

case $case_ in
run)
	shm_file 65536
	run 0 "$file"
	expect_line "Mapped 0x10000 bytes at"
	expect_line "SSE2: +[0-9]+ Gb/sec$"
	expect_line "memcpy: +[0-9]+ Gb/sec$"
	for f in avx:AVX avx512f:AVX512F; do
		if cpu_has "${f%%:*}"; then
			expect_line "${f#*:}: +[0-9]+ Gb/sec$"
		elif grep -q "${f#*:}:" "$out"; then
			fail "${f#*:} measured without the CPU flag"
		fi
	done
	;;
usage)
	run 1
	expect_line "^Usage: pmem-copy-bench <path>$"
	;;
empty)
	shm_file 0
	run 1 "$file"
	expect_line "pmem_mmap failed"
	;;
diskfs)
	# A disk file system refuses the synchronous mapping.
	[ "$(stat -f -c %T .)" = tmpfs ] && exit 77
	file=$(mktemp ./pmem-copy-bench.XXXXXX)
	truncate -s 65536 "$file"
	run 1 "$file"
	expect_line "pmem_mmap failed"
	;;
*)
	fail "unknown case $case_"
	;;
esac
echo "pmem-copy-bench-check: ok"
