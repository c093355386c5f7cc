// Program execution from a child process: ELF images built in the test run or are refused,
// the new program's stack and auxiliary vector are read back while it waits in pause(), the
// argument limits, the empty-argv rule, descriptor-relative names, scripts and their
// nesting, failures after the point of no return, and the records a failed exec leaves.
#include "fs/tests/exec_fixture.h"
#include "kernel/tests/task_counts.h"
#include "kernel/tests/init_mm_fixture.h"
#include "lib/tests/log_watch.h"
#include "kernel/sched/affinity.h"
#include "fs/proc/tests/proc_fixture.h"
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <orvex/mount.h>
#include <asm/tlbflush.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/fdtable.h>
#include <orvex/init_syscalls.h>
#include <orvex/mm.h>
#include <orvex/mmap_lock.h>
#include <orvex/sprintf.h>
#include <orvex/xattr.h>
#include <uapi/capability.h>
#include <uapi/mman.h>
#include <uapi/sched.h>

KTEST_SUITE(exec, KTEST_LATE);

using namespace exec_fixture;

namespace {

constexpr const char *DIR = "/exectest";
constexpr const char *REPORT_PATH = "/exectest/report";
constexpr const char *PAUSE_PATH = "/exectest/pauser";

void make_dir() { init_mkdir(DIR, 0755); }

int report_status(int argc, int extra = 0) { return (argc | extra) << 8; }

// Copies len bytes of mm's memory at addr; false when a page is not there.
bool read_mm(struct mm_struct *mm, unsigned long addr, void *dst, size_t len) __no_lock_analysis
{
	auto *out = (unsigned char *)dst;
	mmap_read_lock(mm);
	while (len) {
		pgd_t *pgd = pgd_offset(mm, addr);
		pud_t *pud = pgd_present(*pgd) ? pud_offset((p4d_t *)pgd, addr) : nullptr;
		pmd_t *pmd = pud && pud_present(*pud) ? pmd_offset(pud, addr) : nullptr;
		pte_t pte = pmd && pmd_present(*pmd) ? ptep_get(pte_offset_kernel(pmd, addr))
						     : __pte(0);
		if (!pte_present(pte)) {
			mmap_read_unlock(mm);
			return false;
		}
		size_t n = min(len, (size_t)(PAGE_SIZE - (addr & ~PAGE_MASK)));
		memcpy(out, (unsigned char *)page_address(pfn_to_page(pte_pfn(pte))) +
				    (addr & ~PAGE_MASK), n);
		out += n;
		addr += n;
		len -= n;
	}
	mmap_read_unlock(mm);
	return true;
}

unsigned long read_word(struct mm_struct *mm, unsigned long addr)
{
	unsigned long v = ~0UL;
	read_mm(mm, addr, &v, sizeof(v));
	return v;
}

// The string at addr (at most size - 1 bytes); empty when unreadable.
void read_str(struct mm_struct *mm, unsigned long addr, char *buf, size_t size)
{
	memset(buf, 0, size);
	for (size_t i = 0; i + 1 < size; i++) {
		if (!read_mm(mm, addr + i, buf + i, 1) || !buf[i])
			break;
	}
}

// The value of an auxiliary-vector entry, and whether it is there.
bool auxv(const unsigned long *v, unsigned long type, unsigned long *val)
{
	for (int i = 0; i + 1 < 52 && v[i] != AT_NULL; i += 2) {
		if (v[i] == type) {
			*val = v[i + 1];
			return true;
		}
	}
	return false;
}

size_t code_offset(const elf_layout &s)
{
	return sizeof(struct elf64_hdr) + sizeof(struct elf64_phdr) *
						  (1 + s.extra_phdrs + (s.bad_segment ? 1 : 0) +
						   (s.stack ? 1 : 0));
}

} // namespace

