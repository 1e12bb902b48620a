// Conversion block types the runtime's type table calls by code: 501 SecondsToString,
// 503 Converter, 504 TimeToString, 505 Memory, 506 StringConcat. The text producers
// (501, 504, 506) run on pulse cycles only (divider 1). Each constructor sets the
// block's operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include "VanuCore/Libs/wString.h"
#include "VanuCore/logics/LogicsApp.h"

int Logics_SecondsToString_Initialize(LogicsBlock* block, void** instance);
int Logics_Converter_Initialize(LogicsBlock* block, void** instance);
int Logics_TimeToString_Initialize(LogicsBlock* block, void** instance);
int Logics_Memory_Initialize(LogicsBlock* block, void** instance);
int Logics_StringConcat_Initialize(LogicsBlock* block, void** instance);

// "1d 0h 0m 0s" ... "59s": leading zero units left out. NaN and negatives count as 0,
// durations past the unsigned 32-bit range as its largest value.
void Logics_SecondsToString_Format(wString* out, double seconds);
// strftime of epoch seconds (UTC or local) into out: 0; 1 the time cannot be shown
// (not finite, or beyond the platform's time_t or calendar), out unchanged. A text
// that does not fit 1024 bytes, or an empty format, gives the empty text.
int Logics_TimeToString_Format(wString* out, const char* format, double epochSeconds, u8 utc);
