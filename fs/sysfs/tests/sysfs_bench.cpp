// Cost of sysfs, in time-stamp counter cycles: reading one attribute (open, read, close)
// beside reading a seq_file of the same text without a file behind it, and reference pairs
// on a kernel object.
#include "fs/kernfs/tests/kernfs_fixture.h"
#include <orvex/kobject.h>
#include <orvex/seq_file.h>
#include <orvex/uio.h>

KBENCH_SUITE(sysfs_bench, KTEST_LATE);

using namespace kernfs_fixture;

namespace {

constexpr int ROUNDS = 1000;

ssize_t value_show(struct kobject *, struct kobj_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", 12345); }
struct kobj_attribute value_attr = { { "value", 0444 }, value_show, nullptr };

void *one_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *one_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
void one_stop(struct seq_file *, void *) {}
int one_show(struct seq_file *m, void *)
{
	seq_printf(m, "%d\n", 12345);
	return 0;
}
const struct seq_operations one_ops = { one_start, one_stop, one_next, one_show };

} // namespace

KTEST(sysfs_bench, attribute_read)
{
	struct file_system_type *type = get_fs_type("sysfs");
	KTEST_ASSERT_TRUE(t, type);
	struct kobject *kobj = kobject_create_and_add("ktest_bench", nullptr);
	KTEST_ASSERT_TRUE(t, kobj);
	KTEST_ASSERT_EQ(t, sysfs_create_file(kobj, &value_attr.attr), 0);
	u64 attr_cycles = 0, seq_cycles = 0;
	{
		mounted m(type);
		KTEST_ASSERT_TRUE(t, m.mnt);
		struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, "value");
		KTEST_ASSERT_TRUE(t, kn);
		char buf[16];
		u64 start = ktest_cycles();
		for (int i = 0; i < ROUNDS; i++) {
			struct file *f = m.open(kn, O_RDONLY);
			if (IS_ERR(f))
				break;
			read_at(f, buf, sizeof(buf));
			__fput_sync(f);
		}
		attr_cycles = ktest_cycles() - start;
		kernfs_put(kn);

		struct file *file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, file);
		start = ktest_cycles();
		for (int i = 0; i < ROUNDS; i++) {
			file->private_data = nullptr;
			if (seq_open(file, &one_ops))
				break;
			struct kvec kv = { buf, sizeof(buf) };
			struct iov_iter iter;
			struct kiocb kiocb;
			init_sync_kiocb(&kiocb, file);
			iov_iter_kvec(&iter, ITER_DEST, &kv, 1, sizeof(buf));
			seq_read_iter(&kiocb, &iter);
			seq_release(nullptr, file);
		}
		seq_cycles = ktest_cycles() - start;
		kfree(file);
	}
	kobject_put(kobj);
	put_filesystem(type);
	ktest_bench_report(t, "attribute_open_read_close", attr_cycles / ROUNDS, "cycles");
	ktest_bench_report(t, "seq_file_same_text", seq_cycles / ROUNDS, "cycles");
}

KTEST(sysfs_bench, kobject_reference_pairs)
{
	struct kobject *kobj = kobject_create_and_add("ktest_bench_refs", nullptr);
	KTEST_ASSERT_TRUE(t, kobj);
	constexpr int PAIRS = 100000;
	u64 start = ktest_cycles();
	for (int i = 0; i < PAIRS; i++)
		kobject_put(kobject_get(kobj));
	u64 cycles = ktest_cycles() - start;
	kobject_put(kobj);
	ktest_bench_report(t, "kobject_get_put_pair", cycles / PAIRS, "cycles");
}
