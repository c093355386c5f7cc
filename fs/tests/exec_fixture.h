// Programs for the exec tests: small ELF images built in a buffer and written to files on the
// root filesystem, and a child process that executes one and is waited for. The programs
// are hand-assembled: "report" exits with argc, plus 0x40 when argv[0] is empty and 0x80
// when the stack pointer at entry is not a multiple of 16; "pause" waits for a signal, so
// that the test can look at the new image while it runs.
#pragma once
#include "testing/ktest/ktest.h"
#include <orvex/binfmts.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init_syscalls.h>
#include <orvex/mm_struct.h>
#include "fs/namei.h"
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/wait_child.h>
#include <uapi/elf.h>

extern "C" [[noreturn]] void do_exit(long code);

namespace exec_fixture {

constexpr unsigned char program[] = {
	0x48, 0x8b, 0x3c, 0x24,		    // mov (%rsp),%rdi
	0x48, 0x89, 0xe0,		    // mov %rsp,%rax
	0xa8, 0x0f,			    // test $0xf,%al
	0x74, 0x07,			    // je 1f
	0x48, 0x81, 0xcf, 0x80, 0, 0, 0,    // or $0x80,%rdi
	0x48, 0x8b, 0x44, 0x24, 0x08,	    // 1: mov 8(%rsp),%rax
	0x80, 0x38, 0x00,		    // cmpb $0,(%rax)
	0x75, 0x04,			    // jne 2f
	0x48, 0x83, 0xcf, 0x40,		    // or $0x40,%rdi
	0xb8, 0xe7, 0x00, 0x00, 0x00,	    // 2: mov $231,%eax (exit_group)
	0x0f, 0x05,			    // syscall
	0xb8, 0x22, 0x00, 0x00, 0x00,	    // pause: mov $34,%eax (pause)
	0x0f, 0x05,			    // syscall
	0xeb, 0xf7,			    // jmp pause
};
constexpr unsigned long REPORT = 0;
constexpr unsigned long PAUSE = 0x27;

// How to build one image.
struct elf_layout {
	uint16_t type = ET_EXEC;
	unsigned long base = 0x400000; // where the file is mapped (0 for position-independent)
	unsigned long entry = REPORT;  // offset into the program
	int extra_phdrs = 0;	       // PT_NOTE headers beside the PT_LOAD
	bool bad_segment = false;      // a second segment with p_filesz > p_memsz
	int stack = 0;		       // 1 non-executable, 2 executable stack header
};

constexpr size_t IMAGE_MAX = 8192;

// The image's length, written into buf.
inline size_t build_elf(unsigned char *buf, const elf_layout &s)
{
	memset(buf, 0, IMAGE_MAX);
	int nload = 1 + (s.bad_segment ? 1 : 0);
	int nph = nload + s.extra_phdrs + (s.stack ? 1 : 0);
	size_t code_off = sizeof(struct elf64_hdr) + (size_t)nph * sizeof(struct elf64_phdr);
	size_t len = code_off + sizeof(program);

	auto *eh = (struct elf64_hdr *)buf;
	memcpy(eh->e_ident, "\177ELF\2\1\1", 7);
	eh->e_type = s.type;
	eh->e_machine = EM_X86_64;
	eh->e_version = 1;
	eh->e_entry = s.base + code_off + s.entry;
	eh->e_phoff = sizeof(struct elf64_hdr);
	eh->e_ehsize = sizeof(struct elf64_hdr);
	eh->e_phentsize = sizeof(struct elf64_phdr);
	eh->e_phnum = (uint16_t)nph;

	auto *ph = (struct elf64_phdr *)(buf + eh->e_phoff);
	ph->p_type = PT_LOAD;
	ph->p_flags = PF_R | PF_X;
	ph->p_vaddr = ph->p_paddr = s.base;
	ph->p_filesz = ph->p_memsz = len;
	ph->p_align = 0x1000;
	ph++;
	if (s.bad_segment) {
		ph->p_type = PT_LOAD;
		ph->p_flags = PF_R | PF_W;
		ph->p_vaddr = s.base + 0x10000;
		ph->p_filesz = 0x2000;
		ph->p_memsz = 0x1000;
		ph->p_align = 0x1000;
		ph++;
	}
	for (int i = 0; i < s.extra_phdrs; i++, ph++)
		ph->p_type = 4; // a note: ignored
	if (s.stack) {
		ph->p_type = PT_GNU_STACK;
		ph->p_flags = PF_R | PF_W | (s.stack == 2 ? PF_X : 0);
	}
	memcpy(buf + code_off, program, sizeof(program));
	return len;
}

// Writes a file of the given mode; 0 or a negative error.
inline int write_file(const char *path, const void *data, size_t len, umode_t mode = 0755)
{
	init_unlink(path);
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, data, len, &pos);
	// Released now: a writer left behind would keep the file from being executed.
	__fput_sync(f);
	return n == (ssize_t)len ? 0 : (n < 0 ? (int)n : -EIO);
}

