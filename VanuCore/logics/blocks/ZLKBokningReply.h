// The booking server's reply, read with json-parser apart from the block (whose
// runtime speaks jansson).
#pragma once
#include <cstddef>

#include "VanuCore/Libs/Types.h"

struct Logics_ZLKBokning_Reply {
    u8 hasSuccess;    // an integer "success": 0 booking data, 1 no booking, else a server error
    i32 success;
    u8 hasTitle;
    char title[33];   // at most 32 bytes, cut on a character boundary
    u8 hasStartEnd;   // both "start" and "end"
    u32 start;
    u32 end;
    i32 heat;         // 0 when missing
};

// 0 parsed (see hasSuccess); -1 not JSON (logged "JSON error: %s").
int Logics_ZLKBokning_ParseReply(const char* text, size_t length, Logics_ZLKBokning_Reply* out);
