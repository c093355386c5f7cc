// Static calls on real call sites of this image: the boot patching, updates to another
// target, to the shared return-0 target and to null, for call and tail-call sites, the
// trampoline's own rewriting, and which ranges a patch must leave alone.
#include "testing/ktest/ktest.h"
#include <asm/text_patching.h>
#include <orvex/static_call.h>
#include <orvex/string.h>

KTEST_SUITE(static_call, KTEST_LATE);

extern "C" {
long sc_test_a(void);
long sc_test_b(void);
void sc_test_add(int n);
int sc_test_hits;
}

extern "C" noinline long sc_test_a(void) { return 11; }
extern "C" noinline long sc_test_b(void) { return 22; }
extern "C" noinline void sc_test_add(int n) { sc_test_hits += n; }

DEFINE_STATIC_CALL(sc_test, sc_test_a);
DEFINE_STATIC_CALL_NULL(sc_test_void, void(int));

namespace {

noinline long call_site(void)
{
	long v = static_call(sc_test)();
	asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
	return v;
}

noinline long tail_site(void)
{
	return static_call(sc_test)();
}

noinline void void_site(int n)
{
	static_call_cond(sc_test_void)(n);
	asm volatile("" ::: "memory");
}

// The recorded site of a key inside a function: the first one after its start, within the
// few bytes these small functions take.
u8 *site_in(struct static_call_key *key, const void *func, bool *tail = nullptr)
{
	struct static_call_site *best = nullptr;
	for (struct static_call_site *s = __start_static_call_sites; s < __stop_static_call_sites; s++) {
		u8 *a = (u8 *)static_call_addr(s);
		if (static_call_key(s) == key && a >= (const u8 *)func && a < (const u8 *)func + 32 &&
		    (!best || a < (u8 *)static_call_addr(best)))
			best = s;
	}
	if (best && tail)
		*tail = static_call_is_tail(best);
	return best ? (u8 *)static_call_addr(best) : nullptr;
}

bool is_branch_to(const u8 *insn, u8 opcode, const void *dest)
{
	s32 rel;
	memcpy(&rel, insn + 1, 4);
	return insn[0] == opcode && insn + 5 + rel == (const u8 *)dest;
}

struct restore_sc_test {
	~restore_sc_test()
	{
		static_call_update(sc_test, sc_test_a);
		static_call_update(sc_test_void, (void (*)(int))nullptr);
	}
};

constexpr u8 nop5[5] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };
constexpr u8 xor5rax[5] = { 0x2e, 0x2e, 0x2e, 0x31, 0xc0 };
constexpr u8 ret5[5] = { 0xc3, 0xcc, 0xcc, 0xcc, 0xcc };

} // namespace

KTEST(static_call, sites_are_recorded_and_patched_at_boot)
{
	bool tail = true;
	u8 *c = site_in(&STATIC_CALL_KEY(sc_test), (void *)call_site, &tail);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	KTEST_EXPECT_FALSE(t, tail);
	u8 *j = site_in(&STATIC_CALL_KEY(sc_test), (void *)tail_site, &tail);
	KTEST_ASSERT_TRUE(t, j != nullptr);
	KTEST_EXPECT_TRUE(t, tail);
	// The boot pass made both sites go to the target directly, not through the trampoline.
	KTEST_EXPECT_TRUE(t, is_branch_to(c, CALL_INSN_OPCODE, (void *)sc_test_a));
	KTEST_EXPECT_TRUE(t, is_branch_to(j, JMP32_INSN_OPCODE, (void *)sc_test_a));
	KTEST_EXPECT_EQ(t, static_call_initialized, 1);
	KTEST_EXPECT_EQ(t, call_site(), 11);
	KTEST_EXPECT_EQ(t, tail_site(), 11);
}

