// The vDSO's getrandom: random bytes for a caller-kept state, through the system call.
#include <orvex/types.h>
#include <orvex/vdso_datapage.h>

namespace {

constexpr long NR_getrandom = 318;
constexpr unsigned int STATE_SIZE = 144;

struct vgetrandom_opaque_params {
	u32 size_of_opaque_state;
	u32 mmap_prot;
	u32 mmap_flags;
	u32 reserved[13];
};
static_assert(sizeof(struct vgetrandom_opaque_params) == 64);

inline long syscall3(long nr, long a, long b, long c)
{
	long ret;
	asm volatile("syscall"
		     : "=a"(ret)
		     : "0"(nr), "D"(a), "S"(b), "d"(c)
		     : "rcx", "r11", "memory");
	return ret;
}

} // namespace

extern "C" {

long __vdso_getrandom(void *buffer, unsigned long len, unsigned int flags, void *opaque_state,
		      unsigned long opaque_len)
{
	// The parameter query: how large a state is and how to allocate it.
	if (opaque_len == ~0UL && !buffer && !len && !flags) {
		auto *params = (struct vgetrandom_opaque_params *)opaque_state;
		params->size_of_opaque_state = STATE_SIZE;
		params->mmap_prot = 3;
		params->mmap_flags = 0x28;
		for (u32 &r : params->reserved)
			r = 0;
		return 0;
	}
	// A state must not cross a page.
	if (((unsigned long)opaque_state & 0xfff) + STATE_SIZE > 4096)
		return -14;
	return syscall3(NR_getrandom, (long)buffer, (long)len, flags);
}
long getrandom(void *, unsigned long, unsigned int, void *, unsigned long)
	__attribute__((weak, alias("__vdso_getrandom")));

} // extern "C"
