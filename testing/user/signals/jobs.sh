#!/bin/sh
# Job control through busybox's shell: a background sleep listed by jobs, stopped and
# continued by its job number (its state read from its stat file), then ended and waited
# for; a shell that kills itself with SIGKILL gives 137.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok jobs.$1"
	else
		echo "utest: FAIL jobs.$1: got '$2', expected '$3'"
	fi
}
# The state letter of a process, once it is the wanted one (or the last one seen).
state_becomes() {
	i=0
	while [ $i -lt 3000 ]; do
		s=$(sed 's/.*) \(.\).*/\1/' /proc/$1/stat 2>/dev/null)
		[ "$s" = "$2" ] && break
		i=$((i + 1))
		usleep 10000
	done
	echo "$s"
}
mount -t proc proc /proc 2>/dev/null
sleep 100 &
pid=$!
# The shell's own job list: a command substitution of jobs alone prints it.
listed=$(jobs)
row jobs_lists "$(echo "$listed" | grep -c '^\[1\]+ *Running')" 1
kill -STOP %1
row stopped "$(state_becomes $pid T)" T
kill -CONT %1
row continued "$(state_becomes $pid S)" S
kill %1
wait %1
row waited "$?" 143
row no_jobs_left "$(jobs | wc -l)" 0
sh -c 'kill -9 $$'
row killed_shell "$?" 137
