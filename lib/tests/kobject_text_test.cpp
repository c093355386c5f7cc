// Bounded text buffers, the bitmap text forms and counted lists: the table of seq_buf
// appends, hex-mask and list parsing with their error rows, the page-limited printers, and
// a walker that keeps a deleted node linked while a remover waits for it.
#include "testing/ktest/ktest.h"
#include <orvex/bitmap.h>
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/klist.h>
#include <orvex/kthread.h>
#include <orvex/sched.h>
#include <orvex/seq_buf.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(kobject, KTEST_LATE);

KTEST(kobject, seq_buf_appends)
{
	enum op { PUTS, PUTC, PRINTF, HEX };
	static const struct {
		size_t size, len; // the buffer and what is already used
		op kind;
		const char *arg;
		int ret;
		size_t len_after; // size + 1 means overflowed
		const char *text;
	} cases[] = {
		{ 4, 0, PUTS, "abc", 0, 3, "abc" },    // text and NUL take all 4 bytes
		{ 4, 0, PUTS, "abcd", -1, 5, "" },     // no room for the NUL
		{ 8, 6, PRINTF, "ab", -1, 9, "" },     // exactly 2 free: the terminator does not fit
		{ 8, 5, PRINTF, "ab", 0, 7, "ab" },
		{ 1, 0, PUTC, "x", 0, 1, "x" },
		{ 1, 1, PUTC, "x", -1, 2, "" },
		{ 16, 0, HEX, "\x01\x02\x03", 0, 7, "030201 " },
		{ 6, 0, HEX, "\x01\x02\x03", -1, 7, "" },
	};
	for (const auto &c : cases) {
		char buf[16] = {};
		struct seq_buf s;
		seq_buf_init(&s, buf, c.size);
		s.len = c.len;
		int ret;
		switch (c.kind) {
		case PUTS: ret = seq_buf_puts(&s, c.arg); break;
		case PUTC: ret = seq_buf_putc(&s, (unsigned char)c.arg[0]); break;
		case PRINTF: ret = seq_buf_printf(&s, "%s", c.arg); break;
		default: ret = seq_buf_putmem_hex(&s, c.arg, (unsigned int)strlen(c.arg)); break;
		}
		if (ret != c.ret || s.len != c.len_after ||
		    (c.ret == 0 && memcmp(buf + c.len, c.text, strlen(c.text))))
			ktest_fail(t, __FILE__, __LINE__, "size %zu len %zu '%s': %d, len %zu", c.size,
				   c.len, c.arg, ret, s.len);
	}

	// Overflow is sticky: a byte that would fit still fails.
	char buf[4];
	struct seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, seq_buf_puts(&s, "abcd"), -1);
	KTEST_EXPECT_TRUE(t, seq_buf_has_overflowed(&s));
	KTEST_EXPECT_EQ(t, seq_buf_putc(&s, 'x'), -1);
	KTEST_EXPECT_EQ(t, seq_buf_used(&s), 4u);
	// A reset reuses it.
	seq_buf_clear(&s);
	KTEST_EXPECT_EQ(t, seq_buf_puts(&s, "ab"), 0);
	KTEST_EXPECT_STREQ(t, seq_buf_str(&s), "ab");
	// The user copy refuses a start at the used length.
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, buf, 2, 1), -EBUSY);
}

