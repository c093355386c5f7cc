// Kernel-log dumpers: callbacks that receive the log on panic, oops, emergency restart or
// shutdown, and the iterator they read it with.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/list.h>

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_SHUTDOWN = 4,
	KMSG_DUMP_MAX = 5,
};

struct kmsg_dump_detail {
	enum kmsg_dump_reason reason;
	const char *description;
};

// A reader's window on the log: the next record to read and the end of the window.
struct kmsg_dump_iter {
	u64 cur_seq;
	u64 next_seq;
};

struct kmsg_dumper {
	struct list_head list;
	void (*dump)(struct kmsg_dumper *dumper, struct kmsg_dump_detail *detail);
	enum kmsg_dump_reason max_reason; // KMSG_DUMP_UNDEF: up to oops, or all with always_kmsg_dump
	bool registered;
};

__BEGIN_DECLS
void kmsg_dump_desc(enum kmsg_dump_reason reason, const char *desc);
// True when a record was read into line (or only measured, without a line).
bool kmsg_dump_get_line(struct kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len);
// True with the newest records that fit in buf; each call gives the next-older block.
bool kmsg_dump_get_buffer(struct kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out);
void kmsg_dump_rewind(struct kmsg_dump_iter *iter);
// 0, -EINVAL without a callback, -EBUSY when already registered.
int kmsg_dump_register(struct kmsg_dumper *dumper);
// 0, or -EINVAL when not registered; no dump runs through it afterwards.
int kmsg_dump_unregister(struct kmsg_dumper *dumper);
const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason);
__END_DECLS
