#!/usr/bin/env bash
# Fetches Debian's arm64 kernel for the arm64 leg that boots a real kernel
# under qemu-system-aarch64 (tests/guest_leg.cmake): the versioned
# linux-image package that linux-image-arm64:arm64 depends on, downloaded
# (never installed) into a cache folder outside the repo, of which only
# boot/vmlinuz-* is kept, as vmlinuz beside it. Needs the arm64 architecture
# added (dpkg --add-architecture arm64) and apt's lists updated.
#   fetch_guest_kernel.sh [FOLDER]   default: the folder the tests look in,
#                                    ${XDG_CACHE_HOME:-~/.cache}/flush_check/linux-arm64
set -euo pipefail
cache=${XDG_CACHE_HOME:-}
[[ $cache == /* ]] || cache=${HOME:-}/.cache # as tests/guest_leg.cmake finds it
folder=${1:-$cache/flush_check/linux-arm64}
package=$({ apt-cache depends linux-image-arm64:arm64 2>/dev/null || true; } | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
if [[ -z $package ]]; then
    echo "fetch_guest_kernel: apt knows no linux-image-arm64:arm64 (is the arm64 architecture added and apt updated?)" >&2
    exit 1
fi
version=${package#linux-image-}
if [[ -f $folder/vmlinuz-$version ]]; then
    ln -sf "vmlinuz-$version" "$folder/vmlinuz"
    echo "fetch_guest_kernel: $folder/vmlinuz-$version already there"
    exit 0
fi
mkdir -p "$folder"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chown _apt "$work" 2>/dev/null || true # apt downloads as its own user
(cd "$work" && apt-get download -q "$package:arm64" >/dev/null)
dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
rm -f "$folder"/vmlinuz-* # an older kernel's
mv "$work/boot/vmlinuz-$version" "$folder/vmlinuz-$version"
ln -sf "vmlinuz-$version" "$folder/vmlinuz"
echo "fetch_guest_kernel: $folder/vmlinuz-$version"
