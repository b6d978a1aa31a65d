#!/usr/bin/env bash
# Fetches the two dependency sources into DEST (default: build/deps):
#   DEST/libfdt/         the flattened-device-tree library
#   DEST/xz/             the .c and .h files of the embedded XZ decoder, with our patches
#   DEST/NAME-unpatched/ each of them as released, before our patches (the tests that
#                        compare our XZ patches with the released decoder build xz-unpatched)
# The upstream tarballs come from Debian's source packages at the versions pinned in
# deps/sources.lock and are checked against the SHA-256 recorded there; then the patches
# deps/patches/NAME/*.patch are applied to DEST/NAME in name order. Nothing fetched is ever
# committed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$here/build/deps}
lock=$here/deps/sources.lock
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

# What DEST holds is fixed by the lock file and the patch set: a change to either (a patch
# added, changed or removed) makes the next run extract everything again.
fingerprint=$(cd "$here/deps" && { cat sources.lock; find patches -type f -name '*.patch' 2>/dev/null |
  LC_ALL=C sort | while read -r f; do echo "$f"; cat "$f"; done; } | sha256sum | cut -d' ' -f1)
if [[ -f $dest/.complete && $(cat "$dest/.complete") == "$fingerprint" ]]; then
  exit 0
fi
rm -f "$dest/.complete"

# apt-get source needs deb-src entries: derive them from the machine's own Debian entries,
# so the addresses are whatever this machine already uses.
ensure_deb_src() {
  local srcfile=/etc/apt/sources.list.d/dorva-deb-src.sources
  if apt-cache showsrc busybox >/dev/null 2>&1 && [[ -n $(apt-cache showsrc busybox 2>/dev/null) ]]; then
    return 0
  fi
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -e 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$srcfile"
  elif [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/dorva-deb-src.list
  else
    echo "fetch-deps: no Debian package source entry found on this machine" >&2
    exit 1
  fi
  apt-get update -qq
}

work=$dest/.download
mkdir -p "$work"

while read -r name pkg version tarball sha dir; do
  [[ -z $name || $name == \#* ]] && continue
  if [[ ! -f $work/$tarball ]] || ! echo "$sha  $work/$tarball" | sha256sum -c --status; then
    ensure_deb_src
    (cd "$work" && apt-get source --download-only -qq "$pkg=$version" >/dev/null 2>&1) || {
      echo "fetch-deps: could not download source package $pkg=$version" >&2
      exit 1
    }
  fi
  if ! echo "$sha  $work/$tarball" | sha256sum -c --status; then
    echo "fetch-deps: $tarball does not match its recorded SHA-256; refusing to use it" >&2
    exit 1
  fi
  rm -rf "${dest:?}/$name"
  mkdir -p "$dest/$name"
  # Take only the one directory of the tarball; its first path component is the
  # upstream top directory, whatever it is called.
  top=$(set +o pipefail; tar -tf "$work/$tarball" 2>/dev/null | head -n 1 | cut -d/ -f1)
  case $name in
    xz) pattern="$top/$dir/*.[ch]" ;;
    *) pattern="$top/$dir/*" ;;
  esac
  # The decoder's own configuration header is replaced by ours (image/xz_config.h).
  tar -xf "$work/$tarball" -C "$dest/$name" --strip-components=$(($(tr -cd / <<<"$dir" | wc -c) + 2)) \
    --wildcards --exclude='*/xz_config.h' "$pattern"
  rm -rf "${dest:?}/$name-unpatched"
  cp -a "$dest/$name" "$dest/$name-unpatched"
  for patch in "$here/deps/patches/$name"/*.patch; do
    [[ -e $patch ]] || continue
    if ! patch -p1 --batch --forward --quiet --no-backup-if-mismatch -d "$dest/$name" <"$patch"; then
      echo "fetch-deps: $patch does not apply to $name" >&2
      exit 1
    fi
  done
done <"$lock"

echo "$fingerprint" >"$dest/.complete"
