#!/usr/bin/env bash
# Installs a build of the program into a prefix laid out for self-updates:
#   <prefix>/versions/<version>/   the program, its interface module and its assets, one folder per version
#   <prefix>/current               link to the selected version, switched in one rename
#   <prefix>/bin/belvarro          the launcher: starts current/belvarro
# Updates unpack beside the installed versions and switch `current`; the previous versions stay.
#
#   scripts/install.sh [--build DIR] [--prefix DIR] [--version VERSION]
# Defaults: the build folder build/, the prefix ~/.local/opt/belvarro, the version of the sources.
# An installed copy needs, on Debian 12, the libraries it links and a colour emoji font (the pages
# show emoji, which Debian's other fonts draw as empty boxes): the packages listed as `runtime`
# below. The script names those that are missing; it installs nothing of the system.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
prefix=${HOME}/.local/opt/belvarro
version=

# The comment block at the top, without its "# ".
usage() { sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//p}' "$0"; }
die() { echo "install.sh: $*" >&2; exit 1; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
if [[ -z $version ]]; then
  version=$(sed -nE 's/^project\(belvarro VERSION ([^ )]+).*/\1/p' "$root/CMakeLists.txt")
fi
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]] || die "not a version: $version"
exe=$build/src/belvarro
ui=$build/src/belvarro-ui.so
[[ -x $exe && -f $ui && -f $build/src/assets/splash.html ]] || die "no built program in $build (run scripts/build.sh)"
# A build with the updater's test hooks (of older sources) took its feed, key and CA from the
# environment: an installed copy must trust only its build's own.
if grep -qE '^BELVARRO_UPDATE_TESTING:BOOL=(ON|1|TRUE|YES)$' "$build/CMakeCache.txt" 2>/dev/null ||
   grep -qa 'BELVARRO_TEST_UPDATE_' "$exe" "$ui"; then
  die "$build is a build with the updater's test hooks; build it again from these sources (scripts/build.sh)"
fi

mkdir -p "$prefix/versions" "$prefix/bin"
prefix=$(cd "$prefix" && pwd -P)
[[ -e $prefix/current && ! -L $prefix/current ]] && die "$prefix/current exists and is not a link"

# The version folder is filled under a temporary name and renamed into place when complete.
staging=$(mktemp -d "$prefix/versions/.install-$version-XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp "$exe" "$staging/belvarro"
cp "$ui" "$staging/belvarro-ui.so"
cp -r "$build/src/assets" "$staging/assets"
chmod 755 "$staging"
if [[ -e $prefix/versions/$version ]]; then
  [[ $(readlink "$prefix/current" 2>/dev/null) == "versions/$version" ]] &&
    die "version $version is installed and selected; nothing to do"
  rm -rf "$prefix/versions/$version"
fi
mv -T "$staging" "$prefix/versions/$version"

ln -sfn "versions/$version" "$prefix/.current-install"
mv -T "$prefix/.current-install" "$prefix/current"

launcher=$prefix/bin/belvarro
cat >"$launcher.tmp" <<LAUNCHER
#!/bin/sh
# Starts the selected version of Belvarro.
exec "$prefix/current/belvarro" "\$@"
LAUNCHER
chmod 755 "$launcher.tmp"
mv -f "$launcher.tmp" "$launcher"

echo "Installed Belvarro $version in $prefix; start it with $launcher"

runtime=(libqt6webenginewidgets6 libqt6webchannel6 libqt6quick6 libqt6svg6 libxcb1 libxcb-sync1 libmosquitto1
         libsdl2-mixer-2.0-0 libsndfile1 libcurl4 libsodium23 libarchive13 libbrotli1 libfmt9 libspdlog1.10
         libtomlplusplus3 fonts-noto-color-emoji)
if command -v dpkg-query >/dev/null; then
  missing=()
  for p in "${runtime[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "install.sh: this copy also needs ${missing[*]}; as root run: apt-get install ${missing[*]}" >&2
  fi
fi
