#!/usr/bin/env bash
# Fetches what the arm64 leg that boots a real kernel under
# qemu-system-aarch64 (tests/guest_leg.cmake) needs from Debian's arm64
# packages, downloaded (never installed: an arm64 busybox installed would
# take the host's /bin/busybox) into a cache folder outside the repo: the
# versioned linux-image package that linux-image-arm64:arm64 depends on, of
# which only boot/vmlinuz-* is kept, as vmlinuz beside it; and
# busybox-static:arm64's busybox. Needs the arm64 architecture added (dpkg
# --add-architecture arm64) and apt's lists updated.
#   fetch_guest.sh [FOLDER]          default: the folder the tests look in,
#                                    ${XDG_CACHE_HOME:-~/.cache}/flush_check/linux-arm64
set -euo pipefail
cache=${XDG_CACHE_HOME:-}
[[ $cache == /* ]] || cache=${HOME:-}/.cache # as tests/guest_leg.cmake finds it
folder=${1:-$cache/flush_check/linux-arm64}
package=$({ apt-cache depends linux-image-arm64:arm64 2>/dev/null || true; } | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
if [[ -z $package ]]; then
    echo "fetch_guest: apt knows no linux-image-arm64:arm64 (is the arm64 architecture added and apt updated?)" >&2
    exit 1
fi
version=${package#linux-image-}
mkdir -p "$folder"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chown _apt "$work" 2>/dev/null || true # apt downloads as its own user
if [[ ! -x $folder/busybox ]]; then
    (cd "$work" && apt-get download -q busybox-static:arm64 >/dev/null)
    dpkg-deb --fsys-tarfile "$work"/busybox-static_*.deb | tar -x -C "$work" ./bin/busybox
    mv "$work/bin/busybox" "$folder/busybox"
    echo "fetch_guest: $folder/busybox"
fi
if [[ ! -f $folder/vmlinuz-$version ]]; then
    (cd "$work" && apt-get download -q "$package:arm64" >/dev/null)
    dpkg-deb --fsys-tarfile "$work"/linux-image-*.deb | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
    rm -f "$folder"/vmlinuz-* # an older kernel's
    mv "$work/boot/vmlinuz-$version" "$folder/vmlinuz-$version"
fi
ln -sf "vmlinuz-$version" "$folder/vmlinuz"
echo "fetch_guest: $folder/vmlinuz-$version"
