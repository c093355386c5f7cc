// The HPET: its registers, the boot-time probe and its clock source.
#pragma once
#include <orvex/types.h>

#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0
#define HPET_Tn_CFG(n) (0x100 + 0x20 * (n))
#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_LEGSUP 0x00008000
#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002
#define HPET_TN_LEVEL 0x0002
#define HPET_TN_ENABLE 0x0004
#define HPET_TN_PERIODIC 0x0008
#define HPET_TN_PERIODIC_CAP 0x0010
#define HPET_TN_64BIT_CAP 0x0020
#define HPET_TN_32BIT 0x0100
#define HPET_TN_ROUTE 0x3e00
#define HPET_TN_FSB 0x4000
#define HPET_TN_FSB_CAP 0x8000
#define HPET_TN_ROUTE_SHIFT 9

#define HPET_MIN_PERIOD 100000UL     // femtoseconds: 10 GHz
#define HPET_MAX_PERIOD 100000000UL  // femtoseconds: 10 MHz

__BEGIN_DECLS
extern unsigned long hpet_address;
extern u8 hpet_blockid;
extern bool boot_hpet_disable;
extern bool hpet_force_user;
extern bool hpet_verbose;
extern u64 hpet_freq;
int hpet_enable(void);
void hpet_disable(void);
bool is_hpet_enabled(void);
u32 hpet_readl(unsigned int offset);
bool hpet_period_valid(u32 period_fs);
int hpet_setup(char *str);
__END_DECLS
