#!/bin/sh
# The name and attribute calls through busybox: building and listing a tree, links, moves
# and their refusals, what stat and du report, copies that keep modes and times, and a tar
# round trip compared with diff.
row() {
	if [ "$2" = "$3" ]; then
		echo "utest: ok tree.$1"
	else
		echo "utest: FAIL tree.$1: got '$2', expected '$3'"
	fi
}
[ -c /dev/null ] || mknod -m 666 /dev/null c 1 3
[ -c /dev/zero ] || mknod -m 666 /dev/zero c 1 5
T=/tmp/tree54
rm -rf $T
mkdir -p $T/a/b/c && cd $T || exit 1
echo hello >a/b/c/file
ln -s b/c/file a/sym
ln a/b/c/file a/hard
mkfifo a/fifo
mknod a/chr c 4 300
row find "$(find . | sort | tr '\n' ' ')" \
	". ./a ./a/b ./a/b/c ./a/b/c/file ./a/chr ./a/fifo ./a/hard ./a/sym "
row readlink "$(readlink a/sym) $(readlink -f a/sym)" "b/c/file $T/a/b/c/file"
row stat_kinds "$(stat -c '%F|%h|%s' a a/b/c/file a/sym a/fifo | tr '\n' ' ')" \
	"directory|3|140 regular file|2|6 symbolic link|1|8 fifo|1|0 "
row device "$(stat -c '%t:%T %A' a/chr)" "4:12c crw-r--r--"
row cat_link "$(cat a/sym)" "hello"

# A directory cannot move into itself; a rename over a file replaces it.
mv a a/b/c 2>/dev/null
row mv_into_self "$? $(ls -d a)" "1 a"
echo other >x
mv x a/hard
row mv_replace "$(cat a/hard) $(cat a/b/c/file) $(stat -c %h a/b/c/file)" "other hello 1"
mkdir d
mv d a/b/
row mv_dir "$(ls a/b | tr '\n' ' ')" "c d "
rmdir a/b 2>/dev/null
row rmdir_full "$? $(ls -d a/b)" "1 a/b"

# du counts the 4 KiB pages a file holds.
dd if=/dev/zero of=big bs=1000 count=10 2>/dev/null
row du "$(du -k big | cut -f1) $(stat -c '%s %b' big)" "12 10000 24"
truncate -s 1 big
row du_shrunk "$(du -k big | cut -f1) $(stat -c '%s %b' big)" "4 1 8"

# cp -p keeps the mode and the times; touch -r copies times.
chmod 0640 a/b/c/file
touch -d '2010-01-02 03:04:05' a/b/c/file
cp -p a/b/c/file copy
row cp_p "$(stat -c '%a %Y' copy)" "640 1262401445"
touch -r copy big
row touch_r "$(stat -c %Y big)" "1262401445"

# A tar round trip keeps every kind of file; diff finds no difference.
mkdir out
tar cf t.tar a && tar xf t.tar -C out
row tar "$(diff -r a out/a >/dev/null 2>&1; echo $?) $(stat -c '%F %t:%T' out/a/chr) $(readlink out/a/sym)" \
	"0 character special file 4:12c b/c/file"
row tar_modes "$(stat -c '%a %Y' out/a/b/c/file)" "640 1262401445"

cd /
rm -r $T
row rm_r "$(ls -d $T 2>&1 >/dev/null | wc -l)" "1"
