// Finding files in an uncompressed cpio "newc" archive in memory. Each entry is a 110-byte
// header of ASCII hex fields, the name (with its NUL), padded to 4 bytes, then the data,
// padded to 4 bytes. Archives may follow one another with zero padding in between.
#include <orvex/earlycpio.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/string.h>

namespace {

enum cpio_fields {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};

// A 6-character magic and 13 fields of 8 characters.
constexpr size_t cpio_header_len = 8 * C_NFIELDS - 2;
static_assert(cpio_header_len == 110);

constexpr unsigned int S_IFMT_BITS = 0170000;
constexpr unsigned int S_IFREG_BITS = 0100000;

bool parse_header(const unsigned char *p, unsigned int ch[C_NFIELDS])
{
	int width = 6;

	for (int i = 0; i < C_NFIELDS; i++) {
		unsigned int v = 0;

		while (width--) {
			unsigned char c = *p++;
			unsigned char x;

			v <<= 4;
			if ((x = c - '0') < 10)
				v += x;
			else if ((x = (c | 0x20) - 'a') < 6)
				v += x + 10;
			else
				return false;
		}
		ch[i] = v;
		width = 8;
	}
	return true;
}

} // namespace

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	struct cpio_data cd = { nullptr, 0, "" };
	const unsigned char *start = (const unsigned char *)data;
	const size_t pathlen = strlen(path);
	// Offsets from the start, so the padding follows the archive, wherever it lies.
	size_t off = 0;

	while (len - off > cpio_header_len) {
		if (!start[off]) {
			// Zero padding between archives, in 4-byte steps.
			off += 4;
			continue;
		}

		unsigned int ch[C_NFIELDS];
		if (!parse_header(start + off, ch))
			break;
		if (ch[C_MAGIC] != 0x070701 && ch[C_MAGIC] != 0x070702)
			break;

		const size_t name = off + cpio_header_len;
		const size_t dptr = ALIGN(name + ch[C_NAMESIZE], 4);
		const size_t nptr = ALIGN(dptr + ch[C_FILESIZE], 4);
		if (nptr > len)
			break; // the entry runs past the buffer

		const char *fname = (const char *)start + name;
		if ((ch[C_MODE] & S_IFMT_BITS) == S_IFREG_BITS && ch[C_NAMESIZE] >= pathlen &&
		    !memcmp(fname, path, pathlen)) {
			// The name need not be terminated inside the archive: stay within it.
			const size_t rest = ch[C_NAMESIZE] - pathlen;

			if (nextoff)
				*nextoff = (long)nptr;
			if (rest >= (size_t)MAX_CPIO_FILE_NAME)
				pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n",
					(int)strnlen(fname, ch[C_NAMESIZE]), fname, MAX_CPIO_FILE_NAME);
			size_t n = strnlen(fname + pathlen, min(rest, (size_t)MAX_CPIO_FILE_NAME - 1));
			memcpy(cd.name, fname + pathlen, n);
			cd.name[n] = '\0';
			cd.data = (void *)(start + dptr);
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		off = nptr;
	}
	return cd;
}