// Images built here: fixed and position-independent, the program-header table at its size
// limit and one past it.
KTEST(exec, elf_images)
{
	make_dir();
	static const char *const one[] = { REPORT_PATH, nullptr };
	static const char *const three[] = { REPORT_PATH, "b", "c", nullptr };
	static const struct {
		const char *what;
		elf_layout layout;
		const char *const *argv;
		int ret;
		int status;
	} rows[] = {
		{ "fixed", {}, one, 0, report_status(1) },
		{ "fixed, three arguments", {}, three, 0, report_status(3) },
		{ "position-independent", { ET_DYN, 0 }, one, 0, report_status(1) },
		{ "73 program headers", { ET_EXEC, 0x400000, REPORT, 72 }, one, 0, report_status(1) },
		{ "74 program headers", { ET_EXEC, 0x400000, REPORT, 73 }, one, -ENOEXEC, 0 },
		{ "non-executable stack", { ET_EXEC, 0x400000, REPORT, 0, false, 1 }, one, 0,
		  report_status(1) },
		{ "executable stack", { ET_EXEC, 0x400000, REPORT, 0, false, 2 }, one, 0,
		  report_status(1) },
	};
	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, write_elf(REPORT_PATH, r.layout), 0);
		exec_child c;
		c.path = REPORT_PATH;
		c.argv = r.argv;
		int status = c.go();
		if (c.ret != r.ret || status != r.status)
			ktest_fail(t, __FILE__, __LINE__, "%s: exec %d status %#x, expected %d %#x",
				   r.what, c.ret, status, r.ret, r.status);
	}
}

// The new program's stack as it starts: argc, the pointer arrays, the strings, the auxiliary
// vector and its record in the address space, read while the program waits.
KTEST(exec, initial_stack)
{
	make_dir();
	elf_layout layout;
	layout.entry = PAUSE;
	KTEST_ASSERT_EQ(t, write_elf(PAUSE_PATH, layout), 0);
	static const char *const argv[] = { "pauser", "arg1", nullptr };
	static const char *const envp[] = { "K=V", nullptr };
	exec_child c;
	c.path = PAUSE_PATH;
	c.argv = argv;
	c.envp = envp;
	KTEST_ASSERT_TRUE(t, c.start());
	if (!c.wait_paused()) {
		ktest_fail(t, __FILE__, __LINE__, "the program did not start (exec %d)", c.ret);
		c.kill_and_finish();
		return;
	}
	struct mm_struct *mm = c.task->mm;
	unsigned long sp = task_pt_regs(c.task)->sp;
	char s[64];

	KTEST_EXPECT_EQ(t, sp % 16, 0UL);
	KTEST_EXPECT_EQ(t, mm->start_stack, sp);
	KTEST_EXPECT_STREQ(t, c.task->comm, "pauser");
	KTEST_EXPECT_EQ(t, read_word(mm, sp), 2UL);
	read_str(mm, read_word(mm, sp + 8), s, sizeof(s));
	KTEST_EXPECT_STREQ(t, s, "pauser");
	read_str(mm, read_word(mm, sp + 16), s, sizeof(s));
	KTEST_EXPECT_STREQ(t, s, "arg1");
	KTEST_EXPECT_EQ(t, read_word(mm, sp + 24), 0UL);
	read_str(mm, read_word(mm, sp + 32), s, sizeof(s));
	KTEST_EXPECT_STREQ(t, s, "K=V");
	KTEST_EXPECT_EQ(t, read_word(mm, sp + 40), 0UL);
	KTEST_EXPECT_EQ(t, read_word(mm, sp + 8), mm->arg_start);

	// The vector on the stack is the one kept in the address space.
	unsigned long stack_auxv[52] = {};
	KTEST_EXPECT_TRUE(t, read_mm(mm, sp + 48, stack_auxv, sizeof(stack_auxv)));
	int n = 0;
	while (n < 52 && mm->saved_auxv[n] != AT_NULL)
		n += 2;
	KTEST_EXPECT_MEMEQ(t, stack_auxv, mm->saved_auxv, (size_t)(n + 2) * sizeof(unsigned long));

	const unsigned long *v = mm->saved_auxv;
	static const struct {
		unsigned long type;
		unsigned long value;
	} fixed[] = {
		{ AT_PAGESZ, 4096 },
		{ AT_CLKTCK, 100 },
		{ AT_PHENT, 56 },
		{ AT_PHNUM, 1 },
		{ AT_BASE, 0 },
		{ AT_FLAGS, 0 },
		{ AT_SECURE, 0 },
		{ AT_RSEQ_FEATURE_SIZE, 28 },
		{ AT_RSEQ_ALIGN, 32 },
	};
	for (const auto &f : fixed) {
		unsigned long val = ~0UL;
		if (!auxv(v, f.type, &val) || val != f.value)
			ktest_fail(t, __FILE__, __LINE__, "entry %lu: %#lx, expected %#lx", f.type, val,
				   f.value);
	}
	unsigned long val = 0;
	KTEST_EXPECT_TRUE(t, auxv(v, AT_ENTRY, &val));
	KTEST_EXPECT_EQ(t, val, layout.base + code_offset(layout) + PAUSE);
	KTEST_EXPECT_TRUE(t, auxv(v, AT_PHDR, &val));
	KTEST_EXPECT_EQ(t, val, layout.base + sizeof(struct elf64_hdr));
	KTEST_EXPECT_TRUE(t, auxv(v, AT_PLATFORM, &val));
	read_str(mm, val, s, sizeof(s));
	KTEST_EXPECT_STREQ(t, s, "x86_64");
	unsigned long platform = val;
	KTEST_EXPECT_TRUE(t, auxv(v, AT_RANDOM, &val));
	KTEST_EXPECT_EQ(t, val, platform - 16);
	KTEST_EXPECT_TRUE(t, auxv(v, AT_EXECFN, &val));
	read_str(mm, val, s, sizeof(s));
	KTEST_EXPECT_STREQ(t, s, PAUSE_PATH);
	// The vDSO's base leads, then the signal-stack size; no descriptor is handed over.
	KTEST_EXPECT_EQ(t, v[0], (unsigned long)AT_SYSINFO_EHDR);
	KTEST_EXPECT_NE(t, v[1], 0UL);
	KTEST_EXPECT_EQ(t, v[1], (unsigned long)mm->context.vdso);
	KTEST_EXPECT_EQ(t, v[2], (unsigned long)AT_MINSIGSTKSZ);
	KTEST_EXPECT_FALSE(t, auxv(v, AT_EXECFD, &val));
	// The platform comes just before the restartable-sequence entries.
	for (int i = 0; i + 2 < n; i += 2)
		if (v[i] == AT_PLATFORM)
			KTEST_EXPECT_EQ(t, v[i + 2], (unsigned long)AT_RSEQ_FEATURE_SIZE);

	KTEST_EXPECT_EQ(t, c.kill_and_finish(), 9);
}

