// The stack depot: stack traces stored once each and named by a 32-bit handle, for records
// (such as the slab allocator's owner tracking) that keep a trace without its room.
#pragma once
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/refcount.h>
#include <orvex/types.h>

typedef u32 depot_stack_handle_t;

constexpr unsigned int STACK_DEPOT_EXTRA_BITS = 5;
constexpr unsigned int DEPOT_POOL_INDEX_BITS = 17;
constexpr unsigned int DEPOT_OFFSET_BITS = 10;
constexpr unsigned int DEPOT_STACK_ALIGN = 4; // records are placed in 16-byte units
constexpr unsigned int DEPOT_POOL_ORDER = 2;
constexpr unsigned long DEPOT_POOL_SIZE = 4096UL << DEPOT_POOL_ORDER;
constexpr unsigned int DEPOT_MAX_POOLS = 8192;
constexpr unsigned int STACK_DEPOT_MAX_FRAMES = 64;

// Depot flags.
constexpr unsigned int STACK_DEPOT_FLAG_CAN_ALLOC = 1U << 0;
constexpr unsigned int STACK_DEPOT_FLAG_GET = 1U << 1;
constexpr unsigned int STACK_DEPOT_FLAGS_MASK = STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET;

union handle_parts {
	depot_stack_handle_t handle;
	struct {
		u32 pool_index_plus_1 : DEPOT_POOL_INDEX_BITS;
		u32 offset : DEPOT_OFFSET_BITS;
		u32 extra : STACK_DEPOT_EXTRA_BITS;
	};
};
static_assert(sizeof(union handle_parts) == 4);

struct stack_record {
	struct list_head hash_list; // link in its hash bucket
	u32 hash;
	u32 size;		      // frames
	union handle_parts handle;
	refcount_t count;	      // REFCOUNT_SATURATED: persistent; 0: free
	union {
		unsigned long entries[STACK_DEPOT_MAX_FRAMES];
		struct {
			struct list_head free_list;
			unsigned long rcu_state; // grace-period cookie taken at the free
		};
	};
};
static_assert(sizeof(struct stack_record) == 544);

enum depot_counter_id {
	DEPOT_COUNTER_REFD_ALLOCS,
	DEPOT_COUNTER_REFD_FREES,
	DEPOT_COUNTER_REFD_INUSE,
	DEPOT_COUNTER_FREELIST_SIZE,
	DEPOT_COUNTER_PERSIST_COUNT,
	DEPOT_COUNTER_PERSIST_BYTES,
	DEPOT_COUNTER_COUNT,
};

__BEGIN_DECLS
extern bool stack_depot_disabled;
extern bool __stack_depot_early_init_requested;
extern bool __stack_depot_early_init_passed;

depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries,
					    gfp_t alloc_flags, unsigned int depot_flags);
depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries,
				      gfp_t alloc_flags);
unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries);
void stack_depot_print(depot_stack_handle_t stack);
int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces);
void stack_depot_put(depot_stack_handle_t handle);
struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle);
depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle, unsigned int extra_bits);
unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle);
void stack_depot_request_early_init(void);
int stack_depot_early_init(void);
int stack_depot_init(void);
// The six counters, in the order of their names.
long stack_depot_counter(enum depot_counter_id id);
int stack_depot_pools(void);
__END_DECLS
