#!/bin/sh
# zoned-drive-cli on a loop device over a 64 MiB file:
# zoned-drive-cli-loop.sh <tool> <dir>. Setting up a loop device changes the
# machine's state (the device is detached at exit), so the script runs only as
# root with /dev/loop-control, and not with RUK_TEST_LOOP=0 in the
# environment; it exits 77 (skipped) otherwise.
tool=$1
if [ "${RUK_TEST_LOOP:-1}" = 0 ] || [ "$(id -u)" != 0 ] || [ ! -e /dev/loop-control ] ||
	! command -v losetup >/dev/null; then
	echo "zoned-drive-cli-loop: skipped (needs root and loop devices; RUK_TEST_LOOP=0 turns it off)"
	exit 77
fi
rm -rf "$2" && mkdir -p "$2" && cd "$2" || exit 1
. "$(dirname "$0")/zoned-drive-cli-common.sh"

truncate -s 64M disk.img || exit 1
dev=$(losetup --find --show "$PWD/disk.img") || exit 77
trap 'losetup -d "$dev"' EXIT INT TERM

common_cases "$dev"

[ $fail = 0 ] && echo "zoned-drive-cli-loop: all cases passed"
exit $fail
