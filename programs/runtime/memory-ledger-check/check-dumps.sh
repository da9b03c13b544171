#!/bin/sh
# Reads memory-ledger-check's output ($1): the first allocation dump lists a
# site of the program with 69 live blocks of 345 bytes and one with 12 live
# bytes; after the second dump's header no site of the program has live blocks.
set -eu
out=$1
site='memory-ledger-check\.cpp:[0-9]+$'
header='tracked memory: +live blocks +live bytes'
first=$(awk "/$header/ { n++ } n == 1" "$out")
second=$(awk "/$header/ { n++ } n == 2" "$out")
test -n "$second" || { echo "no second dump"; exit 1; }
echo "$first" | grep -qE "tracked memory: +69 +345 +[0-9]+  $site" ||
	{ echo "first dump: no site with 69 blocks of 345 bytes"; exit 1; }
echo "$first" | grep -qE "tracked memory: +1 +12 +[0-9]+  $site" ||
	{ echo "first dump: no site with 12 live bytes"; exit 1; }
if echo "$second" | grep -E "tracked memory: +-?[1-9][0-9]* +-?[0-9]+ +[0-9]+  $site"; then
	echo "second dump: a site still has live blocks"
	exit 1
fi
