// The platform's BLAKE2s compression, called by the BLAKE2s library for every block.
//
// The SSSE3 and AVX-512 routines run only inside kernel vector sections, which this kernel
// does not have yet: their switches (enable counts, set only at start-up) stay off, and
// every call takes the portable routine, with results identical to the vector forms.
#include <orvex/compiler.h>
#include <orvex/crypto/blake2s.h>
#include <orvex/init.h>

extern "C" {

int blake2s_use_ssse3 __ro_after_init;
int blake2s_use_avx512 __ro_after_init;

void blake2s_compress(struct blake2s_state *state, const u8 *block, size_t nblocks, const u32 inc)
{
	blake2s_compress_generic(state, block, nblocks, inc);
}

} // extern "C"
