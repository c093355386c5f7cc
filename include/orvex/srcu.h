// Sleepable RCU: read-side sections that may block, and waiting for all sections of one
// domain that began before the wait.
#pragma once
#include <orvex/types.h>

struct srcu_struct {
	unsigned long lock_count[2];   // read sections entered, per index
	unsigned long unlock_count[2]; // read sections left, per index
	unsigned int idx;              // index new readers use (low bit)
};

#define __SRCU_STRUCT_INIT(name) { { 0, 0 }, { 0, 0 }, 0 }
#define DEFINE_SRCU(name) struct srcu_struct name = __SRCU_STRUCT_INIT(name)
#define DEFINE_STATIC_SRCU(name) static struct srcu_struct name = __SRCU_STRUCT_INIT(name)

__BEGIN_DECLS
int init_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void synchronize_srcu(struct srcu_struct *ssp);
__END_DECLS

static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	return __srcu_read_lock(ssp);
}
static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	__srcu_read_unlock(ssp, idx);
}
