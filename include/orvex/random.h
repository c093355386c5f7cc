// The kernel's random numbers: the cryptographic generator (get_random_*), its entropy
// inputs, and the fast non-cryptographic generator over a caller-owned state (prandom_*).
#pragma once
#include <orvex/types.h>

struct gendisk;
struct iov_iter;
struct file_operations;
struct notifier_block;

// The fast generator's state; valid states have s1 >= 2, s2 >= 8, s3 >= 16, s4 >= 128.
struct rnd_state {
	u32 s1, s2, s3, s4;
};

// What the generator shares with the user-space fast path.
struct vdso_rng_data {
	u64 generation; // the base generation + 1, set at every reseed
	u8 is_ready;	// 1 once the generator is ready
};

__BEGIN_DECLS

void get_random_bytes(void *buf, size_t len);
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
u32 __get_random_u32_below(u32 ceil);
bool rng_is_initialized(void);
// 0 once the generator is ready, or the error of an interrupted wait.
int wait_for_random_bytes(void);
// Output into a user-space destination: the bytes written, or -EFAULT when none were.
ssize_t get_random_bytes_user(struct iov_iter *iter);
extern const struct file_operations random_fops, urandom_fops;
int execute_with_initialized_rng(struct notifier_block *nb);

void random_init_early(const char *command_line);
void random_init(void);
int random_prepare_cpu(unsigned int cpu);
int random_online_cpu(unsigned int cpu);

void add_device_randomness(const void *buf, size_t len);
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_disk_randomness(struct gendisk *disk);
void rand_initialize_disk(struct gendisk *disk);
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after);
void add_bootloader_randomness(const void *buf, size_t len);
void add_vmfork_randomness(const void *unique_vm_id, size_t len);
int register_random_vmfork_notifier(struct notifier_block *nb);
int unregister_random_vmfork_notifier(struct notifier_block *nb);

u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
void prandom_seed_full_state(struct rnd_state *pcpu_state);

extern struct vdso_rng_data _vdso_rng_data;

__END_DECLS

static inline unsigned long get_random_long(void) { return get_random_u64(); }

// A uniform value in [0, ceil). Constant bounds use the narrow batches inline.
static __always_inline u32 get_random_u32_below(u32 ceil)
{
	if (!__builtin_constant_p(ceil))
		return __get_random_u32_below(ceil);
	if (ceil <= 1)
		return 0;
	if (ceil <= 1U << 8) {
		u32 mult = ceil * get_random_u8();
		if (!(ceil & (ceil - 1)))
			return mult >> 8;
		while ((u8)mult < (1U << 8) % ceil)
			mult = ceil * get_random_u8();
		return mult >> 8;
	}
	if (ceil <= 1U << 16) {
		u32 mult = ceil * get_random_u16();
		if (!(ceil & (ceil - 1)))
			return mult >> 16;
		while ((u16)mult < (1U << 16) % ceil)
			mult = ceil * get_random_u16();
		return mult >> 16;
	}
	return __get_random_u32_below(ceil);
}
