#!/bin/sh
# Makes the certificates and keys of the TLS program tests in OUTDIR:
#   bench.pem          self-signed RSA-3072 certificate of one organisation,
#                      then its PKCS#8 key (the pair benchmarks load)
#   ca.pem             the test CA (its key stays beside it as ca.key)
#   localhost.pem/key  signed by the CA for localhost, 127.0.0.1 and ::1
#   wrongname.pem/key  signed by the CA for wrong.invalid
#   selfsigned.pem/key for localhost, signed by itself
#   mismatch.pem       the bench certificate followed by another key
#   stranger.pem       a self-signed certificate nobody else uses, then its key
#   expired.pem        self-signed for localhost, valid only in January 2020,
#                      then its key
#   localhost-pair.pem localhost.pem then its key (a server's one file)
#   wrongname-pair.pem wrongname.pem then its key
# Everything is made in a scratch folder and moved into place at the end, so
# an interrupted run leaves no half set behind.
set -eu

[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=$1
openssl=${OPENSSL:-openssl}
umask 077
mkdir -p "$out"
tmp=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# A configuration of our own, so the machine's openssl.cnf changes nothing.
cat > openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[bench]
basicConstraints = critical, CA:FALSE
subjectKeyIdentifier = hash
[localhost]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[wrongname]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.invalid
# "openssl ca" alone sets dates in the past: for the expired certificate.
[past_ca]
database = index.txt
new_certs_dir = .
serial = serial
policy = past_policy
default_md = sha256
[past_policy]
commonName = supplied
CNF
export OPENSSL_CONF="$tmp/openssl.cnf"

key() { "$openssl" genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$1" 2>/dev/null; }
# self_signed KEY SUBJECT SECTION OUT
self_signed() {
	"$openssl" req -new -x509 -key "$1" -subj "$2" -extensions "$3" -days 3650 -sha256 -out "$4"
}
# ca_signed KEY SUBJECT SECTION SERIAL OUT
ca_signed() {
	"$openssl" req -new -key "$1" -subj "$2" -out req.csr
	"$openssl" x509 -req -in req.csr -CA ca.pem -CAkey ca.key -set_serial "$4" -days 3650 -sha256 \
		-extfile openssl.cnf -extensions "$3" -out "$5" 2>/dev/null
}

key bench.key 3072
self_signed bench.key "/O=Ruk Storage Test Bench" bench bench.crt
cat bench.crt bench.key > bench.pem

key ca.key 2048
self_signed ca.key "/O=Ruk Storage Test CA/CN=Ruk Storage Test CA" ca ca.pem

key localhost.key 2048
ca_signed localhost.key "/CN=localhost" localhost 1001 localhost.pem
key wrongname.key 2048
ca_signed wrongname.key "/CN=wrong.invalid" wrongname 1002 wrongname.pem
key selfsigned.key 2048
self_signed selfsigned.key "/CN=localhost" localhost selfsigned.pem

key other.key 3072
cat bench.crt other.key > mismatch.pem
self_signed other.key "/O=Ruk Storage Test Stranger" bench stranger.crt
cat stranger.crt other.key > stranger.pem

key expired.key 2048
"$openssl" req -new -key expired.key -subj /CN=localhost -out req.csr
: > index.txt
echo 1003 > serial
"$openssl" ca -batch -config openssl.cnf -name past_ca -selfsign -keyfile expired.key -in req.csr \
	-startdate 20200101000000Z -enddate 20200201000000Z -extensions localhost -notext \
	-out expired.crt 2>/dev/null
cat expired.crt expired.key > expired.pem
cat localhost.pem localhost.key > localhost-pair.pem
cat wrongname.pem wrongname.key > wrongname-pair.pem

# Certificates are public; keys and the files holding one stay private.
chmod 644 ca.pem localhost.pem wrongname.pem selfsigned.pem
for f in bench.pem ca.pem ca.key localhost.pem localhost.key wrongname.pem wrongname.key \
	 selfsigned.pem selfsigned.key mismatch.pem stranger.pem expired.pem localhost-pair.pem \
	 wrongname-pair.pem; do
	mv -f "$f" "$out/$f"
done