extern "C" long __sys_setuid(uid_t uid);
extern "C" long __sys_setgid(gid_t gid);

namespace {

// The child takes on the ids in arg through the id calls, losing its capabilities as a
// process of root does when it becomes a plain user.
int become_user(exec_child *c)
{
	unsigned int id = (unsigned int)(unsigned long)c->arg;
	if (!id)
		return 0;
	long r = __sys_setgid(id);
	if (!r)
		r = __sys_setuid(id);
	return (int)r;
}

} // namespace

// A set-user-id program gives its owner's id as effective id and is marked for secure
// execution when the ids change; root running a root-owned set-id program changes nothing,
// and a user running it gains root with the whole bounding set.
KTEST(exec, set_id_programs)
{
	make_dir();
	elf_layout layout;
	layout.entry = PAUSE;
	static const struct {
		umode_t mode;
		unsigned int owner, caller;
		unsigned int euid;
		unsigned long secure;
		bool full_caps;
	} rows[] = {
		{ 04755, 1000, 2000, 1000, 1, false },
		{ 00755, 1000, 2000, 2000, 0, false },
		{ 04755, 0, 0, 0, 0, true },
		{ 04755, 0, 2000, 0, 1, true },
	};
	static const char *const argv[] = { "setid", nullptr };
	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, write_elf(PAUSE_PATH, layout), 0);
		KTEST_ASSERT_EQ(t, init_chown(PAUSE_PATH, r.owner, r.owner, 0), 0);
		KTEST_ASSERT_EQ(t, init_chmod(PAUSE_PATH, r.mode), 0);
		exec_child c;
		c.path = PAUSE_PATH;
		c.argv = argv;
		c.prepare = become_user;
		c.arg = (void *)(unsigned long)r.caller;
		KTEST_ASSERT_TRUE(t, c.start());
		if (!c.wait_paused()) {
			ktest_fail(t, __FILE__, __LINE__, "mode %o: the program did not start (exec %d)",
				   r.mode, c.ret);
			c.kill_and_finish();
			continue;
		}
		unsigned long secure = ~0UL;
		auxv(c.task->mm->saved_auxv, AT_SECURE, &secure);
		rcu_read_lock();
		const struct cred *cred = __task_cred(c.task);
		unsigned int euid = cred->euid.val, suid = cred->suid.val, uid = cred->uid.val;
		u64 permitted = cred->cap_permitted.val, bset = cred->cap_bset.val;
		rcu_read_unlock();
		if (euid != r.euid || suid != r.euid || uid != r.caller || secure != r.secure ||
		    (r.full_caps ? permitted != bset : permitted != 0))
			ktest_fail(t, __FILE__, __LINE__,
				   "mode %o owner %u caller %u: uid %u euid %u suid %u secure %lu permitted %#llx",
				   r.mode, r.owner, r.caller, uid, euid, suid, secure,
				   (unsigned long long)permitted);
		KTEST_EXPECT_EQ(t, c.kill_and_finish(), 9);
	}
	init_chmod(PAUSE_PATH, 0755);
	init_chown(PAUSE_PATH, 0, 0, 0);
}

