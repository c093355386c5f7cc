/* The signal frame seen from a program: the vector registers (YMM with AVX) and MXCSR of
 * the interrupted code survive a handler that overwrites them, after a signal taken at a
 * system call's return and after timer signals taken in a busy loop; the handler starts
 * from the initial FPU state; the C library's view of the frame (ucontext, fpregs and the
 * extended area that CPUID describes) holds the interrupted state, and an edit of XMM7 and
 * RIP there is what the code resumes with. */
#define _GNU_SOURCE
#include <cpuid.h>
#include <signal.h>
#include <stdint.h>
#include <sys/time.h>
#include <ucontext.h>
#include "../utest.h"

enum { NREGS = 16, REG_BYTES = 32 };

/* The system-call number of tgkill. */
enum { NR_TGKILL = 234 };

static int have_avx;
static uint32_t avx_offset; /* where the YMM upper halves sit in the extended area */
static uint8_t pattern[NREGS][REG_BYTES] __attribute__((aligned(32)));
static uint8_t result[NREGS][REG_BYTES] __attribute__((aligned(32)));
static uint8_t garbage[REG_BYTES] __attribute__((aligned(32)));

#define XMM_CLOBBERS                                                                         \
	"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",      \
		"xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

#define EACH_REG(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)
#define LOAD_X(n) "movdqu " #n "*32(%[in]), %%xmm" #n "\n\t"
#define STORE_X(n) "movdqu %%xmm" #n ", " #n "*32(%[out])\n\t"
#define LOAD_Y(n) "vmovdqu " #n "*32(%[in]), %%ymm" #n "\n\t"
#define STORE_Y(n) "vmovdqu %%ymm" #n ", " #n "*32(%[out])\n\t"
/* Loads or stores all sixteen registers, whole YMM registers when have_avx is set. */
#define LOAD_ALL                                                                             \
	"test %[avx], %[avx]\n\tjz 81f\n\t" EACH_REG(LOAD_Y) "jmp 82f\n81:\n\t"            \
		EACH_REG(LOAD_X) "82:\n\t"
#define STORE_ALL                                                                            \
	"test %[avx], %[avx]\n\tjz 83f\n\t" EACH_REG(STORE_Y) "jmp 84f\n83:\n\t"          \
		EACH_REG(STORE_X) "84:\n\t"
#define SMEAR_X(n) "movdqu (%[g]), %%xmm" #n "\n\t"
#define SMEAR_Y(n) "vmovdqu (%[g]), %%ymm" #n "\n\t"

static void detect_avx(void)
{
	unsigned int a, b, c, d;

	if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX))
		return;
	unsigned int lo, hi;
	__asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	if ((lo & 6) != 6)
		return;
	have_avx = 1;
	__cpuid_count(0xd, 2, a, b, c, d);
	avx_offset = b;
}

static void fill_pattern(unsigned int seed)
{
	for (int i = 0; i < NREGS; i++)
		for (int j = 0; j < REG_BYTES; j++)
			pattern[i][j] = (uint8_t)(seed + i * REG_BYTES + j + 1);
	memset(result, 0, sizeof(result));
	memset(garbage, 0xa5, sizeof(garbage));
}

/* The first register whose value differs from the pattern, or -1; only the low 16 bytes
 * count without AVX. */
static int first_changed(void)
{
	int bytes = have_avx ? REG_BYTES : 16;
	for (int i = 0; i < NREGS; i++)
		if (memcmp(pattern[i], result[i], bytes))
			return i;
	return -1;
}

static volatile int hits, hits_in_loop, handler_mxcsr, handler_xmm_nonzero;

/* Overwrites every vector register and MXCSR, as a handler may. */
static void smear(void)
{
	unsigned int mx = 0x7f80;
	if (have_avx)
		__asm__ volatile(EACH_REG(SMEAR_Y) : : [g] "r"(garbage) : XMM_CLOBBERS);
	else
		__asm__ volatile(EACH_REG(SMEAR_X) : : [g] "r"(garbage) : XMM_CLOBBERS);
	__asm__ volatile("ldmxcsr %0" : : "m"(mx));
}

