#!/bin/sh
# busybox's timeout ends a command that outlives it with SIGTERM: 128 + 15.
timeout 1 sleep 5
status=$?
if [ "$status" = 143 ]; then
	echo "utest: ok timeout.sleep_ended"
else
	echo "utest: FAIL timeout.sleep_ended: status $status, expected 143"
fi
