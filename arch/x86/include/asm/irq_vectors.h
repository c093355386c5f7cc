// Interrupt vector layout: exceptions below 0x20, allocatable device vectors up to 0xea,
// then the system vectors of the local APIC and the inter-processor interrupts.
#pragma once

#define FIRST_EXTERNAL_VECTOR 0x20
#define IA32_SYSCALL_VECTOR 0x80
#define ISA_IRQ_VECTOR(irq) (0x30 + (irq))

#define FIRST_SYSTEM_VECTOR 0xeb
#define LOCAL_TIMER_VECTOR 0xec
#define MANAGED_IRQ_SHUTDOWN_VECTOR 0xef
#define IRQ_WORK_VECTOR 0xf6
#define X86_PLATFORM_IPI_VECTOR 0xf7
#define REBOOT_VECTOR 0xf8
#define THERMAL_APIC_VECTOR 0xfa
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define CALL_FUNCTION_VECTOR 0xfc
#define RESCHEDULE_VECTOR 0xfd
#define ERROR_APIC_VECTOR 0xfe
#define SPURIOUS_APIC_VECTOR 0xff

#define NR_VECTORS 256
#define NR_EXTERNAL_VECTORS (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
#define NR_SYSTEM_VECTORS (NR_VECTORS - FIRST_SYSTEM_VECTOR)
