// The record of the sysinfo system call: uptime, loads and memory totals in units of
// mem_unit bytes.
#pragma once

struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
};
static_assert(sizeof(struct sysinfo) == 112);
static_assert(__builtin_offsetof(struct sysinfo, totalram) == 32 &&
	      __builtin_offsetof(struct sysinfo, procs) == 80 &&
	      __builtin_offsetof(struct sysinfo, mem_unit) == 104);
