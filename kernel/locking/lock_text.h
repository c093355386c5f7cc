// Placement of the lock functions: every lock-taking entry point and every slow path lives
// in one text section, so that stack walkers can tell lock frames apart.
#pragma once
#include <orvex/compiler.h>

#define __lockfunc __section(".spinlock.text") noinline __no_lock_analysis
