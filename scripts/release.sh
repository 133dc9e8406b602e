#!/usr/bin/env bash
# Makes a release from a build: packages the program, signs the package with a minisign secret
# key and writes the update feed document (docs/update-feed.md).
#
#   scripts/release.sh --build DIR --secret-key FILE --base-url https://HOST/PATH --out DIR
#                      [--notes FILE] [--version VERSION]
#
# Writes to DIR: belvarro-<version>-linux-x86_64.tar.gz, its .minisig (trusted comment
# "belvarro <version> linux-x86_64", which the updater checks) and latest.json, which the base URL
# must serve. A build with the updater's test hooks of older sources is refused. Configure a
# release build with its feed and key (docs/update-feed.md):
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBELVARRO_BUILD_TESTS=OFF \
#         -DBELVARRO_UPDATE_ENDPOINT=https://HOST/PATH/latest.json -DBELVARRO_UPDATE_PUBKEY=...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build= key= base= out= notes= version=

# The comment block at the top, without its "# ".
usage() { sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//p}' "$0"; }
die() { echo "release.sh: $*" >&2; exit 1; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --secret-key) key=$2; shift 2 ;;
    --base-url) base=${2%/}; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[[ -n $build && -n $key && -n $base && -n $out ]] || die "needs --build, --secret-key, --base-url and --out"
[[ $base =~ ^https://[^/?#]+ ]] || die "the base URL must be an https:// address: $base"
[[ -f $key ]] || die "no secret key at $key"
[[ -z $notes || -f $notes ]] || die "no notes file at $notes"
exe=$build/src/belvarro
ui=$build/src/belvarro-ui.so
[[ -x $exe && -f $ui && -f $build/src/assets/splash.html ]] || die "no built program in $build"

# Test hooks must never ship: refuse by the build's settings and by the program itself.
if grep -qE '^BELVARRO_UPDATE_TESTING:BOOL=(ON|1|TRUE|YES)$' "$build/CMakeCache.txt" 2>/dev/null ||
   grep -qa 'BELVARRO_TEST_UPDATE_' "$exe" "$ui"; then
  die "$build is a test build (BELVARRO_UPDATE_TESTING); build it again from these sources"
fi

if [[ -z $version ]]; then
  version=$(sed -nE 's/^project\(belvarro VERSION ([^ )]+).*/\1/p' "$root/CMakeLists.txt")
fi
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]] || die "not a version: $version"

platform=linux-x86_64
name=belvarro-$version-$platform.tar.gz
mkdir -p "$out"
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cp "$exe" "$staging/belvarro"
cp "$ui" "$staging/belvarro-ui.so"
cp -r "$build/src/assets" "$staging/assets"
tar -C "$staging" --sort=name --owner=0 --group=0 --numeric-owner -czf "$out/$name" belvarro belvarro-ui.so assets

# An encrypted key asks for its password here.
minisign -S -s "$key" -m "$out/$name" -t "belvarro $version $platform"

python3 - "$out/latest.json" "$version" "$platform" "$base/$name" "$out/$name.minisig" "${notes:-}" <<'PY'
import json, sys, datetime
path, version, platform, url, sig_file, notes_file = sys.argv[1:7]
doc = {"version": version}
if notes_file:
    doc["notes"] = open(notes_file, encoding="utf-8").read().strip()
doc["pub_date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
doc["platforms"] = {platform: {"url": url, "signature": open(sig_file, encoding="utf-8").read()}}
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
PY
echo "Release $version: $out/$name, $out/$name.minisig, $out/latest.json"
