// The frame-pointer unwinder and the stack traces on top of it: walks of the current stack
// through known callers, across a register frame, from a NULL-pointer call, a broken frame
// pointer, the reliable walk, and the saving and printing helpers.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <asm/stacktrace.h>
#include <asm/unwind.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/stacktrace.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(unwind, KTEST_BOOT);

extern "C" {
void unwind_test_exception_frame(void (*fn)(struct pt_regs *regs, void *arg), void *arg);
extern char unwind_test_frame_ip[], unwind_test_frame_call_ret[];
extern unsigned long unwind_test_frame_ret;
extern char __irqentry_text_start[], __irqentry_text_end[];
}

namespace {

console_capture cap;

// A chain of three callers; each records where it returns to in its caller.
struct chain_result {
	unsigned long entries[16];
	unsigned int n;
	unsigned long ret_c, ret_b, ret_a; // return addresses into b, a and the test
};

noinline void chain_c(chain_result *r, unsigned int skip)
{
	r->ret_c = (unsigned long)__builtin_return_address(0);
	r->n = stack_trace_save(r->entries, ARRAY_SIZE(r->entries), skip);
	barrier();
}

noinline void chain_b(chain_result *r, unsigned int skip)
{
	r->ret_b = (unsigned long)__builtin_return_address(0);
	chain_c(r, skip);
	barrier();
}

noinline void chain_a(chain_result *r, unsigned int skip)
{
	r->ret_a = (unsigned long)__builtin_return_address(0);
	chain_b(r, skip);
	barrier();
}

bool in_function(unsigned long addr, void (*fn)(chain_result *, unsigned int))
{
	return addr > (unsigned long)fn && addr < (unsigned long)fn + 0x200;
}

} // namespace

// The trace from inside chain_c names chain_c, then the known callers, and never
// stack_trace_save itself.
KTEST(unwind, save_through_callers)
{
	static chain_result r;

	chain_a(&r, 0);
	KTEST_ASSERT_TRUE(t, r.n >= 4);
	KTEST_EXPECT_TRUE(t, in_function(r.entries[0], chain_c));
	KTEST_EXPECT_EQ(t, r.entries[1], r.ret_c);
	KTEST_EXPECT_EQ(t, r.entries[2], r.ret_b);
	KTEST_EXPECT_EQ(t, r.entries[3], r.ret_a);
	for (unsigned int i = 0; i < r.n; i++) {
		KTEST_EXPECT_FALSE(t, r.entries[i] >= (unsigned long)stack_trace_save &&
					      r.entries[i] < (unsigned long)stack_trace_save + 0x80);
		KTEST_EXPECT_TRUE(t, __kernel_text_address(r.entries[i]));
	}

	// Skipping drops the innermost entries; a small array takes only what fits.
	chain_result full = r;
	chain_a(&r, 2);
	KTEST_EXPECT_EQ(t, r.entries[0], r.ret_b);
	KTEST_EXPECT_EQ(t, r.entries[1], r.ret_a);
	KTEST_EXPECT_EQ(t, r.n, full.n - 2);

	unsigned long small[2] = { 0, 0 };
	struct stacktrace_cookie c = { small, 2, 0, 0 };
	for (unsigned long addr : full.entries) {
		if (!stack_trace_consume_entry(&c, addr))
			break;
	}
	KTEST_EXPECT_EQ(t, c.len, 2U);
	KTEST_EXPECT_EQ(t, small[1], full.entries[1]);
}

// The whole walk of the boot stack ends properly at the task's last frame.
KTEST(unwind, walk_ends_at_last_frame)
{
	struct unwind_state state;
	struct task_struct *task = get_current();
	int frames = 0;

	for (unwind_start(&state, task, nullptr, nullptr); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		KTEST_EXPECT_TRUE(t, unwind_get_return_address(&state) != 0);
		if (++frames > 64)
			break;
	}
	KTEST_EXPECT_FALSE(t, unwind_error(&state));
	KTEST_EXPECT_TRUE(t, frames > 2 && frames <= 64);
	KTEST_EXPECT_EQ(t, unwind_get_return_address(&state), 0UL);
	KTEST_EXPECT_TRUE(t, unwind_get_return_address_ptr(&state) == nullptr);

	// Without a register frame on the way, the reliable walk takes it.
	unsigned long entries[32];
	int n = stack_trace_save_tsk_reliable(task, entries, ARRAY_SIZE(entries));
	KTEST_EXPECT_TRUE(t, n > 2);
}

