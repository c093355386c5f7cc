// Fatal errors. What exists so far: the message, then a restart (panic=N) or a stop. The
// notifier chains, stack dump, log dumpers and stopping of other processors come with
// the exception-handling code.
#include <orvex/panic.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/io.h>
#include <asm/irqflags.h>

int panic_timeout = 0;
core_param(panic, panic_timeout, int, 0644);

// Roughly one millisecond of port-0x80 writes; there is no clock yet to do better.
static void panic_mdelay(unsigned int ms)
{
	while (ms--)
		for (int i = 0; i < 1000; i++)
			outb(0, 0x80);
}

void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;

	local_irq_disable();
	console_loglevel = 15;

	va_start(args, fmt);
	size_t len = (size_t)vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';

	pr_emerg("Kernel panic - not syncing: %s\n", buf);

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		panic_mdelay((unsigned int)panic_timeout * 1000);
	}
	if (panic_timeout != 0)
		emergency_restart();

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	for (;;)
		asm volatile("hlt");
}
