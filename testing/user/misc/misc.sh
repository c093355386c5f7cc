#!/bin/sh
# Processor, timer and workqueue files through busybox: /proc/cpuinfo's blocks against the
# online processors, the CMOS clock's platform device, the "workqueue" bus root, the
# split-lock mitigation switch and the UMWAIT control files against the processor's flags.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok misc.$1"
	else
		echo "utest: FAIL misc.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /proc /sys
grep -q '^proc /proc ' /proc/mounts 2>/dev/null || mount -t proc proc /proc
grep -q ' /sys sysfs ' /proc/mounts || mount -t sysfs sysfs /sys

# One block per online processor, numbered in order.
online=$(ls -d /sys/devices/system/cpu/cpu[0-9]* | while read d; do
	[ -f "$d/online" ] && [ "$(cat "$d/online")" = 0 ] || echo "${d##*/cpu}"
done | sort -n | tr '\n' ' ')
numbers=$(cat /proc/cpuinfo | awk -F': ' '/^processor/ { printf "%s ", $2 }')
row cpuinfo_processors "$numbers" "$online"
blocks=$(cat /proc/cpuinfo | grep -c '^flags')
row cpuinfo_flags_lines "$blocks" "$(echo $online | wc -w | tr -d ' ')"
flags=$(grep -m1 '^flags' /proc/cpuinfo)
# For the host's comparison with the emulator's model.
echo "misc: $flags"
for f in fpu rep_good; do
	case " ${flags#*: } " in
	*" $f "*) row "cpuinfo_flag_$f" yes yes ;;
	*) row "cpuinfo_flag_$f" no yes ;;
	esac
done
row cpuinfo_no_vmx_flags "$(grep -c '^vmx flags' /proc/cpuinfo)" 0
cores=$(grep -m1 '^cpu cores' /proc/cpuinfo | awk -F': ' '{ print $2 }')
siblings=$(grep -m1 '^siblings' /proc/cpuinfo | awk -F': ' '{ print $2 }')
[ "${cores:-0}" -ge 1 ] && [ "${siblings:-0}" -ge "$cores" ] && r=ok || r="cores=$cores siblings=$siblings"
row cpuinfo_cores "$r" ok
# Every block ends with an empty line.
row cpuinfo_block_ends "$(cat /proc/cpuinfo | grep -c '^$')" "$blocks"

# The CMOS clock: a platform device of that name.
dev=/sys/bus/platform/devices/rtc_cmos
row rtc_cmos_device "$( [ -d $dev ] && echo yes)" yes
row rtc_cmos_modalias "$(cat $dev/modalias 2>/dev/null)" platform:rtc_cmos

# The workqueue bus: nothing isolated, the unbound mask as requested, written back as it is.
root=/sys/devices/virtual/workqueue
row wq_bus "$( [ -d /sys/bus/workqueue/devices ] && echo yes)" yes
mask=$(cat $root/cpumask)
row wq_requested "$(cat $root/cpumask_requested)" "$mask"
row wq_isolated "$(cat $root/cpumask_isolated)" 0
echo "$mask" > $root/cpumask
row wq_write_back "$?" 0
out=$(sh -c "echo 0 > $root/cpumask" 2>&1)
row wq_empty_mask "$?:${out##*: }" "1:Invalid argument"
row wq_after "$(cat $root/cpumask)" "$mask"

# "split_lock_mitigate": 0 or 1.
f=/proc/sys/kernel/split_lock_mitigate
row sld_mitigate_default "$(cat $f)" 1
echo 0 > $f
row sld_mitigate_off "$(cat $f)" 0
out=$(sh -c "echo 2 > $f" 2>&1)
row sld_mitigate_range "$?:${out##*: }" "1:Invalid argument"
echo 1 > $f
row sld_mitigate_on "$(cat $f)" 1

# The UMWAIT files exist exactly when the processor waits in user mode.
case " ${flags#*: } " in
*" waitpkg "*) want=yes ;;
*) want=no ;;
esac
[ -d /sys/devices/system/cpu/umwait_control ] && got=yes || got=no
row umwait_files "$got" "$want"