KTEST(kobject, bitmap_parse_forms)
{
	static const struct {
		bool list;
		const char *text;
		int nbits;
		int ret;
		u64 bits; // the result's low 64 bits when ret is 0
	} cases[] = {
		{ false, "ff,00000001", 64, 0, 0xff00000001ULL },
		{ false, "1ffffffff", 64, -EOVERFLOW, 0 }, // nine digits in one chunk
		{ false, "0x1", 64, -EINVAL, 0 },
		{ false, "f", 4, 0, 0xf },
		{ false, "1f", 4, -EOVERFLOW, 0 },
		{ false, "", 64, 0, 0 },
		{ false, "1,00000000,00000000", 64, -EOVERFLOW, 0 }, // a third chunk
		{ false, "3\n", 8, 0, 0x3 },
		{ true, "0-3,8", 16, 0, 0x10f },
		{ true, "0-15:2/4", 16, 0, 0x3333 },
		{ true, "N", 16, 0, 0x8000 },
		{ true, "all:1/2", 8, 0, 0x55 },
		{ true, "3-1", 16, -EINVAL, 0 },
		{ true, "0-16", 16, -ERANGE, 0 },
		{ true, "0-3:5/4", 16, -EINVAL, 0 },
		{ true, "1,,2", 16, 0, 0x6 },
		{ true, "4-N", 8, 0, 0xf0 },
		{ true, "2 5\n7", 8, 0, 0x24 }, // the newline ends the text
		{ true, "1-", 8, -EINVAL, 0 },
		{ true, "99999999999", 8, -EOVERFLOW, 0 },
		{ true, "0-7:0/0", 8, -EINVAL, 0 }, // a group of 0
	};
	for (const auto &c : cases) {
		unsigned long map[2] = { ~0UL, ~0UL };
		int ret = c.list ? bitmap_parselist(c.text, map, c.nbits)
				 : bitmap_parse(c.text, UINT_MAX, map, c.nbits);
		u64 got = map[0];
		if (c.nbits < 64)
			got &= (1ULL << c.nbits) - 1;
		if (ret != c.ret || (ret == 0 && got != c.bits))
			ktest_fail(t, __FILE__, __LINE__, "'%s' into %d bits: %d, %#llx", c.text,
				   c.nbits, ret, (unsigned long long)got);
	}
	// The hex form stops at buflen.
	unsigned long map = 0;
	KTEST_EXPECT_EQ(t, bitmap_parse("12", 1, &map, 8), 0);
	KTEST_EXPECT_EQ(t, map, 1ul);
}

KTEST(kobject, bitmap_print_forms)
{
	char *page = (char *)__get_free_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page);
	unsigned long map[2] = {};
	for (unsigned int b = 0; b < 128; b += 2)
		map[b / 64] |= 1UL << (b % 64);

	// 100 bytes before the page end: at most 99 characters and the NUL.
	char *near_end = page + PAGE_SIZE - 100;
	memset(near_end, 'x', 100);
	int n = bitmap_print_to_pagebuf(true, near_end, map, 128);
	KTEST_EXPECT_LE(t, n, 99);
	KTEST_EXPECT_EQ(t, (int)strlen(near_end), n);
	KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(false, page, map, 40), 12);
	KTEST_EXPECT_STREQ(t, page, "55,55555555\n");

	// The file-offset form serves the text with its NUL.
	unsigned long small = 0xf;
	char out[16];
	KTEST_EXPECT_EQ(t, bitmap_print_list_to_buf(out, &small, 8, 0, sizeof(out)), 5);
	KTEST_EXPECT_MEMEQ(t, out, "0-3\n", 5);
	KTEST_EXPECT_EQ(t, bitmap_print_list_to_buf(out, &small, 8, 4, sizeof(out)), 1);
	KTEST_EXPECT_EQ(t, bitmap_print_list_to_buf(out, &small, 8, 5, sizeof(out)), 0);
	KTEST_EXPECT_EQ(t, bitmap_print_bitmask_to_buf(out, &small, 8, 0, 2), 2);
	KTEST_EXPECT_MEMEQ(t, out, "0f", 2);
	free_page((unsigned long)page);
}

namespace {

struct counted_node {
	struct klist_node node;
	int id;
	int gets, puts;
};

void count_get(struct klist_node *n) { container_of(n, counted_node, node)->gets++; }
void count_put(struct klist_node *n) { container_of(n, counted_node, node)->puts++; }

struct remover {
	struct klist_node *node;
	struct completion done;
	int returned;
};

int remover_fn(void *arg)
{
	auto *r = static_cast<remover *>(arg);
	klist_remove(r->node);
	WRITE_ONCE(r->returned, 1);
	complete(&r->done);
	return 0;
}

bool node_dead(struct klist_node *n) { return (unsigned long)READ_ONCE(n->n_klist) & 1; }

} // namespace

