#!/bin/sh
# The character devices through busybox with devtmpfs on /dev: the nodes' types, numbers
# and modes in `ls -l`, dd and redirections on zero, full and null, and /proc/misc checked
# against the misc class in sysfs.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok nodes.$1"
	else
		echo "utest: FAIL nodes.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /proc /sys /dev
grep -q '^proc /proc ' /proc/mounts 2>/dev/null || mount -t proc proc /proc
grep -q ' /sys sysfs ' /proc/mounts || mount -t sysfs sysfs /sys
grep -q ' /dev devtmpfs ' /proc/mounts || mount -t devtmpfs devtmpfs /dev

# "crw-rw-rw- 1,3" for each node: the mode and the numbers as ls prints them.
listing=$(ls -l /dev)
node() {
	echo "$listing" | awk -v n="$1" '$NF == n { print $1, $5 $6 }'
}
bad=""
for want in "null crw-rw-rw- 1,3" "zero crw-rw-rw- 1,5" "full crw-rw-rw- 1,7" \
	"random crw-rw-rw- 1,8" "urandom crw-rw-rw- 1,9" "port crw------- 1,4" \
	"kmsg crw-r--r-- 1,11"; do
	name=${want%% *}
	got=$(node "$name")
	[ "$name $got" = "$want" ] || bad="$bad [$name: '$got']"
done
row ls_dev "$bad" ""

row dd_zero "$(dd if=/dev/zero bs=10000 count=1 2>/dev/null | wc -c | tr -d ' ')" 10000
row dd_zero_blocks "$(dd if=/dev/zero bs=4096 count=25 2>/dev/null | tr -d '\000' | wc -c | tr -d ' ')" 0

out=$(sh -c 'echo x > /dev/full' 2>&1)
status=$?
case "$out" in
*"No space left on device"*) row full_write "$status" 1 ;;
*) row full_write "$out" "a write error: No space left on device" ;;
esac
row full_reads_zeros "$(head -c 5000 /dev/full | tr -d '\000' | wc -c | tr -d ' ')/$(head -c 5000 /dev/full | wc -c | tr -d ' ')" 0/5000

row null_read "$(wc -c < /dev/null | tr -d ' ')" 0
# Each block dd writes is taken whole: as many records out as in.
counts=$(yes | head -c 300000 | dd of=/dev/null bs=65536 2>&1 | sed -n 's/ records \(in\|out\)$//p' | uniq | wc -l)
row null_write "$counts" 1
row null_cat "$(cat /dev/null)" ""

# Every /proc/misc line is "%3i %s": a right-aligned minor and a name, each named device
# with the same minor under /sys/class/misc; the test output device is among them.
bad=""
while IFS= read -r line; do
	case "$line" in
	[\ 0-9][\ 0-9][0-9]\ ?*) ;;
	*) bad="$bad [form '$line']"; continue ;;
	esac
	minor=$(echo "$line" | awk '{ print $1 }')
	name=${line#????}
	dev=$(cat "/sys/class/misc/$name/dev" 2>/dev/null)
	[ "$dev" = "10:$minor" ] || bad="$bad [$name: $minor, sysfs '$dev']"
done < /proc/misc
row proc_misc_lines "$bad" ""
row proc_misc_utest "$(grep -c '^250 utest$' /proc/misc)" 1
