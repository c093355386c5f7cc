// 64-bit half of the boot stub: chooses where the kernel image goes, moves it there and
// returns its entry point. Runs on the stub's identity mapping of the first 4 GiB.
#include <orvex/types.h>

namespace {

// Filled in by the image tool.
struct image_record {
	char magic[8];
	u32 kernel_offset; // from the start of the payload (the stub's own load address)
	u32 kernel_filesz; // bytes of the flat image in the file
	u32 kernel_memsz;  // bytes it occupies once running (zero-initialised data included)
	u32 entry_offset;  // of startup_64 from the image start
	u64 link_phys;     // physical address the image was linked for
};

constexpr u64 ALIGN_2M = 0x200000;
constexpr u64 LIMIT_4G = 0x100000000ULL;
constexpr int MAX_SETUP_NODES = 256;
constexpr int MAX_E820 = 128;

struct range {
	u64 start, end;
};

struct __attribute__((packed)) e820_entry {
	u64 addr, size;
	u32 type;
};

template <typename T> T rd(u64 addr)
{
	return *reinterpret_cast<const volatile T *>(addr);
}

void serial_puts(const char *s)
{
	for (; *s; s++) {
		for (int i = 0; i < 100000; i++) {
			u8 lsr;
			asm volatile("inb %1, %0" : "=a"(lsr) : "Nd"((u16)0x3fd));
			if (lsr & 0x20)
				break;
		}
		asm volatile("outb %0, %1" ::"a"(*s), "Nd"((u16)0x3f8));
	}
}

[[noreturn]] void fail(const char *msg)
{
	serial_puts("boot stub: ");
	serial_puts(msg);
	serial_puts("\r\n");
	for (;;)
		asm volatile("cli; hlt");
}

bool overlaps(u64 s, u64 e, const range *r, int n)
{
	for (int i = 0; i < n; i++)
		if (s < r[i].end && r[i].start < e)
			return true;
	return false;
}

// True when [s, e) lies inside the union of the map's usable entries.
bool is_ram(u64 s, u64 e, const e820_entry *map, int n)
{
	bool progressed = true;
	while (s < e && progressed) {
		progressed = false;
		for (int i = 0; i < n; i++) {
			if (map[i].type != 1)
				continue;
			u64 a = map[i].addr, b = map[i].addr + map[i].size;
			if (a <= s && s < b) {
				s = b;
				progressed = true;
			}
		}
	}
	return s >= e;
}

void move(u8 *dst, const u8 *src, u64 n)
{
	if (dst == src || n == 0)
		return;
	if (dst < src || dst >= src + n) {
		asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
	} else {
		dst += n - 1;
		src += n - 1;
		asm volatile("std; rep movsb; cld" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
	}
}

} // namespace

extern "C" char startup_32[], _estub[];

extern "C" {
__attribute__((used)) struct image_record stub_record = { { 'O', 'R', 'V', 'X', 'S', 'T', 'U', 'B' },
							  0, 0, 0, 0, 0x1000000 };
u64 stub_main(u32 bp);
}

u64 stub_main(u32 bp)
{
	range busy[MAX_SETUP_NODES + 8];
	int nbusy = 0;

	const struct image_record &rec = stub_record;
	if (rec.kernel_filesz == 0 || rec.kernel_memsz < rec.kernel_filesz)
		fail("image record not filled in");

	busy[nbusy++] = { bp, (u64)bp + 4096 };
	busy[nbusy++] = { (u64)startup_32, (u64)_estub };
	u64 cmd = rd<u32>(bp + 0x228);
	if (cmd)
		busy[nbusy++] = { cmd, cmd + 2048 };
	u64 rd_start = rd<u32>(bp + 0x218), rd_size = rd<u32>(bp + 0x21c);
	if (rd_start && rd_size)
		busy[nbusy++] = { rd_start, rd_start + rd_size };
	// setup_data nodes: bounded walk, each node below 4 GiB.
	u64 node = rd<u64>(bp + 0x250);
	for (int i = 0; node && i < MAX_SETUP_NODES && node < LIMIT_4G - 16; i++) {
		u32 len = rd<u32>(node + 12);
		busy[nbusy++] = { node, node + 16 + len };
		node = rd<u64>(node);
	}

	int n = rd<u8>(bp + 0x1e8);
	if (n > MAX_E820)
		n = MAX_E820;
	const e820_entry *map = reinterpret_cast<const e820_entry *>((u64)bp + 0x2d0);
	u64 size = rec.kernel_memsz;

	u64 dest = 0;
	auto usable = [&](u64 d) {
		return d + size <= LIMIT_4G && is_ram(d, d + size, map, n) &&
		       !overlaps(d, d + size, busy, nbusy);
	};
	if (n < 2 || usable(rec.link_phys)) {
		dest = rec.link_phys; // no map to judge by: trust the link address
	} else {
		for (u64 d = ALIGN_2M; d + size <= LIMIT_4G; d += ALIGN_2M) {
			if (usable(d)) {
				dest = d;
				break;
			}
		}
		if (!dest)
			fail("no 2 MiB-aligned RAM below 4 GiB holds the kernel");
	}

	const u8 *src = reinterpret_cast<const u8 *>(startup_32) + rec.kernel_offset;
	move(reinterpret_cast<u8 *>(dest), src, rec.kernel_filesz);
	return dest + rec.entry_offset;
}
