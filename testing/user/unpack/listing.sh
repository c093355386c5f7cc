#!/bin/sh
# Lists the unpacked fixture tree /fx in the form of the host's listing (/fx.expected, made
# by Python from the tree before it was packed) and compares the two. The fixture's names
# have no blanks, so the list is split by the shell.
cd /fx || { echo "utest: FAIL listing.tree: no /fx"; exit 1; }
for p in $(find . -mindepth 1 | sort); do
	if [ -d "$p" ] && [ ! -L "$p" ]; then
		stat -c '%n %f %u %g' "$p"
		continue
	fi
	line=$(stat -c '%n %f %h %u %g %s %t %T' "$p")
	if [ -L "$p" ]; then
		line="$line $(readlink "$p")"
	elif [ -f "$p" ]; then
		line="$line $(md5sum <"$p" | cut -d' ' -f1)"
	fi
	echo "$line"
done >/tmp/listing
if cmp -s /tmp/listing /fx.expected; then
	echo "utest: ok listing.tree"
else
	echo "utest: FAIL listing.tree: the unpacked tree differs from the host's"
	diff /fx.expected /tmp/listing | sed 's/^/listing: /'
	exit 1
fi
