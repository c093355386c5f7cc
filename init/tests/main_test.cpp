// Tests of the start-up sequence that run in isolation: the boot-configuration trailer on
// built archives, and do_one_initcall's result, blacklist check and repair of the interrupt
// state.
#include <testing/ktest/ktest.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/start_kernel.h>
#include <orvex/string.h>
#include <asm/irqflags.h>

namespace {

constexpr char MAGIC[] = "#BOOTCONFIG\n";
constexpr size_t MAGIC_LEN = sizeof(MAGIC) - 1;

// One archive: `prefix` bytes of archive content, `data_len` bytes of configuration, the
// size word (data_len + size_delta), the checksum word (the data's sum + csum_delta), the
// magic (or a damaged one) and `pad` bytes of loader padding.
struct trailer_case {
	const char *name;
	unsigned prefix;
	unsigned data_len;
	unsigned pad;
	unsigned size_delta;
	u32 csum_delta;
	bool damaged_magic;
	bool cut; // expected: the archive ends where the configuration starts
};

const trailer_case trailer_cases[] = {
	{ "at the end", 40, 20, 0, 0, 0, false, true },
	{ "one byte of padding", 40, 20, 1, 0, 0, false, true },
	{ "two bytes of padding", 40, 20, 2, 0, 0, false, true },
	{ "three bytes of padding", 40, 20, 3, 0, 0, false, true },
	{ "four bytes of padding", 40, 20, 4, 0, 0, false, false },
	{ "wrong checksum", 40, 20, 0, 0, 1, false, false },
	{ "size beyond the archive start", 40, 20, 0, 41, 0, false, false },
	{ "configuration is the whole archive", 0, 20, 0, 0, 0, false, true },
	{ "empty configuration", 40, 0, 0, 0, 0, false, true },
	{ "no magic", 40, 20, 0, 0, 0, true, false },
};

alignas(8) u8 archive[256];

void put_le32(u8 *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (u8)(v >> (8 * i));
}

// Builds the case into `archive` and returns its end.
unsigned long build_archive(const trailer_case &c)
{
	u8 *p = archive;
	u32 sum = 0;

	memset(archive, 0, sizeof(archive));
	for (unsigned i = 0; i < c.prefix; i++)
		*p++ = (u8)(0xa0 + i);
	for (unsigned i = 0; i < c.data_len; i++) {
		*p = (u8)(0xf0 + 7 * i); // large bytes: a sum of signed chars would differ
		sum += *p++;
	}
	put_le32(p, c.data_len + c.size_delta);
	put_le32(p + 4, sum + c.csum_delta);
	p += 8;
	memcpy(p, MAGIC, MAGIC_LEN);
	if (c.damaged_magic)
		p[1] = 'b';
	p += MAGIC_LEN + c.pad;
	return (unsigned long)p;
}

} // namespace

KTEST_SUITE(bootconfig_trailer, KTEST_BOOT);

KTEST(bootconfig_trailer, cases)
{
	for (const trailer_case &c : trailer_cases) {
		unsigned long start = (unsigned long)archive;
		unsigned long end = build_archive(c);
		unsigned long expected = c.cut ? start + c.prefix : end;
		unsigned long got = bootconfig_strip_trailer(start, end);
		if (got != expected)
			ktest_fail(t, __FILE__, __LINE__, "%s: end moved by %ld, expected %ld", c.name,
				   (long)(got - end), (long)(expected - end));
	}
}

// Archives too short to hold the size and checksum words before the magic are left alone,
// even when the magic itself is present.
KTEST(bootconfig_trailer, short_archives)
{
	unsigned long start = (unsigned long)archive + 16;

	memset(archive, 0, sizeof(archive));
	memcpy(archive + 16, MAGIC, MAGIC_LEN);
	for (unsigned len = 0; len <= MAGIC_LEN + 7; len++)
		KTEST_EXPECT_EQ(t, bootconfig_strip_trailer(start, start + len), start + len);
}

KTEST_SUITE(initcall, KTEST_LATE);

// Temporary: the symbol lookup of the kernel symbol table, until its header exists.
__BEGIN_DECLS
int sprint_symbol_no_offset(char *buffer, unsigned long address);
__END_DECLS

namespace {

int calls;

int counts_calls(void)
{
	calls++;
	return 0;
}

int returns_zero(void) { return 0; }
int returns_einval(void) { return -EINVAL; }
int returns_seven(void) { return 7; }

int disables_interrupts(void)
{
	local_irq_disable();
	return 3;
}

} // namespace

KTEST(initcall, result_is_passed_on)
{
	static const struct {
		initcall_t fn;
		int ret;
	} calls[] = { { returns_zero, 0 }, { returns_einval, -EINVAL }, { returns_seven, 7 } };

	for (const auto &c : calls)
		KTEST_EXPECT_EQ(t, do_one_initcall(c.fn), c.ret);
}

KTEST(initcall, interrupts_are_enabled_again)
{
	KTEST_ASSERT_TRUE(t, !irqs_disabled());
	KTEST_EXPECT_EQ(t, do_one_initcall(disables_interrupts), 3);
	bool disabled = irqs_disabled();
	local_irq_enable();
	KTEST_EXPECT_FALSE(t, disabled);
}

// A blacklisted function is not called and gives -1; the others still run. The entry is
// made here under the name the symbol table gives the function, as "initcall_blacklist="
// would make it, and taken off the list again afterwards.
KTEST(initcall, blacklisted_function_is_skipped)
{
	alignas(struct blacklist_entry) static char storage[sizeof(struct blacklist_entry) + 600];
	auto *entry = (struct blacklist_entry *)storage;

	sprint_symbol_no_offset(entry->buf, (unsigned long)counts_calls);
	if (char *space = strchr(entry->buf, ' '))
		*space = '\0';
	entry->next = blacklisted_initcalls;
	blacklisted_initcalls = entry;

	calls = 0;
	int ret = do_one_initcall(counts_calls);
	int other = do_one_initcall(returns_seven);
	blacklisted_initcalls = entry->next;

	KTEST_EXPECT_EQ(t, ret, -EPERM);
	KTEST_EXPECT_EQ(t, calls, 0);
	KTEST_EXPECT_EQ(t, other, 7);
	KTEST_EXPECT_EQ(t, do_one_initcall(counts_calls), 0);
	KTEST_EXPECT_EQ(t, calls, 1);
}
