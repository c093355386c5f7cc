#!/bin/sh
# The first program of the user-space test archives: runs every program under /t in turn,
# sends their output to the kernel log through the test output device, counts their
# "utest:" lines and ends with the summary line. A program that exits non-zero or is killed
# without reporting a failure of its own counts as one failure.
export PATH=/bin
mknod /dev/utest c 10 250
exec >/dev/utest 2>&1
passed=0
failed=0
for prog in /t/*; do
	name=${prog##*/}
	name=${name%.*}
	"$prog" >/tmp/out 2>&1
	status=$?
	cat /tmp/out
	ok=$(grep -c '^utest: ok ' /tmp/out)
	bad=$(grep -c '^utest: FAIL ' /tmp/out)
	passed=$((passed + ok))
	failed=$((failed + bad))
	if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
		echo "utest: FAIL $name: status $status"
		failed=$((failed + 1))
	fi
done
echo "utest: summary $passed passed, $failed failed"
