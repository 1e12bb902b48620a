// Dates and calendar intervals. Input: the instant (u64), a flags byte (bit 0
// the UTC view), the strftime room (u16), then the format, a NUL and the text.
// The text is parsed with the fixed layouts and with the strptime format, the
// format is written by the own strftime for the instant, and the text read as a
// JSON value gives an interval applied to the instant. Checked on the way: the
// start of a calendar period is not after the instant, its next boundary is
// after it (or never comes), and a strftime result fits its room.
#include <jansson.h>

#include <cstdint>

#include "VanuCore/Libs/CalendarInterval.h"
#include "VanuCore/Libs/DateTimeMS.h"
#include "fuzz/FuzzKit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_Clock();
    // A zone with daylight saving, applied as the core applies the configured one.
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    DateTimeMS_SetTimezoneSet(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    FuzzKit_Reader in(data, size);
    const u64 instant = in.U64();
    const u8 flags = in.U8();
    const size_t room = in.U16() % 301;
    const Bytes restBytes = in.Rest();
    const std::string rest(restBytes.begin(), restBytes.end());
    const size_t nul = rest.find('\0');
    const std::string format = rest.substr(0, nul);
    const std::string text = nul == std::string::npos ? format : rest.substr(nul + 1);
    const u8 utc = flags & 1;

    DateTimeMS t;
    DateTimeMS_Clear(&t);
    DateTimeMS_Parse(&t, text.c_str(), utc);
    DateTimeMS_ParseCustom(&t, text.c_str(), utc, format.c_str());
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    my_strptime(text.c_str(), format.c_str(), &fields);

    // Writing: a real calendar of the instant (as the record holds), the fuzzed format.
    DateTimeMS at;
    DateTimeMS_Clear(&at);
    if (DateTimeMS_SetEpoch(&at, instant % 32503680000000ull) == 0) {
        std::vector<char> out(room + 1, 'x');
        const size_t n = my_strftime(out.data(), room, format.c_str(), utc ? &at.utc.tm : &at.local.tm);
        if (room > 0 && (n >= room || strlen(out.data()) != n)) abort();
        DateTimeMS_AddDays(&at, static_cast<i8>(flags));
        DateTimeMS_AddMonths(&at, static_cast<i8>(flags >> 1));
    }

    // The interval: the text as a JSON value, else as a word.
    json_t* value = json_loads(text.c_str(), JSON_DECODE_ANY, nullptr);
    if (value == nullptr) value = json_string(text.c_str());
    u32 kind = 0;
    u64 length = 0;
    if (CalendarInterval_Parse(value, &kind, &length) == 0) {
        const u64 start = CalendarInterval_AlignStart(kind, length, instant);
        const u64 next = CalendarInterval_NextBoundary(kind, length, instant);
        if (kind >= CalendarInterval_DAILY && kind <= CalendarInterval_YEARLY && 
            (start > instant || (next <= instant && next != UINT64_MAX))) {
            fprintf(stderr, "datetime: %s period of %llu runs from %llu to %llu\n", CalendarInterval_TypeName(kind),
                    static_cast<unsigned long long>(instant), static_cast<unsigned long long>(start),
                    static_cast<unsigned long long>(next));
            abort();
        }
    }
    json_decref(value);
    return 0;
}
