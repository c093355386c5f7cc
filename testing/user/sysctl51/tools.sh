#!/bin/sh
# /proc/sys through busybox: sysctl reads and writes the dotted names, the shell's own
# redirection writes an entry, and a proc mount with hidepid=invisible shows a user other
# than root only its own processes.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok tools.$1"
	else
		echo "utest: FAIL tools.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /proc
mount -t proc proc /proc 2>/dev/null
old=$(cat /proc/sys/vm/swappiness)

sysctl -w vm.swappiness=33 >/dev/null
row sysctl_write "$(cat /proc/sys/vm/swappiness)" "33"
row sysctl_read "$(sysctl vm.swappiness)" "vm.swappiness = 33"
row sysctl_slash "$(sysctl -n vm/swappiness)" "33"
row sysctl_ostype "$(sysctl -n kernel.ostype)" "$(uname -s)"
# A bad value is refused and leaves the entry alone.
sysctl -w vm.swappiness=abc >/dev/null 2>&1
row sysctl_bad "$?:$(cat /proc/sys/vm/swappiness)" "1:33"

# The shell truncates at open before it writes.
echo 44 >/proc/sys/vm/swappiness
row redirect "$?:$(cat /proc/sys/vm/swappiness)" "0:44"
echo "$old" >/proc/sys/vm/swappiness
row restored "$(cat /proc/sys/vm/swappiness)" "$old"

mkdir -p /tmp/p51
mount -t proc -o hidepid=invisible proc /tmp/p51
row hidepid_option "$(grep -c ' /tmp/p51 proc .*hidepid=invisible' /proc/mounts)" "1"
# Root sees the first process; user 1000 sees neither it nor its status, but its own.
row root_sees_init "$(ls /tmp/p51 | grep -cx 1)" "1"
mkdir -p /etc
echo "utest:x:1000:1000::/tmp:/bin/sh" >>/etc/passwd
echo "utest:x:1000:" >>/etc/group
as_user() { su -s /bin/sh utest -c "$1"; }
row user_is_1000 "$(as_user 'id -u')" "1000"
row user_hides_init "$(as_user 'ls /tmp/p51' | grep -cx 1)" "0"
as_user 'cat /tmp/p51/1/status' >/dev/null 2>&1
row user_no_status "$?" "1"
row user_sees_self "$(as_user 'test -d /tmp/p51/$$ && echo seen')" "seen"
# Nor the root shell running this script, which waits for it.
row user_hides_root "$(as_user 'ls /tmp/p51' | grep -cx -e 1 -e $$)" "0"
# The same processes through the usual mount are all there for the user.
row user_plain_mount "$(as_user 'ls /proc' | grep -cx 1)" "1"
umount /tmp/p51

# Entries of the base tables whose owners keep only their setting so far.
row io_delay_type "$(sysctl -n kernel.io_delay_type)" "3"
row max_lock_depth "$(sysctl -n kernel.max_lock_depth)" "1024"
row perf_paranoid "$(sysctl -n kernel.perf_event_paranoid)" "2"
sysctl -w kernel.sysrq=1 >/dev/null
row sysrq "$?:$(cat /proc/sys/kernel/sysrq)" "0:1"
echo 0 >/proc/sys/kernel/sysrq
# A write folds the statistics and succeeds; the entry reads empty.
sysctl -w vm.stat_refresh=1 >/dev/null
row stat_refresh "$?:$(cat /proc/sys/vm/stat_refresh | wc -c)" "0:0"