// File capabilities as the program file on the tmpfs root holds them, written as a disk
// could hold them: a plain user gets exactly the exec rule's sets, a revision-1 value only
// capabilities 0..31, a malformed one fails the exec with its notice, and with file
// capabilities switched off nothing is granted.
KTEST(exec, file_capabilities)
{
	make_dir();
	elf_layout layout;
	layout.entry = PAUSE;
	struct raw {
		u32 w[6];
	};
	constexpr u64 REV2_SET = 0x81 | (1ULL << 33);
	static const struct {
		const char *what;
		raw value;
		size_t size;
		int enabled;
		int ret;
		u64 permitted, effective;
	} rows[] = {
		{ "revision 2, effective", { { 0x02000001, 0x81, 0, 0x2, 0, 0 } }, 20, 1, 0, REV2_SET, REV2_SET },
		{ "revision 2", { { 0x02000000, 0x81, 0, 0x2, 0, 0 } }, 20, 1, 0, REV2_SET, 0 },
		{ "revision 1", { { 0x01000001, 0x81, 0, 0xffffffff, 0, 0 } }, 12, 1, 0, 0x81, 0x81 },
		{ "revision byte 3 in 20 bytes", { { 0x03000001, 0x81, 0, 0, 0, 0 } }, 20, 1, -EINVAL, 0, 0 },
		{ "file capabilities off", { { 0x02000001, 0x81, 0, 0x2, 0, 0 } }, 20, 0, 0, 0, 0 },
	};
	static const char *const argv[] = { "fcaps", nullptr };
	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, write_elf(PAUSE_PATH, layout), 0);
		struct path path;
		KTEST_ASSERT_EQ(t, kern_path(PAUSE_PATH, LOOKUP_FOLLOW_TRAILING, &path), 0);
		int set = __vfs_setxattr(&nop_mnt_idmap, path.dentry, path.dentry->d_inode,
					 XATTR_NAME_CAPS, &r.value, r.size, 0);
		path_put(&path);
		KTEST_ASSERT_EQ(t, set, 0);
		log_watch log;
		file_caps_enabled = r.enabled;
		exec_child c;
		c.path = PAUSE_PATH;
		c.argv = argv;
		c.prepare = become_user;
		c.arg = (void *)1000UL;
		KTEST_ASSERT_TRUE(t, c.start());
		if (r.ret) {
			int status = c.finish();
			file_caps_enabled = 1;
			if (c.ret != r.ret || status != 0 ||
			    log.count("Invalid argument reading file caps for /exectest/pauser") != 1)
				ktest_fail(t, __FILE__, __LINE__, "%s: exec %d status %#x", r.what, c.ret, status);
			continue;
		}
		bool paused = c.wait_paused();
		file_caps_enabled = 1;
		if (!paused) {
			ktest_fail(t, __FILE__, __LINE__, "%s: the program did not start (exec %d)", r.what, c.ret);
			c.kill_and_finish();
			continue;
		}
		rcu_read_lock();
		const struct cred *cred = __task_cred(c.task);
		u64 permitted = cred->cap_permitted.val, effective = cred->cap_effective.val;
		unsigned int euid = cred->euid.val;
		rcu_read_unlock();
		if (permitted != r.permitted || effective != r.effective || euid != 1000)
			ktest_fail(t, __FILE__, __LINE__, "%s: permitted %#llx effective %#llx euid %u", r.what,
				   (unsigned long long)permitted, (unsigned long long)effective, euid);
		KTEST_EXPECT_EQ(t, c.kill_and_finish(), 9);
	}
	init_unlink(PAUSE_PATH);
}