KTEST(static_call, updates_rewrite_sites_and_trampoline)
{
	restore_sc_test restore;
	u8 *c = site_in(&STATIC_CALL_KEY(sc_test), (void *)call_site);
	u8 *j = site_in(&STATIC_CALL_KEY(sc_test), (void *)tail_site);
	u8 *tramp = (u8 *)&STATIC_CALL_TRAMP(sc_test);
	KTEST_ASSERT_TRUE(t, c && j);

	static_call_update(sc_test, sc_test_b);
	KTEST_EXPECT_EQ(t, call_site(), 22);
	KTEST_EXPECT_EQ(t, tail_site(), 22);
	KTEST_EXPECT_EQ(t, static_call(sc_test)(), 22); // through the trampoline
	KTEST_EXPECT_TRUE(t, is_branch_to(c, CALL_INSN_OPCODE, (void *)sc_test_b));
	KTEST_EXPECT_TRUE(t, is_branch_to(tramp, JMP32_INSN_OPCODE, (void *)sc_test_b));
	KTEST_EXPECT_TRUE(t, static_call_query(sc_test) == (void *)sc_test_b);

	// The same target again patches nothing.
	unsigned int batches = text_poke_stats.batches;
	static_call_update(sc_test, sc_test_b);
	KTEST_EXPECT_EQ(t, text_poke_stats.batches, batches);

	static_call_update(sc_test, __static_call_return0);
	KTEST_EXPECT_MEMEQ(t, c, xor5rax, 5);
	KTEST_EXPECT_EQ(t, call_site(), 0);
	KTEST_EXPECT_EQ(t, tail_site(), 0);

	static_call_update(sc_test, sc_test_a);
	KTEST_EXPECT_EQ(t, call_site(), 11);
	KTEST_EXPECT_TRUE(t, is_branch_to(c, CALL_INSN_OPCODE, (void *)sc_test_a));
}

KTEST(static_call, null_target_is_a_nop_or_a_return)
{
	restore_sc_test restore;
	u8 *v = site_in(&STATIC_CALL_KEY(sc_test_void), (void *)void_site);
	u8 *tramp = (u8 *)&STATIC_CALL_TRAMP(sc_test_void);
	KTEST_ASSERT_TRUE(t, v != nullptr);
	KTEST_EXPECT_MEMEQ(t, v, nop5, 5);
	KTEST_EXPECT_MEMEQ(t, tramp, ret5, 5);
	sc_test_hits = 0;
	void_site(5);
	KTEST_EXPECT_EQ(t, sc_test_hits, 0);

	static_call_update(sc_test_void, sc_test_add);
	void_site(5);
	KTEST_EXPECT_EQ(t, sc_test_hits, 5);
	KTEST_EXPECT_TRUE(t, is_branch_to(v, CALL_INSN_OPCODE, (void *)sc_test_add));

	static_call_update(sc_test_void, (void (*)(int))nullptr);
	void_site(5);
	KTEST_EXPECT_EQ(t, sc_test_hits, 5);
	KTEST_EXPECT_MEMEQ(t, v, nop5, 5);
	KTEST_EXPECT_MEMEQ(t, tramp, ret5, 5);

	// A tail site of a null target returns.
	u8 *j = site_in(&STATIC_CALL_KEY(sc_test), (void *)tail_site);
	static_call_update(sc_test, (long (*)(void))nullptr);
	KTEST_EXPECT_MEMEQ(t, j, ret5, 5);
	tail_site();
	static_call_update(sc_test, sc_test_a);
	KTEST_EXPECT_EQ(t, tail_site(), 11);
}

KTEST(static_call, text_reserved_overlap)
{
	u8 *s = site_in(&STATIC_CALL_KEY(sc_test), (void *)call_site);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	struct {
		long start, end;
		int reserved;
	} rows[] = {
		{ -10, -1, 0 }, { -10, 0, 1 }, { 0, 0, 1 }, { 4, 4, 1 },
		{ 2, 20, 1 },   { 5, 10, 0 },  { -3, 7, 1 },
	};
	for (auto &r : rows)
		KTEST_EXPECT_EQ(t, static_call_text_reserved(s + r.start, s + r.end), r.reserved);
}
