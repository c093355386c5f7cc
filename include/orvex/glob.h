// Shell-style wildcard matching.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
// True when all of str matches pat: "?" any one character, "*" any run, "[...]" a class
// ("!" first inverts it, "a-b" a range, "]" first is literal), "\" takes the next character
// literally.
bool glob_match(const char *pat, const char *str);
__END_DECLS
