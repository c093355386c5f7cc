#!/bin/sh
# The loopback line through busybox's own programs: stty sets a mode and reads it back (it
# fails when the terminal did not take all it asked), the settings outlive the line's last
# close, a raw line returns what echo writes to it, tty names the line, and the "dev/tty"
# switches read through sysctl.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok stty.$1"
	else
		echo "utest: FAIL stty.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /sys /proc
mount -t sysfs sysfs /sys 2>/dev/null
mount -t proc proc /proc 2>/dev/null
line=/dev/ttyLB1
saved=$(stty -F $line -g)

# Each stty below opens the line afresh after the last one closed it: what it reads back
# are the settings kept from the last close.
stty -F $line 115200 cs7 parenb -icanon min 3 time 2
row set_mode "$?" 0
row speed_kept "$(stty -F $line speed)" 115200
row flags_kept "$(stty -F $line -a | tr ' ;' '\n\n' | grep -x -e cs7 -e parenb -e -icanon | tr '\n' ' ')" \
	"parenb cs7 -icanon "
row chars_kept "$(stty -F $line -a | grep -o 'min = 3; time = 2')" "min = 3; time = 2"
stty -F $line 9600
row speed_9600 "$(stty -F $line speed)" 9600

# Raw and without echo, what goes out comes back in as it was written.
stty -F $line raw -echo
row raw_round_trip "$( (exec 3<>$line; echo hello-loop >&3; head -c 11 <&3) )" hello-loop

row tty_names_line "$(tty <$line)" $line
row class_dev "$(cat /sys/class/tty/ttyLB0/dev)" 60:0
row sysctl_autoload "$(sysctl -n dev.tty.ldisc_autoload)" 1
row sysctl_tiocsti "$(sysctl -n dev.tty.legacy_tiocsti)" 0

# Back to the first speed, then to the rest of the saved modes.
stty -F $line 38400
stty -F $line "$saved"
row restored "$(stty -F $line -g)" "$saved"
