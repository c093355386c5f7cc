// The 64-bit vDSO in a test address space: map_vdso's two mappings and their faults, the
// time data page as the timekeeper leaves it, and the image's entry points (found from its
// dynamic symbols) called from real user mode by a hand-assembled program, against the
// system calls; then the readers on a data page of the test's own making, where each answer
// shows whether it came from the page or from the system call.
#include "testing/ktest/ktest.h"
#include <orvex/delay.h>
#include "arch/x86/entry/tests/user_mode_fixture.h"
#include "kernel/time/tests/timer_proc.h"
#include <asm/fault.h>
#include <asm/mmu_context.h>
#include <asm/msr.h>
#include <asm/vdso.h>
#include <orvex/clocksource.h>
#include <orvex/cpumask.h>
#include <orvex/crypto/chacha.h>
#include <orvex/printk.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/string.h>
#include <orvex/vdso_datapage.h>
#include <uapi/posix_timers.h>
#include <uapi/time_types.h>

KTEST_SUITE(vdso, KTEST_LATE);

namespace {

constexpr unsigned long VDSO_HINT = 0x30000000UL; // where the vvar pages start
constexpr unsigned long VDSO_TEXT = VDSO_HINT + 0x4000;

// The value of a dynamic symbol of the image, or 0.
unsigned long vdso_sym(const char *name)
{
	const u8 *img = (const u8 *)vdso_image_64.data;
	u64 shoff;
	u16 shentsize, shnum;
	memcpy(&shoff, img + 0x28, 8);
	memcpy(&shentsize, img + 0x3a, 2);
	memcpy(&shnum, img + 0x3c, 2);
	for (unsigned int i = 0; i < shnum; i++) {
		const u8 *sh = img + shoff + (u64)i * shentsize;
		u32 type, link;
		u64 off, size;
		memcpy(&type, sh + 4, 4);
		if (type != 11) // SHT_DYNSYM
			continue;
		memcpy(&off, sh + 0x18, 8);
		memcpy(&size, sh + 0x20, 8);
		memcpy(&link, sh + 0x28, 4);
		u64 stroff;
		memcpy(&stroff, img + shoff + (u64)link * shentsize + 0x18, 8);
		for (u64 s = 0; s < size / 24; s++) {
			const u8 *sym = img + off + s * 24;
			u32 st_name;
			u64 value;
			memcpy(&st_name, sym, 4);
			memcpy(&value, sym + 8, 8);
			if (!strcmp((const char *)img + stroff + st_name, name))
				return value;
		}
	}
	return 0;
}

// Early in the late stage the tick may not have gone high-resolution yet: wait (a bounded
// while) for it, so that the page's resolution is the final one.
bool wait_high_res()
{
	for (int i = 0; i < 2500 && hrtimer_resolution != 1; i++)
		schedule_timeout_uninterruptible(1);
	// One more update of the page after the switch.
	schedule_timeout_uninterruptible(2);
	return hrtimer_resolution == 1;
}

const char *vma_name_of(struct vm_area_struct *vma)
{
	return vma->vm_ops && vma->vm_ops->name ? vma->vm_ops->name(vma) : "";
}

// ---- The mappings ----

void mapping_body(timer_proc *p)
{
	struct ktest *t = p->t;
	struct mm_struct *mm = get_current()->mm;

	KTEST_ASSERT_EQ(t, map_vdso(&vdso_image_64, VDSO_HINT), 0);
	KTEST_EXPECT_EQ(t, (unsigned long)mm->context.vdso, VDSO_TEXT);
	KTEST_EXPECT_TRUE(t, mm->context.vdso_image == &vdso_image_64);
	KTEST_EXPECT_EQ(t, vdso_image_64.size, 0x2000UL);
	KTEST_EXPECT_EQ(t, vdso_image_64.sym_vvar_start, -0x4000L);
	KTEST_EXPECT_EQ(t, vdso_image_64.sym_vvar_page, -0x4000L);
	KTEST_EXPECT_EQ(t, vdso_image_64.sym_pvclock_page, -0x3000L);
	KTEST_EXPECT_EQ(t, vdso_image_64.sym_hvclock_page, -0x2000L);
	KTEST_EXPECT_EQ(t, vdso_image_64.sym_timens_page, -0x1000L);
	KTEST_EXPECT_GT(t, vdso_image_64.alt_len, 0UL);

	mmap_read_lock(mm);
	struct vm_area_struct *vvar = vma_lookup(mm, VDSO_HINT);
	struct vm_area_struct *text = vma_lookup(mm, VDSO_TEXT);
	if (vvar && text) {
		KTEST_EXPECT_STREQ(t, vma_name_of(vvar), "[vvar]");
		KTEST_EXPECT_EQ(t, vvar->vm_start, VDSO_HINT);
		KTEST_EXPECT_EQ(t, vvar->vm_end, VDSO_TEXT);
		// Special mappings never grow.
		KTEST_EXPECT_EQ(t, vvar->vm_flags & ~VM_DONTEXPAND, 0x4004411UL);
		KTEST_EXPECT_TRUE(t, vvar->vm_flags & VM_DONTEXPAND);
		KTEST_EXPECT_STREQ(t, vma_name_of(text), "[vdso]");
		KTEST_EXPECT_EQ(t, text->vm_end, VDSO_TEXT + 0x2000);
		KTEST_EXPECT_EQ(t, text->vm_flags & ~VM_DONTEXPAND, 0x75UL);
		// A fork carries both.
		KTEST_EXPECT_FALSE(t, (vvar->vm_flags | text->vm_flags) & VM_DONTCOPY);
	} else {
		KTEST_EXPECT_TRUE(t, vvar && text);
	}
	mmap_read_unlock(mm);

	// The data page is the kernel's; the text pages are the image's.
	KTEST_EXPECT_EQ(t, p->tm->fault(VDSO_HINT, 0), (unsigned int)VM_FAULT_NOPAGE);
	KTEST_EXPECT_EQ(t, pte_pfn(p->tm->pte(VDSO_HINT)), __pa(&vvar_page) >> PAGE_SHIFT);
	// Readable, never writable or executable from user mode.
	KTEST_EXPECT_FALSE(t, pte_val(p->tm->pte(VDSO_HINT)) & _PAGE_RW);
	for (unsigned long pg = 0; pg < 2; pg++) {
		unsigned long va = VDSO_TEXT + pg * PAGE_SIZE;
		KTEST_EXPECT_EQ(t, p->tm->fault(va, 0), 0u);
		KTEST_EXPECT_EQ(t, pte_pfn(p->tm->pte(va)),
				__pa((u8 *)vdso_image_64.data + pg * PAGE_SIZE) >> PAGE_SHIFT);
	}
	// The paravirtual clock pages and the namespace page are never there.
	for (unsigned long pg = 1; pg < 4; pg++)
		KTEST_EXPECT_EQ(t, p->tm->fault(VDSO_HINT + pg * PAGE_SIZE, 0), (unsigned int)VM_FAULT_SIGBUS);

	// As the time data stand.
	const struct vdso_data *vd = vvar_page.data;
	KTEST_EXPECT_EQ(t, (unsigned long)((const u8 *)vd - (const u8 *)&vvar_page), 128UL);
	// Even between updates (an update keeps it odd only briefly).
	u32 seq = READ_ONCE(vd[0].seq);
	for (int i = 0; i < 1000 && (seq & 1); i++)
		seq = READ_ONCE(vd[0].seq);
	KTEST_EXPECT_EQ(t, seq & 1, 0u);
	// The switch to high resolution happens at a tick once a suitable clock source runs,
	// and the data page follows at the next update: early in the boot both may still be
	// ahead.
	for (int i = 0; i < 500 && READ_ONCE(vd[0].hrtimer_res) != 1; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, vd[0].hrtimer_res, 1u);
	KTEST_EXPECT_EQ(t, vd[0].clock_mode, vd[1].clock_mode);
	KTEST_EXPECT_EQ(t, (unsigned long)((const u8 *)&vd[1] - (const u8 *)vd), 248UL);
	KTEST_EXPECT_EQ(t, (unsigned long)(vvar_page.rng - (u8 *)&vvar_page), 640UL);

	// A user read of vvar page 1 or 2: SIGBUS.
	struct task_struct *cur = get_current();
	for (unsigned long pg = 1; pg < 3; pg++) {
		struct pt_regs regs = {};
		regs.cs = __USER_CS;
		regs.ss = __USER_DS;
		regs.flags = 0x202;
		regs.ip = VDSO_TEXT;
		regs.sp = timer_proc::USER + PAGE_SIZE;
		do_user_addr_fault(&regs, X86_PF_USER, VDSO_HINT + pg * PAGE_SIZE);
		KTEST_EXPECT_TRUE(t, sigismember(&cur->pending.signal, SIGBUS));
		flush_signals(cur);
	}
}

} // namespace

