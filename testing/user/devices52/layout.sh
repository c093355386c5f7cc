#!/bin/sh
# The device model's directories through busybox: the top of /sys/devices, /sys/bus and
# /sys/class, the device-number links of /sys/dev/char, and the files of one character
# device read through its class and its number.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok layout.$1"
	else
		echo "utest: FAIL layout.$1: got '$2', expected '$3'"
	fi
}
# Prints "yes" when every name after the first argument is in the listing of that directory.
has() {
	dir=$1
	shift
	list=$(ls "$dir") || { echo "no listing"; return; }
	for name in "$@"; do
		echo "$list" | grep -qx "$name" || { echo "no $name"; return; }
	done
	echo yes
}
mkdir -p /sys
mount -t sysfs sysfs /sys 2>/dev/null
row devices "$(has /sys/devices platform system virtual)" "yes"
row bus "$(has /sys/bus platform cpu)" "yes"
row class "$(has /sys/class mem misc tty)" "yes"
row dev_char "$(has /sys/dev/char 1:3 1:5)" "yes"
row dev_link "$(readlink /sys/dev/char/1:3)" "../../devices/virtual/mem/null"
row dev_file "$(cat /sys/dev/char/1:3/dev)" "1:3"
row class_link "$(readlink /sys/class/mem/null)" "../../devices/virtual/mem/null"
row subsystem "$(readlink /sys/devices/virtual/mem/null/subsystem)" "../../../../class/mem"
row uevent "$(grep -E '^(MAJOR|MINOR|DEVNAME)=' /sys/class/mem/null/uevent | tr '\n' ' ')" \
	"MAJOR=1 MINOR=3 DEVNAME=null "
# The test device on the platform bus: a link in the bus's devices, its driver's link.
row bus_device "$(readlink /sys/bus/platform/devices/utest-bind)" "../../../devices/platform/utest-bind"
row bus_driver "$(has /sys/bus/platform/drivers/utest-bind bind unbind uevent utest-bind)" "yes"
# Every entry of /sys/dev/char resolves to a device whose "dev" file names the same number.
bad=""
for link in /sys/dev/char/*; do
	[ "$(cat "$link/dev")" = "${link##*/}" ] || bad="$bad ${link##*/}"
done
row dev_numbers "$bad" ""
