#!/usr/bin/env bash
# Boots Debian's arm64 kernel under qemu-system-aarch64 with an initramfs of
# busybox, the cross C library and the rows' programs, runs the rows (init.sh)
# and keeps the console log for each row's test (replay_row.sh). A machine
# without the emulator, the kernel or the tools to pack the initramfs skips,
# saying why (status 77, and the reason kept in WORK/skipped for the rows).
#   boot.sh WORK QEMU KERNEL BUSYBOX LIBRARIES ROWS FILES
# LIBRARIES: the folder of the cross C library; ROWS: the rows for /rows;
# FILES: the files to put in /opt, one a line.
set -uo pipefail
work=$1 qemu=$2 kernel=$3 busybox=$4 libraries=$5 rows=$6 files=$7
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
rm -rf "$work/root" "$work/console.log" "$work/skipped" "$work/initramfs.cpio.gz"

skip() {
    echo "SKIP: $1"
    echo "$1" >"$work/skipped"
    exit 77
}
[[ -n $qemu && -x $qemu ]] || skip "qemu-system-aarch64 not found (Debian: qemu-system-arm)"
[[ -f $kernel ]] || skip "no arm64 kernel at $kernel (cmake/fetch_guest.sh fetches Debian's)"
# e_machine 183: an AArch64 busybox, not the host's.
[[ -f $busybox && $(od -An -tu2 -j18 -N2 "$busybox" 2>/dev/null | tr -d ' ') == 183 ]] ||
    skip "no static AArch64 busybox at $busybox (cmake/fetch_guest.sh fetches Debian's)"
command -v cpio >/dev/null || skip "cpio not found (Debian: cpio)"
[[ -f $libraries/ld-linux-aarch64.so.1 ]] || skip "no cross C library in $libraries (Debian: libc6-dev-arm64-cross)"

root=$work/root
mkdir -p "$root"/{bin,lib,opt,proc,sys,dev,tmp}
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$here/init.sh" "$root/init"
chmod 755 "$root/init"
# The C library and its neighbours for dynamic programs, the sanitizers' run
# times left out.
for library in "$libraries"/*.so.*; do
    case ${library##*/} in lib[ahlt]san.* | libhwasan.* | libubsan.*) continue ;; esac
    cp -L "$library" "$root/lib/"
done
while IFS= read -r file; do
    [[ -n $file ]] && cp "$file" "$root/opt/"
done <"$files"
# What the programs need beyond the C library, from Debian's multiarch
# folder for the target (flush_trace's libdw and what it needs, say).
multiarch=/usr/lib/$(basename "$(dirname "$libraries")")
queue=("$root"/opt/*)
while ((${#queue[@]})); do
    for library in $(readelf -d "${queue[0]}" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        [[ -e $root/lib/$library || ! -f $multiarch/$library ]] && continue
        cp -L "$multiarch/$library" "$root/lib/"
        queue+=("$root/lib/$library")
    done
    queue=("${queue[@]:1}")
done
cp "$rows" "$root/rows"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$work/initramfs.cpio.gz" || exit 1

# -no-reboot: should /init die, the kernel's panic reboot ends qemu rather
# than boot again.
start=$(date +%s%N)
timeout 150 "$qemu" -M virt -cpu max,pauth-impdef=on -m 512 -nographic -no-reboot \
    -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" -append "console=ttyAMA0 panic=-1" \
    </dev/null >"$work/console.log" 2>&1
status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
init=$(tr -d '\r' <"$work/console.log" | sed -n 's/^@@init //p')
done_at=$(tr -d '\r' <"$work/console.log" | sed -n 's/^@@done //p')
echo "guest: /init reached ${init:-never} s into the boot, rows done at ${done_at:-never} s; qemu ran $((elapsed / 1000)).$(printf %03d $((elapsed % 1000))) s"
if [[ $status != 0 || -z $done_at ]]; then
    ((status == 124)) && echo "guest: qemu timed out"
    echo "guest: qemu exited with status $status before every row ran; the console's last lines:"
    tail -n 40 "$work/console.log"
    exit 1
fi
