// Inside the softirq code: the step of a processor's teardown that the tests drive.
#pragma once
#include <orvex/interrupt.h>

// Moves a dead processor's tasklet list, whole and in order, behind this processor's own
// list, leaves it empty and raises the list's vector (interrupts off).
void tasklet_takeover_list(struct tasklet_head *dead, struct tasklet_head *own, unsigned int nr);
