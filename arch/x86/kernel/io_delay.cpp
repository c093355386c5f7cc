// The pause after a slow port access, by type: 0 a write to the unused diagnostic port 0x80,
// 1 a write to port 0xED, 2 a 2 us busy wait, 3 nothing (this system's default). The type
// is the setting "kernel.io_delay_type".
#include <orvex/types.h>
#include <asm/delay.h>
#include <asm/io.h>

extern "C" {

int io_delay_type = 3;

void native_io_delay(void)
{
	switch (__atomic_load_n(&io_delay_type, __ATOMIC_RELAXED)) {
	case 0:
		outb(0, 0x80);
		break;
	case 1:
		outb(0, 0xed);
		break;
	case 2:
		__udelay(2);
		break;
	default:
		break;
	}
}

} // extern "C"
