// Stubs standing in until reclaim and its shrinker registry are built: a shrinker record is
// made and freed, but reclaim never calls it, since nothing is registered anywhere.
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

extern "C" {

int sysctl_vfs_cache_pressure = 100;

struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...)
{
	struct shrinker *s = static_cast<struct shrinker *>(kzalloc(sizeof(*s), GFP_KERNEL));
	va_list args;

	if (!s)
		return nullptr;
	s->flags = flags;
	va_start(args, fmt);
	s->name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!s->name) {
		kfree(s);
		return nullptr;
	}
	return s;
}

void shrinker_register(struct shrinker *) {}

void shrinker_free(struct shrinker *shrinker)
{
	if (!shrinker)
		return;
	kfree(shrinker->name);
	kfree(shrinker);
}

} // extern "C"
