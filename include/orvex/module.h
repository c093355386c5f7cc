// Module references and requests, as code that may live in a module sees them.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

struct module;

// Code built into the image belongs to no module.
#define THIS_MODULE ((struct module *)nullptr)

__BEGIN_DECLS
// True when a reference was taken: always for built-in code, never for a module going away.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
void __module_get(struct module *mod);
// Asks the module loader for the module the format names; 0 when it succeeded.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
__END_DECLS

#define request_module(mod...) __request_module(true, mod)
