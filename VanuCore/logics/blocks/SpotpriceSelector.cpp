// 1403 SpotpriceSelector: picks the N cheapest quarter-hours of today and of tomorrow
// and is on during the picked ones. A local day has 92, 96 or 100 quarters.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/Spotprice.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/SpotpriceBlocks.h"

namespace {

// Switches an output by price: each pass finds the local day borders, refreshes the quarters of
// two days, marks the cheapest ones and derives the output and its next changes from the marks.
// The slots and their marks stay in the instance between passes, so a fully priced day is not read
// again. The order within a pass matters: refresh, then mark, then search, because the search
// reads the marks and needs the slots in time order. The maps are text views of the same marks.
constexpr int kSlots = Spotprice_MaxDaySlots;
// Stands in when the constant or a connected Quarters input is NaN; 5 quarters are 75 minutes.
constexpr double kDefaultQuarters = 5;

// One local day's quarters. Only the first count slots are meaningful, and after marking they are
// in time order, so a slot's index is its quarter of the day. The marks live in the slots' flags
// and last until the day is read again.
struct Day {
    SpotpriceServer_Value slots[kSlots];
    int count;   // quarters of the day held; 0 when not read
    u64 start;   // local midnight, ms
};

struct SpotpriceSelector {
    LogicsBlock* block;
    double* quartersInput;
    double* timeInput;
    u8 output;
    double nextOn;
    double nextOff;
    double timeToNextOn;
    double timeToNextOff;
    wString mapToday;
    wString mapTomorrow;
    u8 error;
    double quarters;
    u8 defaultState;
    Day today;
    Day tomorrow;
};

int Logics_SpotpriceSelector_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* s = static_cast<SpotpriceSelector*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) *out = &s->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "NextOn")) *out = &s->nextOn;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "NextOff")) *out = &s->nextOff;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToNextOn")) *out = &s->timeToNextOn;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToNextOff")) *out = &s->timeToNextOff;
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "MapToday")) *out = &s->mapToday;
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "MapTomorrow")) *out = &s->mapTomorrow;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &s->error;
    else return 0;
    return 1;
}

int Logics_SpotpriceSelector_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<SpotpriceSelector*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Quarters")) *out = reinterpret_cast<void**>(&s->quartersInput);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Time")) *out = reinterpret_cast<void**>(&s->timeInput);
    else return 0;
    return 1;
}

// Leaves the error flag alone; the callers set it themselves.
void Logics_SpotpriceSelector_ClearOutputs(SpotpriceSelector* s) {
    s->output = 0;
    s->nextOn = s->nextOff = s->timeToNextOn = s->timeToNextOff = 0;
    wString_Set(&s->mapToday, "");
    wString_Set(&s->mapTomorrow, "");
}

// Refreshes one day's quarters unless they are that day's and all priced: 0, -1 unreadable.
int Logics_SpotpriceSelector_GetOutput(Spotprice* service, Day* day, u64 start, int count) {
    if (day->count == count && day->start == start) {
        // A day with even one unpriced quarter is read again on each pass until its prices are
        // complete.
        bool all = true;
        for (int i = 0; i < count && all; i++) all = (day->slots[i].flags & SpotpriceServer_Value_Priced) != 0;
        if (all) return 0;
    }
    // Emptied before the read, so a failure leaves a day in which GetNext finds nothing, rather
    // than a half-written one or yesterday's quarters.
    day->count = 0;
    if (SpotpriceServer_Getvalues(service, start, day->slots, count) != 0) return -1;
    day->count = count;
    day->start = start;
    return 0;
}

