// Test helper: a task without an address space of its own runs on the tables of whatever
// address space its processor used last (a program that has ended, say). Tests that map user
// pages by hand into the tables in use, and children that share them, first switch to
// init_mm's tables, so that every such task of the test sees one set of tables.
#pragma once
#include <asm/irqflags.h>
#include <asm/tlbflush.h>
#include <orvex/mm_struct.h>
#include <orvex/sched.h>

// Gives back the borrowed address space and runs on init_mm's tables; nothing for a task
// with an address space of its own.
static inline void use_init_mm_tables()
{
	struct task_struct *me = get_current();
	if (me->mm)
		return;
	local_irq_disable();
	struct mm_struct *old = me->active_mm;
	if (old == &init_mm) {
		local_irq_enable();
		return;
	}
	mmgrab(&init_mm);
	me->active_mm = &init_mm;
	switch_mm_irqs_off(old, &init_mm, me);
	local_irq_enable();
	mmdrop(old);
}
