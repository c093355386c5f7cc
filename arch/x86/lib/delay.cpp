// Busy-wait delays. The raw delay starts as a counting loop calibrated in loops per jiffy;
// the clock set-up switches it to the time-stamp counter once the counter's rate is known,
// and processors that can wait for a number of counter cycles in a low-power state use
// that instead.
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/panic.h>
#include <asm/cpufeature.h>
#include <asm/delay.h>
#include <asm/processor.h>

extern unsigned long loops_per_jiffy;

namespace {

void delay_loop(u64 loops)
{
	if (!loops)
		return;
	asm volatile("	.align 16\n"
		     "1:	dec %0\n"
		     "	jnz 1b\n"
		     : "+r"(loops)
		     :
		     : "cc");
}

// The counter read ordered after earlier instructions.
u64 rdtsc_ordered(void)
{
	u32 lo, hi;
	if (boot_cpu_has(X86_FEATURE_RDTSCP)) {
		u32 aux;
		asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(aux)::"memory");
	} else {
		asm volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi)::"memory");
	}
	return ((u64)hi << 32) | lo;
}

void delay_tsc(u64 cycles)
{
	u64 bclock = rdtsc_ordered();
	int cpu = smp_processor_id();

	for (;;) {
		u64 now = rdtsc_ordered();
		if (now - bclock >= cycles)
			break;
		asm volatile("pause" ::: "memory");
		// Moved to another processor: its counter may differ, so carry over the time
		// already waited and start again from that processor's counter.
		if (unlikely(cpu != smp_processor_id())) {
			u64 waited = now - bclock;
			cycles = cycles > waited ? cycles - waited : 0;
			cpu = smp_processor_id();
			bclock = rdtsc_ordered();
		}
	}
}

void (*delay_halt_fn)(u64 start, u64 cycles);

void delay_halt(u64 cycles)
{
	if (!cycles)
		return;
	u64 start = rdtsc_ordered();
	u64 end = start + cycles;
	for (;;) {
		delay_halt_fn(start, cycles);
		u64 now = rdtsc_ordered();
		if (now >= end || now - start >= cycles)
			break;
		cycles -= now - start;
		start = now;
	}
}

void delay_halt_tpause(u64 start, u64 cycles)
{
	u64 until = start + cycles;
	// TPAUSE with control 0 (the deeper optimised state) until the deadline in EDX:EAX.
	asm volatile(".byte 0x66, 0x0f, 0xae, 0xf1" /* tpause %ecx */
		     :
		     : "c"(0), "d"((u32)(until >> 32)), "a"((u32)until)
		     : "memory", "cc");
}

void delay_halt_mwaitx(u64, u64 cycles)
{
	u64 timer = cycles > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : cycles;
	// Arm the monitor on this processor's task-state segment: nothing writes it, so only
	// the timer ends the wait.
	const void *addr = &cpu_data(smp_processor_id());
	asm volatile(".byte 0x0f, 0x01, 0xfa" /* monitorx %rax, %ecx, %edx */
		     :
		     : "a"(addr), "c"(0), "d"(0));
	asm volatile(".byte 0x0f, 0x01, 0xfb" /* mwaitx %eax, %ebx, %ecx */
		     :
		     : "a"(0xF0), "b"((u32)timer), "c"(2)
		     : "memory");
}

void (*delay_fn)(u64) = delay_loop;

} // namespace

extern "C" {

bool delay_uses_loop(void)
{
	return delay_fn == delay_loop;
}

void use_tsc_delay(void)
{
	if (delay_fn == delay_loop)
		delay_fn = delay_tsc;
}

void use_tpause_delay(void)
{
	delay_halt_fn = delay_halt_tpause;
	delay_fn = delay_halt;
}

void use_mwaitx_delay(void)
{
	delay_halt_fn = delay_halt_mwaitx;
	delay_fn = delay_halt;
}

int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = rdtsc_ordered();
		return 0;
	}
	return -1;
}

void __delay(unsigned long loops)
{
	delay_fn(loops);
}

void __const_udelay(unsigned long xloops)
{
	unsigned long lpj = cpu_data(smp_processor_id()).loops_per_jiffy;
	if (!lpj)
		lpj = loops_per_jiffy;
	// 2^32 / 10^6 per microsecond times loops per second (250 jiffies, taken as 4 * 62):
	// the upper half of the product is the loop count.
	u64 product = (u64)(u32)(xloops * 4) * (u64)(u32)(lpj * (250 / 4));
	__delay((product >> 32) + 1);
}

void __udelay(unsigned long usecs)
{
	__const_udelay(usecs * 0x000010c7); // 2^32 / 10^6, rounded up
}

void __ndelay(unsigned long nsecs)
{
	__const_udelay(nsecs * 0x00005); // 2^32 / 10^9, rounded up
}

} // extern "C"
