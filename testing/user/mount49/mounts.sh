#!/bin/sh
# Mounts through busybox: proc mounted twice, bind mounts, shared mounts and their peers and
# slaves, new mount namespaces with and without a new user namespace (copies, what stays
# private, what is locked), pivot_root . . with a lazy unmount of the old root, and
# /proc/devices.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok mounts.$1"
	else
		echo "utest: FAIL mounts.$1: got '$2', expected '$3'"
	fi
}
# The mount point's line in our mount table, or nothing.
mounted() { awk -v p="$1" '$5 == p' /proc/self/mountinfo; }
# 1 when the mount at $1 carries a shared:N tag, else 0.
shared() { mounted "$1" | grep -c ' shared:'; }

mkdir -p /proc /dev /tmp
grep -q '^proc /proc ' /proc/mounts 2>/dev/null || mount -t proc proc /proc
grep -q ' /dev devtmpfs ' /proc/mounts || mount -t devtmpfs devtmpfs /dev

# proc: a second instance shows the same processes; it goes away with umount.
mkdir -p /tmp/p2
mount -t proc proc /tmp/p2
row proc_second "$(mounted /tmp/p2 | awk '{ print $9 }')" proc
row proc_second_pids "$([ -d /tmp/p2/1 ] && [ -d /tmp/p2/$$ ] && echo both)" both
umount /tmp/p2
row proc_second_gone "$(mounted /tmp/p2)" ""

# /proc/devices: the character majors in increasing order, then the block part.
row devices_head "$(head -n 1 /proc/devices)" "Character devices:"
row devices_mem "$(grep -c '^  1 mem$' /proc/devices)" 1
row devices_tty "$(grep -c '^  5 /dev/tty$' /proc/devices)" 1
order=$(sed -n '2,/^$/p' /proc/devices | awk 'NF { print $1 }')
row devices_sorted "$order" "$(echo "$order" | sort -n)"
row devices_block "$(grep -c '^Block devices:$' /proc/devices)" 1

# A bind mount shows the same directory; unmounted, the place is empty again.
mkdir -p /tmp/a /tmp/b
echo hello > /tmp/a/f
mount --bind /tmp/a /tmp/b
row bind_content "$(cat /tmp/b/f)" hello
row bind_inode "$(stat -c %i /tmp/b/f)" "$(stat -c %i /tmp/a/f)"
echo more > /tmp/b/g
row bind_write_through "$(cat /tmp/a/g)" more
umount /tmp/b
row bind_gone "$(ls /tmp/b)" ""

# Shared mounts: a mount below one peer appears below the other; a slave receives and
# sends nothing back.
mkdir -p /tmp/s /tmp/peer
mount -t tmpfs none /tmp/s
mount --make-shared /tmp/s
row make_shared "$(shared /tmp/s)" 1
mkdir /tmp/s/sub /tmp/s/sub2
mount --bind /tmp/s /tmp/peer
row peer_shared "$(shared /tmp/peer)" 1
mount -t tmpfs none /tmp/s/sub
touch /tmp/s/sub/x
row peer_receives "$(ls /tmp/peer/sub)" x
mount --make-slave /tmp/peer
row slave_tag "$(mounted /tmp/peer | grep -c ' master:')" 1
mount -t tmpfs none /tmp/peer/sub2
row slave_sends_nothing "$(mounted /tmp/s/sub2)" ""
umount /tmp/peer/sub2
mount -t tmpfs none /tmp/s/sub2
row slave_receives "$(mounted /tmp/peer/sub2 | awk '{ print $9 }')" tmpfs
umount /tmp/s/sub2
row slave_receives_umount "$(mounted /tmp/peer/sub2)" ""

