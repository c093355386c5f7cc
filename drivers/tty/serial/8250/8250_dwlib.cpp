// Register library of DesignWare-style 8250 derivatives: the fractional divisor, hardware
// RS-485 with its address matching, and the component parameters that fix the FIFO and
// capabilities. A front end owns the per-port data (private_data) and calls in here.
#define pr_fmt(fmt) "dw8250: " fmt

#include <asm/delay.h>
#include <asm/io.h>
#include <orvex/bitops.h>
#include <orvex/byteorder.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/serial_8250.h>

// Registers: 32 bits at byte offsets from membase.
constexpr unsigned int DW_UART_TCR = 0xac;
constexpr unsigned int DW_UART_DE_EN = 0xb0;
constexpr unsigned int DW_UART_RE_EN = 0xb4;
constexpr unsigned int DW_UART_DLF = 0xc0;
constexpr unsigned int DW_UART_RAR = 0xc4;
constexpr unsigned int DW_UART_TAR = 0xc8;
constexpr unsigned int DW_UART_LCR_EXT = 0xcc;
constexpr unsigned int DW_UART_CPR = 0xf4;
constexpr unsigned int DW_UART_UCV = 0xf8;

constexpr u32 DW_UART_TCR_RS485_EN = 1u << 0;
constexpr u32 DW_UART_TCR_RE_POL = 1u << 1;
constexpr u32 DW_UART_TCR_DE_POL = 1u << 2;
constexpr u32 DW_UART_TCR_XFER_MODE_MASK = 3u << 3;
constexpr u32 DW_UART_TCR_XFER_MODE_DE_DURING_RE = 0u << 3;
constexpr u32 DW_UART_TCR_XFER_MODE_DE_OR_RE = 2u << 3;

constexpr u32 DW_UART_LCR_EXT_DLS_E = 1u << 0;
constexpr u32 DW_UART_LCR_EXT_ADDR_MATCH = 1u << 1;
constexpr u32 DW_UART_LCR_EXT_SEND_ADDR = 1u << 2;

constexpr u32 DW_UART_CPR_AFCE_MODE = 1u << 4;
constexpr u32 DW_UART_CPR_SIR_MODE = 1u << 6;

static u32 dw8250_readl_ext(struct uart_port *p, unsigned int offset)
{
	u32 v = readl(p->membase + offset);
	return p->iotype == IOTYPE_MEM32BE ? swab32(v) : v;
}

static void dw8250_writel_ext(struct uart_port *p, unsigned int offset, u32 reg)
{
	writel(p->iotype == IOTYPE_MEM32BE ? swab32(reg) : reg, p->membase + offset);
}

static unsigned int dw8250_get_divisor(struct uart_port *p, unsigned int baud, unsigned int *frac)
{
	struct dw8250_port_data *d = (struct dw8250_port_data *)p->private_data;
	unsigned int quot, rem, base_baud = baud * 16;

	quot = p->uartclk / base_baud;
	rem = p->uartclk % base_baud;
	*frac = (unsigned int)((((u64)rem << d->dlf_size) + base_baud / 2) / base_baud);
	return quot;
}

static void dw8250_set_divisor(struct uart_port *p, unsigned int baud, unsigned int quot,
			       unsigned int quot_frac)
{
	dw8250_writel_ext(p, DW_UART_DLF, quot_frac);
	serial8250_do_set_divisor(p, baud, quot);
}

extern "C" void dw8250_do_set_termios(struct uart_port *p, struct ktermios *termios,
				      const struct ktermios *old)
{
	p->status &= ~USTAT_AUTOCTS;
	if (termios->c_cflag & CRTSCTS)
		p->status |= USTAT_AUTOCTS;
	serial8250_do_set_termios(p, termios, old);
	// Received address bytes are dropped.
	p->read_status_mask |= UART_LSR_ADDR_RCVD;
	p->ignore_status_mask |= UART_LSR_ADDR_RCVD;
}

// The receive address changes with the receiver off for one frame.
static void dw8250_update_rar(struct uart_port *p, u32 addr)
{
	u32 re_en = dw8250_readl_ext(p, DW_UART_RE_EN);

	if (re_en)
		dw8250_writel_ext(p, DW_UART_RE_EN, 0);
	__udelay(DIV_ROUND_UP(p->frame_time, 1000));
	dw8250_writel_ext(p, DW_UART_RAR, addr);
	if (re_en)
		dw8250_writel_ext(p, DW_UART_RE_EN, re_en);
}

static int dw8250_rs485_config(struct uart_port *p, struct ktermios *termios,
			       struct serial_rs485 *rs485)
{
	u32 tcr = dw8250_readl_ext(p, DW_UART_TCR);
	u32 lcr;

