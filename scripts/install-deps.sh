#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark,
# then builds libssh2 1.11 from Debian 13's source package (see build_libssh2).
# Idempotent: packages already present are left alone; the package lists are fetched
# only when missing packages have to be installed; libssh2 is built once per pinned version and set of patches.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain; clang-format checks the formatting in the test command
  build-essential cmake ninja-build pkg-config clang-format
  # libraries
  libboost1.81-dev libssh2-1-dev libssl-dev zlib1g-dev libsqlite3-dev libtomlplusplus-dev libfmt-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  openssh-server openssh-sftp-server openssh-client openssl ca-certificates
  python3 python3-pyftpdlib python3-openssl python3-aiohttp python3-paramiko vsftpd
  # small tools the tests (strace) and benchmarks (time, curl, socat, sqlite3) call
  time curl strace socat sqlite3
  # systemd-analyze, which checks the unit files that the service tests write
  systemd
  # fetching, checking, unpacking and patching libssh2's Debian 13 source package
  dpkg-dev xz-utils debian-archive-keyring patch
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
else
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # vsftpd and ssh start system services on install; the tests run their own instances.
  for svc in vsftpd ssh; do
    if command -v systemctl >/dev/null 2>&1; then "${sudo_cmd[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
    if command -v service >/dev/null 2>&1; then "${sudo_cmd[@]}" service "$svc" stop >/dev/null 2>&1 || true; fi
  done
fi

# libssh2 1.11 or later signs with rsa-sha2 (RSA user keys and RSA-only servers
# against OpenSSH 8.8 and later, which refuse ssh-rsa); Debian 12 has only 1.10.
# Debian 13's source package, at the version our patches are made for, is
# fetched with apt's own client and a private configuration under
# build/deps/apt (its own source list, package lists and cache: nothing in
# /etc/apt changes and no binary package comes from Debian 13; apt checks the
# release signature with the Debian archive keyring and the files against the
# signed lists), checked against the SHA-256 sums below, unpacked with Debian's
# patches and built as a static, position-independent library into
# build/deps/libssh2-<upstream version>, which CMake prefers over the system's
# libssh2. Our patches in scripts/patches (libssh2-*.patch, applied in name
# order) go on top; the prefix records the hash of the pinned version and the
# patches in source.sha256, so that a new pin or a changed patch rebuilds the
# library. A Debian 13 point release that replaces the pinned version takes it
# out of the lists: the pin, the sums and the patches then move together.
libssh2_source_version=1.11.1-1+deb13u2
libssh2_source_sha256="\
f584c22bccd948a432cc56f64adb896af2cb26d9b38bcaac13cdc7907e766599  libssh2_1.11.1-1+deb13u2.dsc
d9ec76cbe34db98eec3539fe2c899d26b0c837cb3eb466a56b0f109cabf658f7  libssh2_1.11.1.orig.tar.gz
f5618c9356a1d5a8059d6cf64015d86547f06b2b8b1f542fbbaf381a736c8075  libssh2_1.11.1.orig.tar.gz.asc
ee81e3ea0d65fdbc979c50f1433966d0139e33ac09242d7dc7c83567139126a7  libssh2_1.11.1-1+deb13u2.debian.tar.xz
"

# Runs a step of the build with its output in `log`; a step that fails names
# itself and shows that output on standard error.
logged() {
  local what=$1 log=$2
  shift 2
  if ! "$@" >"$log" 2>&1; then
    echo "install-deps: $what failed:" >&2
    cat "$log" >&2
    exit 1
  fi
}