/* What the handler found on entry: MXCSR and whether any XMM register held a value. */
static void note_entry_state(void)
{
	uint8_t regs[NREGS][16];
	unsigned int mx;
	__asm__ volatile("stmxcsr %0" : "=m"(mx));
	__asm__ volatile(
#define STORE_E(n) "movdqu %%xmm" #n ", " #n "*16(%[e])\n\t"
		EACH_REG(STORE_E)
#undef STORE_E
		: : [e] "r"(regs) : "memory");
	int nonzero = 0;
	for (int i = 0; i < NREGS; i++)
		for (int j = 0; j < 16; j++)
			nonzero |= regs[i][j];
	handler_mxcsr = (int)mx;
	handler_xmm_nonzero = nonzero;
}

static void on_usr1(int sig)
{
	(void)sig;
	note_entry_state();
	smear();
	hits++;
}

static void install(int sig, void (*fn)(int, siginfo_t *, void *))
{
	struct sigaction sa = { 0 };
	sa.sa_sigaction = fn;
	sa.sa_flags = SA_SIGINFO;
	sigaction(sig, &sa, NULL);
}

static void on_usr1_info(int sig, siginfo_t *si, void *ctx)
{
	(void)si;
	(void)ctx;
	on_usr1(sig);
}

/* The registers are loaded, the thread signals itself with tgkill straight from the
 * assembly (so nothing of the C library runs between), and stored after the return. */
static void __attribute__((noinline)) at_syscall_return(void)
{
	long nr = NR_TGKILL;
	long pid = getpid(), tid = gettid();
	unsigned int mx_in = 0x3f80, mx_out = 0, mx_default = 0x1f80;

	fill_pattern(0);
	hits = 0;
	install(SIGUSR1, on_usr1_info);
	__asm__ volatile("ldmxcsr %[mi]\n\t" LOAD_ALL "syscall\n\t" STORE_ALL
			 "stmxcsr %[mo]\n\tldmxcsr %[md]\n\t"
			 : "+a"(nr), [mo] "=m"(mx_out)
			 : "D"(pid), "S"(tid), "d"((long)SIGUSR1), [in] "r"(pattern), [out] "r"(result),
			   [avx] "r"(have_avx), [mi] "m"(mx_in), [md] "m"(mx_default)
			 : "rcx", "r11", "memory", "cc", XMM_CLOBBERS);
	signal(SIGUSR1, SIG_DFL);
	UTEST_CHECK("syscall_return", nr == 0 && hits == 1);
	int changed = first_changed();
	if (changed >= 0) {
		utest_fail("syscall_return", "register %d changed by the handler (avx %d)", changed,
			   have_avx);
		return;
	}
	if (mx_out != mx_in) {
		utest_fail("syscall_return", "MXCSR 0x%x after the handler, want 0x%x", mx_out, mx_in);
		return;
	}
	/* The handler starts from the initial state, not the interrupted code's. */
	if (handler_mxcsr != 0x1f80 || handler_xmm_nonzero) {
		utest_fail("syscall_return", "handler entered with MXCSR 0x%x, XMM %s",
			   handler_mxcsr, handler_xmm_nonzero ? "not clear" : "clear");
		return;
	}
	utest_ok("syscall_return");
}

extern char spin_start[], spin_end[];

static void on_alarm(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;
	char *rip = (char *)uc->uc_mcontext.gregs[REG_RIP];

	(void)sig;
	(void)si;
	smear();
	hits++;
	if (rip >= spin_start && rip < spin_end)
		hits_in_loop++;
}

/* A periodic real timer interrupts a loop that only compares a counter: each signal
 * arrives on an interrupt's return into the loop, with every vector register live. The
 * loop ends after 20 of them, or after a bound on its turns that a working timer never
 * reaches. */
static void __attribute__((noinline)) in_busy_loop(void)
{
	unsigned long turns = 1UL << 36;
	struct itimerval every = { { 0, 2000 }, { 0, 2000 } }, off = { { 0, 0 }, { 0, 0 } };

	fill_pattern(7);
	hits = hits_in_loop = 0;
	install(SIGALRM, on_alarm);
	UTEST_CHECK("busy_loop", setitimer(ITIMER_REAL, &every, NULL) == 0);
#define SPIN                                                                                 \
	".globl spin_start\n"                                                                \
	"spin_start:\n\t"                                                                    \
	"1: cmpl $20, %[n]\n\t"                                                              \
	"jae 2f\n\t"                                                                         \
	"dec %[t]\n\t"                                                                       \
	"jnz 1b\n"                                                                           \
	"2:\n"                                                                               \
	".globl spin_end\n"                                                                  \
	"spin_end:\n\t"
	__asm__ volatile(LOAD_ALL SPIN STORE_ALL
			 : [t] "+r"(turns)
			 : [n] "m"(hits_in_loop), [in] "r"(pattern), [out] "r"(result), [avx] "r"(have_avx)
			 : "memory", "cc", XMM_CLOBBERS);
	setitimer(ITIMER_REAL, &off, NULL);
	signal(SIGALRM, SIG_DFL);
	UTEST_CHECK("busy_loop", turns != 0 && hits_in_loop >= 20);
	int changed = first_changed();
	if (changed >= 0) {
		utest_fail("busy_loop", "register %d changed by a handler (avx %d, %d signals)",
			   changed, have_avx, hits);
		return;
	}
	utest_ok("busy_loop");
}

