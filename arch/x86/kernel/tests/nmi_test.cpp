// NMI attribution and nesting. A software "int $2" enters through the NMI gate and stack
// exactly as an NMI does, so the entry's nesting logic can be driven from a handler.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <asm/cpu_entry_area.h>
#include <asm/idtentry.h>
#include <asm/nmi.h>
#include <asm/percpu_stubs.h>
#include <asm/ptrace.h>
#include <orvex/string.h>

KTEST_SUITE(nmi, KTEST_EARLY);

namespace {

// Like capture_start, but the console asks to be enabled itself: once the command line has
// chosen the consoles (as in the test machine), an unnamed console is only taken that way.
inline void capture_begin(console_capture *c)
{
	c->len = 0;
	c->overflow = false;
	c->buf[0] = '\0';
	active_capture = c;
	capture_console.flags = CON_ENABLED;
	capture_console.index = -1;
	register_console(&capture_console);
}

// Every raise comes back to the same instruction address.
noinline void raise_nmi()
{
	asm volatile("int $2" ::: "memory");
}

int calls, depth, max_depth, returns_first;
unsigned long frame_seen;
int order[4], norder;

bool on_nmi_stack(unsigned long p)
{
	unsigned long top = cea_estack_top(0, ESTACK_NMI);
	return p >= top - EXCEPTION_STKSZ && p < top;
}

void reset()
{
	calls = depth = max_depth = returns_first = 0;
	frame_seen = 0;
	norder = 0;
	local_touch_nmi();
}

int counting_handler(unsigned int, struct pt_regs *regs)
{
	calls++;
	frame_seen = (unsigned long)regs;
	return NMI_HANDLED;
}

// The first call raises a second NMI from inside the handler.
int nesting_handler(unsigned int, struct pt_regs *)
{
	calls++;
	if (++depth > max_depth)
		max_depth = depth;
	if (calls == 1)
		raise_nmi();
	depth--;
	return NMI_HANDLED;
}

// The first call reaches the handler again from C, as an NMI that got past the entry code.
int latching_handler(unsigned int, struct pt_regs *regs)
{
	calls++;
	if (++depth > max_depth)
		max_depth = depth;
	if (calls == 1)
		exc_nmi(regs);
	depth--;
	return NMI_HANDLED;
}

int two_events_then_none(unsigned int, struct pt_regs *)
{
	return calls++ == 0 ? 2 : NMI_DONE;
}

int first_handler(unsigned int, struct pt_regs *)
{
	order[norder++] = 1;
	return NMI_DONE;
}

int second_handler(unsigned int, struct pt_regs *)
{
	order[norder++] = 2;
	return NMI_DONE;
}

int unknown_claimer(unsigned int, struct pt_regs *)
{
	calls++;
	return NMI_HANDLED;
}

} // namespace

KTEST(nmi, local_handler_runs_on_nmi_stack)
{
	reset();
	unsigned int normal = gs_read(nmi_stats.normal);
	KTEST_EXPECT_EQ(t, register_nmi_handler(NMI_LOCAL, counting_handler, 0, "ktest_count"), 0);
	raise_nmi();
	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_TRUE(t, on_nmi_stack(frame_seen));
	KTEST_EXPECT_EQ(t, gs_read(nmi_stats.normal), normal + 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest_count");
	raise_nmi();
	KTEST_EXPECT_EQ(t, calls, 1);
}

KTEST(nmi, nested_nmi_runs_after_the_first)
{
	reset();
	KTEST_EXPECT_EQ(t, register_nmi_handler(NMI_LOCAL, nesting_handler, 0, "ktest_nest"), 0);
	raise_nmi();
	KTEST_EXPECT_EQ(t, calls, 2);
	KTEST_EXPECT_EQ(t, max_depth, 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest_nest");

	reset();
	KTEST_EXPECT_EQ(t, register_nmi_handler(NMI_LOCAL, latching_handler, 0, "ktest_latch"), 0);
	raise_nmi();
	KTEST_EXPECT_EQ(t, calls, 2);
	KTEST_EXPECT_EQ(t, max_depth, 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest_latch");
}

KTEST(nmi, unclaimed_nmis)
{
	reset();
	unsigned int unknown = gs_read(nmi_stats.unknown);
	unsigned int swallow = gs_read(nmi_stats.swallow);

	// Reported and survived.
	static console_capture cap;
	capture_begin(&cap);
	raise_nmi();
	capture_stop();
	KTEST_EXPECT_EQ(t, gs_read(nmi_stats.unknown), unknown + 1);
	char line[128];
	KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "Uhhuh. NMI received for unknown reason ", line, sizeof(line)));
	KTEST_EXPECT_TRUE(t, strstr(line, " on CPU 0.") != nullptr);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Dazed and confused, but trying to continue\n"));

	// A handler that handled two events: the next NMI at the same address is swallowed.
	KTEST_EXPECT_EQ(t, register_nmi_handler(NMI_LOCAL, two_events_then_none, 0, "ktest_two"), 0);
	raise_nmi();
	capture_begin(&cap);
	raise_nmi();
	capture_stop();
	KTEST_EXPECT_EQ(t, gs_read(nmi_stats.swallow), swallow + 1);
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "Uhhuh"));
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "Dazed"));
	KTEST_EXPECT_EQ(t, gs_read(nmi_stats.unknown), unknown + 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest_two");

	// Last-chance handlers can claim what nobody else did.
	reset();
	KTEST_EXPECT_EQ(t, register_nmi_handler(NMI_UNKNOWN, unknown_claimer, 0, "ktest_unknown"), 0);
	raise_nmi();
	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_EQ(t, gs_read(nmi_stats.unknown), unknown + 2);
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_unknown");
}

KTEST(nmi, registration)
{
	static struct nmiaction a = NMI_ACTION_INIT(a, first_handler, 0, "ktest_a");
	static struct nmiaction b = NMI_ACTION_INIT(b, second_handler, NMI_FLAG_FIRST, "ktest_b");
	static struct nmiaction none = NMI_ACTION_INIT(none, nullptr, 0, "ktest_none");

	reset();
	KTEST_EXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &a), 0);
	KTEST_EXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &b), 0);
	// Twice, or without a handler: refused.
	KTEST_EXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &a), -22);
	KTEST_EXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &none), -22);

	raise_nmi();
	KTEST_EXPECT_EQ(t, norder, 2);
	KTEST_EXPECT_EQ(t, order[0], 2);
	KTEST_EXPECT_EQ(t, order[1], 1);

	// Unknown names are ignored; an unregistered action can be registered again.
	unregister_nmi_handler(NMI_LOCAL, "ktest_nobody");
	unregister_nmi_handler(NMI_LOCAL, "ktest_b");
	unregister_nmi_handler(NMI_LOCAL, "ktest_a");
	KTEST_EXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &a), 0);
	norder = 0;
	local_touch_nmi();
	raise_nmi();
	KTEST_EXPECT_EQ(t, norder, 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest_a");
}
