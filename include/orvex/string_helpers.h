// String helpers: human-readable sizes, escaping and unescaping, quoted copies, table
// lookups, trimming and replacing, padded copies, and the overflow reports of the checked
// string functions.
#pragma once

struct file;
struct task_struct;
#include <orvex/types.h>

enum string_size_units : unsigned int {
	STRING_UNITS_10 = 0,		   // powers of 1000: kB, MB, ...
	STRING_UNITS_2 = 1,		   // powers of 1024: KiB, MiB, ...
	STRING_UNITS_MASK = 1,		   // selects the base
	STRING_UNITS_NO_SPACE = 0x40000000, // no blank before the unit
	STRING_UNITS_NO_BYTES = 0x80000000, // no "B" after the unit
};

constexpr string_size_units operator|(string_size_units a, string_size_units b)
{
	return (string_size_units)((unsigned int)a | (unsigned int)b);
}

// Escape classes of string_escape_mem().
constexpr unsigned int ESCAPE_SPACE = 0x01;   // \t \n \v \f \r
constexpr unsigned int ESCAPE_SPECIAL = 0x02; // \" \\ \a \e
constexpr unsigned int ESCAPE_NULL = 0x04;    // \0
constexpr unsigned int ESCAPE_OCTAL = 0x08;   // \ooo for any byte
constexpr unsigned int ESCAPE_ANY = ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL;
constexpr unsigned int ESCAPE_KEEP_PRINTABLE = 0x10; // printable bytes pass
constexpr unsigned int ESCAPE_ANY_KEEP_PRINTABLE = ESCAPE_ANY | ESCAPE_KEEP_PRINTABLE;
constexpr unsigned int ESCAPE_HEX = 0x20;		    // \xhh for any byte
constexpr unsigned int ESCAPE_KEEP_ASCII = 0x40;	    // 7-bit bytes pass
constexpr unsigned int ESCAPE_KEEP_ASCII_PRINTABLE = 0x80; // printable 7-bit bytes pass
constexpr unsigned int ESCAPE_EXTRA_SET = 0x100; // "only" adds bytes to escape, not restricts

// Unescape classes of string_unescape().
constexpr unsigned int UNESCAPE_SPACE = 0x01;	// \n \r \t \v \f
constexpr unsigned int UNESCAPE_OCTAL = 0x02;	// \o, \oo, \ooo
constexpr unsigned int UNESCAPE_HEX = 0x04;	// \xh, \xhh
constexpr unsigned int UNESCAPE_SPECIAL = 0x08; // \" \\ \a \e
constexpr unsigned int UNESCAPE_ANY =
	UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL;

// Function codes in the reason byte of an overflow report (bits 1-7; bit 0 set for a write).
enum fortify_func {
	FORTIFY_FUNC_strncpy,
	FORTIFY_FUNC_strnlen,
	FORTIFY_FUNC_strlen,
	FORTIFY_FUNC_strscpy,
	FORTIFY_FUNC_strlcat,
	FORTIFY_FUNC_strcat,
	FORTIFY_FUNC_strncat,
	FORTIFY_FUNC_memset,
	FORTIFY_FUNC_memcpy,
	FORTIFY_FUNC_memmove,
	FORTIFY_FUNC_memscan,
	FORTIFY_FUNC_memcmp,
	FORTIFY_FUNC_memchr,
	FORTIFY_FUNC_memchr_inv,
	FORTIFY_FUNC_kmemdup,
	FORTIFY_FUNC_strcpy,
	FORTIFY_FUNC_UNKNOWN,
};

__BEGIN_DECLS

// size * blk_size as text such as "1.50 KiB"; returns the snprintf() result.
int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

// Escapes isz bytes of src into at most osz bytes of dst (no NUL); returns the full escaped
// length, which may exceed osz (osz 0 measures). only, when not empty, is the set of bytes
// the flags apply to (or, with ESCAPE_EXTRA_SET, a set escaped in addition).
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);
// Unescapes the string src into dst of size bytes (0: unlimited), NUL-terminated; src and
// dst may be the same buffer. Returns the length without the NUL.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

// An allocated copy with control and quote characters escaped as \xhh; NULL for a NULL src or
// when out of memory.
char *kstrdup_quotable(const char *src, gfp_t gfp);
// The task's arguments joined by blanks and quoted as above; NULL when out of memory.
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
// The file's path quoted as above, or a copy of "<unknown>" (no file), "<no_memory>" or
// "<too_long>"; NULL when even that copy fails.
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);
// An allocated copy with every old character replaced by new_; NULL when out of memory.
char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp);
// Replaces every old by new_ in place; returns the position of the terminating NUL.
char *strreplace(char *str, char old, char new_);

// Index of string among the first n entries of array (stopping at a NULL entry), or -EINVAL.
int match_string(const char *const *array, size_t n, const char *string);
// The same, comparing with sysfs_streq().
int __sysfs_match_string(const char *const *array, size_t n, const char *str);
// Equal strings, where one trailing newline on either side is ignored.
bool sysfs_streq(const char *s1, const char *s2);

// The first character of str that is not white space.
char *skip_spaces(const char *str);
// Cuts trailing white space (in place) and returns the first non-space character.
char *strim(char *s);

// Copies min(count, dest_len) bytes and fills the rest of dest_len with pad.
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);

// Parses a list of integers and ranges ("1-3,5") from count bytes of user memory into a new
// array: element 0 the count, the values after it. 0, -ENOENT when there is none, or the
// copy's or allocation's error. The caller frees *array.
int parse_int_array_user(const char *from, size_t count, int **array);

// Reports of the checked string and memory functions: reason holds the function code and
// the direction; avail is the object's size and size the length asked for.
void __fortify_report(u8 reason, size_t avail, size_t size);
[[noreturn]] void __fortify_panic(u8 reason, size_t avail, size_t size) __cold;
// Call targets of the compile-time field-overflow diagnostics; they do nothing.
void __read_overflow2_field(size_t avail, size_t wanted);
void __write_overflow_field(size_t avail, size_t wanted);

__END_DECLS
