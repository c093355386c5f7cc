#!/bin/sh
# Large files through the page cache with busybox's own tools: copies between tmpfs and
# ramfs compared byte for byte, reads and writes at block sizes that straddle pages, and
# sparse files whose holes read back as zeros.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok tools.$1"
	else
		echo "utest: FAIL tools.$1: got '$2', expected '$3'"
	fi
}
[ -c /dev/null ] || mknod -m 666 /dev/null c 1 3
[ -c /dev/zero ] || mknod -m 666 /dev/zero c 1 5
T=/tmp/pc43.tools.t
R=/tmp/pc43.tools.r
mkdir -p $T $R
mount -t tmpfs none $T
mount -t ramfs none $R

# 8 MiB of numbered lines (no two pages alike), then copies both ways.
seq -w 1 1048576 > $T/big
row big_size "$(stat -c %s $T/big)" 8388608
cp $T/big $R/big && cmp $T/big $R/big
row cp_tmpfs_to_ramfs "$?" 0
cp $R/big $T/big2 && cmp $R/big $T/big2
row cp_ramfs_to_tmpfs "$?" 0
row checksums "$(md5sum < $T/big2)" "$(md5sum < $R/big)"

# Odd block sizes: each block straddles page boundaries, on both file systems.
for fs in $T $R; do
	dd if=$T/big of=$fs/odd bs=4095 2>/dev/null
	cmp $T/big $fs/odd
	row "odd_blocks_write.${fs##*.}" "$?" 0
	dd if=$fs/odd of=$fs/odd2 bs=12289 2>/dev/null
	cmp $T/big $fs/odd2
	row "odd_blocks_read.${fs##*.}" "$?" 0
done

# A part from the middle, by offset: pages 1000 to 1009 of the file.
dd if=$R/big of=$T/mid bs=4096 skip=1000 count=10 2>/dev/null
dd if=$T/big of=$R/mid bs=4096 skip=1000 count=10 2>/dev/null
cmp $T/mid $R/mid
row middle_part "$?$(stat -c %s $R/mid)" 040960

# Overwrite in place without truncation: only those bytes change.
cp $T/big $R/patched
dd if=/dev/zero of=$R/patched bs=1 seek=5000 count=3000 conv=notrunc 2>/dev/null
row patched_size "$(stat -c %s $R/patched)" 8388608
dd if=/dev/zero of=$T/zeros bs=1000 count=3 2>/dev/null
dd if=$R/patched bs=1000 skip=5 count=3 2>/dev/null | cmp - $T/zeros
row patched_zeros "$?" 0
dd if=$T/big of=$T/pa bs=1000 count=5 2>/dev/null
dd if=$R/patched bs=1000 count=5 2>/dev/null | cmp - $T/pa
row patched_before "$?" 0
dd if=$T/big of=$T/pb bs=1000 skip=8 2>/dev/null
dd if=$R/patched bs=1000 skip=8 2>/dev/null | cmp - $T/pb
row patched_after "$?" 0

# Sparse files: a write far past the end leaves a hole of zeros.
for fs in $T $R; do
	printf 'head' > $fs/sparse
	printf 'tail' | dd of=$fs/sparse bs=1 seek=3000000 conv=notrunc 2>/dev/null
	row "sparse_size.${fs##*.}" "$(stat -c %s $fs/sparse)" 3000004
	dd if=/dev/zero of=$T/hole bs=2999996 count=1 2>/dev/null
	tail -c +5 $fs/sparse | head -c 2999996 | cmp - $T/hole
	row "sparse_hole.${fs##*.}" "$?" 0
	row "sparse_ends.${fs##*.}" "$(dd if=$fs/sparse bs=4 count=1 2>/dev/null)$(tail -c 4 $fs/sparse)" headtail
done
umount $T
umount $R
