#!/usr/bin/env bash
# Installs what building, running and testing snagpost needs on Debian 12.
# Only missing packages are installed, so a second run changes nothing.
set -euo pipefail

# Build and runtime libraries, the feedback service's included.
packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libminizip-dev zlib1g-dev
  libboost-filesystem-dev libboost-system-dev libboost-program-options-dev libboost-dev
  libssl-dev libsqlite3-dev nlohmann-json3-dev libpq-dev libutf8proc-dev libre2-dev
)
# Test tools: GoogleTest, a JSON parser for checking documents, archive
# readers, a real FTP daemon with a virtual-user database (and the libraries
# of proftpd and pure-ftpd, unpacked below), pyftpdlib for FTP servers that
# misbehave on purpose, python3 for the recording HTTP server, locales for the code-page tests, and clang with its
# runtimes for the sanitizer build and the fuzz targets, and Chromium with its
# driver for the test of the inbox pages in a real browser, and mingw-w64 with
# wine and Xvfb for the Windows side, and PostgreSQL with psql and nginx
# for the inbox on a shared database behind a load balancer.
if [ "${1:-}" != "--runtime-only" ]; then
  packages+=(
    libgtest-dev libgmock-dev
    unzip python3 vsftpd db-util libpam-modules locales openssl python3-pyftpdlib
    libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libsodium23
    clang libclang-rt-14-dev
    chromium chromium-driver
    g++-mingw-w64-x86-64-posix wine wine64 xvfb
    postgresql-15 postgresql-client-15 nginx
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # vsftpd's, nginx's and PostgreSQL's packages start daemons on their
  # usual ports; policy-rc.d keeps them from starting here, since the tests
  # run their own instances.
  policy=/usr/sbin/policy-rc.d
  added_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod +x "$policy"; added_policy=1
  fi
  apt-get install -y -qq --no-upgrade --no-install-recommends "${missing[@]}"
  if [ "$added_policy" = 1 ]; then rm -f "$policy"; fi
fi

# proftpd and pure-ftpd as Debian builds them, for the upload's cases at
# their default settings: their packages conflict with vsftpd's (each is
# "the" ftp-server), so they are unpacked beside it rather than installed.
ftpd=/var/cache/snagpost-ftpd
if [ "${1:-}" != "--runtime-only" ] && [ "$(id -u)" -eq 0 ] &&
  { [ ! -x "$ftpd/root/usr/sbin/proftpd" ] || [ ! -x "$ftpd/root/usr/sbin/pure-ftpd" ]; }; then
  mkdir -p "$ftpd/debs"
  download() { (cd "$ftpd/debs" && apt-get download -qq proftpd-core pure-ftpd > /dev/null 2>&1); }
  if download || { apt-get update -qq && download; }; then
    for deb in "$ftpd"/debs/*.deb; do dpkg-deb -x "$deb" "$ftpd/root"; done
  else
    echo "note: proftpd and pure-ftpd could not be downloaded; their upload cases are skipped" >&2
  fi
fi

# The Windows program's libraries, built once from Debian's source
# packages with the mingw-w64 toolchain into a cache folder outside the tree.
if [ "${1:-}" != "--runtime-only" ] && ! bash "$(dirname "$0")/../windows/build-deps.sh" > /dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "the Windows program's libraries could not be built, and in CI every part runs" >&2
    exit 1
  fi
  echo "note: the Windows program's libraries could not be built; its tests are skipped" >&2
fi

# The code-page tests want a double-byte locale (GBK, as Windows code page
# 936), and wine takes code page 936 with UTF-8 file names from zh_CN.UTF-8.
if [ "${1:-}" != "--runtime-only" ] && [ "$(id -u)" -eq 0 ]; then
  for pair in GBK:gbk UTF-8:utf8; do
    charset=${pair%%:*}
    if ! locale -a 2>/dev/null | grep -qi "^zh_CN\.${pair##*:}\$"; then
      localedef -i zh_CN -f "$charset" "zh_CN.$charset" 2>/dev/null ||
        echo "note: zh_CN.$charset locale could not be generated" >&2
    fi
  done
fi
