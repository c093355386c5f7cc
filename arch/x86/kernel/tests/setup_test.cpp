// Architecture set-up steps that read the boot-parameter block: the loader identity, the
// root flags, the setup_data walks (with lists that loop or leave RAM) and the early
// allocation area. The block and the globals are saved and put back around each case.
#include <testing/ktest/ktest.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/head64.h>
#include <orvex/string.h>

KTEST_SUITE(setup, KTEST_BOOT);

extern "C" {
void copy_boot_params_settings(void);
void apply_root_flags(void);
void parse_setup_data(void);
void *extend_brk(size_t size, size_t align);
extern unsigned int bootloader_type, bootloader_version;
extern dev_t ROOT_DEV;
extern int root_mountflags;
extern unsigned long _brk_start, _brk_end;
}

namespace {

struct boot_params saved_bp;

// A setup_data node with its payload.
struct node_hdr {
	u64 next;
	u32 type;
	u32 len;
};
struct seed_node {
	struct node_hdr hdr;
	u8 seed[32];
} __packed;
static_assert(sizeof(struct node_hdr) == sizeof(struct setup_data));

alignas(16) struct seed_node nodes[3];

} // namespace

KTEST(setup, loader_identity)
{
	saved_bp = boot_params;
	boot_params.hdr.type_of_loader = 0xe5;
	boot_params.hdr.ext_loader_type = 2;
	boot_params.hdr.ext_loader_ver = 3;
	boot_params.hdr.root_dev = 0x0801;
	copy_boot_params_settings();
	KTEST_EXPECT_EQ(t, bootloader_type, 0x125U);
	KTEST_EXPECT_EQ(t, bootloader_version, 0x35U);
	KTEST_EXPECT_EQ(t, ROOT_DEV, (dev_t)((8 << 20) | 1));

	boot_params.hdr.type_of_loader = 0xb0;
	copy_boot_params_settings();
	KTEST_EXPECT_EQ(t, bootloader_type, 0xb0U);
	KTEST_EXPECT_EQ(t, bootloader_version, 0x30U);

	boot_params = saved_bp;
	copy_boot_params_settings();
}

KTEST(setup, root_flags)
{
	saved_bp = boot_params;
	int saved = root_mountflags;

	root_mountflags = 0x8001;
	boot_params.hdr.root_flags = 1;
	apply_root_flags();
	KTEST_EXPECT_EQ(t, root_mountflags, 0x8001);
	boot_params.hdr.root_flags = 0;
	apply_root_flags();
	KTEST_EXPECT_EQ(t, root_mountflags, 0x8000);

	root_mountflags = saved;
	boot_params = saved_bp;
}

KTEST(setup, setup_data_walks)
{
	saved_bp = boot_params;

	// A random seed is consumed once: its payload is wiped and its length cleared.
	memset(nodes, 0, sizeof(nodes));
	nodes[0].hdr = { __pa_symbol(&nodes[1]), SETUP_RNG_SEED, sizeof(nodes[0].seed) };
	memset(nodes[0].seed, 0xa5, sizeof(nodes[0].seed));
	nodes[1].hdr = { 0, SETUP_RNG_SEED, sizeof(nodes[1].seed) };
	memset(nodes[1].seed, 0x5a, sizeof(nodes[1].seed));
	boot_params.hdr.setup_data = __pa_symbol(&nodes[0]);
	parse_setup_data();
	static const u8 zero[32] = {};
	KTEST_EXPECT_EQ(t, nodes[0].hdr.len, 0U);
	KTEST_EXPECT_MEMEQ(t, nodes[0].seed, zero, sizeof(zero));
	KTEST_EXPECT_EQ(t, nodes[1].hdr.len, 0U);
	KTEST_EXPECT_MEMEQ(t, nodes[1].seed, zero, sizeof(zero));

	// A list that loops back on itself ends at the walk's bound.
	nodes[0].hdr = { __pa_symbol(&nodes[1]), SETUP_RNG_SEED, 0 };
	nodes[1].hdr = { __pa_symbol(&nodes[0]), SETUP_RNG_SEED, 0 };
	parse_setup_data();

	// A node outside RAM (here in the reserved window below 4 GiB) stops the walk before
	// it is touched; the node before it is still handled.
	nodes[0].hdr = { 0xfffff000ULL, SETUP_RNG_SEED, sizeof(nodes[0].seed) };
	memset(nodes[0].seed, 0xa5, sizeof(nodes[0].seed));
	parse_setup_data();
	KTEST_EXPECT_EQ(t, nodes[0].hdr.len, 0U);

	// A length that runs beyond RAM is refused as well.
	nodes[0].hdr = { 0, SETUP_RNG_SEED, 0xfffffff0U };
	parse_setup_data();
	KTEST_EXPECT_EQ(t, nodes[0].hdr.len, 0xfffffff0U);

	// The same list bounds hold for the map's reservation pass.
	static struct e820_table saved_map;
	saved_map = *e820_table;
	nodes[0].hdr = { __pa_symbol(&nodes[0]), 0x77, 0 };
	e820__reserve_setup_data();
	KTEST_EXPECT_EQ(t, e820__get_entry_type(__pa_symbol(&nodes[0]),
						__pa_symbol(&nodes[0]) + 16),
			(int)E820_TYPE_RESERVED_KERN);
	*e820_table = saved_map;

	boot_params = saved_bp;
}

KTEST(setup, extend_brk)
{
	unsigned long saved_end = _brk_end;
	KTEST_ASSERT_TRUE(t, _brk_start != 0);

	u8 *a = (u8 *)extend_brk(3, 1);
	u8 *b = (u8 *)extend_brk(64, 64);
	KTEST_EXPECT_EQ(t, (unsigned long)a, saved_end);
	KTEST_EXPECT_EQ(t, (unsigned long)b % 64, 0UL);
	KTEST_EXPECT_GE(t, (unsigned long)b, (unsigned long)a + 3);
	u8 ored = 0;
	for (int i = 0; i < 64; i++)
		ored |= b[i];
	KTEST_EXPECT_EQ(t, ored, 0);
	KTEST_EXPECT_LE(t, _brk_end, (unsigned long)__brk_limit);

	_brk_end = saved_end;
}
