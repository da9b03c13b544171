#!/bin/sh
# zoned-drive-cli on a 64 MiB sparse file: zoned-drive-cli-file.sh <tool> <dir>
tool=$1
rm -rf "$2" && mkdir -p "$2" && cd "$2" || exit 1
. "$(dirname "$0")/zoned-drive-cli-common.sh"

truncate -s 64M disk.img || exit 1
common_cases disk.img

# A failed write of the dump names its cause.
if [ -w /dev/full ]; then
	"$tool" disk.img read 16 2 >/dev/full 2>err
	echo $? >status
	expect "read to a full device" 1 "command failed: -5 ("
fi

run missing.img read 0 1
expect "missing path" 1 "failed to create disk: -8 ("
expect_no_output "missing path"

[ $fail = 0 ] && echo "zoned-drive-cli-file: all cases passed"
exit $fail
