// /proc/tty with terminal drivers registered by the test, and the flag words of the
// page-frame files for pages of known kinds.
#include "proc_fixture.h"
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kobj_map.h>
#include <orvex/mm.h>
#include <orvex/page-flags.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/tty.h>

extern "C" {
u64 stable_page_flags(const struct page *page);
extern unsigned long zero_pfn;
}

KTEST_SUITE(proc_tty, KTEST_LATE);

namespace {

constexpr size_t LISTING = 8192;
char listing[LISTING];

int probe_show(struct seq_file *m, void *v)
{
	auto *driver = (struct tty_driver *)v;
	seq_printf(m, "probe %s %u\n", driver->name, driver->num);
	return 0;
}

const struct tty_operations probe_ops = { .proc_show = probe_show };
const struct tty_operations silent_ops = {};

// A driver with no devices of its own, numbered from (major, minor) for num lines.
struct tty_driver *make_driver(const char *driver_name, const char *name, int major, int minor,
			       unsigned int num, short type, short subtype,
			       const struct tty_operations *ops)
{
	struct tty_driver *d = tty_alloc_driver(num, TTYDRV_DYNAMIC_DEV);
	if (IS_ERR(d))
		return d;
	d->driver_name = driver_name;
	d->name = name;
	d->major = major;
	d->minor_start = minor;
	d->type = type;
	d->subtype = subtype;
	d->ops = ops;
	int err = tty_register_driver(d);
	if (err) {
		tty_driver_kref_put(d);
		return (struct tty_driver *)ERR_PTR(err);
	}
	return d;
}

void drop_driver(struct tty_driver *d)
{
	tty_unregister_driver(d);
	tty_driver_kref_put(d);
}

// The listing line that begins with prefix, copied into line; false when there is none.
bool find_line(const char *text, const char *prefix, char *line, size_t size)
{
	size_t plen = strlen(prefix);
	for (const char *p = text; *p;) {
		const char *end = strchr(p, '\n');
		size_t len = end ? (size_t)(end - p) : strlen(p);
		if (len >= plen && !memcmp(p, prefix, plen) && len < size) {
			memcpy(line, p, len);
			line[len] = '\0';
			return true;
		}
		p += len + (end ? 1 : 0);
	}
	return false;
}

} // namespace

