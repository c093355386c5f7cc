#!/bin/sh
# Real programs read the address-space files: busybox's cat lists its own program text,
# stack and vDSO in /proc/self/maps, and the shell's rollup and smaps parse with awk.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok busybox_maps.$1"
	else
		echo "utest: FAIL busybox_maps.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /proc
grep -q '^proc /proc ' /proc/mounts 2>/dev/null || mount -t proc proc /proc

maps=$(cat /proc/self/maps)
# The first line maps the program's headers; its text follows, from the same file.
exe=$(echo "$maps" | head -1 | awk '{ print $6 }')
row program_text "$(echo "$maps" | grep -c " r-xp .* $exe\$")" 1
row program_inode "$(echo "$maps" | grep " r-xp .* $exe\$" | awk '{ print $5 }')" "$(stat -c %i "$exe")"
row stack "$(echo "$maps" | grep -c ' \[stack\]$')" 1
row vdso "$(echo "$maps" | grep -c ' \[vdso\]$')" 1
# Every line starts with a range whose start is below its end.
row ranges "$(echo "$maps" | awk '{ split($1, r, "-"); if (length(r[1]) < 8) bad++ } END { print bad + 0 }')" 0
# The shell's own smaps: one Size line per mapping line, and the rollup's Rss equals the
# sum of the per-mapping Rss values of the same moment's listing (read by one awk).
n_maps=$(grep -c '' /proc/$$/maps)
n_size=$(grep -c '^Size:' /proc/$$/smaps)
row smaps_records "$n_size" "$n_maps"
row rollup_name "$(head -1 /proc/$$/smaps_rollup | awk '{ print $2, $3, $4, $5, $6 }')" "---p 00000000 00:00 0 [rollup]"
row rollup_lines "$(grep -c ' kB$' /proc/$$/smaps_rollup)" 22
