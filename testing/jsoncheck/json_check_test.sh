#!/bin/sh
# json_check_test.sh JSON-CHECK: valid and invalid documents, error offsets,
# and --get decoding back to the original bytes.
jc=$1
fail=0
ok() { if printf '%b' "$1" | "$jc" >/dev/null 2>&1; then :; else echo "rejected valid: $1"; fail=1; fi; }
bad() { if printf '%b' "$1" | "$jc" >/dev/null 2>&1; then echo "accepted invalid: $1"; fail=1; fi; }

ok '{}'
ok '[]\n'
ok ' {"a": [1, -0, 0.5, 1e3, -2.5E-7, true, false, null, "x"]}\n{"b": {}}\n'
ok '"\\u00e9\\ud83d\\ude00 \\"\\\\\\/\\b\\f\\n\\r\\t"'
ok '"\303\251\360\237\230\200"'
ok '1 2 "three"'
bad ''
bad '   \n'
bad '{"a": 1,}'
bad '[1,]'
bad '{"a" 1}'
bad '{a: 1}'
bad '01'
bad '1.'
bad '.5'
bad '+1'
bad '"tab\there"'
bad '"\\x"'
bad '"\\ud800"'
bad '"\\udc00"'
bad '"\\u12"'
bad '"\377"'
bad '"\300\200"'
bad '"\355\240\200"'
bad '"open'
bad 'nul'
bad '{"a": 1}}'
bad "$(printf '%0600d' 0 | tr 0 '[')"

# The offset of the first error is reported.
out=$(printf '{"a": 1,}' | "$jc" 2>&1)
case $out in *"error at byte 8"*) ;; *) echo "wrong offset: $out"; fail=1 ;; esac

# --get decodes escapes; \u0080-\u00FF become single bytes.
got=$(printf '{"key": "q\\"b\\\\t\\tx\\u00ff\\u0001\\u00e9", "n": 1}' | "$jc" --get key | od -An -tx1 | tr -d ' \n')
want=$(printf 'q"b\\t\tx\377\001\351' | od -An -tx1 | tr -d ' \n')
got=$(printf '{"key": "q\\"b\\\\t\\tx\\u00ff\\u0001\\u00e9", "n": 1}' | "$jc" --get key | od -An -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || { echo "--get decoded $got, want $want"; fail=1; }
got=$(printf '{"v": "\\u20ac"}' | "$jc" --get v | od -An -tx1 | tr -d ' \n')
[ "$got" = "e282ac" ] || { echo "--get U+20AC gave $got"; fail=1; }
printf '{"n": 1}' | "$jc" --get key >/dev/null 2>&1 && { echo "--get of a missing member passed"; fail=1; }
printf '{"key": 1}' | "$jc" --get key >/dev/null 2>&1 && { echo "--get of a number passed"; fail=1; }
[ $fail = 0 ] && echo "json-check: all cases pass"
exit $fail
