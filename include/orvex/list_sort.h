// Stable in-place merge sort of an intrusive list.
#pragma once
#include <orvex/list.h>

// > 0 when a must come after b; <= 0 keeps a before b.
typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

__BEGIN_DECLS
void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
__END_DECLS