KTEST(kobject, klist_walkers_keep_deleted_nodes)
{
	struct klist k;
	counted_node nodes[3] = {};
	klist_init(&k, count_get, count_put);
	for (int i = 0; i < 3; i++) {
		nodes[i].id = i;
		klist_add_tail(&nodes[i].node, &k);
		KTEST_EXPECT_EQ(t, nodes[i].gets, 1);
	}

	struct klist_iter it;
	klist_iter_init(&k, &it);
	struct klist_node *n = klist_next(&it);
	KTEST_ASSERT_TRUE(t, n == &nodes[0].node);
	// Deleting the node the walker stands on leaves it linked and attached.
	klist_del(n);
	KTEST_EXPECT_EQ(t, klist_node_attached(n), 1);
	KTEST_EXPECT_EQ(t, nodes[0].puts, 0);
	// The next step still finds the following node, and unlinks the dead one.
	n = klist_next(&it);
	KTEST_EXPECT_TRUE(t, n == &nodes[1].node);
	KTEST_EXPECT_EQ(t, klist_node_attached(&nodes[0].node), 0);
	KTEST_EXPECT_EQ(t, nodes[0].puts, 1);
	klist_iter_exit(&it);

	// Dead nodes are skipped; a list of dead nodes yields nothing at once.
	klist_del(&nodes[1].node);
	klist_iter_init(&k, &it);
	KTEST_EXPECT_TRUE(t, klist_next(&it) == &nodes[2].node);
	klist_iter_exit(&it);
	klist_del(&nodes[2].node);
	klist_iter_init(&k, &it);
	KTEST_EXPECT_TRUE(t, klist_next(&it) == nullptr);
	klist_iter_exit(&it);
	for (auto &c : nodes)
		KTEST_EXPECT_EQ(t, c.puts, 1);
	KTEST_EXPECT_TRUE(t, list_empty(&k.k_list));

	// A walker started on a node whose count is zero starts at the head.
	counted_node a = {}, b = {};
	klist_add_tail(&a.node, &k);
	klist_add_tail(&b.node, &k);
	refcount_set(&b.node.n_ref.refcount, 0);
	klist_iter_init_node(&k, &it, &b.node);
	KTEST_EXPECT_TRUE(t, it.i_cur == nullptr);
	KTEST_EXPECT_TRUE(t, klist_next(&it) == &a.node);
	klist_iter_exit(&it);
	refcount_set(&b.node.n_ref.refcount, 1);
	klist_del(&a.node);
	klist_del(&b.node);
}

KTEST(kobject, klist_remove_waits_for_walkers)
{
	struct klist k;
	counted_node nodes[2] = {};
	klist_init(&k, nullptr, count_put);
	klist_add_tail(&nodes[0].node, &k);
	klist_add_tail(&nodes[1].node, &k);

	struct klist_iter it;
	klist_iter_init(&k, &it);
	KTEST_ASSERT_TRUE(t, klist_next(&it) == &nodes[0].node);

	remover r = { &nodes[0].node, {}, 0 };
	init_completion(&r.done);
	struct task_struct *task = kthread_run(remover_fn, &r, "klist_remover");
	KTEST_ASSERT_TRUE(t, !IS_ERR(task));
	// Once the remover has killed the node it can only be asleep, waiting for this walker.
	while (!node_dead(&nodes[0].node))
		schedule();
	KTEST_EXPECT_EQ(t, READ_ONCE(r.returned), 0);
	KTEST_EXPECT_EQ(t, klist_node_attached(&nodes[0].node), 1);
	// The walker moves on: that step unlinks the node and wakes the remover.
	KTEST_EXPECT_TRUE(t, klist_next(&it) == &nodes[1].node);
	wait_for_completion(&r.done);
	KTEST_EXPECT_EQ(t, r.returned, 1);
	KTEST_EXPECT_EQ(t, nodes[0].puts, 1);
	klist_iter_exit(&it);
	klist_remove(&nodes[1].node); // no walker: returns at once
	KTEST_EXPECT_EQ(t, nodes[1].puts, 1);
}
