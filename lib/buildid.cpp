// Build ids of mapped ELF files: the file's program headers are read from its page cache,
// and the first note of type 3 (NT_GNU_BUILD_ID) named "GNU" in a note segment gives the id.
#include <orvex/buildid.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/file.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>

namespace {

constexpr u32 PT_NOTE = 4;
constexpr u32 NT_GNU_BUILD_ID = 3;
constexpr unsigned int MAX_PHDRS = 256;  // more is no sane program
constexpr u64 MAX_NOTE_BYTES = 1U << 16; // of one note segment

// The up-to-date folio holding file page index, referenced: from the page cache, else read
// in when the file has a way to read its folios.
struct folio *file_folio(struct file *file, unsigned long index)
{
	struct address_space *mapping = file->f_mapping;
	struct folio *folio = filemap_get_folio(mapping, index);
	if (!IS_ERR_OR_NULL(folio)) {
		if (folio_test_uptodate(folio))
			return folio;
		folio_put(folio);
	}
	if (!mapping->a_ops || !mapping->a_ops->read_folio)
		return static_cast<struct folio *>(ERR_PTR(-EINVAL));
	return read_cache_folio(mapping, index, nullptr, file);
}

// Copies len bytes at offset off of the file, through its page cache: 0 or an error.
int read_file_bytes(struct file *file, u64 off, void *buf, size_t len)
{
	if (!file->f_mapping)
		return -EINVAL;
	u64 size = (u64)READ_ONCE(file_inode(file)->i_size);
	if (off > size || len > size - off)
		return -EINVAL;
	auto *out = static_cast<unsigned char *>(buf);
	while (len) {
		unsigned long index = (unsigned long)(off >> PAGE_SHIFT);
		struct folio *folio = file_folio(file, index);
		if (IS_ERR(folio))
			return (int)PTR_ERR(folio);
		// Within the folio, up to its end.
		u64 in_folio = off - (u64)folio_pos(folio);
		u64 avail = ((u64)folio_nr_pages(folio) << PAGE_SHIFT) - in_folio;
		size_t n = avail < len ? (size_t)avail : len;
		memcpy(out, (const unsigned char *)folio_address(folio) + in_folio, n);
		folio_put(folio);
		out += n;
		off += n;
		len -= n;
	}
	return 0;
}

// The build id in one note segment: 0, or -EINVAL when it holds none.
int parse_notes(struct file *file, u64 off, u64 len, u64 align, unsigned char *build_id,
		u32 *size)
{
	if (len > MAX_NOTE_BYTES)
		len = MAX_NOTE_BYTES;
	align = align == 8 ? 8 : 4;
	u64 pos = 0;
	while (pos + 12 <= len) {
		u32 hdr[3]; // name size, description size, type
		if (read_file_bytes(file, off + pos, hdr, sizeof(hdr)))
			return -EINVAL;
		u64 name_at = pos + 12;
		u64 desc_at = name_at + ((hdr[0] + align - 1) & ~(align - 1));
		u64 next = desc_at + ((hdr[1] + align - 1) & ~(align - 1));
		if (desc_at + hdr[1] > len || next <= pos)
			return -EINVAL;
		char name[4];
		if (hdr[2] == NT_GNU_BUILD_ID && hdr[0] == 4 && hdr[1] > 0 &&
		    !read_file_bytes(file, off + name_at, name, 4) && !memcmp(name, "GNU", 4)) {
			u32 n = hdr[1] > BUILD_ID_SIZE_MAX ? BUILD_ID_SIZE_MAX : hdr[1];
			if (read_file_bytes(file, off + desc_at, build_id, n))
				return -EINVAL;
			if (n < BUILD_ID_SIZE_MAX)
				memset(build_id + n, 0, BUILD_ID_SIZE_MAX - n);
			*size = n;
			return 0;
		}
		pos = next;
	}
	return -EINVAL;
}

} // namespace

extern "C" int build_id_parse(struct vm_area_struct *vma, unsigned char *build_id, u32 *size)
{
	struct file *file = vma->vm_file;
	if (!file)
		return -EINVAL;
	unsigned char ident[64];
	int err = read_file_bytes(file, 0, ident, sizeof(ident));
	if (err)
		return err;
	if (memcmp(ident, "\x7f" "ELF", 4) || ident[5] != 1 /* little-endian */)
		return -EINVAL;
	bool elf64 = ident[4] == 2;
	if (!elf64 && ident[4] != 1)
		return -EINVAL;
	u64 phoff;
	u16 phentsize, phnum;
	if (elf64) {
		memcpy(&phoff, ident + 32, 8);
		memcpy(&phentsize, ident + 54, 2);
		memcpy(&phnum, ident + 56, 2);
		if (phentsize != 56)
			return -EINVAL;
	} else {
		u32 off32;
		memcpy(&off32, ident + 28, 4);
		phoff = off32;
		memcpy(&phentsize, ident + 42, 2);
		memcpy(&phnum, ident + 44, 2);
		if (phentsize != 32)
			return -EINVAL;
	}
	if (phnum > MAX_PHDRS)
		return -EINVAL;
	for (unsigned int i = 0; i < phnum; i++) {
		unsigned char ph[56];
		if (read_file_bytes(file, phoff + (u64)i * phentsize, ph, phentsize))
			return -EINVAL;
		u32 type;
		memcpy(&type, ph, 4);
		if (type != PT_NOTE)
			continue;
		u64 off, filesz, align;
		if (elf64) {
			memcpy(&off, ph + 8, 8);
			memcpy(&filesz, ph + 32, 8);
			memcpy(&align, ph + 48, 8);
		} else {
			u32 v;
			memcpy(&v, ph + 4, 4);
			off = v;
			memcpy(&v, ph + 16, 4);
			filesz = v;
			memcpy(&v, ph + 28, 4);
			align = v;
		}
		if (!parse_notes(file, off, filesz, align, build_id, size))
			return 0;
	}
	return -EINVAL;
}
