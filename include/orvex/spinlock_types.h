// The raw spinlock type: a word that is 0 when free and 1 when held.
#pragma once
#include <orvex/types.h>

typedef struct raw_spinlock {
	unsigned int locked;
} raw_spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(lockname) { 0 }
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
