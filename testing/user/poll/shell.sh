#!/bin/sh
# The waits of busybox's shell and of `timeout`: read with a time-out on a pipe that stays
# silent and on one that is written late, commands ended by `timeout` with its signals,
# and the shell's wait for background jobs.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok shell.$1"
	else
		echo "utest: FAIL shell.$1: got '$2', expected '$3'"
	fi
}
mount -t proc proc /proc 2>/dev/null
# Hundredths of a second since boot.
ticks() {
	awk '{ printf "%d\n", $1 * 100 }' /proc/uptime
}

# Nothing comes through a FIFO held open for writing: `read -t` gives up after its time,
# not before (the clock's hundredths allow one of rounding), with a failure status.
rm -f /tmp/poll.fifo
mkfifo /tmp/poll.fifo
exec 3<>/tmp/poll.fifo
start=$(ticks)
read -t 0.3 line <&3
status=$?
waited=$(($(ticks) - start))
exec 3<&-
rm -f /tmp/poll.fifo
row read_timeout "$([ "$status" -ne 0 ] && echo timed-out)" timed-out
row read_waited "$([ "$waited" -ge 29 ] && echo yes)" yes

# A line written later than the read starts arrives within the time-out.
row read_late "$({ sleep 0.3; echo late; } | { read -t 30 line; echo "$line"; })" late

# timeout ends a longer command with SIGTERM or the signal named, leaves a short one alone.
timeout 1 sleep 10
row timeout_term "$?" 143
timeout -s KILL 1 sleep 10
row timeout_kill "$?" 137
timeout 30 sh -c 'exit 3'
row timeout_status "$?" 3
row timeout_output "$(echo through | timeout 30 cat)" through

# The shell's own waits for its background jobs.
sleep 0.2 &
wait $!
row wait_job "$?" 0
sh -c 'kill -TERM $$' &
wait $!
row wait_killed "$?" 143
