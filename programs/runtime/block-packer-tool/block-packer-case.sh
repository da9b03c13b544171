#!/bin/bash
# Runs one case of block-packer-tool in the current (fresh) directory and
# checks its status, its output and the files it leaves. Prints
# "block-packer-case: ok" when every check holds and exits 1 otherwise.
# The standard lz4, zstd and gzip commands, found on PATH, decode the
# tool's output independently.
#
#   block-packer-case.sh TOOL UTIL roundtrip lz4|zstd|zlib BLOCK-SIZE
#   block-packer-case.sh TOOL UTIL estimate|forged-length|overlong-length|cut-block|
#       corrupt-zstd|corrupt-zlib|write-error|read-error|same-file|usage|decompress-estimate
set -u
tool=$1
util=$2
case_=$3
alg=${4:-}
bs=${5:-}
out=tool.out
capacity_pad=262144

fail() {
	echo "block-packer-case: FAIL: $*"
	[ -f "$out" ] && sed 's/^/  | /' "$out"
	exit 1
}

# run STATUS ARGS...: runs the tool, which must exit with STATUS.
run() {
	local want=$1
	shift
	"$tool" "$@" >"$out" 2>&1
	local st=$?
	[ "$st" -eq "$want" ] || fail "'${*}' exited $st, expected $want"
	! grep -Eq "Sanitizer|runtime error:" "$out" || fail "'${*}': sanitizer report"
}

expect_line() { # pattern
	grep -Eq "$1" "$out" || fail "no line matching '$1'"
}

util() {
	"$util" "$@" || fail "ruk_blockfile_util $* failed"
}

same_bytes() { # file file
	cmp -s "$1" "$2" || fail "$1 and $2 differ"
}

# Offset of block INDEX's length word (blocks count from 0).
block_start() { # file index
	local off=0 i=0 len
	while [ "$i" -lt "$2" ]; do
		len=$(od -An -tu4 -j "$off" -N4 "$1" | tr -d ' ')
		[ -n "$len" ] || fail "$1 has no block $i"
		off=$((off + 4 + len))
		i=$((i + 1))
	done
	echo "$off"
}

alg_flag() {
	case $1 in
	lz4) echo -l ;;
	zstd) echo -s ;;
	zlib) echo -z ;;
	*) fail "unknown algorithm $1" ;;
	esac
}

# Decodes the block file with the standard command into decoded.
independent_decode() { # alg packed orig bs
	case $1 in
	lz4)
		util lz4-legacy "$2" "$3" "$4" legacy.lz4
		lz4 -d -q -c legacy.lz4 >decoded || fail "lz4 -d refused the blocks"
		;;
	zstd)
		util zstd-frames "$2" "$3" "$4" frames.zst
		zstd -d -q -c frames.zst >decoded || fail "zstd -d refused the frames"
		;;
	zlib)
		util zlib-gzip "$2" "$3" "$4" members.gz
		gzip -d -c members.gz >decoded || fail "gzip -d refused the members"
		;;
	esac
}

# A packed file of SIZE bytes of generated input, with the tool's default
# block size unless BS is given.
pack() { # flag size [bs]
	util gen in "$2" 58
	run 0 "$1" -b "${3:-262144}" -i in -o packed
}

case $case_ in
roundtrip)
	flag=$(alg_flag "$alg")
	util gen in $((8 << 20)) "$bs"
	a=$(util crc32c in)
	run 0 -c "$flag" -b "$bs" -h -i in -o packed
	b=$(util crc32c packed)
	expect_line "^CRC $a -> $b\$"
	run 0 -d "$flag" -b "$bs" -h -i packed -o out
	expect_line "^CRC $b -> $a\$"
	same_bytes in out
	independent_decode "$alg" packed in "$bs"
	same_bytes in decoded
	;;
estimate)
	util gen in $((1 << 20)) 1
	echo "stale contents" >est
	run 0 -e -i in -o est
	expect_line "alg 1, bs 262144\$"
	if [ ! -f est ] || [ -s est ]; then
		fail "est is not an empty file"
	fi
	;;
forged-length)
	pack -l $((1 << 20)) 65536
	util forge packed forged 1 0xFFFFFFFF
	run 2 -d -l -b 65536 -i forged -o out
	expect_line "^Decompression error -1\$"
	;;
overlong-length)
	pack -l $((1 << 20)) 65536
	util forge packed forged 1 $((65536 + capacity_pad + 1))
	run 2 -d -l -b 65536 -i forged -o out
	expect_line "^Decompression error -1\$"
	# Blocks of a larger block size than the one given do not fit either.
	util gen random $((4 << 20)) 3
	run 0 -c -s -b $((1 << 20)) -i random -o big
	run 2 -d -s -b 4096 -i big -o out
	expect_line "^Decompression error -1\$"
	;;
cut-block)
	pack -z $((1 << 20)) 65536
	start=$(block_start packed 2)
	len=$(od -An -tu4 -j "$start" -N4 packed | tr -d ' ')
	util cut packed cut $((start + 4 + len / 2))
	run 2 -d -z -b 65536 -i cut -o out
	expect_line "^Decompression error -1\$"
	;;
corrupt-zstd | corrupt-zlib)
	flag=$(alg_flag "${case_#corrupt-}")
	pack "$flag" $((1 << 20)) 65536
	util flip packed flipped 1
	run 2 -d "$flag" -b 65536 -i flipped -o out
	expect_line "^Decompression error -?[0-9]+\$"
	;;
write-error)
	[ -w /dev/full ] || exit 77
	util gen in $((1 << 20)) 2
	run 1 -c -l -i in -o /dev/full
	expect_line "^write error: "
	;;
read-error)
	mkdir dir
	run 1 -c -l -i dir -o out
	expect_line "^read error: "
	;;
same-file)
	util gen f $((1 << 20)) 4
	cp f f.orig
	ln -s f symlink
	ln f hardlink
	for o in f symlink hardlink "./f"; do
		run 1 -c -l -i f -o "$o"
		expect_line "^open error\$"
		same_bytes f f.orig
		run 1 -d -l -i "$o" -o f
		same_bytes f f.orig
	done
	;;
usage)
	run 255
	expect_line "^Usage:\$"
	for args in "-q -i a -o b" "-b 0 -i a -o b" "-b 12x -i a -o b" "-i a" \
		"-b 1073741825 -i a -o b" "-i a -o b -b"; do
		# shellcheck disable=SC2086 # the words are the arguments
		run 255 $args
		expect_line "^Usage:\$"
	done
	[ ! -e b ] || fail "a usage error created the output"
	;;
decompress-estimate)
	pack -l $((1 << 20))
	run 2 -d -e -i packed -o out
	expect_line "^Decompression error 0\$"
	;;
*)
	fail "unknown case $case_"
	;;
esac
echo "block-packer-case: ok"