// A driver without a name is listed as "unknown"; its range crosses into the next major
// number and is shown as one line per major. It gets no status file.
KTEST(proc_tty, range_across_majors_unknown_name)
{
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct tty_driver *d = make_driver(nullptr, "ttyqx", 240, (int)MINORMASK - 5, 10,
					   TTYDRV_TYPE_PTY, PTY_SUBTYPE_SLAVE, &probe_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	KTEST_EXPECT_TRUE(t, d->proc_entry == nullptr);
	KTEST_EXPECT_TRUE(t, proc_fixture::read_file(mnt, "tty/drivers", listing, LISTING) > 0);
	char line[128];
	KTEST_EXPECT_TRUE(t, find_line(listing, "unknown              /dev/ttyqx    240 ", line,
				       sizeof(line)));
	KTEST_EXPECT_STREQ(t, line, "unknown              /dev/ttyqx    240 1048570-1048575 pty:slave");
	KTEST_EXPECT_TRUE(t, find_line(listing, "unknown              /dev/ttyqx    241 ", line,
				       sizeof(line)));
	KTEST_EXPECT_STREQ(t, line, "unknown              /dev/ttyqx    241 0-3 pty:slave");
	// The fixed lines still lead the listing.
	const char *first = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n";
	KTEST_EXPECT_TRUE(t, !strncmp(listing, first, strlen(first)));
	drop_driver(d);
	KTEST_EXPECT_TRUE(t, proc_fixture::read_file(mnt, "tty/drivers", listing, LISTING) > 0);
	KTEST_EXPECT_TRUE(t, !strstr(listing, "/dev/ttyqx"));
	kern_unmount(mnt);
}

// The type texts of a one-line driver, which shows major and minor without a range.
KTEST(proc_tty, single_line_type_texts)
{
	static const struct {
		short type, subtype;
		const char *text;
	} rows[] = {
		{ TTYDRV_TYPE_SYSTEM, SYSTEM_SUBTYPE_TTY, "system:/dev/tty" },
		{ TTYDRV_TYPE_SYSTEM, SYSTEM_SUBTYPE_CONSOLE, "system:vtmaster" },
		{ TTYDRV_TYPE_SYSTEM, SYSTEM_SUBTYPE_SYSCONS, "system:console" },
		{ TTYDRV_TYPE_SYSTEM, SYSTEM_SUBTYPE_SYSPTMX, "system" },
		{ TTYDRV_TYPE_CONSOLE, 0, "console" },
		{ TTYDRV_TYPE_SERIAL, SERIAL_SUBTYPE_NORMAL, "serial" },
		{ TTYDRV_TYPE_PTY, PTY_SUBTYPE_MASTER, "pty:master" },
		{ TTYDRV_TYPE_PTY, 0, "pty" },
		{ 7, 3, "type:7.3" },
	};
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	for (const auto &r : rows) {
		struct tty_driver *d =
			make_driver("qxone", "ttyqy", 0, 7, 1, r.type, r.subtype, &silent_ops);
		KTEST_ASSERT_TRUE(t, !IS_ERR(d));
		KTEST_EXPECT_TRUE(t, proc_fixture::read_file(mnt, "tty/drivers", listing, LISTING) > 0);
		char expected[128], line[128];
		snprintf(expected, sizeof(expected), "qxone                /dev/ttyqy    %3d       7 %s",
			 d->major, r.text);
		KTEST_EXPECT_TRUE(t, find_line(listing, "qxone ", line, sizeof(line)));
		KTEST_EXPECT_STREQ(t, line, expected);
		// Without a report there is no status file.
		KTEST_EXPECT_TRUE(t, d->proc_entry == nullptr);
		drop_driver(d);
	}
	kern_unmount(mnt);
}

// A named driver with a report gets /proc/tty/driver/<name> for as long as it is registered.
KTEST(proc_tty, status_file_follows_driver)
{
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct tty_driver *d =
		make_driver("qxprobe", "ttyqz", 0, 0, 3, TTYDRV_TYPE_SERIAL, 1, &probe_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	KTEST_EXPECT_TRUE(t, d->proc_entry != nullptr);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "tty/driver/qxprobe", listing, LISTING),
			(ssize_t)14);
	KTEST_EXPECT_STREQ(t, listing, "probe ttyqz 3\n");
	// A second registration of the file is not made.
	void *entry = d->proc_entry;
	proc_tty_register_driver(d);
	KTEST_EXPECT_TRUE(t, d->proc_entry == entry);
	drop_driver(d);
	KTEST_EXPECT_TRUE(t, d->proc_entry == nullptr);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "tty/driver/qxprobe", listing, LISTING),
			(ssize_t)-ENOENT);
	// Unregistering a driver without a file is ignored.
	proc_tty_unregister_driver(d);
	kern_unmount(mnt);
}

// The flag words of pages whose kind the test knows.
KTEST(proc_tty, page_flag_words)
{
	KTEST_EXPECT_EQ(t, stable_page_flags(nullptr), 1ULL << 20);
	u64 zero = stable_page_flags(pfn_to_page(zero_pfn));
	KTEST_EXPECT_TRUE(t, zero & (1ULL << 24));
	KTEST_EXPECT_FALSE(t, zero & (1ULL << 20));

	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KTEST_ASSERT_TRUE(t, head != nullptr);
	u64 h = stable_page_flags(head);
	KTEST_EXPECT_TRUE(t, h & (1ULL << 15));
	KTEST_EXPECT_FALSE(t, h & (1ULL << 16));
	for (int i = 1; i < 4; i++) {
		u64 w = stable_page_flags(head + i);
		KTEST_EXPECT_TRUE(t, w & (1ULL << 16));
		KTEST_EXPECT_FALSE(t, w & (1ULL << 15));
	}
	// Neither is free, mapped, on a list or a slab page.
	KTEST_EXPECT_EQ(t, h & ((1ULL << 10) | (1ULL << 11) | (1ULL << 5) | (1ULL << 7)), 0ULL);
	__free_pages(head, 2);

	struct page *single = alloc_pages(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, single != nullptr);
	KTEST_EXPECT_EQ(t, stable_page_flags(single) & ((1ULL << 15) | (1ULL << 16)), 0ULL);
	__free_pages(single, 0);

	void *obj = kmalloc(64, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, obj != nullptr);
	KTEST_EXPECT_TRUE(t, stable_page_flags(virt_to_page(obj)) & (1ULL << 7));
	kfree(obj);
}