// Marks the n cheapest priced quarters (bit 6) and builds the day's map.
void Logics_SpotpriceSelector_SortSetOutput(Day* day, int n, wString* map) {
    // This order has to put the cheapest first, since the loop below simply marks the first n
    // priced slots it meets.
    SpotpriceServer_Sortvalues(day->slots, day->count, 0, 0);
    int picked = 0;
    for (int i = 0; i < day->count; i++) {
        SpotpriceServer_Value& v = day->slots[i];
        // Slots are kept between passes, so old marks must go first; otherwise lowering n would
        // leave earlier picks switched on.
        v.flags &= static_cast<u8>(~SpotpriceServer_Value_Mark);
        if (picked < n && (v.flags & SpotpriceServer_Value_Priced) != 0) {
            v.flags |= SpotpriceServer_Value_Mark;
            picked++;
        }
    }
    // Time order has to be restored before the map is written, because the map and GetNext both
    // take the index as the quarter of the day.
    SpotpriceServer_Sortvalues(day->slots, day->count, 1, 0);
    char text[kSlots + 1];
    for (int i = 0; i < day->count; i++) {
        const u8 f = day->slots[i].flags;
        // With n = 2, quarters priced 30, 10, 20 and one without a price give "011?".
        text[i] = (f & SpotpriceServer_Value_Mark) ? '1' : (f & SpotpriceServer_Value_Priced) ? '0' : '?';
    }
    text[day->count] = '\0';
    if (map->text == nullptr || strcmp(map->text, text) != 0) wString_Set(map, text);
}

// The start (ms) of the first quarter from index on whose mark equals picked; 0 none.
u64 Logics_SpotpriceSelector_GetNext(const Day* day, int from, bool picked) {
    // A from at or past count skips the loop and gives 0, which lets the caller go on to the next
    // day. Unpriced quarters are never marked, so they are found when picked is false.
    for (int i = from < 0 ? 0 : from; i < day->count; i++) {
        if (((day->slots[i].flags & SpotpriceServer_Value_Mark) != 0) == picked) return day->slots[i].time.epoch;
    }
    return 0;
}

int DayQuarters(u64 start, u64 end) {
    // The test keeps the unsigned subtraction from wrapping when end is not after start. A day of
    // 23 hours gives 92 quarters; the cap below keeps the result within the slots array.
    const u64 n = end > start ? (end - start) / Spotprice_IntervalMS : 0;
    return n > static_cast<u64>(kSlots) ? kSlots : static_cast<int>(n);
}

