#!/usr/bin/env bash
# Fetches the upstream tarball of one of Debian's source packages, for the Windows build:
#   windows-sources.sh PACKAGE UPSTREAM-VERSION DEST-FOLDER
# Through apt, with deb-src entries for the same archive and suites as this machine's Debian
# release, and a state of its own (the machine's apt set-up is left as it is). apt checks the
# file against the archive's signed index; the build checks it again against its pinned SHA-256.
set -euo pipefail
package=$1 version=$2 dest=$3
mkdir -p "$dest"
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
. /etc/os-release
codename=${VERSION_CODENAME:?}
cat >"$state/sources.list" <<LIST
deb-src http://deb.debian.org/debian $codename main
deb-src http://deb.debian.org/debian-security $codename-security main
LIST
mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
opts=(-o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
[[ $(id -u) -eq 0 ]] && opts+=(-o APT::Sandbox::User=root)  # _apt cannot enter the folder
apt-get "${opts[@]}" -qq update
cd "$state"
apt-get "${opts[@]}" -qq source --download-only "$package"
tarball=$(ls "${package}_${version}".orig.tar.* 2>/dev/null | head -1)
if [[ -z $tarball ]]; then
  echo "windows-sources: Debian's $package source package is not version $version" >&2
  exit 1
fi
cp "$tarball" "$dest/"
