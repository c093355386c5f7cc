// Static calls: linking every kernel call site to its key at boot, and rewriting the
// trampoline and the sites whenever a key's target changes.
#include <orvex/bug.h>
#include <orvex/extable.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sort.h>
#include <orvex/start_kernel.h>
#include <orvex/static_call.h>

extern "C" {
extern char _sinittext[], _einittext[];
}

constinit int static_call_initialized = 0;
constinit DEFINE_MUTEX(static_call_mutex);

namespace {

bool in_kernel_inittext(const void *addr)
{
	return (const char *)addr >= _sinittext && (const char *)addr < _einittext;
}

void static_call_set_init(struct static_call_site *site)
{
	unsigned long raw = __static_call_key_raw(site) | STATIC_CALL_SITE_INIT;
	site->key = (s32)(raw - (unsigned long)&site->key);
}

int static_call_site_cmp(const void *a, const void *b)
{
	unsigned long ka = (unsigned long)static_call_key((const struct static_call_site *)a);
	unsigned long kb = (unsigned long)static_call_key((const struct static_call_site *)b);
	return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Swapping two self-relative entries re-bases both fields by the distance moved.
void static_call_site_swap(void *a, void *b, int)
{
	struct static_call_site *x = (struct static_call_site *)a;
	struct static_call_site *y = (struct static_call_site *)b;
	long delta = (char *)a - (char *)b;
	struct static_call_site tmp = *x;
	x->addr = (s32)(y->addr - delta);
	x->key = (s32)(y->key - delta);
	y->addr = (s32)(tmp.addr + delta);
	y->key = (s32)(tmp.key + delta);
}

bool static_call_key_has_mods(const struct static_call_key *key)
{
	return !(key->type & 1);
}

struct static_call_site *static_call_key_sites(const struct static_call_key *key)
{
	if (static_call_key_has_mods(key))
		return nullptr;
	return (struct static_call_site *)(key->type & ~1UL);
}

int __static_call_text_reserved(struct static_call_site *start, struct static_call_site *stop,
				void *s, void *e, bool init)
{
	for (struct static_call_site *site = start; site < stop; site++) {
		char *addr = (char *)static_call_addr(site);
		if (!init && static_call_is_init(site))
			continue;
		if (addr <= (char *)e && addr + 5 > (char *)s)
			return 1;
	}
	return 0;
}

} // namespace

extern "C" {

int __static_call_init(struct module *mod, struct static_call_site *start,
		       struct static_call_site *stop)
{
	if (start == stop)
		return 0;
	sort(start, (size_t)(stop - start), sizeof(*start), static_call_site_cmp,
	     static_call_site_swap);

	struct static_call_key *key, *prev_key = nullptr;
	for (struct static_call_site *site = start; site < stop; site++) {
		void *site_addr = static_call_addr(site);
		// Modules are linked when they arrive: none is loaded in this image yet.
		if (!mod && in_kernel_inittext(site_addr))
			static_call_set_init(site);

		key = static_call_key(site);
		if (key != prev_key) {
			prev_key = key;
			// The kernel's own first site, held in the key itself: nothing to allocate
			// before memory allocation exists.
			if (!mod)
				key->sites = (struct static_call_site *)((unsigned long)site | 1UL);
		}
		arch_static_call_transform(site_addr, nullptr, key->func, static_call_is_tail(site));
	}
	return 0;
}

int static_call_init(void)
{
	if (static_call_initialized == 1)
		return 0;
	{
		mutex_guard g(&static_call_mutex);
		int ret = __static_call_init(nullptr, __start_static_call_sites,
					     __stop_static_call_sites);
		if (ret) {
			pr_err("Failed to allocate memory for static_call!\n");
			BUG();
		}
	}
	static_call_initialized = 1;
	return 0;
}

void static_call_force_reinit(void)
{
	if (WARN_ON_ONCE(!static_call_initialized))
		return;
	static_call_initialized++;
}

void __static_call_update(struct static_call_key *key, void *tramp, void *func)
{
	mutex_guard g(&static_call_mutex);
	if (key->func == func)
		return;
	key->func = func;
	arch_static_call_transform(nullptr, tramp, func, false);

	// Before static_call_init the sites still go through the trampoline.
	if (WARN_ON_ONCE(static_call_initialized != 1))
		return;

	struct static_call_site *first = static_call_key_sites(key);
	if (!first)
		return;
	bool init = system_state < SYSTEM_RUNNING;
	for (struct static_call_site *site = first; site < __stop_static_call_sites; site++) {
		if (static_call_key(site) != key)
			break;
		void *site_addr = static_call_addr(site);
		if (!init && static_call_is_init(site))
			continue;
		if (!kernel_text_address((unsigned long)site_addr)) {
			if (!static_call_is_init(site))
				WARN_ONCE(1, "can't patch static call site at %pS", site_addr);
			continue;
		}
		arch_static_call_transform(site_addr, nullptr, func, static_call_is_tail(site));
	}
}

int static_call_text_reserved(void *start, void *end)
{
	bool init = system_state < SYSTEM_RUNNING;
	return __static_call_text_reserved(__start_static_call_sites, __stop_static_call_sites,
					   start, end, init);
}

long __static_call_return0(void)
{
	return 0;
}

} // extern "C"
