// Stubs standing in until the decompressors are built: the formats are recognised by their
// first two bytes and named, but none has a decoder.
#include <orvex/decompress.h>

namespace {

struct compress_format {
	unsigned char magic[2];
	const char *name;
};

constexpr compress_format compressed_formats[] = {
	{ { 0x1f, 0x8b }, "gzip" }, { { 0x1f, 0x9e }, "gzip" }, { { 0x42, 0x5a }, "bzip2" },
	{ { 0x5d, 0x00 }, "lzma" }, { { 0xfd, 0x37 }, "xz" },	{ { 0x89, 0x4c }, "lzo" },
	{ { 0x02, 0x21 }, "lz4" },  { { 0x28, 0xb5 }, "zstd" },
};

} // namespace

extern "C" decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
	if (name)
		*name = nullptr;
	if (len < 2)
		return nullptr;
	for (const auto &f : compressed_formats) {
		if (inbuf[0] == f.magic[0] && inbuf[1] == f.magic[1]) {
			if (name)
				*name = f.name;
			break;
		}
	}
	return nullptr;
}
