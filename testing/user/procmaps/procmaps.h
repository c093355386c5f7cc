/* What the address-space file tests share: reading a /proc file whole, parsing a maps
 * line, and finding the line or the smaps record of a mapping. */
#ifndef PROCMAPS_H
#define PROCMAPS_H
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "../utest.h"

#define PAGE 4096UL

static inline void maps_mount_proc(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
}

/* One maps line, split into its fields. */
struct map_line {
	unsigned long start, end, offset, inode;
	unsigned int major, minor;
	char perms[5];
	const char *name; /* into the line; "" when there is none */
	int name_col;     /* the column the name starts at, -1 without a name */
	char text[512];   /* the line without its newline */
};

/* Parses one line; 0 when it has the maps format. */
static inline int map_parse(const char *line, size_t len, struct map_line *ml)
{
	int n = 0;
	if (len >= sizeof(ml->text))
		return -1;
	memcpy(ml->text, line, len);
	ml->text[len] = '\0';
	if (sscanf(ml->text, "%lx-%lx %4s %lx %x:%x %lu %n", &ml->start, &ml->end, ml->perms,
		   &ml->offset, &ml->major, &ml->minor, &ml->inode, &n) < 7)
		return -1;
	/* The prefix ends with one blank; a name follows after padding. */
	const char *p = ml->text + n;
	ml->name = p;
	ml->name_col = *p ? (int)(p - ml->text) : -1;
	return 0;
}

/* The lines of a maps text, up to max; the count. */
static inline int map_lines(const char *text, struct map_line *out, int max)
{
	int count = 0;
	const char *p = text;
	while (*p && count < max) {
		const char *nl = strchr(p, '\n');
		size_t len = nl ? (size_t)(nl - p) : strlen(p);
		if (map_parse(p, len, &out[count]) == 0)
			count++;
		else
			return -1;
		if (!nl)
			break;
		p = nl + 1;
	}
	return count;
}

/* The text of a file read in chunks of chunk bytes, NUL-terminated; the length or -1. */
static inline ssize_t read_chunked(const char *path, char *buf, size_t size, size_t chunk)
{
	int fd = open(path, O_RDONLY);
	ssize_t n, total = 0;
	if (fd < 0)
		return -1;
	while (total + chunk < size && (n = read(fd, buf + total, chunk)) > 0)
		total += n;
	close(fd);
	buf[total] = '\0';
	return total;
}

/* The smaps record of the mapping starting at start: a copy of its text, or NULL. */
static inline char *smaps_record(const char *smaps, unsigned long start, char *out, size_t size)
{
	char head[32];
	snprintf(head, sizeof(head), "%08lx-", start);
	const char *p = smaps;
	while (p && *p) {
		if (!strncmp(p, head, strlen(head)))
			break;
		p = strchr(p, '\n');
		if (p)
			p++;
	}
	if (!p || !*p)
		return NULL;
	/* The record runs through its "VmFlags:" line. */
	const char *end = strstr(p, "VmFlags:");
	if (!end)
		return NULL;
	end = strchr(end, '\n');
	size_t len = end ? (size_t)(end - p + 1) : strlen(p);
	if (len >= size)
		return NULL;
	memcpy(out, p, len);
	out[len] = '\0';
	return out;
}

/* The value in kB of a "Label:" line of a record, or -1. */
static inline long smaps_kb(const char *rec, const char *label)
{
	char key[40];
	snprintf(key, sizeof(key), "\n%s", label);
	const char *p = strstr(rec, key);
	if (!p)
		return -1;
	return strtol(p + strlen(key), NULL, 10);
}
#endif