KTEST(vdso, mappings_and_faults)
{
	KTEST_EXPECT_TRUE(t, wait_high_res());
	test_mm tm;
	KTEST_ASSERT_TRUE(t, timer_proc_mm(tm));
	timer_proc p;
	KTEST_EXPECT_TRUE(t, p.run(t, &tm, mapping_body));
	tm.destroy();
}

// ---- Calls from user mode ----

// The user program: rows of {function, rdi, rsi, rdx, rcx, r8, system-call number}; a row
// with a function calls it, one without makes the system call (rcx going in r10). Each
// result goes to the results area.
#define VDSO_CODE 0x10000000
#define VDSO_DATA 0x10001000
#define VDSO_STACK_TOP 0x10008000
asm(".pushsection .rodata\n"
    ".globl vdso_user_prog, vdso_user_prog_end\n"
    "vdso_user_prog:\n"
    "	movabsq $" __stringify(VDSO_DATA) ", %rbx\n"
    "	xorl %r12d, %r12d\n"
    "1:	cmpq (%rbx), %r12\n"
    "	jae 3f\n"
    "	movq %r12, %rax\n"
    "	shlq $6, %rax\n"
    "	leaq 8(%rbx,%rax), %r13\n"
    "	movq 8(%r13), %rdi\n"
    "	movq 16(%r13), %rsi\n"
    "	movq 24(%r13), %rdx\n"
    "	movq 32(%r13), %rcx\n"
    "	movq 40(%r13), %r8\n"
    "	movq 48(%r13), %rax\n"
    "	movq (%r13), %r11\n"
    "	testq %r11, %r11\n"
    "	jz 2f\n"
    "	call *%r11\n"
    "	jmp 4f\n"
    "2:	movq %rcx, %r10\n"
    "	syscall\n"
    "4:	movq %rax, 0xc00(%rbx,%r12,8)\n"
    "	incq %r12\n"
    "	jmp 1b\n"
    "3:	int3\n"
    "vdso_user_prog_end:\n"
    ".popsection");
