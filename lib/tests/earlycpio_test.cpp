// Finding files in cpio "newc" archives made by the host's cpio.
#include <orvex/earlycpio.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(earlycpio, KTEST_BOOT);

namespace {

// Made with "cpio -o -H newc --owner 0:0 --reproducible" from the names kernel,
// kernel/x86, kernel/x86/microcode (directories), kernel/x86/microcode/GenuineIntel.bin
// ("intel-ucode"), top.txt ("top"), dir, dir/sub (directories), dir/sub/file.txt ("sub!")
// and kernel/x86/microcode/averyverylongname.bi ("long"). cpio pads the archive with zeros
// to 1536 bytes; the padding is left out here and put back when the archive is loaded.
const char archive_a[] =
	"07070100000000000041ED0000000000000000000000036553F1000000000000000000000000000000000000000"
	"0000000000700000000kernel\0\0\0\0" "07070100000001000041ED0000000000000000000000036553F1000"
	"0000000000000000000000000000000000000000000000B00000000kernel/x86\0\0\0\0" "070701000000020"
	"00041ED0000000000000000000000026553F1000000000000000000000000000000000000000000000000150000"
	"0000kernel/x86/microcode\0\0" "07070100000003000081A40000000000000000000000016553F100000000"
	"0B000000000000000000000000000000000000002600000000kernel/x86/microcode/GenuineIntel.bin\0"
	"intel-ucode\0" "07070100000004000081A40000000000000000000000016553F100000000030000000000000"
	"00000000000000000000000000800000000top.txt\0\0\0top\0" "07070100000005000041ED0000000000000"
	"000000000036553F10000000000000000000000000000000000000000000000000400000000dir\0\0\0" "0707"
	"0100000006000041ED0000000000000000000000026553F10000000000000000000000000000000000000000000"
	"000000800000000dir/sub\0\0\0" "07070100000007000081A40000000000000000000000016553F100000000"
	"04000000000000000000000000000000000000001100000000dir/sub/file.txt\0\0sub!07070100000008000"
	"081A40000000000000000000000016553F10000000004000000000000000000000000000000000000002A000000"
	"00kernel/x86/microcode/averyverylongname.bi\0long070701000000000000000000000000000000000000"
	"00010000000000000000000000000000000000000000000000000000000B00000000TRAILER!!!";
constexpr size_t archive_a_size = 1536;

// The same for second/x.bin ("xyz"), padded to 512 bytes.
const char archive_b[] =
	"07070100000000000081A40000000000000000000000016553F1000000000300000000000000000000000000000"
	"0000000000D00000000second/x.bin\0\0xyz\0" "070701000000000000000000000000000000000000000100"
	"00000000000000000000000000000000000000000000000000000B00000000TRAILER!!!";
constexpr size_t archive_b_size = 512;

static_assert(sizeof(archive_a) - 1 == 1304 && sizeof(archive_b) - 1 == 248);

alignas(4) u8 buf[4096];

// Archive a at offset at in buf, its zero padding restored; returns where it ends.
size_t load_a(size_t at)
{
	memset(buf, 0, sizeof(buf));
	memcpy(buf + at, archive_a, sizeof(archive_a) - 1);
	return at + archive_a_size;
}

bool found(const cpio_data &cd, const char *name, const char *content)
{
	size_t n = strlen(content);

	return cd.data && cd.size == n && !memcmp(cd.data, content, n) && !strcmp(cd.name, name);
}

bool not_found(const cpio_data &cd)
{
	return !cd.data && cd.size == 0 && cd.name[0] == '\0';
}

} // namespace

