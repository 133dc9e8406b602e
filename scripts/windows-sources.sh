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
# The machine's own Debian entries, as source entries.
mkdir -p "$state/parts"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $f ]] && sed -nE 's/^deb[[:space:]]+/deb-src /p' "$f"
done >"$state/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$state/parts/${f##*/}"
done
mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
opts=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
      -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
[[ $(id -u) -eq 0 ]] && opts+=(-o APT::Sandbox::User=root)  # _apt cannot enter the folder
# An entry of another archive without sources must not stop the ones that have them.
apt-get "${opts[@]}" -qq update || echo "windows-sources: some source lists could not be read" >&2
cd "$state"
apt-get "${opts[@]}" -qq source --download-only "$package"
tarball=$(ls "${package}_${version}".orig.tar.* 2>/dev/null | head -1)
if [[ -z $tarball ]]; then
  echo "windows-sources: Debian's $package source package is not version $version" >&2
  exit 1
fi
cp "$tarball" "$dest/"
