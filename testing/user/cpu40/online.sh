#!/bin/sh
# A processor taken down and back by the shell, as an administrator would: the device's
# "online" file, the machine's online list and the processor's hot-plug state follow.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok online_sh.$1"
	else
		echo "utest: FAIL online_sh.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /proc /sys
grep -q ' /sys sysfs ' /proc/mounts 2>/dev/null || mount -t sysfs sysfs /sys
cpu=/sys/devices/system/cpu
before=$(cat $cpu/online)
echo 0 > $cpu/cpu2/online
row down "$(cat $cpu/cpu2/online) $(cat $cpu/cpu2/hotplug/state)" "0 0"
case "$(cat $cpu/online)" in
*2*) row left_the_list "listed" "not listed" ;;
*) row left_the_list ok ok ;;
esac
echo 1 > $cpu/cpu2/online
row up "$(cat $cpu/cpu2/online) $(cat $cpu/cpu2/hotplug/state)" "1 237"
row list_restored "$(cat $cpu/online)" "$before"
# A value the file does not take is refused and changes nothing.
if echo 5 > $cpu/cpu2/online 2>/dev/null; then
	row refused_value accepted refused
else
	row refused_value refused refused
fi
row still_up "$(cat $cpu/cpu2/online)" "1"
