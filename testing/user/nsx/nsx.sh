#!/bin/sh
# Namespace links and the terminal listing through busybox: readlink of the ns links, the
# directory as ls lists it, one inode for two processes of one UTS namespace, another after
# `unshare -u`, nsenter through a process's UTS link, and /proc/tty's listing of the fixed
# devices, the serial and pseudo-terminal drivers and the line disciplines.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok nsx_sh.$1"
	else
		echo "utest: FAIL nsx_sh.$1: got '$2', expected '$3'"
	fi
}
[ -e /proc/self ] || mount -t proc proc /proc
# A background job's input is /dev/null.
[ -e /dev/null ] || mknod /dev/null c 1 3

row readlink_uts "$(readlink /proc/self/ns/uts)" "uts:[4026531838]"
row readlink_pid_for_children "$(readlink /proc/self/ns/pid_for_children)" "pid:[4026531836]"
row readlink_time_for_children "$(readlink /proc/self/ns/time_for_children)" "time:[4026531834]"
row ls_ns "$(ls /proc/self/ns | tr '\n' ' ')" \
	"cgroup ipc mnt net pid pid_for_children time time_for_children user uts "
# The shell and the stat program it runs are two processes in one namespace.
row one_uts_inode "$(stat -L -c %i /proc/$$/ns/uts)" "$(stat -L -c %i /proc/self/ns/uts)"
row one_uts_inode_number "$(stat -L -c %i /proc/self/ns/uts)" 4026531838
inner=$(unshare -u readlink /proc/self/ns/uts)
case "$inner" in
"uts:[4026531838]") row unshare_uts_new "$inner" "another uts:[...]" ;;
uts:\[*\]) row unshare_uts_new ok ok ;;
*) row unshare_uts_new "$inner" "uts:[...]" ;;
esac

# A process in its own UTS namespace, entered through its link.
rm -f /tmp/nsx.fifo
mkfifo /tmp/nsx.fifo
unshare -u sh -c 'hostname inner; echo up > /tmp/nsx.fifo; exec sleep 1000' &
target=$!
read up < /tmp/nsx.fifo
row nsenter_hostname "$(nsenter -t $target -u hostname)" inner
row nsenter_link "$(nsenter -t $target -u readlink /proc/self/ns/uts)" \
	"$(readlink /proc/$target/ns/uts)"
row outer_hostname_kept "$(hostname)" "$(cat /proc/sys/kernel/hostname)"
[ "$(hostname)" != inner ] && row outer_not_inner ok ok || row outer_not_inner inner "not inner"
kill $target
wait $target

line() { printf '%-20s /dev/%-8s %3d %7d %s' "$1" "$2" "$3" "$4" "$5"; }
row tty_drivers_fixed "$(head -n 4 /proc/tty/drivers)" "$(line /dev/tty tty 5 0 system:/dev/tty)
$(line /dev/console console 5 1 system:console)
$(line /dev/ptmx ptmx 5 2 system)
$(line /dev/vc/0 vc/0 4 0 system:vtmaster)"
# The serial driver's lines: one per port, numbered from minor 64 on major 4.
ports=$(grep -c '^[0-9]*: uart:' /proc/tty/driver/serial)
row tty_drivers_serial "$(grep '^serial ' /proc/tty/drivers)" \
	"$(printf '%-20s /dev/%-8s %3d %d-%d serial' serial ttyS 4 64 $((64 + ports - 1)))"
# The pseudo-terminal pair (the newest driver is listed first): a whole major number each.
row tty_drivers_pty "$(grep '^pty_' /proc/tty/drivers | sort)" \
	"$(printf '%-20s /dev/%-8s %3d %d-%d pty:master' pty_master ptm 128 0 1048575)
$(printf '%-20s /dev/%-8s %3d %d-%d pty:slave' pty_slave pts 136 0 1048575)"
row tty_driver_serial_head "$(head -n 1 /proc/tty/driver/serial)" "serinfo:1.0 driver revision:"
row tty_driver_dir_mode "$(stat -c %a /proc/tty/driver)" 500
row tty_files_mode "$(stat -c %a /proc/tty/drivers /proc/tty/ldiscs | tr '\n' ' ')" "444 444 "
row tty_ldiscs_n_tty "$(grep '^n_tty ' /proc/tty/ldiscs)" "n_tty       0"
row tty_ls "$(ls /proc/tty | tr '\n' ' ')" "driver drivers ldisc ldiscs "
