// The random devices' ioctl commands (group 'R') and the getrandom flags.
#pragma once

// Entropy credited to the input pool, read (int out).
constexpr unsigned int RNDGETENTCNT = 0x80045200;
// Credits bits without adding data (int in).
constexpr unsigned int RNDADDTOENTCNT = 0x40045201;
// Mixes a record of struct rand_pool_info and credits its bits.
constexpr unsigned int RNDADDENTROPY = 0x40085203;
// Kept for old callers: clear nothing.
constexpr unsigned int RNDZAPENTCNT = 0x5204;
constexpr unsigned int RNDCLEARPOOL = 0x5206;
// Reseeds the generator at once.
constexpr unsigned int RNDRESEEDCRNG = 0x5207;

struct rand_pool_info {
	int entropy_count;
	int buf_size;
	unsigned int buf[];
};

// getrandom flags.
constexpr unsigned int GRND_NONBLOCK = 0x0001;
constexpr unsigned int GRND_RANDOM = 0x0002;
constexpr unsigned int GRND_INSECURE = 0x0004;
