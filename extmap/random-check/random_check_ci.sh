#!/bin/bash
# Exercises extent-map-random-check on one directory (the current one):
# create, timed runs, killed runs each followed by a validation, a run with
# simulated errors and a final validation. --long runs longer and more often;
# --corrupt-super and --corrupt-level damage a store and check that the next
# validation rejects it. Stops at the first failed check, naming the phase.
set -u
prog=${1:?usage: random_check_ci.sh PROGRAM [--long|--corrupt-super|--corrupt-level]}
mode=${2:-quick}
phase=start

fail() {
	echo "random_check_ci: phase $phase failed: $*" >&2
	exit 1
}

# run EXPECTED_STATUS ARGS...: runs the program, checks its exit status.
run() {
	local want=$1
	shift
	"$prog" "$@" >/dev/null 2>&1
	local got=$?
	[ "$got" -eq "$want" ] || fail "'$*' exited $got, expected $want"
}

count() { grep -c -- "$1" "$2" 2>/dev/null || true; }

need_lines() { # need_lines LOG PATTERN N
	local n
	n=$(count "$2" "$1")
	[ "$n" -ge "$3" ] || fail "$1 has $n lines with '$2', expected at least $3"
}

validated() { # validated LOG
	local n
	n=$(count "validating done" "$1")
	[ "$n" -eq 6 ] || fail "$1 has $n 'validating done' lines, expected 6"
}

create() {
	phase=create
	run 0 -n -v -l create.log
	for f in lsm.super lsm.j.1 lsm.epoch; do
		[ -e "$f" ] || fail "$f missing"
	done
	[ ! -s lsm.epoch ] || fail "lsm.epoch is not empty"
}

level_files() { compgen -G 'lsm_*' >/dev/null; }

case $mode in
--corrupt-super)
	create
	phase=timed
	run 0 -t 5 -s 1 -l run1.log
	phase=corrupt-super
	printf '\xff' | dd of=lsm.super bs=1 seek=100 conv=notrunc status=none
	b=$(od -An -tu1 -j100 -N1 lsm.super | tr -d ' ')
	[ "$b" = 255 ] || printf '\x00' | dd of=lsm.super bs=1 seek=100 conv=notrunc status=none
	run 1 -v -l check.log
	need_lines check.log "in opening state" 1
	need_lines check.log "store failed" 1
	echo "random_check_ci: ok"
	exit 0
	;;
--corrupt-level)
	create
	phase=timed
	for i in 1 2 3 4 5; do
		run 0 -t 10 -s "$i" -l "run$i.log"
		level_files && break
	done
	level_files || fail "no level file after five runs"
	phase=corrupt-level
	for f in lsm_*; do
		size=$(stat -c %s "$f")
		for ((off = 100; off < size; off += 4096)); do
			b=$(od -An -tu1 -j"$off" -N1 "$f" | tr -d ' ')
			printf "\\x$(printf %02x $((255 - b)))" | dd of="$f" bs=1 seek="$off" conv=notrunc status=none
		done
	done
	run 134 -v -l check.log
	need_lines check.log "IO error on validation" 1
	echo "random_check_ci: ok"
	exit 0
	;;
--long) T=120 kills=20 sims=30 ;;
quick) T=10 kills=5 sims=1 ;;
*) fail "unknown mode $mode" ;;
esac

create

# Commits and merges come 1 tick in 1024 each, so a 10-second run may hold
# neither: timed runs go on (at most six) until at least two ran and together
# they committed, merged and left a level file.
phase=timed
for ((s = 1; s <= 6; s++)); do
	run 0 -t "$T" -s "$s" -l "run$s.log"
	validated "run$s.log"
	need_lines "run$s.log" "timed out ($T sec)" 1
	[ "$s" -ge 2 ] || continue
	logs=(run*.log)
	grep -q "committed epoch=" "${logs[@]}" && grep -q "start merging to level" "${logs[@]}" &&
		level_files && [ "$(stat -c %s lsm.epoch)" -eq 8 ] && break
done
[ "$s" -le 6 ] || fail "six timed runs without a commit, a merge and a level file"

phase=kill
for ((i = 1; i <= kills; i++)); do
	if [ "$mode" = --long ]; then t=$((2 + RANDOM % 14)); else t=$((2 + i)); fi
	# The shell's notice of the killed job goes nowhere.
	{ timeout -s KILL "$t" "$prog" -s $((10 + i)) -l "kill$i.log" >/dev/null 2>&1; st=$?; } 2>/dev/null
	[ "$st" -eq 137 ] || fail "kill run $i exited $st, expected 137"
	run 0 -v -l "check$i.log"
	validated "check$i.log"
done

phase=simulated-error
for ((i = 1; i <= sims; i++)); do
	run 0 -e -t "$T" -s $((8 + i)) -l "sim$i.log"
	need_lines "sim$i.log" "simulating error" 1
	grep -q -- "-> finished$" "sim$i.log" || fail "sim$i.log has no status line ending in finished"
done

phase=final
run 0 -v -l final.log
validated final.log
echo "random_check_ci: ok"
