#!/bin/sh
# busybox ps reads each process's command line from its memory: a background sleep shows
# its arguments, a kernel thread shows its name in brackets.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok ps.$1"
	else
		echo "utest: FAIL ps.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /proc
mount -t proc proc /proc 2>/dev/null
sleep 321 &
pid=$!
row command_line "$(ps -o pid,args | awk -v p=$pid '$1 == p { $1 = ""; print substr($0, 2) }')" "sleep 321"
row kernel_thread "$(ps -o pid,args | awk '$1 == 2 { print $2 }')" "[kthreadd]"
kill $pid
wait $pid
exit 0
