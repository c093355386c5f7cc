// Registers of 8250/16550-compatible UARTs: offsets (in register units, before the port's
// register shift) and the bits the driver uses.
#pragma once
#include <orvex/types.h>

// Offsets. Several names share one offset: the direction, DLAB or the LCR value 0xBF select.
enum : unsigned int {
	UART_RX = 0,  // RBR, read
	UART_TX = 0,  // THR, write
	UART_DLL = 0, // divisor latch low, with LCR.DLAB
	UART_IER = 1,
	UART_DLM = 1, // divisor latch high, with LCR.DLAB
	UART_IIR = 2, // read
	UART_FCR = 2, // write
	UART_EFR = 2, // with LCR = 0xBF
	UART_LCR = 3,
	UART_MCR = 4,
	UART_LSR = 5,
	UART_ICR = 5, // 16C950 indexed-control data port, write
	UART_MSR = 6,
	UART_SCR = 7, // scratch; 16C950 indexed-control index
	UART_XR_EFR = 9, // EFR of Exar-style parts
};

// IER.
constexpr u8 UART_IER_RDI = 0x01;
constexpr u8 UART_IER_THRI = 0x02;
constexpr u8 UART_IER_RLSI = 0x04;
constexpr u8 UART_IER_MSI = 0x08;
constexpr u8 UART_IERX_SLEEP = 0x10; // sleep on EFR parts
constexpr u8 UART_IER_RTOIE = 0x10;  // receive time-out on XScale/Tegra
constexpr u8 UART_IER_UUE = 0x40;    // unit enable (XScale)

// IIR.
constexpr u8 UART_IIR_NO_INT = 0x01;
constexpr u8 UART_IIR_ID = 0x0e;
constexpr u8 UART_IIR_THRI = 0x02;
constexpr u8 UART_IIR_FIFO_MASK = 0xc0;
constexpr u8 UART_IIR_64BYTE_FIFO = 0x20;

// FCR.
constexpr u8 UART_FCR_ENABLE_FIFO = 0x01;
constexpr u8 UART_FCR_CLEAR_RCVR = 0x02;
constexpr u8 UART_FCR_CLEAR_XMIT = 0x04;
constexpr u8 UART_FCR7_64BYTE = 0x20;
constexpr u8 UART_FCR_TRIGGER_MASK = 0xc0;
constexpr u8 UART_FCR_R_TRIG_00 = 0x00;
constexpr u8 UART_FCR_R_TRIG_01 = 0x40;
constexpr u8 UART_FCR_R_TRIG_10 = 0x80;
constexpr u8 UART_FCR_R_TRIG_11 = 0xc0;
constexpr u8 UART_FCR_TRIGGER_1 = 0x00;

// LCR.
constexpr u8 UART_LCR_WLEN5 = 0x00;
constexpr u8 UART_LCR_WLEN8 = 0x03;
constexpr u8 UART_LCR_STOP = 0x04;
constexpr u8 UART_LCR_PARITY = 0x08;
constexpr u8 UART_LCR_EPAR = 0x10;
constexpr u8 UART_LCR_SPAR = 0x20;
constexpr u8 UART_LCR_SBC = 0x40;
constexpr u8 UART_LCR_DLAB = 0x80;
constexpr u8 UART_LCR_CONF_MODE_A = UART_LCR_DLAB; // 0x80
constexpr u8 UART_LCR_CONF_MODE_B = 0xbf;          // EFR visible
constexpr u8 UART_LCR_NATSEMI_BANK = 0xe0;         // National Semiconductor divisor bank

// MCR.
constexpr u8 UART_MCR_DTR = 0x01;
constexpr u8 UART_MCR_RTS = 0x02;
constexpr u8 UART_MCR_OUT1 = 0x04;
constexpr u8 UART_MCR_OUT2 = 0x08;
constexpr u8 UART_MCR_LOOP = 0x10;
constexpr u8 UART_MCR_AFE = 0x20;

// LSR.
constexpr u16 UART_LSR_DR = 0x01;
constexpr u16 UART_LSR_OE = 0x02;
constexpr u16 UART_LSR_PE = 0x04;
constexpr u16 UART_LSR_FE = 0x08;
constexpr u16 UART_LSR_BI = 0x10;
constexpr u16 UART_LSR_THRE = 0x20;
constexpr u16 UART_LSR_TEMT = 0x40;
constexpr u16 UART_LSR_FIFOE = 0x80;
constexpr u16 UART_LSR_BOTH_EMPTY = UART_LSR_THRE | UART_LSR_TEMT;
constexpr u16 UART_LSR_BRK_ERROR_BITS = UART_LSR_BI | UART_LSR_FE | UART_LSR_PE | UART_LSR_OE;
constexpr u16 UART_LSR_ADDR_RCVD = 0x100; // DesignWare: an address byte was received

// MSR.
constexpr u8 UART_MSR_DCTS = 0x01;
constexpr u8 UART_MSR_DDSR = 0x02;
constexpr u8 UART_MSR_TERI = 0x04;
constexpr u8 UART_MSR_DDCD = 0x08;
constexpr u8 UART_MSR_ANY_DELTA = 0x0f;
constexpr u8 UART_MSR_CTS = 0x10;
constexpr u8 UART_MSR_DSR = 0x20;
constexpr u8 UART_MSR_RI = 0x40;
constexpr u8 UART_MSR_DCD = 0x80;

// EFR.
constexpr u8 UART_EFR_ECB = 0x10;
constexpr u8 UART_EFR_CTS = 0x80;

// 16C950 indexed registers.
constexpr u8 UART_ACR = 0x00;
constexpr u8 UART_ACR_TXDIS = 0x02;
constexpr u8 UART_ACR_ICRRD = 0x40;
constexpr u8 UART_ID1 = 0x08;
constexpr u8 UART_ID2 = 0x09;
constexpr u8 UART_ID3 = 0x0a;
constexpr u8 UART_REV = 0x0b;
constexpr u8 UART_CSR = 0x0c;

// TI DA8xx power and emulation management register and its free-running, reset-release value.
constexpr unsigned int UART_DA830_PWREMU_MGMT = 0x0c;
constexpr unsigned int UART_DA830_PWREMU_RUN = 0x6001;

// Altera transmit-threshold registers.
constexpr unsigned int UART_ALTR_AFR = 0x40;
constexpr unsigned int UART_ALTR_TX_LOW = 0x41;