build_libssh2() {
  local deps=$PWD/build/deps
  local patches=(scripts/patches/libssh2-*.patch)
  local upstream=${libssh2_source_version%-*}
  local prefix=$deps/libssh2-$upstream
  local source_hash
  source_hash=$({ echo "$libssh2_source_version" && echo "$libssh2_source_sha256" && cat "${patches[@]}"; } |
    sha256sum | cut -d' ' -f1)
  if [ -f "$prefix/lib/cmake/libssh2/libssh2-config.cmake" ] &&
    [ "$(cat "$prefix/source.sha256" 2>/dev/null)" = "$source_hash" ]; then
    echo "install-deps: libssh2 already built in $prefix"
    return 0
  fi
  local apt_dir=$deps/apt work=$deps/apt/source/libssh2-$upstream
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/source"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    >"$apt_dir/sources.list"
  local apt_options=(
    -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
    -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/nonexistent
  )
  # As root apt would fetch as the _apt user, who may not write our folder.
  [ "$(id -u)" -ne 0 ] || apt_options+=(-o APT::Sandbox::User=root)
  echo "install-deps: fetching Debian 13's libssh2 source package $libssh2_source_version"
  apt-get "${apt_options[@]}" -qq update
  if ! (cd "$apt_dir/source" &&
    apt-get "${apt_options[@]}" -qq source --download-only "libssh2=$libssh2_source_version"); then
    echo "install-deps: could not fetch libssh2 $libssh2_source_version, for which our patches are made" \
      "(apt's reason above); if Debian 13 no longer lists it, pin the version it lists in" \
      "scripts/install-deps.sh, with its SHA-256 sums and patches that apply to it" >&2
    exit 1
  fi
  if ! (cd "$apt_dir/source" && echo -n "$libssh2_source_sha256" | sha256sum --check --strict --quiet) >&2; then
    echo "install-deps: libssh2 $libssh2_source_version's source files do not match the SHA-256 sums in" \
      "scripts/install-deps.sh" >&2
    exit 1
  fi
  # dpkg-source cannot check the .dsc's own signature (no Debian developer
  # keys here) and says so in its log; apt has checked the files already.
  logged "unpacking libssh2 $libssh2_source_version" "$apt_dir/unpack.log" \
    dpkg-source -x "$apt_dir/source/libssh2_$libssh2_source_version.dsc" "$work"
  local patch
  for patch in "${patches[@]}"; do
    echo "install-deps: applying ${patch##*/}"
    # No fuzz: a patch either fits the pinned source or is refused.
    logged "applying ${patch##*/} to libssh2 $libssh2_source_version" "$apt_dir/patch-${patch##*/}.log" \
      patch -p1 -d "$work" --forward --batch --fuzz=0 -i "$PWD/$patch"
  done
  rm -rf "$prefix"
  echo "install-deps: building libssh2 $libssh2_source_version into $prefix"
  logged "configuring libssh2" "$apt_dir/configure.log" \
    cmake -S "$work" -B "$apt_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCRYPTO_BACKEND=OpenSSL -DENABLE_ZLIB_COMPRESSION=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  logged "building libssh2" "$apt_dir/build.log" cmake --build "$apt_dir/build" -j "$(nproc)"
  logged "installing libssh2" "$apt_dir/install.log" cmake --install "$apt_dir/build"
  echo "$source_hash" >"$prefix/source.sha256"
  rm -rf "$apt_dir/build" "$apt_dir/lists" "$apt_dir/cache"
  echo "install-deps: libssh2 built in $prefix"
}
build_libssh2

# ProFTPD's SFTP module, a second SFTP server for the tests and benchmarks.
# Installing proftpd-core would remove vsftpd (both are FTP servers), so its
# Debian 12 packages and the libraries it needs beyond the image are only
# unpacked into build/deps/proftpd, from which the fixture runs it with those
# libraries on LD_LIBRARY_PATH.
unpack_proftpd() {
  local root=$PWD/build/deps/proftpd
  if [ -x "$root/usr/sbin/proftpd" ] && [ -f "$root/usr/lib/proftpd/mod_sftp.so" ]; then
    echo "install-deps: ProFTPD already unpacked in $root"
    return 0
  fi
  local debs=(proftpd-core proftpd-mod-crypto libmemcached11 libmemcachedutil2 libhashkit2 libpcre2-posix3
    libhiredis0.14)
  local download=$root.download
  rm -rf "$root" "$download"
  mkdir -p "$download"
  local apt_options=()
  # As root apt would fetch as the _apt user, who may not write our folder.
  [ "$(id -u)" -ne 0 ] || apt_options+=(-o APT::Sandbox::User=root)
  echo "install-deps: fetching ProFTPD's packages"
  if ! (cd "$download" && apt-get "${apt_options[@]}" -qq download "${debs[@]}"); then
    "${sudo_cmd[@]}" apt-get update -qq
    (cd "$download" && apt-get "${apt_options[@]}" -qq download "${debs[@]}")
  fi
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  rm -rf "$download"
  echo "install-deps: ProFTPD unpacked in $root"
}
unpack_proftpd