KTEST(earlycpio, files_by_prefix)
{
	size_t len = load_a(0);
	long next = -1;

	// The first regular file under the prefix; the directory of that name is no match.
	cpio_data cd = find_cpio_data("kernel/x86/microcode/", buf, len, &next);
	KTEST_EXPECT_TRUE(t, found(cd, "GenuineIntel.bin", "intel-ucode"));
	KTEST_EXPECT_EQ(t, ((uintptr_t)cd.data - (uintptr_t)buf) % 4, 0UL);
	// nextoff is just past the file's padded data.
	KTEST_EXPECT_EQ(t, next, (long)((u8 *)cd.data - buf) + 12);

	// Continuing there finds the next one: a name whose rest is 20 characters is cut to 17.
	long next2 = -1;
	cd = find_cpio_data("kernel/x86/microcode/", buf + next, len - next, &next2);
	KTEST_EXPECT_TRUE(t, found(cd, "averyverylongname", "long"));
	KTEST_EXPECT_GT(t, next2, 0L);
	cd = find_cpio_data("kernel/x86/microcode/", buf + next + next2, len - next - next2, nullptr);
	KTEST_EXPECT_TRUE(t, not_found(cd));

	// At the top, and in a subdirectory past two directories whose names match.
	KTEST_EXPECT_TRUE(t, found(find_cpio_data("top.txt", buf, len, nullptr), "", "top"));
	KTEST_EXPECT_TRUE(t, found(find_cpio_data("dir", buf, len, nullptr), "/sub/file.txt", "sub!"));
	KTEST_EXPECT_TRUE(t, not_found(find_cpio_data("nothere", buf, len, nullptr)));
	KTEST_EXPECT_TRUE(t, not_found(find_cpio_data("top.txt.", buf, len, nullptr)));
	// The end-of-archive record is no regular file.
	KTEST_EXPECT_TRUE(t, not_found(find_cpio_data("TRAILER", buf, len, nullptr)));
}

KTEST(earlycpio, concatenated_archives)
{
	// Two archives with cpio's own zero padding between them.
	size_t len = load_a(0);
	memcpy(buf + len, archive_b, sizeof(archive_b) - 1);
	len += archive_b_size;

	long next = -1;
	cpio_data cd = find_cpio_data("second/", buf, len, &next);
	KTEST_EXPECT_TRUE(t, found(cd, "x.bin", "xyz"));
	KTEST_EXPECT_EQ(t, next, (long)(archive_a_size + 124 + 4));

	// Only a few zero words between them.
	load_a(0);
	memcpy(buf + 1304 + 8, archive_b, sizeof(archive_b) - 1);
	cd = find_cpio_data("second/", buf, 1304 + 8 + 248, nullptr);
	KTEST_EXPECT_TRUE(t, found(cd, "x.bin", "xyz"));

	// A different magic ends the search, also for what follows.
	len = load_a(0);
	memcpy(buf + len, archive_b, sizeof(archive_b) - 1);
	buf[5] = '7'; // 070701 becomes 070707
	KTEST_EXPECT_TRUE(t, not_found(find_cpio_data("top.txt", buf, len, nullptr)));
	KTEST_EXPECT_TRUE(t, not_found(find_cpio_data("second/", buf, len + archive_b_size, nullptr)));

	// So does a character that is not a hex digit in a header.
	load_a(0);
	buf[20] = 'g'; // in the mode field of the first entry
	KTEST_EXPECT_TRUE(t, not_found(find_cpio_data("top.txt", buf, len, nullptr)));
}

KTEST(earlycpio, truncated_and_unaligned)
{
	size_t len = load_a(0);
	long end = -1;

	KTEST_ASSERT_TRUE(t, found(find_cpio_data("top.txt", buf, len, &end), "", "top"));
	// Cut anywhere before the end of its padded data, the file is not found, although
	// the rest of the archive is still in memory behind the cut.
	for (size_t cut = 0; cut < (size_t)end; cut++) {
		cpio_data cd = find_cpio_data("top.txt", buf, cut, nullptr);
		if (!not_found(cd))
			ktest_fail(t, __FILE__, __LINE__, "found in the first %zu bytes", cut);
	}
	KTEST_EXPECT_TRUE(t, found(find_cpio_data("top.txt", buf, end, nullptr), "", "top"));

	// The padding follows the archive's start, wherever that lies in memory.
	for (size_t at = 1; at < 4; at++) {
		len = load_a(at) - at;
		cpio_data cd = find_cpio_data("dir/sub/", buf + at, len, nullptr);
		KTEST_EXPECT_TRUE(t, found(cd, "file.txt", "sub!"));
	}
}
