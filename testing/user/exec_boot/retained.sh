#!/bin/sh
# The loader's archive after the unpacking. With the bare word "retain_initrd" on the
# command line it is kept as /sys/firmware/initrd, readable by its owner and group, and
# holds the /init and the programs unpacked from it. "retain_initrd=1" is not that word and
# an "initramfs_async=" whose value is no boolean is not taken: both reach the first
# program's environment, and the archive is freed.
mount -t sysfs sysfs /sys || { echo "utest: FAIL retained.sysfs: no sysfs"; exit 1; }
mount -t proc proc /proc || { echo "utest: FAIL retained.proc: no proc"; exit 1; }
cmdline=" $(cat /proc/cmdline) "
fail=0
bad() {
	echo "utest: FAIL retained.$1: $2"
	fail=1
}
case "$cmdline" in
*" retain_initrd "*)
	f=/sys/firmware/initrd
	if [ ! -f $f ]; then
		bad kept "no $f"
	elif [ "$(stat -c %a $f)" != 440 ]; then
		bad kept "mode $(stat -c %a $f)"
	else
		mkdir -p /tmp/x && cd /tmp/x && cpio -id <$f 2>/dev/null
		if cmp -s /tmp/x/init /init && cmp -s /tmp/x/t/retained.sh /t/retained.sh; then
			echo "utest: ok retained.kept"
		else
			bad kept "the kept archive does not hold /init and this script"
		fi
		cd /
	fi
	if env | grep -q -e '^retain_initrd' -e '^initramfs_async'; then
		bad taken "taken parameters in the environment: $(env | grep initr)"
	else
		echo "utest: ok retained.taken"
	fi
	;;
*)
	if [ -e /sys/firmware/initrd ]; then
		bad freed "/sys/firmware/initrd is there"
	else
		echo "utest: ok retained.freed"
	fi
	if [ "$(env | grep -e '^retain_initrd=' -e '^initramfs_async=' | sort | tr '\n' ' ')" != \
	     "initramfs_async=maybe retain_initrd=1 " ]; then
		bad not_taken "environment: $(env | grep initr | tr '\n' ' ')"
	else
		echo "utest: ok retained.not_taken"
	fi
	;;
esac
exit $fail