// One string may hold 131071 bytes and its terminator; one more byte is too many.
KTEST(exec, argument_length_limit)
{
	make_dir();
	KTEST_ASSERT_EQ(t, write_elf(REPORT_PATH, {}), 0);
	static char big[MAX_ARG_STRLEN + 1];
	static const struct {
		size_t len;
		int ret;
		int status;
	} rows[] = {
		{ MAX_ARG_STRLEN - 1, 0, report_status(2) },
		{ MAX_ARG_STRLEN, -E2BIG, 0 },
	};
	for (const auto &r : rows) {
		memset(big, 'a', r.len);
		big[r.len] = '\0';
		const char *argv[] = { REPORT_PATH, big, nullptr };
		exec_child c;
		c.path = REPORT_PATH;
		c.argv = argv;
		int status = c.go();
		if (c.ret != r.ret || status != r.status)
			ktest_fail(t, __FILE__, __LINE__, "length %zu: exec %d status %#x", r.len, c.ret,
				   status);
	}
}

// An exec without arguments runs with one empty argv[0], and says so once.
KTEST(exec, empty_argv)
{
	make_dir();
	KTEST_ASSERT_EQ(t, write_elf(REPORT_PATH, {}), 0);
	for (int i = 0; i < 2; i++) {
		exec_child c;
		c.path = REPORT_PATH;
		KTEST_EXPECT_EQ(t, c.go(), report_status(1, 0x40));
		KTEST_EXPECT_EQ(t, c.ret, 0);
	}
	// Other cases exec without arguments too: over the whole boot the line shows once.
	log_watch log;
	log.rewind();
	KTEST_EXPECT_EQ(t, log.count("with NULL argv: empty string added"), 1);
}

namespace {

struct file *held_for_writing;

int open_for_writing(exec_child *c)
{
	held_for_writing = filp_open(c->path, O_WRONLY, 0);
	return IS_ERR(held_for_writing) ? (int)PTR_ERR(held_for_writing) : 0;
}

} // namespace

// Files no format takes, or that may not be executed.
KTEST(exec, refused_files)
{
	make_dir();
	static const char text[] = "echo not a script\n";
	KTEST_ASSERT_EQ(t, write_file("/exectest/text", text, sizeof(text) - 1), 0);
	KTEST_ASSERT_EQ(t, write_elf(REPORT_PATH, {}), 0);
	KTEST_ASSERT_EQ(t, write_elf("/exectest/noexec", {}), 0);
	KTEST_ASSERT_EQ(t, init_chmod("/exectest/noexec", 0644), 0);
	static const struct {
		const char *path;
		int flags;
		int (*prepare)(exec_child *);
		int ret;
	} rows[] = {
		{ "/exectest/text", 0, nullptr, -ENOEXEC },
		{ "/exectest/missing", 0, nullptr, -ENOENT },
		{ DIR, 0, nullptr, -EACCES },
		{ "/exectest/noexec", 0, nullptr, -EACCES },
		{ REPORT_PATH, 0x1, nullptr, -EINVAL },
		{ REPORT_PATH, 0, open_for_writing, -ETXTBSY },
	};
	for (const auto &r : rows) {
		held_for_writing = nullptr;
		exec_child c;
		c.path = r.path;
		c.flags = r.flags;
		c.prepare = r.prepare;
		int status = c.go();
		if (held_for_writing && !IS_ERR(held_for_writing))
			__fput_sync(held_for_writing);
		if (c.ret != r.ret || status != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: exec %d status %#x, expected %d", r.path,
				   c.ret, status, r.ret);
	}
}