namespace {

struct frame_walk {
	struct pt_regs *regs;	 // the frame the helper built
	bool saw_regs;		 // the walk stood on it
	unsigned long regs_ip;	 // the return address reported for it
	unsigned long after;	 // the return address of the frame after it
	bool got_irq;
	unsigned long entries[16];
	unsigned int n;
	int reliable;
	bool trace_has_regs;
	unsigned long from_regs[2]; // a trace started at the frame
	unsigned int from_regs_n;
};

void walk_from_handler(struct pt_regs *regs, void *arg)
{
	frame_walk *w = (frame_walk *)arg;
	struct unwind_state state;
	unsigned long entries[16];

	w->regs = regs;
	for (unwind_start(&state, get_current(), nullptr, nullptr); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		if (w->saw_regs) {
			w->after = unwind_get_return_address(&state);
			break;
		}
		if (unwind_get_entry_regs(&state, nullptr) == regs) {
			w->saw_regs = true;
			w->regs_ip = unwind_get_return_address(&state);
			w->got_irq = state.got_irq;
		}
	}
	w->n = stack_trace_save(w->entries, ARRAY_SIZE(w->entries), 0);
	w->reliable = stack_trace_save_tsk_reliable(get_current(), entries, ARRAY_SIZE(entries));
	w->from_regs_n = stack_trace_save_regs(regs, w->from_regs, ARRAY_SIZE(w->from_regs), 0);

	capture_start(&cap);
	show_stack(nullptr, nullptr, KERN_INFO);
	capture_stop();
	w->trace_has_regs = capture_has(&cap, "RIP: 0010:") && capture_has(&cap, "RAX: ");
	barrier();
}

} // namespace

// Across a register frame: the walk stands on the frame, reports its instruction address,
// then goes on with the interrupted function's frame.
KTEST(unwind, across_register_frame)
{
	static frame_walk w;

	unwind_test_exception_frame(walk_from_handler, &w);
	KTEST_ASSERT_TRUE(t, w.saw_regs);
	KTEST_EXPECT_EQ(t, w.regs_ip, (unsigned long)unwind_test_frame_ip);
	KTEST_EXPECT_TRUE(t, w.got_irq);
	KTEST_EXPECT_EQ(t, w.after, unwind_test_frame_ret);

	// The saved trace: the handler's return into the helper, the frame's address, then the
	// caller of the helper.
	int at = -1;
	for (unsigned int i = 0; i < w.n; i++)
		if (w.entries[i] == (unsigned long)unwind_test_frame_call_ret)
			at = (int)i;
	KTEST_ASSERT_TRUE(t, at >= 0 && at + 2 < (int)w.n);
	KTEST_EXPECT_EQ(t, w.entries[at + 1], (unsigned long)unwind_test_frame_ip);
	KTEST_EXPECT_EQ(t, w.entries[at + 2], unwind_test_frame_ret);

	// A kernel register frame makes a trace unreliable; the printed trace shows it.
	KTEST_EXPECT_EQ(t, w.reliable, -EINVAL);
	KTEST_EXPECT_TRUE(t, w.trace_has_regs);

	// A trace started at the frame: its instruction address, then the interrupted
	// function's caller.
	KTEST_EXPECT_EQ(t, w.from_regs_n, 2U);
	KTEST_EXPECT_EQ(t, w.from_regs[0], (unsigned long)unwind_test_frame_ip);
	KTEST_EXPECT_EQ(t, w.from_regs[1], unwind_test_frame_ret);
}