extern "C" const u8 vdso_user_prog[], vdso_user_prog_end[];

namespace {

constexpr unsigned long OUT = VDSO_DATA + 0x1000; // output records, 16 bytes each
constexpr unsigned int MAX_ROWS = 40;

struct call_row {
	u64 fn, di, si, dx, cx, r8, nr, pad;
};
static_assert(sizeof(struct call_row) == 64);

struct user_calls {
	test_mm tm;
	u64 *data = nullptr; // kernel view of the data page
	unsigned int n = 0;
	bool fake_page = false;
	struct vdso_data_page *fake = nullptr; // kernel view of the page put in place of vvar
	int map_ret = -1;

	unsigned long out(unsigned int i) const { return OUT + 16 * i; }
	template <typename T> T *out_view(unsigned int i) const { return (T *)tm.data(out(i)); }
	long result(unsigned int i) const { return (long)data[0xc00 / 8 + i]; }

	// One row: a vDSO function (by name) or a system call; returns its index.
	unsigned int add(const char *fn, u64 di, u64 si, u64 nr = 0)
	{
		return add5(fn, di, si, 0, 0, 0, nr);
	}
	unsigned int add5(const char *fn, u64 di, u64 si, u64 dx, u64 cx, u64 r8, u64 nr = 0)
	{
		call_row r = { fn ? VDSO_TEXT + vdso_sym(fn) : 0, di, si, dx, cx, r8, nr, 0 };
		memcpy(data + 1 + 8 * n, &r, sizeof(r));
		data[0] = ++n;
		return n - 1;
	}
};

// The vDSO mapped into the test address space, from the test's own task (the mapping may
// sleep, which the hand-run test task cannot), with a page of the test's own making in place
// of the data page when asked.
int map_into(user_calls &u)
{
	struct task_struct *self = get_current();
	struct mm_struct *saved = self->mm;
	self->mm = u.tm.mm;
	int ret = map_vdso(&vdso_image_64, VDSO_HINT);
	if (!ret && u.fake_page) {
		mmap_write_lock(u.tm.mm);
		do_munmap(u.tm.mm, VDSO_HINT, PAGE_SIZE * 4, nullptr);
		mmap_write_unlock(u.tm.mm);
		if (u.tm.add(VDSO_HINT, 1, VM_ANON_RW) && !u.tm.fault(VDSO_HINT, FAULT_FLAG_WRITE))
			memcpy(u.tm.data(VDSO_HINT), u.fake, PAGE_SIZE);
		else
			ret = -ENOMEM;
	}
	self->mm = saved;
	return ret;
}

// In the test task before user mode: it takes the address space.
void enter_mm(user_run *r)
{
	user_run_take_mm(((user_calls *)r->arg)->tm.mm);
}

// Runs the program at VDSO_CODE in a task of process tgid on u's address space; at_int3
// gets its registers at the end. False when the task could not be made.
bool go_in_mm(user_calls &u, int tgid, struct pt_regs *at_int3)
{
	user_run run;
	run.kernel_part = enter_mm;
	run.arg = &u;
	run.ip = VDSO_CODE;
	run.sp = VDSO_STACK_TOP;
	run.tgid = tgid;
	bool ran = run.go();
	user_run_leave_mm(u.tm.mm);
	*at_int3 = run.at_int3;
	run.destroy();
	return ran;
}

bool run_calls(struct ktest *t, user_calls &u)
{
	u.map_ret = map_into(u);
	if (u.map_ret) {
		KTEST_EXPECT_EQ(t, u.map_ret, 0);
		return false;
	}
	struct pt_regs end;
	bool ran = go_in_mm(u, 4343, &end);
	KTEST_EXPECT_EQ(t, u.map_ret, 0);
	KTEST_EXPECT_TRUE(t, ran);
	if (ran)
		KTEST_EXPECT_EQ(t, end.ip, VDSO_CODE + (unsigned long)(vdso_user_prog_end - vdso_user_prog));
	return ran && !u.map_ret;
}

bool setup_calls(user_calls &u)
{
	if (!u.tm.create())
		return false;
	if (!u.tm.add(VDSO_CODE, 1, VM_READ | VM_MAYREAD | VM_EXEC | VM_MAYEXEC | VM_WRITE | VM_MAYWRITE) ||
	    !u.tm.add(VDSO_DATA, 2, VM_ANON_RW) || !u.tm.add(VDSO_STACK_TOP - 4 * PAGE_SIZE, 4, VM_ANON_RW))
		return false;
	if (u.tm.fault(VDSO_CODE, FAULT_FLAG_WRITE) || u.tm.fault(VDSO_DATA, FAULT_FLAG_WRITE) ||
	    u.tm.fault(VDSO_DATA + PAGE_SIZE, FAULT_FLAG_WRITE) ||
	    u.tm.fault(VDSO_STACK_TOP - PAGE_SIZE, FAULT_FLAG_WRITE))
		return false;
	memcpy(u.tm.data(VDSO_CODE), vdso_user_prog, (size_t)(vdso_user_prog_end - vdso_user_prog));
	u.data = (u64 *)u.tm.data(VDSO_DATA);
	return true;
}

s64 ts_ns(const struct __kernel_timespec *ts) { return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec; }

struct clock_case {
	int clock;
	s64 res; // the readers agree within this
};

const clock_case clock_cases[] = {
	{ CLOCK_REALTIME, 1 },	      { CLOCK_MONOTONIC, 1 }, { CLOCK_MONOTONIC_RAW, 1 },
	{ CLOCK_REALTIME_COARSE, 4000000 }, { CLOCK_MONOTONIC_COARSE, 4000000 },
	{ CLOCK_BOOTTIME, 1 },	      { CLOCK_TAI, 1 },
};
constexpr unsigned int NCLOCKS = sizeof(clock_cases) / sizeof(clock_cases[0]);

} // namespace

