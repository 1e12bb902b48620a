// 504 TimeToString: a date and time (the "Time" input, else the wall clock) formatted
// by strftime in UTC or local time, on pulse cycles.
#include <cmath>
#include <cstring>
#include <ctime>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/logics/blocks/ConversionBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Includes the terminating zero, so the longest text is 1023 bytes; anything longer comes out
// empty.
constexpr size_t kTextSize = 1024;

// The input pointers refer to values owned elsewhere, while output and format are this block's own
// strings and are released in Dispose.
struct TimeToString {
    LogicsBlock* block;
    double* time;
    wString* formatIn;
    u8* utcIn;
    wString output;
    wString format;
    u8 utc;
};

int Logics_TimeToString_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_STRING, name, "String")) return 0;
    *out = &static_cast<TimeToString*>(p)->output;
    return 1;
}

int Logics_TimeToString_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<TimeToString*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Time")) *out = reinterpret_cast<void**>(&s->time);
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Format")) *out = reinterpret_cast<void**>(&s->formatIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "UTC")) *out = reinterpret_cast<void**>(&s->utcIn);
    else return 0;
    return 1;
}

// Takes over the connected format and UTC flag first, so a change in either shows in the same
// pass.
void Logics_TimeToString_Work(void* p, double, int) {
    auto* s = static_cast<TimeToString*>(p);
    // The input's text replaces the constant once it differs, and remains if the input later has
    // no text. The comparison spares a copy on each pass.
    if (s->formatIn != nullptr && s->formatIn->text != nullptr && strcmp(s->formatIn->text, s->format.text) != 0) {
        wString_Set(&s->format, s->formatIn->text);
    }
    if (s->utcIn != nullptr) s->utc = *s->utcIn;
    // The integer division drops the milliseconds, so 1999 ms becomes second 1. A connected Time
    // is taken as seconds since the epoch.
    const double when = s->time != nullptr ? *s->time : static_cast<double>(SystemTimeMS() / 1000);
    // The result is not needed: on failure the output keeps its previous text.
    Logics_TimeToString_Format(&s->output, s->format.text, when, s->utc);
}

void Logics_TimeToString_Dispose(void* p) {
    auto* s = static_cast<TimeToString*>(p);
    wString_Dispose(&s->output);
    wString_Dispose(&s->format);
    WAllocator_Free(s);
}

}  // namespace

// Returns 1 with out untouched when the time cannot be represented, and 0 otherwise, even if the
// text is empty. out must be initialized, since its text is compared before it is replaced.
int Logics_TimeToString_Format(wString* out, const char* format, double epochSeconds, u8 utc) {
    // NaN and infinities have no calendar date and are turned away before the integer conversion.
    if (!std::isfinite(epochSeconds)) return 1;
    const i64 seconds = FloatConvert_ToInt64(epochSeconds);
    const time_t t = static_cast<time_t>(seconds);
    if (static_cast<i64>(t) != seconds) return 1;  // a 32-bit time_t cannot hold it
    struct tm parts = {};
    // The _r forms fill the local parts instead of a buffer shared between threads. Only the value
    // 1 selects UTC; any other value gives local time.
    if ((utc == 1 ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) == nullptr) return 1;
    char text[kTextSize];
    // 0 is both "empty" and "did not fit": the buffer's content is then undefined.
    if (format == nullptr || strftime(text, sizeof(text), format, &parts) == 0) text[0] = '\0';
    // An unchanged text is not written again, for example when a format without seconds is
    // evaluated several times within a minute.
    if (strcmp(text, out->text) != 0) wString_Set(out, text);
    return 0;
}

int Logics_TimeToString_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<TimeToString*>(WAllocator_Alloc(sizeof(TimeToString)));
    if (s == nullptr) return -1;
    // The failure path below disposes both strings even if format was never initialized, and the
    // zero fill gives it a defined state by then.
    memset(s, 0, sizeof(TimeToString));
    s->block = block;
    const char* format = "";
    LogicsBlock_GetConstant_STRING(block, "Format", &format);
    LogicsBlock_GetConstant_BOOL(block, "UTC", &s->utc);
    if (wString_Initialize(&s->output, 32) != 0 || wString_Initialize(&s->format, 16) != 0 ||
        wString_Set(&s->format, format) != 0) {
        wString_Dispose(&s->output);
        wString_Dispose(&s->format);
        WAllocator_Free(s);
        return -1;
    }
    block->cycleDivider = 1;
    block->ops = {Logics_TimeToString_GetOutputPtr, Logics_TimeToString_GetInputPtr, Logics_TimeToString_Work,
                  Logics_TimeToString_Dispose};
    *instance = s;
    return 0;
}
