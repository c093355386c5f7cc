// 128-bit universally unique identifiers: UUIDs (all fields big-endian) and GUIDs (the first
// three fields little-endian, as firmware stores them).
#pragma once
#include <orvex/types.h>

constexpr int UUID_SIZE = 16;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
constexpr int UUID_STRING_LEN = 36;

typedef struct {
	u8 b[UUID_SIZE];
} uuid_t;

typedef struct {
	u8 b[UUID_SIZE];
} guid_t;

static_assert(sizeof(uuid_t) == 16 && sizeof(guid_t) == 16);

__BEGIN_DECLS

extern const uuid_t uuid_null;
extern const guid_t guid_null;
// Where the i-th byte of the text goes in the value.
extern const u8 uuid_index[16];
extern const u8 guid_index[16];

// True when the first 36 characters have the textual form; what follows is not examined.
bool uuid_is_valid(const char *uuid);
// 0, or -EINVAL when the text is not valid.
int uuid_parse(const char *uuid, uuid_t *u);
int guid_parse(const char *uuid, guid_t *u);

// Random (version 4, RFC 4122 variant) identifiers; the GUID forms keep the version in the
// byte where the mixed-endian layout puts it.
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *g);

__END_DECLS
