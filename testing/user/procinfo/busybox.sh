#!/bin/sh
# The control and information files of /proc/<pid> read and written through busybox: every
# limit set with the shell's ulimit and read back from "limits" in its units, a name
# written to "comm" and seen by "status" and ps, a name with a newline escaped in "status",
# oom_score_adj and oom_adj through echo and cat, and "io" counting what cat reads and
# what the shell writes.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok procinfo_sh.$1"
	else
		echo "utest: FAIL procinfo_sh.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /proc
grep -q ' /proc ' /proc/mounts 2>/dev/null || mount -t proc proc /proc

row limits_header "$(head -n 1 /proc/self/limits)" \
	"Limit                     Soft Limit           Hard Limit           Units     "
row limits_rows "$(wc -l </proc/self/limits)" 17

# ulimit flag, value given, bytes per unit, the row's name and unit. The shell sets the soft
# and the hard limit together.
while read -r flag value factor name unit; do
	name=$(echo "$name" | tr _ ' ')
	want=$((value * factor))
	expect=$(printf '%-25s %-20s %-20s %-10s' "$name" "$want" "$want" "$unit")
	if [ "$unit" = - ]; then
		expect=$(printf '%-25s %-20s %-20s ' "$name" "$want" "$want")
	fi
	got=$(ulimit -"$flag" "$value" && grep "^$name  " /proc/self/limits)
	row "limits_$flag" "$got" "$expect"
done <<'EOF'
t 100 1 Max_cpu_time seconds
f 2048 512 Max_file_size bytes
d 65536 1024 Max_data_size bytes
s 4096 1024 Max_stack_size bytes
c 8 512 Max_core_file_size bytes
m 2048 1024 Max_resident_set bytes
u 500 1 Max_processes processes
n 64 1 Max_open_files files
l 128 1024 Max_locked_memory bytes
v 1048576 1024 Max_address_space bytes
x 100 1 Max_file_locks locks
i 77 1 Max_pending_signals signals
q 4096 1 Max_msgqueue_size bytes
e 10 1 Max_nice_priority -
r 5 1 Max_realtime_priority -
EOF
row limits_rttime "$(grep '^Max realtime timeout' /proc/self/limits)" \
	"$(printf '%-25s %-20s %-20s %-10s' 'Max realtime timeout' unlimited unlimited us)"
# A soft limit below the hard one shows both.
row limits_soft "$(ulimit -S -n 50; ulimit -H -n 200; grep '^Max open files' /proc/self/limits)" \
	"$(printf '%-25s %-20s %-20s %-10s' 'Max open files' 50 200 files)"

# The shell renames itself; "status", "comm" and ps read the new name. The "true" at the
# end keeps the shell from executing its last command in place (which would rename it).
row comm_status "$(sh -c 'printf renamed >/proc/self/comm; grep "^Name:" /proc/$$/status; true')" \
	"Name:	renamed"
row comm_file "$(sh -c 'printf renamed >/proc/self/comm; cat /proc/$$/comm; true')" renamed
row comm_ps "$(sh -c 'printf psname >/proc/self/comm; ps -o pid,comm | grep "^ *$$ " | awk "{print \$2}"; true')" \
	psname
# The newline written by echo is part of the name: "status" shows it escaped.
row comm_newline "$(sh -c 'echo foo >/proc/self/comm; grep "^Name:" /proc/$$/status; true')" \
	'Name:	foo\n'
row comm_truncated "$(sh -c 'printf abcdefghijklmnopqrst >/proc/self/comm; cat /proc/$$/comm; true')" \
	abcdefghijklmno

row oom_score_adj "$(sh -c 'echo 500 >/proc/self/oom_score_adj; cat /proc/$$/oom_score_adj /proc/$$/oom_adj')" "500
8"
row oom_adj "$(sh -c 'echo 5 >/proc/self/oom_adj; cat /proc/$$/oom_score_adj')" 294
row oom_score_adj_range "$(sh -c 'echo -1001 >/proc/self/oom_score_adj' 2>/dev/null || echo refused)" refused

# The shell's own reads and writes move its counters by at least what they carried.
printf '%0100d\n' 0 >/tmp/io.txt
moved=$(sh -c '
	field() { sed -n "s/^$1: //p" "/proc/$2/io"; }
	r0=$(field rchar $$); w0=$(field wchar $$); sr0=$(field syscr $$); sw0=$(field syscw $$)
	read -r line </tmp/io.txt
	echo "$line$line" >/tmp/io.out
	r1=$(field rchar $$); w1=$(field wchar $$); sr1=$(field syscr $$); sw1=$(field syscw $$)
	[ $((r1 - r0)) -ge 100 ] && echo rchar
	[ $((w1 - w0)) -ge 200 ] && echo wchar
	[ $((sr1 - sr0)) -ge 1 ] && echo syscr
	[ $((sw1 - sw0)) -ge 1 ] && echo syscw')
row io_moved "$(echo $moved)" "rchar wchar syscr syscw"
row io_fields "$(cut -d: -f1 /proc/self/io | tr '\n' ' ')" \
	"rchar wchar syscr syscw read_bytes write_bytes cancelled_write_bytes "
