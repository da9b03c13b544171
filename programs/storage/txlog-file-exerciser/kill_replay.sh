#!/bin/bash
# Crash checks of txlog-file-exerciser on real files, run in an empty directory.
#
#   kill_replay.sh PROGRAM kill      writers killed with SIGKILL, then replays
#   kill_replay.sh PROGRAM corrupt   one byte changed inside the first transaction
#   kill_replay.sh PROGRAM flip      one epoch bit flipped in a version 0x11 log
#
# Prints "kill_replay: ok" when every check holds.
set -u
prog=$1
mode=$2

fail() {
	echo "kill_replay: FAIL: $*"
	exit 1
}

# A writer is killed with SIGKILL a moment after its first record is
# acknowledged, which comes after its replay: however loaded the machine, it
# has replayed, written and synced before it dies. It gets 60 seconds to
# get there.
write_killed() { # journal log [options...]
	local j=$1 log=$2 pid waited=0 st
	shift 2
	"$prog" "$@" -j "$j" -d 4 -l "$log" &
	pid=$!
	until grep -q "txlog-file-exerciser: commit callback seq=[0-9]*, err=0$" "$log" 2>/dev/null; do
		kill -0 "$pid" 2>/dev/null || break
		[ "$waited" -lt 1200 ] || break
		sleep 0.05
		waited=$((waited + 1))
	done
	sleep 0.3
	kill -KILL "$pid" 2>/dev/null
	wait "$pid"
	st=$?
	[ "$st" -eq 137 ] || fail "writer ($log) ended with status $st instead of being killed"
	[ "$waited" -lt 1200 ] || fail "writer ($log) acknowledged nothing within 60 seconds"
}

# A read-only replay that must succeed.
replay_ok() { # journal log
	"$prog" -r -j "$1" -d 4 -l "$2" || fail "replay ($2) exited with status $?"
	grep -q "txlog-file-exerciser: done replaying, err=0$" "$2" || fail "replay ($2) failed"
}

# "K:TEXT" of every "add <K:TEXT>" or "replay <K:TEXT>" line, in order. The
# logger cuts long lines, so only the first 4000 characters are compared
# (both kinds of line hold at least that much of a record). Lines start with
# the logger's prefix "DATE TIME [TID] ".
records() { # add|replay log
	sed -n "s/^[^]]*] txlog-file-exerciser: $1 <//p" "$2" | cut -c1-4000
}

# The numbers of the records acknowledged durable.
acked() { # log
	sed -n 's/^[^]]*] txlog-file-exerciser: commit callback seq=\([0-9]*\), err=0$/\1/p' "$1"
}

# Numbers start at `first` and count up without a gap.
check_numbering() { # file first what
	local n
	n=$(wc -l <"$1")
	[ "$n" -eq 0 ] && return
	cut -d: -f1 "$1" | cmp -s - <(seq "$2" $(($2 + n - 1))) ||
		fail "$3: records are not numbered $2, $(($2 + 1)), ... without a gap"
}

# `replayed` is a prefix of `expected` holding every acknowledged record.
check_prefix() { # replayed expected acked what
	local n max
	n=$(wc -l <"$1")
	head -n "$n" "$2" | cmp -s - "$1" || fail "$4: replayed records differ from those added"
	[ "$n" -le "$(wc -l <"$2")" ] || fail "$4: more records replayed than added"
	max=$(sort -n "$3" | tail -n 1)
	[ -z "$max" ] || [ "$max" -lt "$n" ] ||
		fail "$4: record $max was acknowledged but $n records were replayed"
}

# One journal: write, kill, replay; write on, kill, replay.
kill_round() { # name [options of the first writer...]
	local d=$1
	shift
	mkdir "$d" && cd "$d" || fail "cannot make $d"
	write_killed J w1.log -n "$@"
	records add w1.log >a1
	acked w1.log >k1
	[ -s k1 ] || fail "$d: the first writer acknowledged nothing"
	check_numbering a1 0 "$d w1 adds"
	replay_ok J r1.log
	records replay r1.log >p1
	check_numbering p1 0 "$d r1"
	check_prefix p1 a1 k1 "$d r1"

	write_killed J w2.log
	records replay w2.log >p2w
	cmp -s p1 p2w || fail "$d: the second writer replayed other records than r1"
	records add w2.log >a2
	acked w2.log >k2
	check_numbering a2 "$(wc -l <p1)" "$d w2 adds"
	replay_ok J r2.log
	records replay r2.log >p2
	cat p1 a2 >e2
	check_prefix p2 e2 k2 "$d r2"
	echo "kill_replay: $d: $(wc -l <p1) then $(wc -l <p2) records replayed"
	cd .. && rm -rf "$d"
}

case "$mode" in
kill)
	for v in 0 1 2 3 4; do
		kill_round "v$v" -v "$v"
	done
	RUK_JOURNAL_LZ4=0 kill_round v4-nolz4 -v 4
	;;
corrupt)
	write_killed J w.log -n
	# Byte 600 of the first transaction, which starts at 4096.
	off=$((4096 + 600))
	b=$(od -An -tu1 -j "$off" -N1 J | tr -d ' ')
	[ -n "$b" ] || fail "the journal is shorter than $off bytes"
	printf "\\$(printf %03o $((b ^ 0xff)))" | dd of=J bs=1 seek="$off" conv=notrunc status=none
	"$prog" -r -j J -d 4 -l r.log
	st=$?
	cat r.log | grep -v "txlog-file-exerciser: replay <"
	[ "$st" -eq 2 ] || fail "replay of the corrupt journal exited with status $st, not 2"
	grep -q "txlog-file-exerciser: done replaying, err=6$" r.log ||
		fail "replay of the corrupt journal did not fail with kind 6"
	;;
flip)
	# Version 0x11 leaves the sector header out of the sector checksum. A
	# flipped epoch bit in the middle of the log must fail the replay, not
	# end the log there, and a writer must then refuse the journal and leave
	# it as it is.
	write_killed J w.log -n -v 1
	"$prog" -r -j J -d 7 -l r0.log || fail "replay of the written journal exited with status $?"
	# The log ends at a clean end, or where the writer was killed in the
	# middle of writing a transaction (a large write is cut short by SIGKILL).
	end=$(sed -n 's/.*journal: \(replay done\|finish replay\|abort last transaction\|abort partial transaction\) at \([0-9]*\).*$/\2/p' r0.log)
	[ -n "$end" ] || fail "no end of the written journal in r0.log"
	# Byte 2 (epoch bits 8..15) of the first sector of the 4096-byte unit
	# halfway into the log: never the last sector of a transaction.
	off=$(((4096 + end) / 2 / 4096 * 4096 + 2))
	b=$(od -An -tu1 -j "$off" -N1 J | tr -d ' ')
	printf "\\$(printf %03o $((b ^ 0x02)))" | dd of=J bs=1 seek="$off" conv=notrunc status=none
	cp J J.flipped
	"$prog" -r -j J -d 4 -l r.log
	st=$?
	grep -v "txlog-file-exerciser: replay <" r.log
	[ "$st" -eq 2 ] || fail "replay of the flipped journal exited with status $st, not 2"
	grep -q "journal: log damaged at $((off - 2)): " r.log ||
		fail "replay of the flipped journal did not name the damaged sector"
	"$prog" -j J -d 4 -l w2.log
	st=$?
	[ "$st" -eq 2 ] || fail "a writer on the flipped journal exited with status $st, not 2"
	cmp -s J J.flipped || fail "a writer changed the flipped journal"
	;;
*)
	fail "unknown mode $mode"
	;;
esac
echo "kill_replay: ok"
