#!/bin/sh
# /init of the arm64 guest (boot.sh): runs each row of /rows ("name<TAB>shell
# command"), prints its exit status, standard output and standard error on
# the console between markers for the host to read back (replay_row.sh),
# then powers off.
/bin/busybox --install -s /bin
export PATH=/opt:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
exec </dev/console >/dev/console 2>&1
# The kernel's own messages would land amid a row's output.
echo 1 >/proc/sys/kernel/printk
echo "@@init $(cut -d' ' -f1 /proc/uptime)"
tab=$(printf '\t')
while IFS= read -r line; do
    name=${line%%"$tab"*}
    command=${line#*"$tab"}
    cd /tmp
    timeout 60 sh -c "$command" </dev/null >/tmp/row.out 2>/tmp/row.err
    status=$?
    # One added newline ends each block: the host takes it off again.
    echo "@@row $name exit $status stdout $(wc -c </tmp/row.out) stderr $(wc -c </tmp/row.err)"
    cat /tmp/row.out; echo
    echo "@@stderr $name"
    cat /tmp/row.err; echo
    echo "@@end $name"
done </rows
echo "@@done $(cut -d' ' -f1 /proc/uptime)"
# reboot(2) with RB_POWER_OFF: qemu ends at once.
poweroff -f
