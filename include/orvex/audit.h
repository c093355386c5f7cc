// The audit log as other subsystems write to it: whether auditing is on, and records built
// from a start, formatted pieces and an end.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/gfp.h>
#include <orvex/uidgid_types.h>

struct audit_buffer;
struct audit_context;

constexpr int AUDIT_TTY = 1319; // terminal input record
constexpr unsigned int AUDIT_SID_UNSET = 0xffffffffU; // no session

__BEGIN_DECLS
// 0 while auditing is off.
extern u32 audit_enabled;
// A record of the type, or NULL when nothing is logged.
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
void audit_log_format(struct audit_buffer *ab, const char *fmt, ...) __printf(2, 3);
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t n);
void audit_log_end(struct audit_buffer *ab);
// Reports a record lost for the reason given.
void audit_log_lost(const char *message);
// Sets the calling task's login uid (INVALID_UID unsets it) and its session; 0 or -EPERM.
int audit_set_loginuid(kuid_t loginuid);
__END_DECLS