namespace {

// Installs the file or directory named by arg at the descriptor the exec uses.
int install_fd(exec_child *c)
{
	struct file *f = filp_open((const char *)c->arg, O_RDONLY, 0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int err = replace_fd((unsigned int)c->dfd, f, c->fd_flags);
	fput(f);
	return err < 0 ? err : 0;
}

} // namespace

// A descriptor-relative exec is named after the descriptor; an empty path takes the command
// name from the file's entry.
KTEST(exec, descriptor_names)
{
	make_dir();
	elf_layout layout;
	layout.entry = PAUSE;
	KTEST_ASSERT_EQ(t, write_elf(PAUSE_PATH, layout), 0);
	static const struct {
		int dfd;
		const char *path;
		const char *opened;
		int flags;
		const char *execfn;
	} rows[] = {
		{ 5, "", PAUSE_PATH, AT_EMPTY_PATH, "/dev/fd/5" },
		{ 7, "pauser", DIR, 0, "/dev/fd/7/pauser" },
		{ AT_FDCWD, PAUSE_PATH, nullptr, 0, PAUSE_PATH },
	};
	for (const auto &r : rows) {
		exec_child c;
		c.path = r.path;
		c.dfd = r.dfd;
		c.flags = r.flags;
		c.arg = (void *)r.opened;
		c.prepare = r.opened ? install_fd : nullptr;
		KTEST_ASSERT_TRUE(t, c.start());
		if (!c.wait_paused()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: the program did not start (exec %d)",
				   r.execfn, c.ret);
			c.kill_and_finish();
			continue;
		}
		unsigned long val = 0;
		char s[64] = "";
		if (auxv(c.task->mm->saved_auxv, AT_EXECFN, &val))
			read_str(c.task->mm, val, s, sizeof(s));
		KTEST_EXPECT_STREQ(t, s, r.execfn);
		KTEST_EXPECT_STREQ(t, c.task->comm, "pauser");
		KTEST_EXPECT_EQ(t, c.kill_and_finish(), 9);
	}
}

// Once the old image is gone, a failure kills the process with SIGSEGV.
KTEST(exec, failure_after_commit)
{
	make_dir();
	log_watch log;
	static const struct {
		const char *what;
		elf_layout layout;
		unsigned int personality;
		int ret;
	} rows[] = {
		{ "segment with more file than memory", { ET_EXEC, 0x400000, REPORT, 0, true }, 0,
		  -EINVAL },
		// Without randomisation the stack ends at the top of the address space: a
		// fixed segment just below it lands on the stack.
		{ "fixed segment on the stack", { ET_EXEC, 0x7fffffff0000UL }, ADDR_NO_RANDOMIZE,
		  -EEXIST },
	};
	static const char *const argv[] = { REPORT_PATH, nullptr };
	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, write_elf(REPORT_PATH, r.layout), 0);
		exec_child c;
		c.path = REPORT_PATH;
		c.argv = argv;
		c.personality = r.personality;
		int status = c.go();
		if (c.ret != r.ret || (status & 0x7f) != SIGSEGV)
			ktest_fail(t, __FILE__, __LINE__, "%s: exec %d status %#x, expected %d", r.what,
				   c.ret, status, r.ret);
	}
	KTEST_EXPECT_EQ(t, log.count("requested but the memory is mapped already"), 1);
}

namespace {

int cloexec_fd(exec_child *c)
{
	c->fd_flags = O_CLOEXEC;
	return install_fd(c);
}

} // namespace

