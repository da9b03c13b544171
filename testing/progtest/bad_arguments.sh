#!/bin/sh
# The runner refuses a --golden that is not a file, a --workdir it did not
# make and a wait for lines without a limit, with exit status 2, and leaves
# what it found as it was:
#   bad_arguments.sh <ruk-progtest> <ruk-progtest-probe> <scratch dir>
runner=$1
probe=$2
rm -rf "$3" && mkdir -p "$3" && cd "$3" || exit 1
fail=0

# check <case> <expected status> <runner options...>
check() {
	name=$1
	want=$2
	shift 2
	"$runner" "$@" -- "$probe" workdir >out 2>&1
	got=$?
	if [ "$got" != "$want" ]; then
		echo "FAIL $name: exit status $got, expected $want"
		cat out
		fail=1
	fi
}

mkdir golden.d
check "--golden names a directory" 2 --golden golden.d

printf 'keep me\n' >file
check "--workdir names a regular file" 2 --workdir file
[ "$(cat file)" = "keep me" ] || { echo "FAIL: the regular file was changed"; fail=1; }

mkdir foreign && printf 'precious\n' >foreign/data
check "--workdir names a directory the runner did not make" 2 --workdir foreign
[ "$(cat foreign/data)" = precious ] || { echo "FAIL: the foreign directory was changed"; fail=1; }

ln -s foreign link
check "--workdir names a symbolic link" 2 --workdir link
[ -L link ] && [ "$(cat foreign/data)" = precious ] || { echo "FAIL: the link or its target was changed"; fail=1; }

# A window that waits for lines needs a limit to the wait.
check "--timeout-ok with --expect-line and no hard limit" 2 --timeout-ok 1 --expect-line x

# The probe leaves a file behind; a second run finds its directory empty again.
mkdir empty
check "--workdir names an empty directory" 0 --workdir empty
check "--workdir names a directory the runner made" 0 --workdir empty
check "--workdir names a new path" 0 --workdir new/sub

[ $fail = 0 ] && echo "progtest-bad-arguments: all cases passed"
exit $fail
