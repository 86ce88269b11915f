#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark.
# Idempotent: packages already present are left alone; the package lists are fetched
# only when missing packages have to be installed.
set -euo pipefail

packages=(
  # toolchain; clang-format checks the formatting in the test command
  build-essential cmake ninja-build pkg-config clang-format
  # libraries
  libboost1.81-dev libssh2-1-dev libssl-dev libsqlite3-dev libtomlplusplus-dev libfmt-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  openssh-server openssh-client openssl ca-certificates
  python3 python3-pyftpdlib python3-openssl python3-aiohttp vsftpd
  # small tools the tests (strace) and benchmarks (time, curl, socat, sqlite3) call
  time curl strace socat sqlite3
  # systemd-analyze, which checks the unit files that the service tests write
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# vsftpd and ssh start system services on install; the tests run their own instances.
for svc in vsftpd ssh; do
  if command -v systemctl >/dev/null 2>&1; then "${sudo_cmd[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  if command -v service >/dev/null 2>&1; then "${sudo_cmd[@]}" service "$svc" stop >/dev/null 2>&1 || true; fi
done