// Scripts: the interpreter with its one argument, chains up to the nesting limit, and a
// script that would be unreachable by its name.
KTEST(exec, scripts)
{
	make_dir();
	KTEST_ASSERT_EQ(t, write_elf(REPORT_PATH, {}), 0);
	static const char two_words[] = "#!/exectest/report  a b \n";
	static const char blanks[] = "#!  /exectest/report  \nrest\n";
	KTEST_ASSERT_EQ(t, write_file("/exectest/two", two_words, sizeof(two_words) - 1), 0);
	KTEST_ASSERT_EQ(t, write_file("/exectest/blanks", blanks, sizeof(blanks) - 1), 0);
	// A first line whose path runs to the end of the 256-byte header is not whole.
	static char longpath[300];
	memset(longpath, 'x', sizeof(longpath));
	memcpy(longpath, "#!/", 3);
	KTEST_ASSERT_EQ(t, write_file("/exectest/long", longpath, sizeof(longpath)), 0);
	// s1 runs s2, ..., each the next one's script, s6 runs report; s2 starts a chain of
	// five scripts, s1 one of six.
	for (int i = 1; i <= 6; i++) {
		char path[32], line[40];
		snprintf(path, sizeof(path), "/exectest/s%d", i);
		if (i < 6)
			snprintf(line, sizeof(line), "#!/exectest/s%d\n", i + 1);
		else
			snprintf(line, sizeof(line), "#!/exectest/report\n");
		KTEST_ASSERT_EQ(t, write_file(path, line, strlen(line)), 0);
	}
	static const char *const argv_two[] = { "two", nullptr };
	static const char *const argv_blanks[] = { "blanks", "x", nullptr };
	static const char *const argv_s2[] = { "s2", nullptr };
	static const char *const argv_s1[] = { "s1", nullptr };
	static const char *const argv_long[] = { "long", nullptr };
	static const struct {
		const char *path;
		const char *const *argv;
		int (*prepare)(exec_child *);
		int ret;
		int status;
	} rows[] = {
		// report, "a b", /exectest/two
		{ "/exectest/two", argv_two, nullptr, 0, report_status(3) },
		// report, /exectest/blanks, x
		{ "/exectest/blanks", argv_blanks, nullptr, 0, report_status(3) },
		// report, s6, s5, s4, s3, s2
		{ "/exectest/s2", argv_s2, nullptr, 0, report_status(6) },
		{ "/exectest/s1", argv_s1, nullptr, -ELOOP, 0 },
		{ "/exectest/long", argv_long, nullptr, -ENOEXEC, 0 },
		// Through a close-on-exec descriptor the interpreter could not open the script.
		{ "", nullptr, cloexec_fd, -ENOENT, 0 },
	};
	for (const auto &r : rows) {
		exec_child c;
		c.path = r.path;
		c.argv = r.argv;
		c.prepare = r.prepare;
		if (r.prepare) {
			c.dfd = 6;
			c.flags = AT_EMPTY_PATH;
			c.arg = (void *)"/exectest/two";
		}
		int status = c.go();
		if (c.ret != r.ret || status != r.status)
			ktest_fail(t, __FILE__, __LINE__, "%s: exec %d status %#x, expected %d %#x",
				   r.path, c.ret, status, r.ret, r.status);
	}
}

namespace {

unsigned int leak_cpu;

int pin_to_leak_cpu(exec_child *) { return set_cpus_allowed_ptr(get_current(), cpumask_of(leak_cpu)); }

} // namespace

// Failed execs leave no address space, task or credentials behind. The children run on the
// test's processor, so that a new image that ran is borrowed by this task afterwards (a task
// without an address space keeps the last one in use) and can be given back.
KTEST(exec, bad_input_leaks_nothing)
{
	make_dir();
	static const char text[] = "plain text\n";
	KTEST_ASSERT_EQ(t, write_file("/exectest/text", text, sizeof(text) - 1), 0);
	KTEST_ASSERT_EQ(t, write_elf("/exectest/many", { ET_EXEC, 0x400000, REPORT, 73 }), 0);
	KTEST_ASSERT_EQ(t, write_elf("/exectest/bad", { ET_EXEC, 0x400000, REPORT, 0, true }), 0);
	static const char *const paths[] = { "/exectest/text", "/exectest/many", "/exectest/bad",
					     "/exectest/s1", "/exectest/missing" };
	leak_cpu = raw_smp_processor_id();
	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(get_current(), cpumask_of(leak_cpu)), 0);
	for (const char *p : paths) {
		use_init_mm_tables();
		struct counts before = take_counts();
		const char *argv[] = { p, nullptr };
		exec_child c;
		c.path = p;
		c.argv = argv;
		c.prepare = pin_to_leak_cpu;
		KTEST_EXPECT_NE(t, c.go(), -1);
		KTEST_EXPECT_NE(t, c.ret, 0);
		use_init_mm_tables();
		struct counts after = take_counts();
		// Records of the ended child go by grace-period callbacks and workers.
		for (int i = 0; i < 50 && !same_counts(before, after); i++) {
			msleep(20);
			use_init_mm_tables();
			after = take_counts();
		}
		if (!same_counts(before, after))
			ktest_fail(t, __FILE__, __LINE__, "%s (exec %d) left records behind", p, c.ret);
		expect_counts(t, before, after);
	}
	set_cpus_allowed_ptr(get_current(), cpu_possible_mask);
}

