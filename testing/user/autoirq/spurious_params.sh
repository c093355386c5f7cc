#!/bin/sh
# The settings of spurious-interrupt detection in sysfs, group "spurious": their boot values
# and modes, and changes read back.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok spurious_params.$1"
	else
		echo "utest: FAIL spurious_params.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /proc /sys
grep -q '^proc /proc ' /proc/mounts 2>/dev/null || mount -t proc proc /proc
grep -q ' /sys sysfs ' /proc/mounts || mount -t sysfs sysfs /sys
dir=/sys/module/spurious/parameters

row boot_values "$(cat $dir/noirqdebug) $(cat $dir/irqfixup)" "N 0"
row modes "$(stat -c %a $dir/noirqdebug) $(stat -c %a $dir/irqfixup)" "644 644"
echo 2 > $dir/irqfixup
echo Y > $dir/noirqdebug
row changed "$(cat $dir/noirqdebug) $(cat $dir/irqfixup)" "Y 2"
echo 0 > $dir/irqfixup
echo N > $dir/noirqdebug
row restored "$(cat $dir/noirqdebug) $(cat $dir/irqfixup)" "N 0"
