// Per-processor cache descriptions: one record per cache leaf, filled by the architecture.
#pragma once
#include <orvex/cpumask.h>
#include <orvex/types.h>

enum cache_type {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1,
	CACHE_TYPE_DATA = 2,
	CACHE_TYPE_SEPARATE = 3,
	CACHE_TYPE_UNIFIED = 4,
};

// Bits of cacheinfo::attributes.
constexpr unsigned int CACHE_WRITE_THROUGH = 0x01;
constexpr unsigned int CACHE_WRITE_BACK = 0x02;
constexpr unsigned int CACHE_READ_ALLOCATE = 0x04;
constexpr unsigned int CACHE_WRITE_ALLOCATE = 0x08;
constexpr unsigned int CACHE_ID = 0x10;

struct cacheinfo {
	unsigned int id;
	enum cache_type type;
	unsigned int level;
	unsigned int coherency_line_size;
	unsigned int number_of_sets;
	unsigned int ways_of_associativity;
	unsigned int physical_line_partition;
	unsigned int size;
	struct cpumask shared_cpu_map;
	unsigned int attributes;
	void *fw_token;
	bool disable_sysfs;
	void *priv;
};

struct cpu_cacheinfo {
	struct cacheinfo *info_list;
	unsigned int per_cpu_data_slice_size;
	unsigned int num_levels;
	unsigned int num_leaves;
	bool cpu_map_populated;
	bool early_ci_levels;
};

__BEGIN_DECLS
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
// The architecture's part: the leaf count, then every leaf and its sharing map.
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
__END_DECLS
