// devpts inside: the options of an instance and their parser.
#pragma once
#include <orvex/types.h>
#include <orvex/user_namespace.h>

struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int reserve;
	int max;
};

constexpr int PARSE_MOUNT = 0;
constexpr int PARSE_REMOUNT = 1;

__BEGIN_DECLS
// Fills opts from the comma-separated options (NULL: none), which it splits in place; 0 or
// -EINVAL.
int parse_mount_options(char *data, int op, struct pts_mount_opts *opts);
__END_DECLS
