// The log printer: one time-stamped line on standard output per call.
#pragma once
#include "VanuCore/Libs/Types.h"

extern char g_wrintf_buffer[2048];

// printf-style; prefixes "%Y-%m-%d %H:%M:%S: " (UTC) and ends the line in CR LF
// unless the format is shorter than 2 characters or already ends in "\r\n".
void wrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