extern char ud2_site[];
static volatile int ill_problem;
static uint8_t xmm7_edit[16] = { 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };

/* Reads the interrupted state where the C library says it is and edits XMM7 and RIP. */
static void on_ill(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;
	fpregset_t fp = uc->uc_mcontext.fpregs;
	const uint8_t *area = (const uint8_t *)fp;
	uint32_t magic1, ext_size, xsize, magic2;
	uint64_t xfeatures, header;

	(void)sig;
	hits++;
	if (si->si_code != ILL_ILLOPN || si->si_addr != ud2_site ||
	    (char *)uc->uc_mcontext.gregs[REG_RIP] != ud2_site) {
		ill_problem = 1;
		return;
	}
	if (fp->mxcsr != 0x3f80) {
		ill_problem = 2;
		return;
	}
	for (int i = 0; i < NREGS; i++)
		if (memcmp(&fp->_xmm[i], pattern[i], 16)) {
			ill_problem = 10 + i;
			return;
		}
	if (have_avx) {
		memcpy(&magic1, area + 464, 4);
		memcpy(&ext_size, area + 468, 4);
		memcpy(&xfeatures, area + 472, 8);
		memcpy(&xsize, area + 480, 4);
		memcpy(&header, area + 512, 8);
		if (magic1 != 0x46505853 || xsize < 576 || ext_size != xsize + 4 ||
		    !(xfeatures & 4) || (header & 7) != 7) {
			ill_problem = 3;
			return;
		}
		memcpy(&magic2, area + xsize, 4);
		if (magic2 != 0x46505845) {
			ill_problem = 4;
			return;
		}
		for (int i = 0; i < NREGS; i++)
			if (memcmp(area + avx_offset + 16 * i, pattern[i] + 16, 16)) {
				ill_problem = 30 + i;
				return;
			}
	}
	memcpy(&fp->_xmm[7], xmm7_edit, 16);
	uc->uc_mcontext.gregs[REG_RIP] += 2;
}

static void __attribute__((noinline)) frame_edits(void)
{
	unsigned int mx_in = 0x3f80, mx_default = 0x1f80;

	fill_pattern(99);
	hits = ill_problem = 0;
	install(SIGILL, on_ill);
#define UD2 ".globl ud2_site\nud2_site:\n\tud2\n\t"
	__asm__ volatile("ldmxcsr %[mi]\n\t" LOAD_ALL UD2 STORE_ALL "ldmxcsr %[md]\n\t"
			 :
			 : [in] "r"(pattern), [out] "r"(result), [avx] "r"(have_avx), [mi] "m"(mx_in),
			   [md] "m"(mx_default)
			 : "memory", "cc", XMM_CLOBBERS);
	signal(SIGILL, SIG_DFL);
	UTEST_CHECK("frame_edits", hits == 1);
	if (ill_problem) {
		utest_fail("frame_edits", "the handler's view of the frame is wrong (%d)",
			   ill_problem);
		return;
	}
	/* XMM7's low half is the edit; its upper half and every other register the
	 * interrupted code's. */
	UTEST_CHECK("frame_edits", memcmp(result[7], xmm7_edit, 16) == 0);
	memcpy(pattern[7], xmm7_edit, 16);
	int changed = first_changed();
	if (changed >= 0) {
		utest_fail("frame_edits", "register %d not restored from the frame", changed);
		return;
	}
	utest_ok("frame_edits");
}

int main(void)
{
	utest_start("frames");
	detect_avx();
	at_syscall_return();
	in_busy_loop();
	frame_edits();
	return utest_end();
}
