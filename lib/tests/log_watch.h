// Test helper: looks for text in the log records stored since a point in time. (The
// definitions sit in log_watch.cpp, so that this header pulls in nothing of the log's.)
#pragma once
#include <orvex/types.h>

class log_watch
{
      public:
	log_watch();

	// Forget what was logged so far.
	void reset();
	// Look at every record the log still holds, from the boot on.
	void rewind();

	// The number of records since the start whose text contains needle.
	int count(const char *needle) const;

      private:
	u64 start_;
};
