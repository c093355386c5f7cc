// The vDSO's getrandom: random bytes from a per-thread state the caller keeps (a batch of
// unused bytes and a ChaCha20 key), refilled by expanding the key, without entering the
// kernel; a new key is fetched with the system call whenever the kernel's generator moved on
// (its generation in the vvar page changed). Anything unusual goes to the system call.
#include <orvex/types.h>
#include <orvex/vdso_datapage.h>

extern "C" struct vdso_data_page vvar_page __attribute__((visibility("hidden")));
extern "C" struct vdso_data_page timens_page __attribute__((visibility("hidden")));

namespace {

constexpr long NR_getrandom = 318;
constexpr unsigned int STATE_SIZE = 144;
constexpr unsigned int BATCH = 96;
constexpr unsigned int KEY = 32;
constexpr unsigned long MAX_LEN = 0x7ffff000UL;
constexpr unsigned int KNOWN_FLAGS = 7;

struct vgetrandom_opaque_params {
	u32 size_of_opaque_state;
	u32 mmap_prot;
	u32 mmap_flags;
	u32 reserved[13];
};
static_assert(sizeof(struct vgetrandom_opaque_params) == 64);

// The caller's state: the batch and the key share the first 128 bytes, refilled together.
struct vgetrandom_state {
	union {
		struct {
			u8 batch[BATCH];
			u32 key[KEY / 4];
		};
		u8 batch_key[BATCH + KEY];
	};
	u64 generation;
	u8 pos;
	bool in_use;
	u8 pad[6];
};
static_assert(sizeof(struct vgetrandom_state) == STATE_SIZE);
static_assert(__builtin_offsetof(struct vgetrandom_state, generation) == 128);
static_assert(__builtin_offsetof(struct vgetrandom_state, pos) == 136);
static_assert(__builtin_offsetof(struct vgetrandom_state, in_use) == 137);

// The kernel's generator word: generation (u64) and readiness (u8).
struct rng_word {
	u64 generation;
	u8 is_ready;
};

inline long syscall3(long nr, long a, long b, long c)
{
	long ret;
	asm volatile("syscall"
		     : "=a"(ret)
		     : "0"(nr), "D"(a), "S"(b), "d"(c)
		     : "rcx", "r11", "memory");
	return ret;
}

inline u32 rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

#define QR(a, b, c, d)                        \
	do {                                  \
		a += b; d ^= a; d = rotl(d, 16); \
		c += d; b ^= c; b = rotl(b, 12); \
		a += b; d ^= a; d = rotl(d, 8);  \
		c += d; b ^= c; b = rotl(b, 7);  \
	} while (0)

// nblocks ChaCha20 blocks of key, counter from 0, zero nonce, into dst.
void chacha20_blocks(u8 *dst, const u32 *key, unsigned long nblocks)
{
	u32 in[16] = { 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1], key[2],
		       key[3], key[4], key[5], key[6], key[7], 0, 0, 0, 0 };
	for (unsigned long blk = 0; blk < nblocks; blk++) {
		u32 x[16];
		for (int i = 0; i < 16; i++)
			x[i] = in[i];
		for (int r = 0; r < 10; r++) {
			QR(x[0], x[4], x[8], x[12]);
			QR(x[1], x[5], x[9], x[13]);
			QR(x[2], x[6], x[10], x[14]);
			QR(x[3], x[7], x[11], x[15]);
			QR(x[0], x[5], x[10], x[15]);
			QR(x[1], x[6], x[11], x[12]);
			QR(x[2], x[7], x[8], x[13]);
			QR(x[3], x[4], x[9], x[14]);
		}
		for (int i = 0; i < 16; i++) {
			u32 v = x[i] + in[i];
			dst[4 * i] = (u8)v;
			dst[4 * i + 1] = (u8)(v >> 8);
			dst[4 * i + 2] = (u8)(v >> 16);
			dst[4 * i + 3] = (u8)(v >> 24);
		}
		dst += 64;
		// The 64-bit block counter.
		if (++in[12] == 0)
			in[13]++;
	}
	// No key or output words stay behind in this frame.
	for (int i = 0; i < 16; i++)
		((volatile u32 *)in)[i] = 0;
}

