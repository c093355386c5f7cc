// Spelling out a table computed at compile time as the initialiser of a plain array that
// has C linkage: TABLE_INIT_256(E) expands to E(0), E(1), ..., E(255), where E is a macro
// reading entry i of a constexpr object.
#pragma once

#define __TABLE_INIT_4(E, b) E((b)), E((b) + 1), E((b) + 2), E((b) + 3)
#define __TABLE_INIT_16(E, b) \
	__TABLE_INIT_4(E, b), __TABLE_INIT_4(E, (b) + 4), __TABLE_INIT_4(E, (b) + 8), __TABLE_INIT_4(E, (b) + 12)
#define __TABLE_INIT_64(E, b) \
	__TABLE_INIT_16(E, b), __TABLE_INIT_16(E, (b) + 16), __TABLE_INIT_16(E, (b) + 32), __TABLE_INIT_16(E, (b) + 48)
#define TABLE_INIT_64(E) __TABLE_INIT_64(E, 0)
#define TABLE_INIT_256(E) \
	__TABLE_INIT_64(E, 0), __TABLE_INIT_64(E, 64), __TABLE_INIT_64(E, 128), __TABLE_INIT_64(E, 192)
