// What the pieces of the notification core share.
#pragma once
#include <orvex/fs.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/srcu.h>

extern struct srcu_struct fsnotify_mark_srcu;
extern struct kmem_cache *fsnotify_mark_connector_cachep;

static inline struct fsnotify_sb_info *fsnotify_sb_info(const struct super_block *sb)
{
	return (struct fsnotify_sb_info *)__atomic_load_n(&sb->s_fsnotify_info, __ATOMIC_ACQUIRE);
}

// Sleeps until *counter reaches 0; the counter's owner wakes it with wake_up_var.
void fsnotify_wait_counter_zero(long *counter);