	if (rs485->flags & RS485_ENABLED) {
		dw8250_writel_ext(p, DW_UART_DE_EN, 1);
		dw8250_writel_ext(p, DW_UART_RE_EN, 1);
		tcr &= ~DW_UART_TCR_XFER_MODE_MASK;
		tcr |= rs485->flags & RS485_RX_DURING_TX ? DW_UART_TCR_XFER_MODE_DE_DURING_RE :
							    DW_UART_TCR_XFER_MODE_DE_OR_RE;
		tcr |= DW_UART_TCR_RS485_EN;
	} else {
		if (termios)
			termios->c_cflag &= ~ADDRB;
		tcr &= ~(DW_UART_TCR_RS485_EN | DW_UART_TCR_XFER_MODE_MASK);
	}

	tcr &= ~(DW_UART_TCR_DE_POL | DW_UART_TCR_RE_POL);
	if (rs485->flags & RS485_RTS_ON_SEND)
		tcr |= DW_UART_TCR_DE_POL;
	if (p->dev && device_property_read_bool(p->dev, "rs485-rx-active-high"))
		tcr |= DW_UART_TCR_RE_POL;
	dw8250_writel_ext(p, DW_UART_TCR, tcr);

	if (!(rs485->flags & RS485_ENABLED))
		return 0;

	lcr = dw8250_readl_ext(p, DW_UART_LCR_EXT);
	if (!(rs485->flags & RS485_ADDRB)) {
		dw8250_writel_ext(p, DW_UART_LCR_EXT, 0);
		return 0;
	}
	if (termios)
		termios->c_cflag |= ADDRB;
	lcr |= DW_UART_LCR_EXT_DLS_E;
	if (rs485->flags & RS485_ADDR_RECV) {
		if (rs485 == &p->rs485 ||
		    ((p->rs485.flags ^ rs485->flags) & RS485_ADDR_RECV) ||
		    p->rs485.addr_recv != rs485->addr_recv)
			dw8250_update_rar(p, rs485->addr_recv);
		lcr |= DW_UART_LCR_EXT_ADDR_MATCH;
	} else {
		lcr &= ~DW_UART_LCR_EXT_ADDR_MATCH;
	}
	if (rs485->flags & RS485_ADDR_DEST) {
		dw8250_writel_ext(p, DW_UART_TAR, rs485->addr_dest);
		lcr |= DW_UART_LCR_EXT_SEND_ADDR;
	}
	dw8250_writel_ext(p, DW_UART_LCR_EXT, lcr);
	return 0;
}

extern "C" void dw8250_setup_port(struct uart_port *p)
{
	struct dw8250_port_data *pd = (struct dw8250_port_data *)p->private_data;
	struct uart_8250_port *up = up_to_u8250p(p);
	u32 reg, old_dlf;

	dw8250_writel_ext(p, DW_UART_RE_EN, 1);
	pd->hw_rs485_support = dw8250_readl_ext(p, DW_UART_RE_EN) != 0;
	dw8250_writel_ext(p, DW_UART_RE_EN, 0);

	if (pd->hw_rs485_support) {
		p->rs485_config = dw8250_rs485_config;
		p->rs485_supported = {};
		p->rs485_supported.flags = RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND |
					   RS485_RX_DURING_TX | RS485_ADDRB | RS485_ADDR_RECV |
					   RS485_ADDR_DEST;
		up->lsr_save_mask = UART_LSR_BRK_ERROR_BITS | UART_LSR_ADDR_RCVD;
	} else {
		p->rs485_config = serial8250_em485_config;
		p->rs485_supported = serial8250_em485_supported;
		up->rs485_start_tx = serial8250_em485_start_tx;
		up->rs485_stop_tx = serial8250_em485_stop_tx;
	}
	up->capabilities |= CAP_NOTEMT;

	// A fractional divisor register of dlf_size bits reads back its writable bits.
	old_dlf = dw8250_readl_ext(p, DW_UART_DLF);
	dw8250_writel_ext(p, DW_UART_DLF, ~0U);
	reg = dw8250_readl_ext(p, DW_UART_DLF);
	dw8250_writel_ext(p, DW_UART_DLF, old_dlf);
	if (reg) {
		pd->dlf_size = (u8)(fls(reg));
		p->get_divisor = dw8250_get_divisor;
		p->set_divisor = dw8250_set_divisor;
	}

	reg = dw8250_readl_ext(p, DW_UART_UCV);
	if (reg)
		pr_debug("Designware UART version %c.%c%c\n", (char)(reg >> 24), (char)(reg >> 16),
			 (char)(reg >> 8));

	reg = dw8250_readl_ext(p, DW_UART_CPR);
	if (!reg) {
		reg = pd->cpr_value;
		pr_debug("CPR is not available, using 0x%08x instead\n", reg);
	}
	if (!reg)
		return;

	if (reg >> 16 & 0xff) {
		p->type = PORT_16550A;
		p->flags |= UPORT_FIXED_TYPE;
		p->fifosize = ((reg >> 16) & 0xff) * 16;
		up->capabilities = CAP_FIFO | CAP_NOTEMT;
	}
	if (reg & DW_UART_CPR_AFCE_MODE)
		up->capabilities |= CAP_AFE;
	if (reg & DW_UART_CPR_SIR_MODE)
		up->capabilities |= CAP_IRDA;
}
