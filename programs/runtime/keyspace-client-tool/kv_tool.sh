#!/bin/sh
# kv_tool.sh TOOL JSON-CHECK: drives keyspace-client-tool against the fake
# server (127.0.0.1:7001, cluster "test", two records a page, requests logged
# to requests.log) and stops at the first step whose answer is wrong. Every
# answer must be valid JSON.
set -u
tool=$1
jc=$2
kv() { "$tool" -m 127.0.0.1:7001 -c test "$@" 2>>tool.log; }
fail() { echo "FAIL: $*"; exit 1; }
valid() { printf '%s\n' "$1" | "$jc" || fail "not JSON: $1"; }
field() { printf '%s\n' "$1" | "$jc" --get "$2"; }
gen() { printf '%s\n' "$1" | sed -n 's/.*"generation": \([0-9]*\).*/\1/p' | tail -n 1; }

# Puts answer with their item, at rising generations.
last=0
for k in 1 3 5; do
	out=$(kv put k$k v$k) || fail "put k$k exited $?"
	valid "$out"
	[ "$(field "$out" key)" = "k$k" ] && [ "$(field "$out" value)" = "v$k" ] || fail "put k$k: $out"
	g=$(gen "$out")
	[ "$g" -gt "$last" ] || fail "put k$k: generation $g after $last"
	last=$g
done

out=$(kv get k1) || fail "get k1 exited $?"
valid "$out"
[ "$(field "$out" key)" = k1 ] && [ "$(field "$out" value)" = v1 ] || fail "get k1: $out"

# A key holding a quote, a backslash and a tab, and a value with a backslash,
# come back byte for byte.
hard_key=$(printf 'q"x\\y\tz')
hard_val=$(printf 'a\\b')
out=$(kv put "$hard_key" "$hard_val") || fail "put of the hard key exited $?"
valid "$out"
out=$(kv get "$hard_key") || fail "get of the hard key exited $?"
valid "$out"
[ "$(field "$out" key)" = "$hard_key" ] || fail "hard key decoded as $(field "$out" key)"
[ "$(field "$out" value)" = "$hard_val" ] || fail "hard value decoded as $(field "$out" value)"

out=$(kv get k0 k9) || fail "get k0 k9 exited $?"
valid "$out"
[ "$(printf '%s\n' "$out" | grep -c '"key": "k')" = 2 ] || fail "get k0 k9: not 2 items: $out"
printf '%s\n' "$out" | grep -q '"has_more_data": true' || fail "get k0 k9: no has_more_data: $out"

out=$(kv get k4 k9) || fail "get k4 k9 exited $?"
valid "$out"
[ "$(printf '%s\n' "$out" | grep -c '"key": "k5"')" = 1 ] || fail "get k4 k9: $out"
printf '%s\n' "$out" | grep -q has_more_data && fail "get k4 k9: has_more_data: $out"

out=$(kv get x0 x9) || fail "get x0 x9 exited $?"
valid "$out"
printf '%s\n' "$out" | grep -q '^{"generation": [0-9]*, "items": \[\]}$' || fail "empty range: $out"

out=$(kv -a put k1) || fail "keep-alive exited $?"
[ -z "$out" ] || fail "keep-alive printed $out"

out=$(kv delete k1) || fail "delete exited $?"
[ -z "$out" ] || fail "delete printed $out"
out=$(kv get k1) || fail "get of a deleted key exited $?"
valid "$out"
printf '%s\n' "$out" | grep -q '^{"error": {"id": 8, ' || fail "get of a deleted key: $out"

# Every change so far in [k0, k9), in generation order.
out=$(kv -b watch k0 k9) || fail "watch exited $?"
valid "$out"
events=$(printf '%s\n' "$out" | sed -n 's/.*"event": "\([A-Z]*\)", "key": "\([^"]*\)".*/\1 \2/p' | tr '\n' ' ')
[ "$events" = "UPDATE k1 UPDATE k3 UPDATE k5 DELETE k1 " ] || fail "watch events: $events"
gens=$(printf '%s\n' "$out" | sed -n 's/.*"generation": \([0-9]*\).*/\1/p')
[ "$gens" = "$(printf '%s\n' "$gens" | sort -n)" ] || fail "watch out of order: $gens"

# An item with a ttl expires while a resent watch waits; timed-out watches
# are sent again.
out=$(kv -t 1 put k2 v2) || fail "ttl put exited $?"
valid "$out"
out=$(timeout 4 "$tool" -m 127.0.0.1:7001 -c test -p watch k0 k9 2>>tool.log)
valid "$out"
printf '%s\n' "$out" | grep -q '"event": "EXPIRE", "key": "k2"' || fail "no EXPIRE event: $out"
watches=$(grep -c '^REQ 576 op=5 ' requests.log)
[ "$watches" -ge 3 ] || fail "the watch was not resent ($watches watch requests)"

# A ttl too long to represent as an expiry time never expires, neither after
# the put nor after a keep-alive: the largest ttl, and one whose milliseconds
# fit in 64 bits but wrap once the time now is added. Keys outside [k0, k9).
unexpired() {
	out=$(kv get "$1") || fail "$1: get after the $2 exited $?"
	valid "$out"
	[ "$(field "$out" value)" = v ] && printf '%s\n' "$out" | grep -q "\"ttl\": $3}" ||
		fail "$1: expired at once after the $2: $out"
}
for ttl in 18446744073709551615 18446744073709551; do
	out=$(kv -t $ttl put long-$ttl v) || fail "long-$ttl: put exited $?"
	valid "$out"
	unexpired long-$ttl put $ttl
	kv -a put long-$ttl >/dev/null || fail "long-$ttl: keep-alive exited $?"
	unexpired long-$ttl keep-alive $ttl
done
echo "kv_tool: all steps pass"
