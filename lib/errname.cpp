// Symbolic names of error numbers. The names are stored with their leading "-", so that a
// negative number finds its name as is and a positive one skips the first character.
#include <orvex/errname.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>

namespace {

// The user-visible numbers 0..133 and the kernel-internal ones 512..530, each a table indexed
// from its first number; numbers without a name keep a NULL entry.
template <int First, int Count> struct name_table {
	const char *names[Count];

	constexpr void set(int err, const char *name) { names[err - First] = name; }
	constexpr const char *get(int err) const
	{
		return err >= First && err < First + Count ? names[err - First] : nullptr;
	}
};

#define E(err) t.set(err, "-" #err)

constexpr name_table<0, 134> make_names_0()
{
	name_table<0, 134> t{};
	E(EPERM);
	E(ENOENT);
	E(ESRCH);
	E(EINTR);
	E(EIO);
	E(ENXIO);
	E(E2BIG);
	E(ENOEXEC);
	E(EBADF);
	E(ECHILD);
	E(EAGAIN);
	E(ENOMEM);
	E(EACCES);
	E(EFAULT);
	E(ENOTBLK);
	E(EBUSY);
	E(EEXIST);
	E(EXDEV);
	E(ENODEV);
	E(ENOTDIR);
	E(EISDIR);
	E(EINVAL);
	E(ENFILE);
	E(EMFILE);
	E(ENOTTY);
	E(ETXTBSY);
	E(EFBIG);
	E(ENOSPC);
	E(ESPIPE);
	E(EROFS);
	E(EMLINK);
	E(EPIPE);
	E(EDOM);
	E(ERANGE);
	E(EDEADLK);
	E(ENAMETOOLONG);
	E(ENOLCK);
	E(ENOSYS);
	E(ENOTEMPTY);
	E(ELOOP);
	E(ENOMSG);
	E(EIDRM);
	E(ECHRNG);
	E(EL2NSYNC);
	E(EL3HLT);
	E(EL3RST);
	E(ELNRNG);
	E(EUNATCH);
	E(ENOCSI);
	E(EL2HLT);
	E(EBADE);
	E(EBADR);
	E(EXFULL);
	E(ENOANO);
	E(EBADRQC);
	E(EBADSLT);
	E(EBFONT);
	E(ENOSTR);
	E(ENODATA);
	E(ETIME);
	E(ENOSR);
	E(ENONET);
	E(ENOPKG);
	E(EREMOTE);
	E(ENOLINK);
	E(EADV);
	E(ESRMNT);
	E(ECOMM);
	E(EPROTO);
	E(EMULTIHOP);
	E(EDOTDOT);
	E(EBADMSG);
	E(EOVERFLOW);
	E(ENOTUNIQ);
	E(EBADFD);
	E(EREMCHG);
	E(ELIBACC);
	E(ELIBBAD);
	E(ELIBSCN);
	E(ELIBMAX);
	E(ELIBEXEC);
	E(EILSEQ);
	E(ERESTART);
	E(ESTRPIPE);
	E(EUSERS);
	E(ENOTSOCK);
	E(EDESTADDRREQ);
	E(EMSGSIZE);
	E(EPROTOTYPE);
	E(ENOPROTOOPT);
	E(EPROTONOSUPPORT);
	E(ESOCKTNOSUPPORT);
	E(EOPNOTSUPP);
	E(EPFNOSUPPORT);
	E(EAFNOSUPPORT);
	E(EADDRINUSE);
	E(EADDRNOTAVAIL);
	E(ENETDOWN);
	E(ENETUNREACH);
	E(ENETRESET);
	E(ECONNABORTED);
	E(ECONNRESET);
	E(ENOBUFS);
	E(EISCONN);
	E(ENOTCONN);
	E(ESHUTDOWN);
	E(ETOOMANYREFS);
	E(ETIMEDOUT);
	E(ECONNREFUSED);
	E(EHOSTDOWN);
	E(EHOSTUNREACH);
	E(EALREADY);
	E(EINPROGRESS);
	E(ESTALE);
	E(EUCLEAN);
	E(ENOTNAM);
	E(ENAVAIL);
	E(EISNAM);
	E(EREMOTEIO);
	E(EDQUOT);
	E(ENOMEDIUM);
	E(EMEDIUMTYPE);
	E(ECANCELED);
	E(ENOKEY);
	E(EKEYEXPIRED);
	E(EKEYREVOKED);
	E(EKEYREJECTED);
	E(EOWNERDEAD);
	E(ENOTRECOVERABLE);
	E(ERFKILL);
	E(EHWPOISON);
	return t;
}

constexpr name_table<512, 19> make_names_512()
{
	name_table<512, 19> t{};
	E(ERESTARTSYS);
	E(ERESTARTNOINTR);
	E(ERESTARTNOHAND);
	E(ENOIOCTLCMD);
	E(ERESTART_RESTARTBLOCK);
	E(EPROBE_DEFER);
	E(EOPENSTALE);
	E(ENOPARAM);
	E(EBADHANDLE);
	E(ENOTSYNC);
	E(EBADCOOKIE);
	E(ENOTSUPP);
	E(ETOOSMALL);
	E(ESERVERFAULT);
	E(EBADTYPE);
	E(EJUKEBOX);
	E(EIOCBQUEUED);
	E(ERECALLCONFLICT);
	return t;
}

#undef E

constexpr name_table<0, 134> names_0 = make_names_0();
constexpr name_table<512, 19> names_512 = make_names_512();

} // namespace

const char *errname(int err)
{
	// The magnitude as unsigned, so that INT_MIN negates without overflow.
	unsigned int n = err < 0 ? 0U - (unsigned int)err : (unsigned int)err;
	const char *name = n <= 133 ? names_0.get((int)n) : n <= 530 ? names_512.get((int)n) : nullptr;

	if (!name)
		return nullptr;
	return err < 0 ? name : name + 1;
}