KTEST(vdso, readers_agree_with_the_system_call)
{
	KTEST_EXPECT_TRUE(t, wait_high_res());
	static user_calls u;
	u = user_calls();
	KTEST_ASSERT_TRUE(t, setup_calls(u));
	unsigned int slot = 0, first[NCLOCKS];
	// For each clock: the system call, the vDSO, the system call again.
	for (unsigned int i = 0; i < NCLOCKS; i++) {
		first[i] = u.add(nullptr, (u64)clock_cases[i].clock, u.out(slot++), 228);
		u.add("__vdso_clock_gettime", (u64)clock_cases[i].clock, u.out(slot++));
		u.add(nullptr, (u64)clock_cases[i].clock, u.out(slot++), 228);
	}
	unsigned int res_first = u.n;
	for (unsigned int i = 0; i < NCLOCKS; i++)
		u.add("__vdso_clock_getres", (u64)clock_cases[i].clock, u.out(slot++));
	unsigned int res_null = u.add("clock_getres", CLOCK_MONOTONIC, 0);
	unsigned int bad10 = u.add("__vdso_clock_gettime", 10, u.out(slot++));
	unsigned int bad16 = u.add("clock_gettime", 16, u.out(slot++));
	unsigned int cpu_res = u.add("__vdso_clock_getres", CLOCK_PROCESS_CPUTIME_ID, u.out(slot++));
	unsigned int tv_slot = slot++, tz_slot = slot++;
	unsigned int tod = u.add("__vdso_gettimeofday", u.out(tv_slot), u.out(tz_slot));
	unsigned int time_slot = slot++;
	unsigned int tm1 = u.add(nullptr, 0, 0, 201);
	unsigned int tm2 = u.add("__vdso_time", u.out(time_slot), 0);
	unsigned int tm3 = u.add("time", 0, 0);
	unsigned int cpu_slot = slot++;
	unsigned int gc = u.add("__vdso_getcpu", u.out(cpu_slot), u.out(cpu_slot) + 4);
	KTEST_ASSERT_TRUE(t, u.n <= MAX_ROWS);
	KTEST_ASSERT_TRUE(t, vdso_sym("__vdso_clock_gettime") && vdso_sym("gettimeofday") &&
				     vdso_sym("__vdso_getrandom") && vdso_sym("getcpu"));

	if (run_calls(t, u)) {
		bool tsc = vvar_page.data[0].clock_mode == VDSO_CLOCKMODE_TSC;
		slot = 0;
		for (unsigned int i = 0; i < NCLOCKS; i++) {
			s64 a = ts_ns(u.out_view<struct __kernel_timespec>(slot));
			s64 b = ts_ns(u.out_view<struct __kernel_timespec>(slot + 1));
			s64 c = ts_ns(u.out_view<struct __kernel_timespec>(slot + 2));
			long ra = u.result(first[i]), rb = u.result(first[i] + 1), rc = u.result(first[i] + 2);
			s64 res = clock_cases[i].res;
			if (ra || rb || rc || b < a - res || b > c + res ||
			    u.out_view<struct __kernel_timespec>(slot + 1)->tv_nsec >= NSEC_PER_SEC)
				ktest_fail(t, __FILE__, __LINE__, "clock %d: %ld %ld %ld, %lld %lld %lld",
					   clock_cases[i].clock, ra, rb, rc, (long long)a, (long long)b,
					   (long long)c);
			slot += 3;
		}
		for (unsigned int i = 0; i < NCLOCKS; i++) {
			auto *r = u.out_view<struct __kernel_timespec>(slot++);
			s64 want = clock_cases[i].res == 1 ? (s64)hrtimer_resolution : 4000000;
			if (u.result(res_first + i) || r->tv_sec || r->tv_nsec != want)
				ktest_fail(t, __FILE__, __LINE__, "getres %d: %ld {%lld, %lld}",
					   clock_cases[i].clock, u.result(res_first + i),
					   (long long)r->tv_sec, (long long)r->tv_nsec);
		}
		KTEST_EXPECT_EQ(t, u.result(res_null), 0L);
		KTEST_EXPECT_EQ(t, u.result(bad10), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, u.result(bad16), (long)-EINVAL);
		// A CPU-time clock goes to the system call, which has none yet.
		KTEST_EXPECT_EQ(t, u.result(cpu_res), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, u.result(tod), 0L);
		auto *tv = u.out_view<struct __kernel_old_timeval>(tv_slot);
		KTEST_EXPECT_LT(t, tv->tv_usec, (s64)USEC_PER_SEC);
		auto *tz = u.out_view<struct timezone>(tz_slot);
		KTEST_EXPECT_EQ(t, tz->tz_minuteswest, sys_tz.tz_minuteswest);
		KTEST_EXPECT_EQ(t, tz->tz_dsttime, sys_tz.tz_dsttime);
		s64 real_sec = u.out_view<struct __kernel_timespec>(0)->tv_sec;
		KTEST_EXPECT_GE(t, tv->tv_sec, real_sec);
		KTEST_EXPECT_LE(t, tv->tv_sec, real_sec + 1);
		// time(): the page's seconds, one update behind the system call at most.
		KTEST_EXPECT_GE(t, u.result(tm2), u.result(tm1) - 1);
		KTEST_EXPECT_LE(t, u.result(tm2), u.result(tm1) + 1);
		KTEST_EXPECT_EQ(t, *u.out_view<s64>(time_slot), u.result(tm2));
		KTEST_EXPECT_GE(t, u.result(tm3), u.result(tm2));
		KTEST_EXPECT_EQ(t, u.result(gc), 0L);
		KTEST_EXPECT_LT(t, *u.out_view<u32>(cpu_slot), (u32)nr_cpu_ids);
		KTEST_EXPECT_EQ(t, *(u.out_view<u32>(cpu_slot) + 1), 0u);
		pr_info("vdso: readers checked in clock mode %s\n", tsc ? "tsc" : "none");
	}
	u.tm.destroy();
}

