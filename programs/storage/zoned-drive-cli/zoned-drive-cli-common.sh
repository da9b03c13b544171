# Helpers of the zoned-drive-cli scripts: run the tool and judge one case.
# Expects $tool; sets fail=1 on every mismatch.
fail=0

# run <args...>: the tool's stdout, stderr and status go to out, err, status.
run() {
	"$tool" "$@" >out 2>err
	echo $? >status
}

# expect <name> <status> [<text on stderr>]
expect() {
	got=$(cat status)
	if [ "$got" != "$2" ]; then
		echo "FAIL $1: exit status $got, expected $2"
		cat err
		fail=1
	fi
	if [ $# -ge 3 ] && ! grep -qF -- "$3" err; then
		echo "FAIL $1: standard error lacks '$3'"
		cat err
		fail=1
	fi
}

expect_no_output() {
	if [ -s out ]; then
		echo "FAIL $1: unexpected standard output"
		fail=1
	fi
}

write_usage() {
	cat >"$1" <<'USAGE'
zoned-drive-cli <disk> <command> [command options]
Commands:
  read <offset> <size>   - read <size> data from zone at <offset> 
                           and dump the content onto stdout.
  write <offset> <size> <pattern> - write <size> data of <pattern> 
                                    to zone at <offset>.
  get-write-ptr <offset> - print write pointer for the zone at <offset>.
  flush <offset> <cnt>  - flush <cnt> zones starting at <offset>.
  finish <offset> <cnt> - finish <cnt> zones starting at <offset>.
  erase <offset> <cnt>  - erase <cnt> zones starting at <offset>.
USAGE
}

# The cases shared by the file and the loop-device scripts on disk $1 of
# 16384 pages.
common_cases() {
	disk=$1
	write_usage usage.txt
	head -c 8192 /dev/zero | tr '\0' Z >want

	run "$disk" write 16 2 Z
	expect "write 16 2 Z" 0
	expect_no_output "write 16 2 Z"

	run "$disk" read 16 2
	expect "read 16 2" 0
	cmp -s out want || { echo "FAIL read 16 2: output differs from 8192 bytes of Z"; fail=1; }

	run "$disk" get-write-ptr 0
	expect "get-write-ptr 0" 1 "command failed: -38 ("
	expect_no_output "get-write-ptr 0"

	run "$disk" flush 0 1
	expect "flush 0 1" 0

	sum=$(cksum <"$disk")
	# Zero pages, and zones of a disk that has none: nothing done, silently.
	for args in "read 0 0" "write 16 0 Q" "erase 0 1" "erase 16384 3"; do
		# shellcheck disable=SC2086
		run "$disk" $args
		expect "$args" 0
		expect_no_output "$args"
		# Standard error holds the runtime's log lines only.
		grep -qv '^[0-9-]* [0-9:.]* \[[0-9]*\] ' err && { echo "FAIL $args: a message on standard error"; cat err; fail=1; }
	done
	[ "$(cksum <"$disk")" = "$sum" ] || { echo "FAIL: commands of zero pages changed the disk"; fail=1; }

	for args in "write 16 2" "frob 0 1" ""; do
		# shellcheck disable=SC2086
		run "$disk" $args
		expect "usage: '$args'" 1
		expect_no_output "usage: '$args'"
		tail -n 10 err | cmp -s - usage.txt || { echo "FAIL usage: '$args': text differs"; cat err; fail=1; }
	done

	# Bad command lines: exit 1, one line naming the argument, nothing written.
	while IFS='|' read -r args text; do
		# shellcheck disable=SC2086
		run "$disk" $args
		expect "bad: $args" 1 "$text"
		expect_no_output "bad: $args"
	done <<'CASES'
read abc 1|invalid <offset> 'abc'
read -1 1|invalid <offset> '-1'
read 16x 1|invalid <offset> '16x'
write 99999999999999999999999 1 Q|invalid <offset> '99999999999999999999999'
read 16385 0|beyond the disk end (16384 pages)
erase 16385 1|beyond the disk end (16384 pages)
write 0 1x Q|invalid <size> '1x'
flush 0 0|invalid <cnt> '0'
erase 0 -2|invalid <cnt> '-2'
read 16383 2|beyond the disk end (16384 pages)
write 16384 1 Q|beyond the disk end (16384 pages)
write 1 18446744073709551615 Q|beyond the disk end (16384 pages)
finish 16385 1|beyond the disk end (16384 pages)
CASES
	[ "$(cksum <"$disk")" = "$sum" ] || { echo "FAIL: failed commands changed the disk"; fail=1; }
}
