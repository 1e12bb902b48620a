/*
 * Builds the log line in one shared static buffer, the UTC time stamp first and the formatted text
 * right behind it, then prints and flushes it; the buffer keeps that line until the next call.
 */
#include "VanuCore/core/wrintf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "VanuCore/core/SystemTime.h"

char g_wrintf_buffer[2048];

void wrintf(const char* format, ...) {
    if (format == nullptr) return;
    memset(g_wrintf_buffer, 0, sizeof(g_wrintf_buffer));

    const time_t now = (time_t)SystemTime();
    struct tm tm = {};
    gmtime_r(&now, &tm);
    size_t prefix = strftime(g_wrintf_buffer, sizeof(g_wrintf_buffer), "%Y-%m-%d %H:%M:%S: ", &tm);

    // A line is at most 2046 characters: 2047 bytes of room, terminator included.
    const size_t room = 2047 - prefix;
    va_list args;
    va_start(args, format);
    vsnprintf(g_wrintf_buffer + prefix, room, format, args);
    va_end(args);

    // Printed through "%s", so percent signs in the finished text are not read as conversions.
    printf("%s", g_wrintf_buffer);
    const size_t length = strlen(format);
    if (length >= 2 && !(format[length - 2] == '\r' && format[length - 1] == '\n')) printf("\r\n");
    fflush(stdout);
}
