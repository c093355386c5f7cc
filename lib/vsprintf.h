// Formatter internals shared by the conversion routines: the field description, the
// format decoder and the converters.
//
// Output convention of every converter: it receives the output position buf and the limit
// end, stores a character only where the position is below end, but always advances the
// position, and returns the advanced position. The distance travelled is thus the length
// the output would have had, whatever the buffer size.
#pragma once
#include <orvex/hex.h>
#include <orvex/types.h>

// What the decoder found; the order is fixed (binary printf records rely on it).
enum format_type {
	FORMAT_TYPE_NONE,	  // literal text, or the end of the format
	FORMAT_TYPE_WIDTH,	  // "*" width: the caller fetches an int argument
	FORMAT_TYPE_PRECISION,	  // "*" precision: the caller fetches an int argument
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,	  // extension letters follow in the format
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,	  // unsupported conversion
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};

// Flag bits of printf_spec::flags.
enum : unsigned int {
	FMT_FLAG_SIGNED = 0x01,	   // signed conversion ("d", "i")
	FMT_FLAG_LEFT = 0x02,	   // pad on the right
	FMT_FLAG_PLUS = 0x04,	   // "+" before non-negative signed values
	FMT_FLAG_SPACE = 0x08,	   // " " before non-negative signed values
	FMT_FLAG_ZEROPAD = 0x10,   // pad numbers with "0"; must equal '0' - ' '
	FMT_FLAG_LOWERCASE = 0x20, // lower-case hex digits and "0x"
	FMT_FLAG_ALTFORM = 0x40,   // "0x"/"0X" prefix for base 16, "0" for base 8
};

// One field description, passed by value from the decoder to every converter.
struct printf_spec {
	unsigned int type : 8;	   // a format_type
	signed int field_width : 24; // minimum output width; -1 = none
	unsigned int flags : 8;	   // FMT_FLAG_*
	unsigned int base : 8;	   // 8, 10 or 16
	signed int precision : 16; // -1 = none
};
static_assert(sizeof(struct printf_spec) == 8);

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

inline constexpr struct printf_spec default_dec_spec = {
	.type = 0, .field_width = 0, .flags = 0, .base = 10, .precision = -1,
};
inline constexpr struct printf_spec default_str_spec = {
	.type = 0, .field_width = -1, .flags = 0, .base = 0, .precision = -1,
};
inline constexpr struct printf_spec default_flag_spec = {
	.type = 0, .field_width = 0, .flags = FMT_FLAG_ALTFORM | FMT_FLAG_LOWERCASE, .base = 16,
	.precision = -1,
};
inline constexpr struct printf_spec default_dec02_spec = {
	.type = 0, .field_width = 2, .flags = FMT_FLAG_ZEROPAD, .base = 10, .precision = -1,
};
inline constexpr struct printf_spec default_dec04_spec = {
	.type = 0, .field_width = 4, .flags = FMT_FLAG_ZEROPAD, .base = 10, .precision = -1,
};

__BEGIN_DECLS

int format_decode(const char *fmt, struct printf_spec *fspec);
void set_field_width(struct printf_spec *fspec, int width);
void set_precision(struct printf_spec *fspec, int prec);

char *number(char *buf, char *end, unsigned long long num, struct printf_spec fspec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
// Decimal digits, least significant first; each returns the position after the last digit.
char *put_dec(char *buf, unsigned long long n);
char *put_dec_trunc8(char *buf, unsigned int r);
char *put_dec_full8(char *buf, unsigned int r);

char *string(char *buf, char *end, const char *s, struct printf_spec fspec);
char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec fspec);
char *error_string(char *buf, char *end, const char *s, struct printf_spec fspec);
char *widen_string(char *buf, int n, char *end, struct printf_spec fspec);
void move_right(char *buf, char *end, unsigned int len, unsigned int spaces);

// Error text for a pointer that may not be dereferenced ("(null)", "(efault)"), or NULL.
const char *check_pointer_msg(const void *ptr);
// Prints that text and returns non-zero when ptr may not be dereferenced.
int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec fspec);

// "%p" with the extension letters at fmt (just after the "p").
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec fspec);
// Plain "%p": the keyed hash of the address, or the placeholder until the key is filled.
char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec fspec);
// 0 and the 32-bit hash "%p" prints, or -EBUSY while the key is not filled.
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);

// The hashing key is ready (published after the key with release ordering).
extern bool filled_random_ptr_key;
// Boot choices: raw addresses everywhere, or an unkeyed hash before the generator is ready.
extern bool no_hash_pointers;
extern int debug_boot_weak_hash;
// Who may see real addresses through "%pK": 0 everyone (hashed), 1 the privileged, 2 nobody.
extern int kptr_restrict;
// The raw address in lower-case hex, 16 zero-padded digits unless a width is given.
char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec fspec);

__END_DECLS
