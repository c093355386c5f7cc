// The random value behind the address-space layout and the code-patching page: the kernel's
// own displacement mixed with RDRAND, the TSC or, lacking both, the PIT's running count.
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/head64.h>
#include <asm/io.h>
#include <asm/tsc.h>
#include <orvex/config.h>
#include <orvex/printk.h>
#include <orvex/types.h>

namespace {

bool rdrand_long(unsigned long *v)
{
	for (int retry = 0; retry < 10; retry++) {
		bool ok;
		asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

// The PIT channel 0 count through the read-back command, once its count is loaded.
u16 i8254(void)
{
	u16 timer;
	u8 status;

	do {
		outb(0xC2, 0x43);
		status = inb(0x40);
		timer = inb(0x40);
		timer |= (u16)(inb(0x40) << 8);
	} while (status & 0x40);
	return timer;
}

} // namespace

extern "C" unsigned long kaslr_get_random_long(const char *purpose)
{
	const unsigned long mix_const = 0x5d6008cbf3848dd3UL;
	unsigned long raw, random = (unsigned long)_text - __START_KERNEL;
	bool use_i8254 = true;

	if (purpose)
		early_printk("%s KASLR using", purpose);
	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		if (purpose)
			early_printk(" RDRAND");
		if (rdrand_long(&raw)) {
			random ^= raw;
			use_i8254 = false;
		}
	}
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		if (purpose)
			early_printk(" RDTSC");
		random ^= rdtsc();
		use_i8254 = false;
	}
	if (use_i8254) {
		if (purpose)
			early_printk(" i8254");
		random ^= i8254();
	}

	// Circular multiply: the two halves of the 128-bit product added.
	unsigned __int128 prod = (unsigned __int128)random * mix_const;
	random = (unsigned long)prod + (unsigned long)(prod >> 64);
	if (purpose)
		early_printk("...\n");
	return random;
}
