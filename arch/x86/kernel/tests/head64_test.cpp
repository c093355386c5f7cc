// The boot-parameter block and command line as the kernel received them, the load
// offset, and the early page-fault path.
#include "testing/ktest/ktest.h"
#include <asm/bootparam.h>
#include <asm/head64.h>
#include <asm/special_insns.h>
#include <orvex/config.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/string.h>

KTEST_SUITE(bootparams, KTEST_BOOT);

// The runner describes what it passed with words of the form "ktest_expect_<key>=<n>".
static bool expected(const char *key, unsigned long long *val)
{
	char word[64];
	size_t klen = strlen(key);
	for (const char *p = boot_command_line; (p = strstr(p, "ktest_expect_")); p++) {
		const char *k = p + strlen("ktest_expect_");
		if (strncmp(k, key, klen) || k[klen] != '=')
			continue;
		const char *v = k + klen + 1;
		size_t n = strcspn(v, " ");
		if (n >= sizeof(word))
			return false;
		memcpy(word, v, n);
		word[n] = '\0';
		return kstrtoull(word, 0, val) == 0;
	}
	return false;
}

KTEST(bootparams, loader_fields)
{
	KTEST_EXPECT_EQ(t, boot_params.hdr.type_of_loader, 0xb0);
	KTEST_EXPECT_NE(t, boot_params.hdr.version, 0);
	KTEST_EXPECT_EQ(t, boot_params.sentinel, 0);
	KTEST_EXPECT_GE(t, boot_params.e820_entries, 2);
	KTEST_EXPECT_LE(t, boot_params.e820_entries, E820_MAX_ENTRIES_ZEROPAGE);
	// The first entry of a PC map is the RAM at address 0.
	KTEST_EXPECT_EQ(t, boot_params.e820_table[0].addr, 0ULL);
	KTEST_EXPECT_EQ(t, boot_params.e820_table[0].type, 1U);
}

KTEST(bootparams, initrd)
{
	unsigned long long size = 0;
	if (!expected("initrd_size", &size)) {
		KTEST_EXPECT_EQ(t, boot_params.hdr.ramdisk_size, 0U);
		return;
	}
	KTEST_EXPECT_EQ(t, boot_params.hdr.ramdisk_size, size);
	KTEST_EXPECT_NE(t, boot_params.hdr.ramdisk_image, 0U);
	KTEST_EXPECT_EQ(t, boot_params.hdr.ramdisk_image % PAGE_SIZE, 0U);
	// The runner's archives are cpio "newc" archives.
	const char *start = (const char *)__va(boot_params.hdr.ramdisk_image);
	KTEST_EXPECT_MEMEQ(t, start, "070701", 6);
}

// The runner puts "ktest_expect_cmdlen=<n> ktest_expect_cmdsum=<n>" first on the line and
// describes everything after the second word: its length and byte sum as the kernel must
// see them, cut to 2047 characters in all.
KTEST(bootparams, command_line)
{
	unsigned long long len = 0, sum = 0;
	size_t got = strnlen(boot_command_line, COMMAND_LINE_SIZE);
	KTEST_ASSERT_TRUE(t, got < COMMAND_LINE_SIZE);
	KTEST_ASSERT_TRUE(t, expected("cmdlen", &len));
	KTEST_ASSERT_TRUE(t, expected("cmdsum", &sum));
	const char *rest = strstr(boot_command_line, "ktest_expect_cmdsum=");
	KTEST_ASSERT_TRUE(t, rest != nullptr);
	rest += strcspn(rest, " ");
	size_t n = strlen(rest);
	unsigned long long s = 0;
	for (size_t i = 0; i < n; i++)
		s += (unsigned char)rest[i];
	KTEST_EXPECT_EQ(t, n, len);
	KTEST_EXPECT_EQ(t, s, sum);
}

KTEST(bootparams, load_offset)
{
	unsigned long phys = __pa_symbol(_text);
	KTEST_EXPECT_EQ(t, phys, phys_base + __PHYSICAL_START);
	KTEST_EXPECT_EQ(t, phys % (2UL << 20), 0UL);
	// The direct map at that physical address shows the running image.
	KTEST_EXPECT_MEMEQ(t, __va(phys), _text, 256);
}

// Reads far apart in the direct map use more tables than the pool has: the pool is reset
// and the walk goes on, and memory seen before the reset is still readable.
KTEST(bootparams, early_page_table_pool_reset)
{
	const unsigned long gib = 1UL << 30;
	const volatile u8 *low = (const volatile u8 *)__va(__pa_symbol(_text));
	u8 first = *low;
	unsigned int resets = 0, prev = READ_ONCE(next_early_pgt);
	for (unsigned long i = 0; i < 100; i++) {
		// Physical addresses from 64 GiB up: no device lives there.
		const volatile u8 *p = (const volatile u8 *)__va(64 * gib + i * gib);
		(void)*p;
		// The fault handler changes the pool index behind the compiler's back.
		unsigned int now = READ_ONCE(next_early_pgt);
		if (now < prev)
			resets++;
		prev = now;
	}
	KTEST_EXPECT_GE(t, resets, 1U);
	KTEST_EXPECT_EQ(t, *low, first);
	KTEST_EXPECT_EQ(t, *low, *(const u8 *)_text);
}

KTEST(bootparams, sanitize_keeps_listed_fields)
{
	static struct boot_params bp;
	memset(&bp, 0x5a, sizeof(bp));
	bp.sentinel = 0xff;
	sanitize_boot_params(&bp);
	struct {
		const char *name;
		unsigned long long got, want;
	} cases[] = {
		{ "sentinel", bp.sentinel, 0 },
		{ "acpi_rsdp_addr", bp.acpi_rsdp_addr, 0 },
		{ "ext_cmd_line_ptr", bp.ext_cmd_line_ptr, 0 },
		{ "ext_ramdisk_image", bp.ext_ramdisk_image, 0 },
		{ "ext_ramdisk_size", bp.ext_ramdisk_size, 0 },
		{ "kbd_status", bp.kbd_status, 0 },
		{ "edid_info", bp.edid_info[17], 0 },
		{ "hdr.cmd_line_ptr", bp.hdr.cmd_line_ptr, 0x5a5a5a5a },
		{ "hdr.ramdisk_size", bp.hdr.ramdisk_size, 0x5a5a5a5a },
		{ "e820_entries", bp.e820_entries, 0x5a },
		{ "e820_table", bp.e820_table[127].type, 0x5a5a5a5a },
		{ "alt_mem_k", bp.alt_mem_k, 0x5a5a5a5a },
		{ "secure_boot", bp.secure_boot, 0x5a },
		{ "cc_blob_address", bp.cc_blob_address, 0x5a5a5a5a },
		{ "screen_info", bp.screen_info.orig_video_isVGA, 0x5a },
		{ "eddbuf", bp.eddbuf[491], 0x5a },
	};
	for (auto &c : cases)
		if (c.got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: got %#llx, want %#llx", c.name, c.got,
				   c.want);

	// A zero sentinel leaves the block alone.
	memset(&bp, 0x5a, sizeof(bp));
	bp.sentinel = 0;
	sanitize_boot_params(&bp);
	KTEST_EXPECT_EQ(t, bp.acpi_rsdp_addr, 0x5a5a5a5a5a5a5a5aULL);
}
