// Single bits in integers, bytes and 16-bit words.
#pragma once
#include "VanuCore/Libs/Types.h"

int BitHelper_GetBit(int value, unsigned n);          // bit n mod 32
void BitHelper_SetBit(u8* byte, unsigned n, int v);   // sets bit n (0..7) when v is exactly 1, else clears it
int BitHelper_GetBit16(u16 value, unsigned n);        // bit n (0..15); 0 beyond
void BitHelper_SetBit16(u16* word, unsigned n, int v);
int isLittleEndian();                                  // 0: stored integers are most significant byte first
void BitHelper_printfBits(const void* bytes, size_t n);  // one log line per bit, bit 0 first