namespace {

// A data page of the test's own: every base time distinct, so that a reading tells where it
// came from.
void fill_fake(struct vdso_data_page *pg, s32 mode, bool odd_raw = false)
{
	memset(pg, 0, sizeof(*pg));
	for (int r = 0; r < CS_BASES; r++) {
		struct vdso_data *vd = &pg->data[r];
		vd->clock_mode = mode;
		vd->shift = 8;
		vd->mult = 1 << 8; // one nanosecond per cycle
		vd->mask = ~0ULL;
		vd->max_cycles = 1ULL << 20;
		// Far ahead of the counter: it reads as behind the last update.
		vd->cycle_last = 1ULL << 61;
		for (int id = 0; id < VDSO_BASES; id++) {
			vd->basetime[id].sec = 1000 * (u64)(r + 1) + (u64)id;
			// Shifted nanoseconds for the counter-based ids, plain for the coarse ones.
			u64 ns = 100 + (u64)id;
			vd->basetime[id].nsec = (id == 5 || id == 6) ? ns : ns << 8;
		}
		vd->hrtimer_res = 7;
	}
	pg->data[0].tz_minuteswest = 60;
	pg->data[0].tz_dsttime = 1;
	(void)odd_raw;
}

} // namespace

KTEST(vdso, readers_on_a_page_of_the_tests_making)
{
	static struct vdso_data_page fake;
	struct mode_case {
		s32 mode;
		bool page; // the high-resolution ids answer from the page
	} const modes[] = { { VDSO_CLOCKMODE_TSC, true }, { VDSO_CLOCKMODE_NONE, false },
			    { VDSO_CLOCKMODE_HVCLOCK, false } };
	for (const mode_case &m : modes) {
		static user_calls u;
		u = user_calls();
		KTEST_ASSERT_TRUE(t, setup_calls(u));
		fill_fake(&fake, m.mode);
		u.fake_page = true;
		u.fake = &fake;
		const int ids[] = { 0, 1, 4, 5, 6, 7, 11 };
		unsigned int rows[7];
		for (unsigned int i = 0; i < 7; i++)
			rows[i] = u.add("__vdso_clock_gettime", (u64)ids[i], u.out(i));
		unsigned int tm = u.add("__vdso_time", 0, 0);
		unsigned int res1 = u.add("__vdso_clock_getres", CLOCK_MONOTONIC, u.out(8));
		unsigned int res5 = u.add("__vdso_clock_getres", CLOCK_REALTIME_COARSE, u.out(9));
		unsigned int tod = u.add("__vdso_gettimeofday", u.out(10), u.out(11));
		if (!run_calls(t, u)) {
			u.tm.destroy();
			continue;
		}
		for (unsigned int i = 0; i < 7; i++) {
			int id = ids[i];
			auto *ts = u.out_view<struct __kernel_timespec>(i);
			bool coarse = id == 5 || id == 6;
			int rec = id == 4 ? 1 : 0;
			bool from_page = coarse || m.page;
			s64 want_sec = 1000 * (rec + 1) + id, want_ns = 100 + id;
			bool is_page = ts->tv_sec == want_sec && ts->tv_nsec == want_ns;
			if (u.result(rows[i]) || is_page != from_page)
				ktest_fail(t, __FILE__, __LINE__, "mode %d id %d: %ld {%lld, %lld}, %s", m.mode,
					   id, u.result(rows[i]), (long long)ts->tv_sec,
					   (long long)ts->tv_nsec, from_page ? "want the page's" : "want the call's");
		}
		// time() and the resolutions always come from the page.
		KTEST_EXPECT_EQ(t, u.result(tm), 1000L);
		KTEST_EXPECT_EQ(t, u.result(res1), 0L);
		KTEST_EXPECT_EQ(t, u.out_view<struct __kernel_timespec>(8)->tv_nsec, 7LL);
		KTEST_EXPECT_EQ(t, u.result(res5), 0L);
		KTEST_EXPECT_EQ(t, u.out_view<struct __kernel_timespec>(9)->tv_nsec, 4000000LL);
		// gettimeofday: seconds and microseconds of the page's real time, its zone.
		KTEST_EXPECT_EQ(t, u.result(tod), 0L);
		auto *tv = u.out_view<struct __kernel_old_timeval>(10);
		if (m.page) {
			KTEST_EXPECT_EQ(t, tv->tv_sec, 1000LL);
			KTEST_EXPECT_EQ(t, tv->tv_usec, 0LL);
			KTEST_EXPECT_EQ(t, u.out_view<struct timezone>(11)->tz_minuteswest, 60);
		} else {
			// The system call answered the whole call: the kernel's zone.
			KTEST_EXPECT_NE(t, tv->tv_sec, 1000LL);
			KTEST_EXPECT_EQ(t, u.out_view<struct timezone>(11)->tz_minuteswest, sys_tz.tz_minuteswest);
		}
		u.tm.destroy();
	}
}