namespace {

noinline unsigned int null_call_trace(unsigned long *entries, unsigned int size,
				      unsigned long *ret)
{
	// The stack of a call through a NULL pointer: the return address the call pushed is
	// the word at sp, and the frame pointer is still the caller's.
	unsigned long stack[2];
	struct pt_regs regs = {};

	stack[0] = 0;
	stack[1] = *ret = (unsigned long)null_call_trace + 0x10;
	regs.ip = 0;
	regs.sp = (unsigned long)&stack[1];
	regs.bp = (unsigned long)__builtin_frame_address(0);
	regs.cs = 0x10;
	regs.ss = 0x18;
	unsigned int n = stack_trace_save_regs(&regs, entries, size, 0);
	barrier();
	return n;
}

} // namespace

// A walk from a frame with ip 0 reports the caller of the NULL call, then goes on.
KTEST(unwind, null_function_call)
{
	unsigned long entries[8], ret;
	unsigned int n = null_call_trace(entries, ARRAY_SIZE(entries), &ret);

	KTEST_ASSERT_TRUE(t, n >= 3);
	KTEST_EXPECT_EQ(t, entries[0], 0UL); // the frame's ip itself
	KTEST_EXPECT_EQ(t, entries[1], ret);
	KTEST_EXPECT_TRUE(t, __kernel_text_address(entries[2]));
}

// A corrupted frame pointer ends the walk with an error, one warning and one raw dump per
// boot.
KTEST(unwind, bad_frame_pointer)
{
	unsigned long frame[2];
	struct pt_regs regs = {};
	struct unwind_state state;

	frame[0] = 0x1234; // points nowhere
	frame[1] = (unsigned long)chain_a + 4;
	regs.ip = (unsigned long)chain_a;
	regs.sp = (unsigned long)frame;
	regs.bp = (unsigned long)frame;
	regs.cs = 0x10;
	regs.ss = 0x18;

	for (int round = 0; round < 2; round++) {
		capture_start(&cap);
		__unwind_start(&state, get_current(), &regs, frame);
		KTEST_EXPECT_EQ(t, unwind_get_return_address(&state), frame[1]);
		KTEST_EXPECT_FALSE(t, unwind_next_frame(&state));
		printk(KERN_INFO "unwind test: walk done\n");
		capture_stop();
		KTEST_EXPECT_TRUE(t, unwind_done(&state));
		KTEST_EXPECT_TRUE(t, unwind_error(&state));
		int warnings = capture_count(&cap, "WARNING: kernel stack frame pointer at ");
		int dumps = capture_count(&cap, "unwind stack type:");
		KTEST_EXPECT_EQ(t, warnings, round == 0 ? 1 : 0);
		KTEST_EXPECT_EQ(t, dumps, round == 0 ? 1 : 0);
		if (round == 0)
			KTEST_EXPECT_TRUE(t, capture_has(&cap, " in swapper/0:0 has bad value "));
	}
}

