#!/usr/bin/env bash
# Makes the PEM fixtures of the TLS tests next to this script: certs.pem (a CA
# certificate and two certificates it issued) and crls.pem (three CRLs of that
# CA, the last one revoking the second certificate), all valid for a century.
# The keys live in a temporary directory and are thrown away: only public
# texts are kept.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
days=36500

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days "$days" \
  -subj "/O=Ruk Test/CN=Ruk Test CA" 2>/dev/null
for i in 1 2; do
  openssl req -newkey rsa:2048 -nodes -keyout "leaf$i.key" -out "leaf$i.csr" \
    -subj "/O=Ruk Test/CN=leaf$i.test" 2>/dev/null
  openssl x509 -req -in "leaf$i.csr" -CA ca.pem -CAkey ca.key -set_serial "$((1000 + i))" \
    -days "$days" -out "leaf$i.pem" 2>/dev/null
done
cat ca.pem leaf1.pem leaf2.pem > "$out/certs.pem"

mkdir db
touch db/index.txt
echo 1000 > db/crlnumber
cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = db/index.txt
crlnumber = db/crlnumber
default_md = sha256
default_crl_days = $days
CNF
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl1.pem -batch 2>/dev/null
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl2.pem -batch 2>/dev/null
openssl ca -config ca.cnf -revoke leaf2.pem -keyfile ca.key -cert ca.pem -batch 2>/dev/null
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl3.pem -batch 2>/dev/null
cat crl1.pem crl2.pem crl3.pem > "$out/crls.pem"
