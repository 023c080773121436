#!/usr/bin/env bash
# Builds the Windows program's libraries once, from Debian's source
# packages, with the project's mingw-w64 toolchain: a static libcurl with
# Schannel and only FTP and HTTP(S), zlib with the minizip of its contrib/
# folder, and Boost.Filesystem. They go to a cache folder outside the tree,
#   $SNAGPOST_WINDOWS_DEPS, else $XDG_CACHE_HOME/snagpost-windows-deps,
#   else ~/.cache/snagpost-windows-deps,
# and are reused for as long as the source versions and this recipe hold.
# Prints the folder. No source is kept in the repository.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${SNAGPOST_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/snagpost-windows-deps}
boost_package=boost1.74  # Debian 12's Boost, as the Linux build links it
packages=(curl zlib "$boost_package")
say() { echo "windows deps: $*" >&2; }
# A step's output goes to its log, shown only when the step fails.
quietly() {
  local log=$1
  shift
  "$@" >> "$log" 2>&1 || { tail -n 40 "$log" >&2; say "failed: $*"; exit 1; }
}

# The sources come from the release's own suite: its security suite holds
# no source for some of them.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
source_list=/etc/apt/sources.list.d/snagpost-windows-sources.sources
source_version() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1
}
if [ -z "$(source_version zlib)" ] && [ "$(id -u)" -eq 0 ]; then
  uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
        awk -v s="$codename" '$2 == s { print $1; exit }')
  uri=${uri:-http://deb.debian.org/debian/}
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" "$codename" > "$source_list"
  apt-get update -qq
fi
versions=""
for p in "${packages[@]}"; do
  v=$(source_version "$p")
  if [ -z "$v" ]; then
    if [ -f "$cache/versions" ]; then
      say "no source package index (run as root once to add one); using the libraries built before"
      echo "$cache"
      exit 0
    fi
    say "no source of $p known to apt, and adding one needs root"
    exit 1
  fi
  versions+="$p=$v "
done
recipe=$(cat "$0" "$top/windows/deps/CMakeLists.txt" "$top/windows/deps/SnagpostWindowsDepsConfig.cmake" \
           "$top/windows/mingw-w64-x86_64.cmake" | sha256sum | cut -c1-16)
key="$versions recipe=$recipe"
if [ "$(cat "$cache/versions" 2>/dev/null)" = "$key" ]; then
  echo "$cache"
  exit 0
fi

say "building $key"
work=$(mktemp -d "${TMPDIR:-/tmp}/snagpost-windows-deps-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
jobs=$(nproc)
toolchain=$top/windows/mingw-w64-x86_64.cmake
(cd "$work" && quietly "$work/source.log" apt-get source -qq ${versions})
src_of() { find "$work" -maxdepth 1 -type d -name "$1-*" | head -n 1; }
curl_src=$(src_of curl)
zlib_src=$(src_of zlib)
boost_src=$(src_of "$boost_package")

# Boost's headers live in each library's include folder.
mkdir -p "$work/boost-headers"
for include in "$boost_src"/libs/*/include "$boost_src"/libs/*/*/include; do
  [ -d "$include/boost" ] && cp -a "$include/boost" "$work/boost-headers/"
done

quietly "$work/deps.log" cmake -S "$top/windows/deps" -B "$work/build-deps" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DZLIB_SOURCE="$zlib_src" \
  -DBOOST_SOURCE="$boost_src" -DBOOST_HEADERS="$work/boost-headers"
quietly "$work/deps.log" cmake --build "$work/build-deps" -j"$jobs"
quietly "$work/deps.log" cmake --install "$work/build-deps"

# libcurl for what the program speaks: FTP (with TLS) and HTTP(S), through
# Windows' own TLS, file names as UTF-8.
disabled=()
for protocol in DICT FILE GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB SMTP TELNET TFTP; do
  disabled+=("-DCURL_DISABLE_$protocol=ON")
done
quietly "$work/curl.log" cmake -S "$curl_src" -B "$work/build-curl" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DENABLE_UNICODE=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  "${disabled[@]}"
quietly "$work/curl.log" cmake --build "$work/build-curl" -j"$jobs"
quietly "$work/curl.log" cmake --install "$work/build-curl"

echo "$key" > "$prefix/versions"
mkdir -p "$(dirname "$cache")"
rm -rf "$cache.old"
[ ! -e "$cache" ] || mv "$cache" "$cache.old"
mv "$prefix" "$cache"
rm -rf "$cache.old"
say "done: $cache"
echo "$cache"
