// Option ROMs between 768 KiB and 1 MiB: the video ROM, up to six adapter ROMs, the
// extension ROM and the system ROM, found by their signature and checksum.
#include <asm/bios.h>
#include <asm/head64.h>
#include <orvex/init.h>
#include <orvex/string.h>

namespace {

constexpr unsigned long ROM_FLAGS = 0x80004200; // busy, read-only, memory
constexpr u64 ROM_STEP = 2048;

struct rom_area video_rom_resource = { "Video ROM", 0xc0000, 0xc7fff, ROM_FLAGS };
struct rom_area adapter_rom_resources[MAX_ADAPTER_ROMS] = {
	{ "Adapter ROM", 0xc8000, 0, ROM_FLAGS }, { "Adapter ROM", 0, 0, ROM_FLAGS },
	{ "Adapter ROM", 0, 0, ROM_FLAGS },       { "Adapter ROM", 0, 0, ROM_FLAGS },
	{ "Adapter ROM", 0, 0, ROM_FLAGS },       { "Adapter ROM", 0, 0, ROM_FLAGS },
};
struct rom_area extension_rom_resource = { "Extension ROM", 0xe0000, 0xeffff, ROM_FLAGS };
struct rom_area system_rom_resource = { "System ROM", 0xf0000, 0xfffff, ROM_FLAGS };

struct rom_scan {
	rom_reader_t reader;
	void *ctx;

	bool read(void *dst, u64 phys, size_t len) const { return reader(dst, phys, len, ctx); }

	bool signature(u64 rom) const
	{
		u16 sig;
		return read(&sig, rom, sizeof(sig)) && sig == 0xaa55;
	}

	// The 8-bit sum of every byte is 0; any unreadable byte fails it.
	bool checksum(u64 rom, u64 length) const
	{
		u8 sum = 0, buf[256];
		while (length) {
			size_t n = length < sizeof(buf) ? (size_t)length : sizeof(buf);
			if (!read(buf, rom, n))
				return false;
			for (size_t i = 0; i < n; i++)
				sum += buf[i];
			rom += n;
			length -= n;
		}
		return sum == 0;
	}
};

// The region is reached through the direct map; under the early page tables every address
// of the first megabyte is readable, so a read cannot fail.
bool direct_map_reader(void *dst, u64 phys, size_t len, void *)
{
	memcpy(dst, (const void *)__va(phys), len);
	return true;
}

} // namespace

void scan_option_roms(rom_reader_t reader, void *ctx, struct rom_area *video,
		      struct rom_area *adapters, struct rom_area *extension,
		      struct rom_area *system_rom)
{
	const struct rom_scan scan = { reader, ctx };
	u64 start, length, upper;
	u8 c;

	// The video ROM, below the first adapter ROM's place.
	upper = adapters[0].start;
	for (start = video->start; start < upper; start += ROM_STEP) {
		if (!scan.signature(start))
			continue;
		video->start = start;
		if (!scan.read(&c, start + 2, 1))
			continue;
		length = (u64)c * 512;
		// A bad length or checksum keeps the default end.
		if (length && scan.checksum(start, length))
			video->end = start + length - 1;
		break;
	}

	start = (video->end + ROM_STEP) & ~(ROM_STEP - 1);
	if (start < upper)
		start = upper;

	// The system ROM is always there; the extension ROM only with a valid image.
	upper = system_rom->start;
	if (scan.signature(extension->start) &&
	    scan.checksum(extension->start, extension->end - extension->start + 1))
		upper = extension->start;

	for (int i = 0; i < MAX_ADAPTER_ROMS && start < upper; start += ROM_STEP) {
		if (!scan.signature(start))
			continue;
		if (!scan.read(&c, start + 2, 1))
			continue;
		length = (u64)c * 512;
		if (!length || start + length > upper || !scan.checksum(start, length))
			continue;
		adapters[i].start = start;
		adapters[i].end = start + length - 1;
		start = adapters[i++].end & ~(ROM_STEP - 1);
	}
}

// Fills the ROM records. Claiming them as busy resources of the I/O-memory tree happens
// once that tree exists.
extern "C" void __init probe_roms(void)
{
	scan_option_roms(direct_map_reader, nullptr, &video_rom_resource, adapter_rom_resources,
			 &extension_rom_resource, &system_rom_resource);
}
