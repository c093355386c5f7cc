// Conversion between binary and binary-coded decimal bytes.
#include <orvex/math.h>

unsigned int _bcd2bin(unsigned char val)
{
	return (val & 0x0f) + (val >> 4) * 10;
}

unsigned char _bin2bcd(unsigned int val)
{
	// (val * 103) >> 10 is val / 10 for every val below 179.
	const unsigned int tens = (val * 103) >> 10;

	return (unsigned char)((tens << 4) | (val - tens * 10));
}