namespace {

// The ChaCha20 stream of key, counter from 0, zero nonce, as the kernel's block function
// makes it.
void chacha_stream(const u32 *key, u8 *out, unsigned int blocks)
{
	u32 st[16] = { CHACHA_CONSTANT_EXPA, CHACHA_CONSTANT_ND_3, CHACHA_CONSTANT_2_BY,
		       CHACHA_CONSTANT_TE_K };
	memcpy(st + 4, key, 32);
	for (unsigned int b = 0; b < blocks; b++)
		chacha_block_generic(st, out + 64 * b, 20);
}

constexpr unsigned long STATE_OFF = 0x400; // in the second data page
constexpr u64 GENERATION = 0x1234;

} // namespace

// getrandom from a state the test prepared (its key and the page's generation), so that
// the bytes are known: whole blocks straight from the key, then a refill of batch and key.
KTEST(vdso, getrandom_from_a_kept_state)
{
	static struct vdso_data_page fake;
	static user_calls u;
	u = user_calls();
	KTEST_ASSERT_TRUE(t, setup_calls(u));
	fill_fake(&fake, VDSO_CLOCKMODE_TSC);
	memcpy(fake.rng, &GENERATION, 8);
	fake.rng[8] = 1;
	u.fake_page = true;
	u.fake = &fake;

	unsigned long page2 = VDSO_DATA + PAGE_SIZE;
	u8 *view = u.tm.data(page2);
	u8 *state = view + STATE_OFF;
	u32 key[8];
	for (int i = 0; i < 8; i++)
		key[i] = 0x01020304u * (u32)(i + 1);
	memcpy(state + 96, key, 32);
	memcpy(state + 128, &GENERATION, 8);
	state[136] = 96; // the batch is empty
	u8 *busy = view + 0x600;
	memcpy(busy, state, 144);
	busy[137] = 1; // in use

	unsigned long buf = page2 + 0x800;
	unsigned int query = u.add5("__vdso_getrandom", 0, 0, 0, page2 + 0x100, ~0UL);
	unsigned int crossing = u.add5("__vdso_getrandom", buf, 16, 0, page2 + 0xff0, 144);
	unsigned int take = u.add5("__vdso_getrandom", buf, 200, 0, page2 + STATE_OFF, 144);
	unsigned int none = u.add5("__vdso_getrandom", buf, 0, 0, page2 + STATE_OFF, 144);
	// What goes to the system call: a wrong state size, unknown flags, a busy state.
	unsigned int direct = u.add5(nullptr, page2 + 0xa00, 16, 0, 0, 0, 318);
	unsigned int bad_len = u.add5("__vdso_getrandom", page2 + 0xa00, 16, 0, page2 + STATE_OFF, 100);
	unsigned int bad_flags = u.add5("__vdso_getrandom", page2 + 0xa00, 16, 8, page2 + STATE_OFF, 144);
	unsigned int in_use = u.add5("getrandom", page2 + 0xa00, 16, 0, page2 + 0x600, 144);
	unsigned int direct_flags = u.add5(nullptr, page2 + 0xa00, 16, 8, 0, 0, 318);
	if (run_calls(t, u)) {
		KTEST_EXPECT_EQ(t, u.result(query), 0L);
		const u32 *params = (const u32 *)(view + 0x100);
		KTEST_EXPECT_EQ(t, params[0], 144u);
		KTEST_EXPECT_EQ(t, params[1], 3u);
		KTEST_EXPECT_EQ(t, params[2], 0x28u);
		KTEST_EXPECT_EQ(t, params[15], 0u);
		KTEST_EXPECT_EQ(t, u.result(crossing), (long)-EFAULT);
		KTEST_EXPECT_EQ(t, u.result(take), 200L);
		KTEST_EXPECT_EQ(t, u.result(none), 0L);
		static u8 want[192], fresh[128];
		chacha_stream(key, want, 3);
		chacha_stream(key, fresh, 2);
		const u8 *got = view + 0x800;
		KTEST_EXPECT_EQ(t, memcmp(got, want, 192), 0);
		// The refill's batch begins the stream again; its key is the second block's end.
		KTEST_EXPECT_EQ(t, memcmp(got + 192, fresh, 8), 0);
		KTEST_EXPECT_EQ(t, state[136], 8);
		KTEST_EXPECT_EQ(t, state[137], 0);
		static const u8 zero[8] = {};
		KTEST_EXPECT_EQ(t, memcmp(state, zero, 8), 0);
		KTEST_EXPECT_EQ(t, memcmp(state + 8, fresh + 8, 88), 0);
		KTEST_EXPECT_EQ(t, memcmp(state + 96, fresh + 96, 32), 0);
		KTEST_EXPECT_EQ(t, u.result(bad_len), u.result(direct));
		KTEST_EXPECT_EQ(t, u.result(in_use), u.result(direct));
		KTEST_EXPECT_EQ(t, u.result(bad_flags), u.result(direct_flags));
		KTEST_EXPECT_EQ(t, busy[137], 1);
	}
	u.tm.destroy();
}

