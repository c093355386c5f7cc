// Symbolic names of error numbers.
#include <orvex/errname.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(errname, KTEST_BOOT);

namespace {

struct named {
	int err;
	const char *name;
};

#define E(err) { err, #err }
// Every named number, by the macro that defines it.
constexpr named all_names[] = {
	E(EPERM), E(ENOENT), E(ESRCH), E(EINTR), E(EIO), E(ENXIO), E(E2BIG), E(ENOEXEC), E(EBADF),
	E(ECHILD), E(EAGAIN), E(ENOMEM), E(EACCES), E(EFAULT), E(ENOTBLK), E(EBUSY), E(EEXIST),
	E(EXDEV), E(ENODEV), E(ENOTDIR), E(EISDIR), E(EINVAL), E(ENFILE), E(EMFILE), E(ENOTTY),
	E(ETXTBSY), E(EFBIG), E(ENOSPC), E(ESPIPE), E(EROFS), E(EMLINK), E(EPIPE), E(EDOM),
	E(ERANGE), E(EDEADLK), E(ENAMETOOLONG), E(ENOLCK), E(ENOSYS), E(ENOTEMPTY), E(ELOOP),
	E(ENOMSG), E(EIDRM), E(ECHRNG), E(EL2NSYNC), E(EL3HLT), E(EL3RST), E(ELNRNG), E(EUNATCH),
	E(ENOCSI), E(EL2HLT), E(EBADE), E(EBADR), E(EXFULL), E(ENOANO), E(EBADRQC), E(EBADSLT),
	E(EBFONT), E(ENOSTR), E(ENODATA), E(ETIME), E(ENOSR), E(ENONET), E(ENOPKG), E(EREMOTE),
	E(ENOLINK), E(EADV), E(ESRMNT), E(ECOMM), E(EPROTO), E(EMULTIHOP), E(EDOTDOT), E(EBADMSG),
	E(EOVERFLOW), E(ENOTUNIQ), E(EBADFD), E(EREMCHG), E(ELIBACC), E(ELIBBAD), E(ELIBSCN),
	E(ELIBMAX), E(ELIBEXEC), E(EILSEQ), E(ERESTART), E(ESTRPIPE), E(EUSERS), E(ENOTSOCK),
	E(EDESTADDRREQ), E(EMSGSIZE), E(EPROTOTYPE), E(ENOPROTOOPT), E(EPROTONOSUPPORT),
	E(ESOCKTNOSUPPORT), E(EOPNOTSUPP), E(EPFNOSUPPORT), E(EAFNOSUPPORT), E(EADDRINUSE),
	E(EADDRNOTAVAIL), E(ENETDOWN), E(ENETUNREACH), E(ENETRESET), E(ECONNABORTED),
	E(ECONNRESET), E(ENOBUFS), E(EISCONN), E(ENOTCONN), E(ESHUTDOWN), E(ETOOMANYREFS),
	E(ETIMEDOUT), E(ECONNREFUSED), E(EHOSTDOWN), E(EHOSTUNREACH), E(EALREADY), E(EINPROGRESS),
	E(ESTALE), E(EUCLEAN), E(ENOTNAM), E(ENAVAIL), E(EISNAM), E(EREMOTEIO), E(EDQUOT),
	E(ENOMEDIUM), E(EMEDIUMTYPE), E(ECANCELED), E(ENOKEY), E(EKEYEXPIRED), E(EKEYREVOKED),
	E(EKEYREJECTED), E(EOWNERDEAD), E(ENOTRECOVERABLE), E(ERFKILL), E(EHWPOISON),
	E(ERESTARTSYS), E(ERESTARTNOINTR), E(ERESTARTNOHAND), E(ENOIOCTLCMD),
	E(ERESTART_RESTARTBLOCK), E(EPROBE_DEFER), E(EOPENSTALE), E(ENOPARAM), E(EBADHANDLE),
	E(ENOTSYNC), E(EBADCOOKIE), E(ENOTSUPP), E(ETOOSMALL), E(ESERVERFAULT), E(EBADTYPE),
	E(EJUKEBOX), E(EIOCBQUEUED), E(ERECALLCONFLICT),
};
#undef E

} // namespace

KTEST(errname, every_name)
{
	for (const auto &e : all_names) {
		const char *neg = errname(-e.err);
		const char *pos = errname(e.err);

		KTEST_ASSERT_TRUE(t, neg && pos);
		KTEST_EXPECT_EQ(t, neg[0], '-');
		KTEST_EXPECT_STREQ(t, neg + 1, e.name);
		KTEST_EXPECT_STREQ(t, pos, e.name);
	}
	KTEST_EXPECT_STREQ(t, errname(-12), "-ENOMEM");
	KTEST_EXPECT_STREQ(t, errname(12), "ENOMEM");
	KTEST_EXPECT_STREQ(t, errname(-517), "-EPROBE_DEFER");
	KTEST_EXPECT_STREQ(t, errname(EWOULDBLOCK), "EAGAIN");
	KTEST_EXPECT_STREQ(t, errname(-EDEADLOCK), "-EDEADLK");
}

KTEST(errname, unnamed_numbers)
{
	// Every other number up to well past both tables has no name.
	for (int err = 0; err < 5000; err++) {
		bool named_err = false;

		for (const auto &e : all_names)
			named_err |= e.err == err;
		if (named_err)
			continue;
		if (errname(err) || errname(-err))
			ktest_fail(t, __FILE__, __LINE__, "%d has a name", err);
	}
	KTEST_EXPECT_TRUE(t, errname(0) == nullptr);
	KTEST_EXPECT_TRUE(t, errname(-41) == nullptr);
	KTEST_EXPECT_TRUE(t, errname(-58) == nullptr);
	KTEST_EXPECT_TRUE(t, errname(-520) == nullptr);
	KTEST_EXPECT_TRUE(t, errname(-4095) == nullptr);
	KTEST_EXPECT_TRUE(t, errname(INT_MIN) == nullptr);
	KTEST_EXPECT_TRUE(t, errname(INT_MAX) == nullptr);
}
