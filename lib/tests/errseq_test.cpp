// Error sequence counters: recording, sampling and checking, with two observers.
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"

KTEST_SUITE(errseq, KTEST_BOOT);

KTEST(errseq, set_sample_check)
{
	errseq_t e = 0;

	// No counter change while nobody has seen the error.
	KTEST_EXPECT_EQ(t, errseq_set(&e, -EIO), 0U);
	KTEST_EXPECT_EQ(t, e, 5U);
	errseq_set(&e, -ENOMEM);
	KTEST_EXPECT_EQ(t, e, 12U);

	// An unseen error samples as 0, so the sampler's first check reports it.
	errseq_t since = errseq_sample(&e);
	KTEST_EXPECT_EQ(t, since, 0U);
	KTEST_EXPECT_EQ(t, errseq_check(&e, since), -ENOMEM);
	KTEST_EXPECT_EQ(t, e, 12U); // check changes nothing

	e = 5;
	since = 0;
	KTEST_EXPECT_EQ(t, errseq_check_and_advance(&e, &since), -EIO);
	KTEST_EXPECT_EQ(t, e, 0x1005U);
	KTEST_EXPECT_EQ(t, since, 0x1005U);
	KTEST_EXPECT_EQ(t, errseq_check_and_advance(&e, &since), 0); // seen once
	KTEST_EXPECT_EQ(t, errseq_sample(&e), 0x1005U);

	// A second observer samples the seen value; a new error bumps the counter and clears
	// the seen flag, and each observer learns of it once.
	errseq_t other = errseq_sample(&e);
	KTEST_EXPECT_EQ(t, errseq_set(&e, -EIO), 0x1005U);
	KTEST_EXPECT_EQ(t, e, 0x2005U);
	KTEST_EXPECT_EQ(t, errseq_check(&e, other), -EIO);
	KTEST_EXPECT_EQ(t, errseq_check_and_advance(&e, &since), -EIO);
	KTEST_EXPECT_EQ(t, errseq_check_and_advance(&e, &since), 0);
	KTEST_EXPECT_EQ(t, errseq_check_and_advance(&e, &other), -EIO);
	KTEST_EXPECT_EQ(t, errseq_check_and_advance(&e, &other), 0);
	KTEST_EXPECT_EQ(t, e, 0x3005U);

	// Setting the same unseen error again leaves the word as it is.
	KTEST_EXPECT_EQ(t, errseq_set(&e, -EIO), 0x3005U);
	KTEST_EXPECT_EQ(t, errseq_set(&e, -EIO), 0x4005U);
	KTEST_EXPECT_EQ(t, e, 0x4005U);

	// The counter wraps in its 19 bits.
	e = 0xffffe000U | 0x1000 | 5;
	errseq_set(&e, -EIO);
	KTEST_EXPECT_EQ(t, e, 5U);
}

KTEST(errseq, out_of_range_errors)
{
	log_watch log;
	errseq_t e = 0x2005;

	KTEST_EXPECT_EQ(t, errseq_set(&e, 0), 0x2005U);
	KTEST_EXPECT_EQ(t, errseq_set(&e, -4096), 0x2005U);
	KTEST_EXPECT_EQ(t, errseq_set(&e, 5), 0x2005U);
	KTEST_EXPECT_EQ(t, e, 0x2005U);
	KTEST_EXPECT_EQ(t, log.count("err = 0"), 1);
	KTEST_EXPECT_EQ(t, log.count("err = -4096"), 1);
	KTEST_EXPECT_EQ(t, log.count("err = 5"), 1);
	// The largest code still fits.
	errseq_set(&e, -4095);
	KTEST_EXPECT_EQ(t, e & 0xfffU, 4095U);
}