# A new mount namespace: its own link, a copy of our mounts, its mounts its own (busybox
# makes the copy private first).
outer=$(readlink /proc/self/ns/mnt)
inner=$(unshare -m readlink /proc/self/ns/mnt)
case "$inner" in
"$outer") row unshare_new_ns "$inner" "another mnt:[...]" ;;
mnt:\[*\]) row unshare_new_ns ok ok ;;
*) row unshare_new_ns "$inner" "mnt:[...]" ;;
esac
mkdir -p /tmp/u
row unshare_sees_copy "$(unshare -m cat /tmp/s/sub/x /tmp/a/f)" hello
row unshare_private "$(unshare -m sh -c 'mount -t tmpfs none /tmp/u && touch /tmp/u/in && ls /tmp/u')" in
row unshare_private_outside "$(ls /tmp/u)" ""
# Left shared, the copy is a peer of ours: its mounts show here too (busybox's "unchanged"
# asks for a new mount without a type, so "shared" it is; it changes nothing for mounts
# that are shared already).
unshare -m --propagation shared sh -c 'mount -t tmpfs none /tmp/s/sub2 && touch /tmp/s/sub2/from_inside'
row unshare_shared_peer "$(ls /tmp/s/sub2)" from_inside
umount /tmp/s/sub2
# Unmounts in the copy stay there.
row unshare_umount_private "$(unshare -m sh -c 'umount /tmp/s/sub && ls /tmp/s/sub'; ls /tmp/s/sub)" x

# With a new user namespace the copy's mounts are locked and shared ones become slaves:
# they receive from us but send nothing back, the copied mounts cannot be taken apart and a
# read-only one stays read-only.
mkdir -p /tmp/ro
mount -t tmpfs -o ro none /tmp/ro
row userns_umount_locked "$(unshare -U -r -m --propagation shared sh -c 'umount /tmp/s/sub 2>/dev/null; echo $?')" 1
row userns_child_mounts "$(unshare -U -r -m --propagation shared sh -c 'mount -t tmpfs none /tmp/s/sub2 && touch /tmp/s/sub2/y && umount /tmp/s/sub2 && echo done')" done
row userns_sends_nothing "$(ls /tmp/s/sub2)" ""
row userns_slave "$(unshare -U -r -m --propagation shared sh -c 'awk "\$5 == \"/tmp/s\"" /proc/self/mountinfo | grep -c " master:"')" 1
row userns_ro_locked "$(unshare -U -r -m sh -c 'mount -o remount,bind,rw /tmp/ro 2>/dev/null; echo $?')" 1
row userns_ro_stays "$(unshare -U -r -m sh -c 'mount -o remount,bind,ro /tmp/ro && echo ok')" ok
umount /tmp/ro

# pivot_root . . from a root that is itself a mount: the old root lands on top of the new
# one and a lazy unmount of . takes it away.
mkdir -p /tmp/r1
cat > /tmp/pivot.sh <<'EOF'
export PATH=/bin
busybox mount -t tmpfs none /r2 || exit 2
busybox mkdir -p /r2/bin /r2/proc
busybox cp /bin/busybox /r2/bin/
busybox ln -s busybox /r2/bin/sh
busybox touch /r2/new_root_mark
roots() { busybox awk '$5 == "/"' /proc/self/mountinfo | busybox wc -l; }
cd /r2 || exit 3
busybox pivot_root . . || exit 4
busybox mount -t proc proc /proc
roots
busybox umount -l . || exit 5
roots
busybox ls / | busybox tr '\n' ' '
echo
EOF
out=$(unshare -m sh -c '
	mount -t tmpfs none /tmp/r1 || exit 1
	mkdir -p /tmp/r1/bin /tmp/r1/r2 /tmp/r1/proc
	cp /bin/busybox /tmp/r1/bin/
	cp /tmp/pivot.sh /tmp/r1/pivot.sh
	exec chroot /tmp/r1 /bin/busybox sh /pivot.sh
' 2>&1)
row pivot_root_old_on_top "$(echo "$out" | sed -n 1p)" 2
row pivot_root_lazy_umount "$(echo "$out" | sed -n 2p)" 1
row pivot_root_new_root "$(echo "$out" | sed -n 3p)" "bin new_root_mark proc "

umount /tmp/s/sub
umount -l /tmp/peer
umount -l /tmp/s
row cleanup "$(mounted /tmp/s)$(mounted /tmp/peer)" ""