void Logics_SpotpriceSelector_Work(void* p, double, int) {
    auto* s = static_cast<SpotpriceSelector*>(p);
    Spotprice* service = g_Spotprice;
    if (service == nullptr) {
        Logics_SpotpriceSelector_ClearOutputs(s);
        s->error = 1;
        return;
    }
    s->error = 0;
    s->output = s->defaultState;
    if (s->quartersInput != nullptr) s->quarters = std::isnan(*s->quartersInput) ? kDefaultQuarters : *s->quartersInput;
    // The Time input is in seconds, the rest of the pass works in milliseconds.
    const u64 now = s->timeInput != nullptr ? FloatConvert_ToUInt64(*s->timeInput * 1000.0) : SystemTimeMS();
    // Three midnights bound the two days, so each day's length comes from its own borders and a
    // clock change gives the right number of quarters without a special case.
    u64 midnight = 0, next = 0, after = 0;
    if (Spotprice_LocalMidnight(now, 0, &midnight) != 0 || Spotprice_LocalMidnight(now, 1, &next) != 0 ||
        Spotprice_LocalMidnight(now, 2, &after) != 0) {
        Logics_SpotpriceSelector_ClearOutputs(s);
        s->error = 1;
        return;
    }
    const int todayCount = DayQuarters(midnight, next);
    const int tomorrowCount = DayQuarters(next, after);
    // The negated test also turns NaN into 0. With the cap on the next line, the value is within 0
    // to kSlots before it becomes an int.
    if (!(s->quarters >= 0)) s->quarters = 0;
    if (s->quarters > kSlots) s->quarters = kSlots;
    const int n = FloatConvert_ToInt32(s->quarters);

    struct {
        Day* day;
        u64 start;
        int count;
        wString* map;
    } days[] = {{&s->today, midnight, todayCount, &s->mapToday}, {&s->tomorrow, next, tomorrowCount, &s->mapTomorrow}};
    for (auto& d : days) {
        if (Logics_SpotpriceSelector_GetOutput(service, d.day, d.start, d.count) != 0) {
            // An unreadable day only loses its map here; its count is already 0, so the searches
            // below pass over it while the other day is still handled.
            wString_Set(d.map, "");
            continue;
        }
        Logics_SpotpriceSelector_SortSetOutput(d.day, n < d.count ? n : d.count, d.map);
    }

    // Counts quarters elapsed since midnight, not wall-clock ones, which matches the slot index on
    // days with a clock change too. 80 minutes after midnight gives index 5.
    const int index = static_cast<int>((now - midnight) / Spotprice_IntervalMS);
    // Both searches start at the running quarter, so while today's slots are held one of the two
    // finds that quarter itself, with a start not after now. At 10:35 in a picked quarter followed
    // by an unpicked one, on is 10:30 and off is 10:45: the output is 1, TimeToNextOn 0 and
    // TimeToNextOff 600.
    u64 on = Logics_SpotpriceSelector_GetNext(&s->today, index, true);
    if (on == 0) on = Logics_SpotpriceSelector_GetNext(&s->tomorrow, 0, true);
    u64 off = Logics_SpotpriceSelector_GetNext(&s->today, index, false);
    if (off == 0) off = Logics_SpotpriceSelector_GetNext(&s->tomorrow, 0, false);
    if (on != 0) {
        s->nextOn = static_cast<double>(on) / 1000.0;
        if (now < on) {
            s->output = 0;
            s->timeToNextOn = static_cast<double>(on - now) / 1000.0;
        } else {
            s->output = 1;
            s->timeToNextOn = 0;
        }
    } else {
        s->output = 0;
        // -1 tells "no picked quarter ahead" apart from 0, which TimeToNextOn uses for "on now".
        s->nextOn = -1;
        s->timeToNextOn = -1;
    }
    if (off != 0) {
        s->nextOff = static_cast<double>(off) / 1000.0;
        if (now < off) {
            s->output = 1;
            s->timeToNextOff = static_cast<double>(off - now) / 1000.0;
        } else {
            s->output = 0;
            s->timeToNextOff = 0;
        }
    } else {
        s->nextOff = -1;
        s->timeToNextOff = -1;
        s->output = on != 0 ? 1 : 0;
    }
}

void Logics_SpotpriceSelector_Dispose(void* p) {
    auto* s = static_cast<SpotpriceSelector*>(p);
    // Detaches while the instance is still whole; the slots are part of it, so only the two maps
    // need their own disposal.
    Spotprice_DisposeGlobal(s);
    wString_Dispose(&s->mapToday);
    wString_Dispose(&s->mapTomorrow);
    WAllocator_Free(s);
}

}  // namespace

int Logics_SpotpriceSelector_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<SpotpriceSelector*>(WAllocator_Calloc(sizeof(SpotpriceSelector)));
    if (s == nullptr) return -1;
    s->block = block;
    if (wString_Initialize(&s->mapToday, kSlots + 1) != 0 || wString_Initialize(&s->mapTomorrow, kSlots + 1) != 0) {
        wString_Dispose(&s->mapToday);
        WAllocator_Free(s);
        return -1;
    }
    // Set before the lookup, so the default stands if the constant is not written.
    s->quarters = kDefaultQuarters;
    LogicsBlock_GetConstant_WLDEC(block, "Quarters", &s->quarters);
    if (std::isnan(s->quarters)) s->quarters = kDefaultQuarters;
    LogicsBlock_GetConstant_BOOL(block, "DefaultState", &s->defaultState);
    const int rc = Spotprice_InitializeGlobal(s);
    if (rc != 0) {
        wrintf("Spotprice_InitializeGlobal: %i\r\n", rc);
        // The attach failed, so there is nothing to detach and only the maps and the instance are
        // released.
        wString_Dispose(&s->mapToday);
        wString_Dispose(&s->mapTomorrow);
        WAllocator_Free(s);
        return -1;
    }
    block->ops = {Logics_SpotpriceSelector_GetOutputPtr, Logics_SpotpriceSelector_GetInputPtr,
                  Logics_SpotpriceSelector_Work, Logics_SpotpriceSelector_Dispose};
    *instance = s;
    return 0;
}
