// Execution-domain flags of a task (task_struct.personality): the low byte is the type, the
// bits above change how some calls behave.
#pragma once

constexpr unsigned int PER_MASK = 0x00ff;
constexpr unsigned int PER_DEFAULT = 0x0000;
constexpr unsigned int PER_32BIT = 0x0008; // 32-bit programs: machine "i686"
constexpr unsigned int UNAME26 = 0x0020000; // report a version-2.6 release
constexpr unsigned int STICKY_TIMEOUTS = 0x4000000; // time-outs are not written back
constexpr unsigned int ADDR_LIMIT_3GB = 0x8000000;

static inline unsigned int personality_type(unsigned int personality) { return personality & PER_MASK; }
