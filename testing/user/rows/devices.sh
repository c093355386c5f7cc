#!/bin/sh
# Rows on the device model through busybox: the processor list in sysfs, the ISA DMA
# channels in /proc/dma, and a mount of devtmpfs that shows the nodes the kernel made.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok devices.$1"
	else
		echo "utest: FAIL devices.$1: got '$2', expected '$3'"
	fi
}
mkdir -p /sys /proc /mnt/dev
mount -t sysfs sysfs /sys
mount -t proc proc /proc
# The test machine has two processors.
row cpu_online "$(cat /sys/devices/system/cpu/online)" "0-1"
row proc_dma "$(cat /proc/dma)" " 4: cascade"
mount -t devtmpfs none /mnt/dev
row devtmpfs_null "$(ls -l /mnt/dev/null | cut -c1)" "c"
umount /mnt/dev
umount /proc
umount /sys