// ---- Figures ----

KBENCH_SUITE(vdso_bench, KTEST_LATE);

// The bench program: N bare counter reads (the floor), N vDSO clock_gettime(CLOCK_MONOTONIC)
// calls, N system calls 228, each loop between two counter reads stored at DATA + 0x100.
asm(".pushsection .rodata\n"
    ".globl vdso_bench_prog, vdso_bench_prog_end\n"
    "vdso_bench_prog:\n"
    "	movabsq $" __stringify(VDSO_DATA) ", %rbx\n"
    "	movq 8(%rbx), %r14\n"
    "	movq 16(%rbx), %r15\n"
    "	rdtsc\n	shlq $32, %rdx\n	orq %rdx, %rax\n	movq %rax, 0x100(%rbx)\n"
    "	movq %r15, %r12\n"
    "1:	rdtsc\n	decq %r12\n	jnz 1b\n"
    "	rdtsc\n	shlq $32, %rdx\n	orq %rdx, %rax\n	movq %rax, 0x108(%rbx)\n"
    "	movq %r15, %r12\n"
    "2:	movl $1, %edi\n	leaq 0x200(%rbx), %rsi\n	call *%r14\n	decq %r12\n	jnz 2b\n"
    "	rdtsc\n	shlq $32, %rdx\n	orq %rdx, %rax\n	movq %rax, 0x110(%rbx)\n"
    "	movq %r15, %r12\n"
    "3:	movl $228, %eax\n	movl $1, %edi\n	leaq 0x200(%rbx), %rsi\n	syscall\n"
    "	decq %r12\n	jnz 3b\n"
    "	rdtsc\n	shlq $32, %rdx\n	orq %rdx, %rax\n	movq %rax, 0x118(%rbx)\n"
    "	int3\n"
    "vdso_bench_prog_end:\n"
    ".popsection");
