// Waits on a bit of a word or on a variable, through one shared table of hashed wait queues.
#pragma once
#include <orvex/wait.h>

struct wait_bit_key {
	unsigned long *flags; // the word, or the variable's address
	int bit_nr;	      // -1 for a variable wait
	unsigned long timeout; // absolute jiffies, for timed waits
};

struct wait_bit_queue_entry {
	struct wait_bit_key key;
	struct wait_queue_entry wq_entry;
};

typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);

__BEGIN_DECLS
struct wait_queue_head *bit_waitqueue(unsigned long *word, int bit);
struct wait_queue_head *__var_waitqueue(void *p);
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags);
int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f *action,
			    unsigned int mode);
int out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f *action,
				    unsigned int mode, unsigned long timeout);
int out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f *action,
				 unsigned int mode);
void __wake_up_bit(struct wait_queue_head *wq_head, unsigned long *word, int bit);
void wake_up_bit(unsigned long *word, int bit);
void wake_up_var(void *var);
int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
int var_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
int bit_wait_io_timeout(struct wait_bit_key *key, int mode);
__END_DECLS

static inline int wait_on_bit(unsigned long *word, int bit, unsigned int mode)
{
	if (!__atomic_load_n(word, __ATOMIC_ACQUIRE) || !((*word >> bit) & 1))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned int mode)
{
	if (!((__atomic_fetch_or(word, 1UL << bit, __ATOMIC_ACQUIRE) >> bit) & 1))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
