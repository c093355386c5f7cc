// UUIDs and GUIDs: random ones, and parsing of their 36-character text form.
#include <orvex/uuid.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/hex.h>

// Provided by the random-number generator.
extern "C" void get_random_bytes(void *buf, size_t len);

const uuid_t uuid_null = {};
const guid_t guid_null = {};
const u8 uuid_index[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
const u8 guid_index[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };

namespace {

// Offset of each byte's two digits in the text.
constexpr u8 si[16] = { 0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34 };

int parse_bytes(const char *uuid, const u8 index[16], u8 *b)
{
	if (!uuid_is_valid(uuid))
		return -EINVAL;
	for (int i = 0; i < 16; i++) {
		int hi = hex_to_bin((unsigned char)uuid[si[i]]);
		int lo = hex_to_bin((unsigned char)uuid[si[i] + 1]);

		b[index[i]] = (u8)((hi << 4) | lo);
	}
	return 0;
}

} // namespace

void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	// Version 4, variant of RFC 4122.
	uuid[6] = (uuid[6] & 0x0f) | 0x40;
	uuid[8] = (uuid[8] & 0x3f) | 0x80;
}

void generate_random_guid(unsigned char guid[16])
{
	get_random_bytes(guid, 16);
	// The version field is little-endian here: its high byte comes second.
	guid[7] = (guid[7] & 0x0f) | 0x40;
	guid[8] = (guid[8] & 0x3f) | 0x80;
}

void uuid_gen(uuid_t *u)
{
	generate_random_uuid(u->b);
}

void guid_gen(guid_t *g)
{
	generate_random_guid(g->b);
}

bool uuid_is_valid(const char *uuid)
{
	for (int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			// A NUL also ends up here, so a short text is never read past its end.
			return false;
		}
	}
	return true;
}

int uuid_parse(const char *uuid, uuid_t *u)
{
	return parse_bytes(uuid, uuid_index, u->b);
}

int guid_parse(const char *uuid, guid_t *u)
{
	return parse_bytes(uuid, guid_index, u->b);
}
