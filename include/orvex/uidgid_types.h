// User and group identities: the numbers seen in a namespace and the kernel's own ids.
#pragma once
#include <orvex/types.h>

typedef u32 uid_t;
typedef u32 gid_t;

typedef struct {
	uid_t val;
} kuid_t;
typedef struct {
	gid_t val;
} kgid_t;

typedef u32 projid_t;
typedef struct {
	projid_t val;
} kprojid_t;