extern "C" const u8 vdso_bench_prog[], vdso_bench_prog_end[];

KTEST(vdso_bench, clock_gettime_monotonic)
{
	constexpr u64 N = 2000;
	static user_calls u;
	u = user_calls();
	KTEST_ASSERT_TRUE(t, setup_calls(u));
	memcpy(u.tm.data(VDSO_CODE), vdso_bench_prog, (size_t)(vdso_bench_prog_end - vdso_bench_prog));
	u.data[1] = VDSO_TEXT + vdso_sym("__vdso_clock_gettime");
	u.data[2] = N;
	u.map_ret = map_into(u);
	KTEST_ASSERT_EQ(t, u.map_ret, 0);
	struct pt_regs end;
	bool ran = go_in_mm(u, 4346, &end);
	KTEST_EXPECT_TRUE(t, ran);
	if (ran) {
		const u64 *c = u.data + 0x100 / 8;
		ktest_bench_report(t, "rdtsc", (c[1] - c[0]) / N, "cycles/read");
		ktest_bench_report(t, "vdso_clock_gettime", (c[2] - c[1]) / N, "cycles/call");
		ktest_bench_report(t, "syscall_clock_gettime", (c[3] - c[2]) / N, "cycles/call");
	}
	u.tm.destroy();
}

namespace {

// Arms a 1 µs one-shot timer and waits for its signal, over and over.
void round_trip_body(timer_proc *p)
{
	struct ktest *t = p->t;
	constexpr int ROUNDS = 200;
	*p->at<int>(0x40) = -1;
	long r = timer_proc::call(222, CLOCK_MONOTONIC, 0, timer_proc::user(0x40));
	int id = *p->at<int>(0x40);
	KTEST_ASSERT_TRUE(t, r == 0 && id >= 0);
	auto *it = p->at<struct __kernel_itimerspec>(0x100);
	u64 total = 0;
	for (int i = 0; i < ROUNDS; i++) {
		*it = { { 0, 0 }, { 0, 1000 } };
		u64 start = ktest_cycles();
		timer_proc::call(223, (unsigned long)id, 0, timer_proc::user(0x100), 0);
		while (!signal_queued(SIGALRM))
			cpu_relax();
		total += ktest_cycles() - start;
		struct kernel_siginfo info;
		take_signal(SIGALRM, &info);
	}
	ktest_bench_report(t, "timer_expiry_to_signal", total / ROUNDS, "cycles/round");
}

} // namespace

KTEST(vdso_bench, timer_round_trip)
{
	// With the tick still periodic the expiry waits for the next tick.
	KTEST_EXPECT_TRUE(t, wait_high_res());
	test_mm tm;
	KTEST_ASSERT_TRUE(t, timer_proc_mm(tm));
	timer_proc p;
	KTEST_EXPECT_TRUE(t, p.run(t, &tm, round_trip_body));
	tm.destroy();
}
