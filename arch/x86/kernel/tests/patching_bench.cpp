// Cost of code patching's products and of patching itself, in time-stamp counter cycles: a
// static call beside a direct call (the floor) and a call through a pointer, clear_page and
// a 4 KiB memcpy in each form, and one breakpoint-protocol rewrite of a live site.
#include <testing/ktest/ktest.h>
#include <asm/page_64.h>
#include <asm/text_patching.h>
#include <orvex/mutex.h>
#include <orvex/static_call.h>
#include <orvex/string.h>

KBENCH_SUITE(patching_bench, KTEST_LATE);

extern "C" {
long bench_target(long x);
void *memcpy_orig(void *, const void *, size_t);
}
extern "C" noinline long bench_target(long x) { return x + 1; }

DEFINE_STATIC_CALL(bench_sc, bench_target);

namespace {

constexpr unsigned int ROUNDS = 4000;

long (*volatile bench_ptr)(long) = bench_target;

template <typename F> u64 per_round(F f, unsigned int rounds = ROUNDS)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < rounds; i++)
		f(i);
	return (ktest_cycles() - start) / rounds;
}

u8 src[4096] __attribute__((aligned(4096)));
u8 dst[4096] __attribute__((aligned(4096)));

} // namespace

KTEST(patching_bench, calls)
{
	long acc = 0;
	ktest_bench_report(t, "direct_call", per_round([&](unsigned int i) {
		acc += bench_target(i);
		asm volatile("" : "+r"(acc));
	}), "cycles");
	ktest_bench_report(t, "static_call", per_round([&](unsigned int i) {
		acc += static_call(bench_sc)(i);
		asm volatile("" : "+r"(acc));
	}), "cycles");
	ktest_bench_report(t, "indirect_call", per_round([&](unsigned int i) {
		acc += bench_ptr(i);
		asm volatile("" : "+r"(acc));
	}), "cycles");
}

KTEST(patching_bench, page_and_copy_forms)
{
	constexpr unsigned int rounds = 200;
	ktest_bench_report(t, "clear_page_orig", per_round([](unsigned int) { clear_page_orig(dst); }, rounds), "cycles");
	ktest_bench_report(t, "clear_page_rep", per_round([](unsigned int) { clear_page_rep(dst); }, rounds), "cycles");
	ktest_bench_report(t, "clear_page_erms", per_round([](unsigned int) { clear_page_erms(dst); }, rounds), "cycles");
	ktest_bench_report(t, "clear_page", per_round([](unsigned int) { clear_page(dst); }, rounds), "cycles");
	auto rep = (void *(*)(void *, const void *, size_t))((u8 *)memcpy + 2);
	ktest_bench_report(t, "memcpy_4k_orig", per_round([](unsigned int) { memcpy_orig(dst, src, 4096); }, rounds), "cycles");
	ktest_bench_report(t, "memcpy_4k_rep", per_round([&](unsigned int) { rep(dst, src, 4096); }, rounds), "cycles");
	ktest_bench_report(t, "memcpy_4k", per_round([](unsigned int) {
		void *(*volatile m)(void *, const void *, size_t) = memcpy;
		m(dst, src, 4096);
	}, rounds), "cycles");
}

KTEST(patching_bench, text_poke_bp)
{
	// Rewrite the trampoline between its jump and a return: each round is one run of the
	// breakpoint protocol on a live site.
	constexpr unsigned int rounds = 50;
	mutex_guard g(&text_mutex);
	u8 *tramp = (u8 *)&STATIC_CALL_TRAMP(bench_sc);
	u8 orig[5];
	memcpy(orig, tramp, 5);
	u8 alt[5] = { RET_INSN_OPCODE, 0xcc, 0xcc, 0xcc, 0xcc };
	u64 c = per_round([&](unsigned int i) { text_poke_bp(tramp, (i & 1) ? orig : alt, 5, nullptr); },
			  rounds);
	text_poke_bp(tramp, orig, 5, nullptr);
	ktest_bench_report(t, "text_poke_bp", c, "cycles");
}