KTEST(unwind, stack_info)
{
	static const struct {
		enum stack_type type;
		const char *name;
	} names[] = {
		{ STACK_TYPE_UNKNOWN, nullptr }, { STACK_TYPE_TASK, "TASK" },
		{ STACK_TYPE_IRQ, "IRQ" },	 { STACK_TYPE_SOFTIRQ, "SOFTIRQ" },
		{ STACK_TYPE_ENTRY, "ENTRY_TRAMPOLINE" },
		{ (enum stack_type)5, "#DF" },	 { (enum stack_type)6, "NMI" },
		{ (enum stack_type)7, "#DB" },	 { (enum stack_type)8, "#MC" },
		{ (enum stack_type)9, "#VC" },	 { (enum stack_type)10, "#VC2" },
		{ (enum stack_type)11, nullptr },
	};
	for (const auto &n : names) {
		const char *got = stack_type_name(n.type);
		if (n.name)
			KTEST_EXPECT_STREQ(t, got, n.name);
		else
			KTEST_EXPECT_TRUE(t, got == nullptr);
	}

	struct stack_info info;
	unsigned long local = 0, mask = 0;
	struct task_struct *task = get_current();

	KTEST_EXPECT_EQ(t, get_stack_info(&local, nullptr, &info, &mask), 0);
	KTEST_EXPECT_EQ(t, (int)info.type, (int)STACK_TYPE_TASK);
	KTEST_EXPECT_TRUE(t, info.begin == (unsigned long *)task->stack);
	KTEST_EXPECT_TRUE(t, info.end == (unsigned long *)((char *)task->stack + THREAD_SIZE));
	KTEST_EXPECT_TRUE(t, info.next_sp == nullptr);
	KTEST_EXPECT_EQ(t, mask, 1UL << STACK_TYPE_TASK);
	// A stack seen twice in one walk is a loop.
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, get_stack_info(&local, nullptr, &info, &mask), -EINVAL);
	printk(KERN_INFO "unwind test: stack info done\n");
	capture_stop();
	KTEST_EXPECT_EQ(t, (int)info.type, (int)STACK_TYPE_UNKNOWN);
	KTEST_EXPECT_TRUE(t, capture_count(&cap, "WARNING: stack recursion on stack type 1") <= 1);

	static unsigned long not_a_stack;
	KTEST_EXPECT_EQ(t, get_stack_info(&not_a_stack, nullptr, &info, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, get_stack_info(nullptr, nullptr, &info, nullptr), -EINVAL);
	// The top and the byte past the end.
	KTEST_EXPECT_EQ(t, get_stack_info((unsigned long *)((char *)task->stack + THREAD_SIZE) - 1,
					  nullptr, &info, nullptr), 0);
	KTEST_EXPECT_EQ(t, get_stack_info((unsigned long *)((char *)task->stack + THREAD_SIZE),
					  nullptr, &info, nullptr), -EINVAL);
	KTEST_EXPECT_TRUE(t, on_stack(&info, &local, sizeof(local)) == false);
}

KTEST(unwind, print_and_snprint)
{
	static const unsigned long entries[] = { 0xffffffff81001234UL, 0xffffffff81005678UL };
	// Room for the longest mangled names the fixed addresses may land in.
	char line[2][192], both[384], buf[384];
	int len[2];

	// Each entry: indentation plus one blanks, the address, a line end.
	for (int i = 0; i < 2; i++)
		len[i] = snprintf(line[i], sizeof(line[i]), "%*c%pS\n", 3, ' ', (void *)entries[i]);
	snprintf(both, sizeof(both), "%s%s", line[0], line[1]);

	capture_start(&cap);
	stack_trace_print(entries, 2, 2);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, line[0]));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, line[1]));

	static const struct {
		int size; // -1: the whole buffer; -2: all of the first entry and 4 more
		unsigned int count;
		int want_entries; // entries counted in the result
		int want_chars;	  // characters written before the terminator
	} cases[] = {
		{ -1, 2, 2, -1 },
		{ -1, 0, 0, 0 },
		{ 0, 2, 0, 0 },
		{ 10, 2, 1, 9 }, // the first entry does not fit: cut, and the end
		{ -2, 2, 2, -2 },
	};
	for (const auto &c : cases) {
		size_t size = c.size == -1 ? sizeof(buf) : c.size == -2 ? (size_t)len[0] + 5 : (size_t)c.size;
		int want = 0;
		for (int i = 0; i < c.want_entries; i++)
			want += len[i];
		size_t chars = c.want_chars == -1 ? strlen(both)
			       : c.want_chars == -2 ? (size_t)len[0] + 4
						    : (size_t)c.want_chars;
		memset(buf, 'x', sizeof(buf));
		buf[0] = '\0';
		KTEST_EXPECT_EQ(t, stack_trace_snprint(buf, size, entries, c.count, 2), want);
		if (size)
			KTEST_EXPECT_TRUE(t, strlen(buf) == chars && !memcmp(buf, both, chars));
	}
}

KTEST(unwind, filter_irq_stacks)
{
	unsigned long entries[4] = { 1, 2, 3, 4 };

	KTEST_EXPECT_EQ(t, filter_irq_stacks(entries, 4), 4U);
	if ((unsigned long)__irqentry_text_end > (unsigned long)__irqentry_text_start) {
		entries[1] = (unsigned long)__irqentry_text_start;
		KTEST_EXPECT_EQ(t, filter_irq_stacks(entries, 4), 2U);
	}
}
