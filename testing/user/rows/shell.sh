#!/bin/sh
# Rows run through busybox: a long pipeline, a shell killed by SIGKILL, and the identity of
# the first process's children (no supplementary groups, no /etc/passwd to name them).
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok shell.$1"
	else
		echo "utest: FAIL shell.$1: got '$2', expected '$3'"
	fi
}
row pipeline "$(yes | head -c 1000000 | wc -c)" 1000000
sh -c 'kill -9 $$'
row killed_shell "$?" 137
row id "$(id)" "uid=0 gid=0"