inline int write_elf(const char *path, const elf_layout &s)
{
	static unsigned char image[IMAGE_MAX];
	size_t len = build_elf(image, s);
	return write_file(path, image, len);
}

// One exec in a child process. With argv null the exec goes through the system-call path
// (do_execveat_common, with no argument or environment array); otherwise through
// kernel_execve.
struct exec_child {
	const char *path = nullptr;
	const char *const *argv = nullptr;
	const char *const *envp = nullptr;
	int dfd = AT_FDCWD;
	int flags = 0;
	unsigned int personality = 0;
	unsigned int fd_flags = 0; // for a descriptor the preparation installs
	// Runs in the child before the exec; a non-zero result ends the child with it.
	int (*prepare)(exec_child *) = nullptr;
	void *arg = nullptr;
	// The exec's result (0 when the new program was loaded); 1 until it returns.
	int ret = 1;
	pid_t pid = 0;
	struct task_struct *task = nullptr;

	static int run(void *p)
	{
		auto *c = (exec_child *)p;
		struct task_struct *me = get_current();
		me->personality |= c->personality;
		int ret = c->prepare ? c->prepare(c) : 0;
		if (!ret) {
			if (c->argv)
				ret = kernel_execve(c->path, c->argv, c->envp);
			else
				ret = do_execveat_common(c->dfd, getname_kernel(c->path), nullptr,
							 nullptr, c->flags);
		}
		WRITE_ONCE(c->ret, ret);
		// Past the point of no return the signal forced on the child ends it on its way
		// out.
		if (ret && !signal_pending(me))
			do_exit(0);
		return 0;
	}

	// Starts the child; false when it could not be made.
	bool start()
	{
		ret = 1;
		pid = user_mode_thread(run, this, SIGCHLD);
		if (pid <= 0)
			return false;
		rcu_read_lock();
		task = pid_task(find_vpid(pid), PIDTYPE_PID);
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		return task != nullptr;
	}

	// Waits for the new program to sit in pause(); false if it ended first.
	bool wait_paused()
	{
		for (int i = 0; i < 4000; i++) {
			if (READ_ONCE(task->exit_state))
				return false;
			struct mm_struct *mm = READ_ONCE(task->mm);
			if (mm && READ_ONCE(mm->saved_auxv[0]) &&
			    READ_ONCE(task->__state) == TASK_INTERRUPTIBLE)
				return true;
			msleep(5);
		}
		return false;
	}

	// Waits for the child's end: its status word.
	int finish()
	{
		int status = -1;
		long r;
		// The child reads this record until it ends: wait for that whatever comes.
		do {
			r = kernel_wait4(pid, &status, 0, nullptr);
		} while (r != pid && r != -ECHILD);
		if (r != pid)
			status = -1;
		if (task)
			put_task_struct(task);
		task = nullptr;
		return status;
	}

	int kill_and_finish()
	{
		kill_pid(find_vpid(pid), SIGKILL, 1);
		return finish();
	}

	// Runs the exec to the child's end: its status word, -1 when it could not start.
	int go()
	{
		if (!start())
			return -1;
		return finish();
	}
};

} // namespace exec_fixture
