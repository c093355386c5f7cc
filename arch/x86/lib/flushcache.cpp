// Persistent-memory copies: non-temporal stores for the aligned body, and cache-line
// write-back for the bytes copied through the cache.
#include <asm/cpufeature.h>
#include <asm/flushcache.h>
#include <asm/processor.h>
#include <orvex/string.h>

namespace {

void write_back_line(void *p)
{
	if (boot_cpu_has(X86_FEATURE_CLWB))
		asm volatile("clwb %0" : "+m"(*(volatile char *)p));
	else if (boot_cpu_has(X86_FEATURE_CLFLUSHOPT))
		asm volatile("clflushopt %0" : "+m"(*(volatile char *)p));
	else
		asm volatile("clflush %0" : "+m"(*(volatile char *)p));
}

void movnti8(void *dst, const void *src)
{
	u64 v;
	memcpy(&v, src, 8);
	asm volatile("movnti %1, %0" : "=m"(*(u64 *)dst) : "r"(v));
}

void movnti4(void *dst, const void *src)
{
	u32 v;
	memcpy(&v, src, 4);
	asm volatile("movnti %1, %0" : "=m"(*(u32 *)dst) : "r"(v));
}

} // namespace

extern "C" {

void clean_cache_range(void *addr, size_t size)
{
	unsigned long line = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	char *end = (char *)addr + size;
	for (char *p = (char *)((unsigned long)addr & ~(line - 1)); p < end; p += line)
		write_back_line(p);
}

void arch_wb_cache_pmem(void *addr, size_t size)
{
	clean_cache_range(addr, size);
}

void __memcpy_flushcache(void *_dst, const void *_src, size_t size)
{
	char *dst = (char *)_dst;
	const char *src = (const char *)_src;

	if ((unsigned long)dst & 7) {
		size_t len = 8 - ((unsigned long)dst & 7);
		if (len > size)
			len = size;
		memcpy(dst, src, len);
		clean_cache_range(dst, len);
		dst += len;
		src += len;
		size -= len;
	}
	for (; size >= 32; size -= 32, dst += 32, src += 32)
		for (int i = 0; i < 32; i += 8)
			movnti8(dst + i, src + i);
	for (; size >= 8; size -= 8, dst += 8, src += 8)
		movnti8(dst, src);
	if (size >= 4) {
		movnti4(dst, src);
		dst += 4;
		src += 4;
		size -= 4;
	}
	if (size) {
		memcpy(dst, src, size);
		clean_cache_range(dst, size);
	}
}

} // extern "C"
