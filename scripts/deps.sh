#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

PACKAGES=(
  # build and tests
  g++ cmake ninja-build pkg-config ccache libgtest-dev libgmock-dev
  # libraries
  libssl-dev zlib1g-dev liblz4-dev libisal-dev libzstd-dev
  libboost-context-dev libaio-dev libseccomp-dev
  # benchmark comparison only
  libleveldb-dev librocksdb-dev
  # mDNS wire interoperability test
  python3 python3-dnspython
  # independent decoders of the block tool's tests
  lz4 zstd
  # TLS tests: the openssl command as a real server and client
  openssl
  # the ps that the heap-churn programs run
  procps
  # the ss socket listing that the Paxos node set prints when it cannot listen
  iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