// The dumpable mode takes 0 to 2 and nothing else, through set_dumpable and through
// "fs.suid_dumpable".
KTEST(exec, dumpable_modes)
{
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT_TRUE(t, mm != nullptr);
	unsigned long other = mm->flags & ~3UL;
	set_dumpable(mm, 2);
	KTEST_EXPECT_EQ(t, get_dumpable(mm), 2);
	set_dumpable(mm, 3);
	KTEST_EXPECT_EQ(t, get_dumpable(mm), 2);
	set_dumpable(mm, 0);
	KTEST_EXPECT_EQ(t, get_dumpable(mm), 0);
	KTEST_EXPECT_EQ(t, mm->flags & ~3UL, other);
	mmput(mm);

	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	int saved = suid_dumpable;
	static const struct {
		const char *text;
		ssize_t ret;
		int value;
	} rows[] = {
		{ "2\n", 2, 2 },
		{ "1\n", 2, 1 },
		{ "3\n", -EINVAL, 1 },
		{ "-1\n", -EINVAL, 1 },
		{ "0\n", 2, 0 },
	};
	for (const auto &r : rows) {
		ssize_t ret = proc_fixture::write_file(mnt, "sys/fs/suid_dumpable", r.text);
		if (ret != r.ret || suid_dumpable != r.value)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %zd, mode %d", r.text, ret,
				   suid_dumpable);
	}
	suid_dumpable = saved;
	mntput(mnt);
}

namespace {

int thread_exec_ret;

// The second thread of the group executes the waiting program.
int thread_exec(void *)
{
	static const char *const argv[] = { "pauser", nullptr };
	int ret = kernel_execve(PAUSE_PATH, argv, nullptr);
	WRITE_ONCE(thread_exec_ret, ret);
	if (ret && !signal_pending(get_current()))
		do_exit(0);
	return 0;
}

// The leader starts a second thread and waits for the exec to kill it.
int start_exec_thread(exec_child *)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES | CLONE_SHARE_SIGHAND |
		     CLONE_SAME_GROUP;
	args.fn = thread_exec;
	pid_t tid = kernel_clone(&args);
	if (tid < 0)
		return tid;
	while (!fatal_signal_pending(get_current()))
		schedule_timeout_interruptible(1);
	return -EINTR;
}

} // namespace

// An exec from a thread that is not the group's leader: the thread takes the leader's
// process ID and start time, and its parent waits for it under that ID.
KTEST(exec, exec_from_second_thread)
{
	make_dir();
	elf_layout layout;
	layout.entry = PAUSE;
	KTEST_ASSERT_EQ(t, write_elf(PAUSE_PATH, layout), 0);
	thread_exec_ret = 1;
	exec_child c;
	c.prepare = start_exec_thread;
	KTEST_ASSERT_TRUE(t, c.start());
	u64 leader_start = c.task->start_time;

	struct task_struct *p = nullptr;
	for (int i = 0; i < 4000 && !p; i++) {
		rcu_read_lock();
		struct task_struct *q = pid_task(find_vpid(c.pid), PIDTYPE_PID);
		if (q && q != c.task && READ_ONCE(q->__state) == TASK_INTERRUPTIBLE &&
		    !strcmp(q->comm, "pauser")) {
			p = q;
			get_task_struct(p);
		}
		rcu_read_unlock();
		if (!p && READ_ONCE(thread_exec_ret) != 1 && READ_ONCE(thread_exec_ret) != 0)
			break;
		if (!p)
			msleep(5);
	}
	if (!p) {
		ktest_fail(t, __FILE__, __LINE__, "the thread's program did not start (exec %d)",
			   READ_ONCE(thread_exec_ret));
		c.kill_and_finish();
		return;
	}
	KTEST_EXPECT_EQ(t, READ_ONCE(thread_exec_ret), 0);
	KTEST_EXPECT_EQ(t, p->pid, c.pid);
	KTEST_EXPECT_EQ(t, p->tgid, c.pid);
	KTEST_EXPECT_TRUE(t, p->group_leader == p);
	KTEST_EXPECT_EQ(t, p->start_time, leader_start);
	KTEST_EXPECT_EQ(t, p->exit_signal, SIGCHLD);
	KTEST_EXPECT_EQ(t, READ_ONCE(p->signal->nr_threads), 1);
	put_task_struct(p);
	KTEST_EXPECT_EQ(t, c.kill_and_finish(), 9);
}