inline const struct rng_word *rng_data(void)
{
	const struct vdso_data *vd = vvar_page.data;
	const struct vdso_data_page *pg =
		vd->clock_mode == VDSO_CLOCKMODE_TIMENS_MODE ? &timens_page : &vvar_page;
	return (const struct rng_word *)pg->rng;
}

} // namespace

extern "C" {

long __vdso_getrandom(void *buffer, unsigned long len, unsigned int flags, void *opaque_state,
		      unsigned long opaque_len)
{
	const struct rng_word *rng = rng_data();
	auto *state = (struct vgetrandom_state *)opaque_state;

	// The parameter query: how large a state is and how to allocate it.
	if (opaque_len == ~0UL && !buffer && !len && !flags) {
		auto *params = (struct vgetrandom_opaque_params *)opaque_state;
		params->size_of_opaque_state = STATE_SIZE;
		params->mmap_prot = 3;
		params->mmap_flags = 0x28;
		for (int i = 0; i < 13; i++)
			((volatile u32 *)params->reserved)[i] = 0;
		return 0;
	}
	// A state must not cross a page.
	if (((unsigned long)opaque_state & 0xfff) + STATE_SIZE > 4096)
		return -14;
	if (opaque_len != STATE_SIZE || flags > KNOWN_FLAGS ||
	    !__atomic_load_n(&rng->is_ready, __ATOMIC_RELAXED))
		goto fallback;
	if (!len)
		return 0;
	// Re-entered (a signal handler) while the state is busy.
	if (__atomic_load_n(&state->in_use, __ATOMIC_RELAXED))
		goto fallback;
	__atomic_store_n(&state->in_use, true, __ATOMIC_RELAXED);
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	{
		unsigned long orig_len = len < MAX_LEN ? len : MAX_LEN;
		for (int pass = 0; pass < 2; pass++) {
			u8 *out = (u8 *)buffer;
			unsigned long left = orig_len;
			u64 current_generation = __atomic_load_n(&rng->generation, __ATOMIC_ACQUIRE);
			if (state->generation != current_generation) {
				state->generation = current_generation;
				long got = syscall3(NR_getrandom, (long)state->key, KEY, 0);
				if (got != (long)KEY) {
					state->generation = 0;
					__atomic_signal_fence(__ATOMIC_SEQ_CST);
					__atomic_store_n(&state->in_use, false, __ATOMIC_RELAXED);
					goto fallback;
				}
				state->pos = BATCH;
			}
			for (;;) {
				unsigned long n = BATCH - state->pos;
				if (n > left)
					n = left;
				for (unsigned long i = 0; i < n; i++) {
					out[i] = state->batch[state->pos + i];
					((volatile u8 *)state->batch)[state->pos + i] = 0;
				}
				out += n;
				left -= n;
				state->pos = (u8)(state->pos + n);
				if (!left)
					break;
				if (left >= 64) {
					unsigned long blocks = left / 64;
					chacha20_blocks(out, state->key, blocks);
					out += blocks * 64;
					left -= blocks * 64;
				}
				// A new batch and a new key over the old ones.
				u8 fresh[128];
				chacha20_blocks(fresh, state->key, 2);
				for (unsigned int i = 0; i < BATCH + KEY; i++) {
					state->batch_key[i] = fresh[i];
					((volatile u8 *)fresh)[i] = 0;
				}
				state->pos = 0;
			}
			__atomic_signal_fence(__ATOMIC_SEQ_CST);
			if (__atomic_load_n(&rng->generation, __ATOMIC_ACQUIRE) == current_generation) {
				__atomic_store_n(&state->in_use, false, __ATOMIC_RELAXED);
				return (long)orig_len;
			}
		}
		// The generator moved on twice meanwhile.
		__atomic_store_n(&state->in_use, false, __ATOMIC_RELAXED);
	}
fallback:
	return syscall3(NR_getrandom, (long)buffer, (long)len, flags);
}
long getrandom(void *, unsigned long, unsigned int, void *, unsigned long)
	__attribute__((weak, alias("__vdso_getrandom")));

} // extern "C"
