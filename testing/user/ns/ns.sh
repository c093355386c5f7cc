#!/bin/sh
# Names, limits and namespaces through busybox: the uname strings, the host name set and
# read back, a lowered open-file limit read back and enforced, a new pid namespace whose
# first process is 1 (and whose own proc mount lists only its processes), and a host name
# changed in a new UTS namespace that leaves the outer one alone.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok ns.$1"
	else
		echo "utest: FAIL ns.$1: got '$2', expected '$3'"
	fi
}
row sysname "$(uname -s)" Orvex
row nodename "$(uname -n)" "(none)"
row release "$(uname -r)" 6.12.69-5.lm5-qzx
row version "$(uname -v)" "#1-lumora SMP Fri Mar 13 22:59:37 UTC 2026"
row machine "$(uname -m)" x86_64
all=$(uname -a)
row uname_all "${all%% x86_64*} x86_64" \
	"Orvex (none) 6.12.69-5.lm5-qzx #1-lumora SMP Fri Mar 13 22:59:37 UTC 2026 x86_64"

hostname foo
row hostname "$(hostname)" foo
row hostname_uname "$(uname -n)" foo

row ulimit_n "$(ulimit -n 64; ulimit -n)" 64
# Descriptor 63 is the last one a limit of 64 allows.
row ulimit_enforced "$(ulimit -n 64; (exec 63</dev/null) 2>/dev/null && echo 63;
	(exec 64</dev/null) 2>/dev/null || echo not-64)" "63
not-64"

row pid_ns_init "$(unshare -p -f sh -c 'echo $$')" 1
row pid_ns_nested "$(unshare -p -f sh -c 'unshare -p -f sh -c "echo \$\$"; echo $$')" "1
1"
# The inner shell is forked, not executed in place, when a command follows it.
row pid_ns_child "$(unshare -p -f sh -c 'sh -c "echo \$\$"; true')" 2
# unshare makes the proc mount private before mounting its own: /proc must be a mount.
grep -q ' /proc ' /proc/mounts 2>/dev/null || mount -t proc proc /proc
row pid_ns_proc "$(unshare -p -f -m --mount-proc sh -c 'sleep 100 & cd /proc; echo [0-9]*; kill $!')" "1 2"
row outer_proc_kept "$(grep -c ' /proc ' /proc/mounts)" 1

row uts_inner "$(unshare -u sh -c 'hostname bar; hostname')" bar
row uts_outer "$(hostname)" foo
