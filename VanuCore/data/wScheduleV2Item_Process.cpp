// The occurrence computation, the per-second state and the occurrence listing.
#include <jansson.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/wScheduleV2Item.h"

namespace {

// A step is one day looked at, or one jump over an excluded range. The limit keeps a single
// computation short; a longer search is spread over several calls.
constexpr int kScanSteps = 365;
constexpr int kListSteps = 365;
// Two passes of wScheduleV2Item_Work whose wall times differ by more than this, in either
// direction, count as a clock jump.
constexpr u64 kJumpSeconds = 86400;

// The marker is the epoch; a 32-bit time_t cannot show its texts.
void SetNoneAt(DateTime* dt) {
    if (DateTime_SetEpoch(dt, DateTime_None) != 0) {
        memset(dt, 0, sizeof(*dt));
        dt->epoch = DateTime_None;
    }
}

void SetNone(wScheduleV2Item_ProcessResult* r) {
    SetNoneAt(&r->m_Start);
    SetNoneAt(&r->m_End);
}

// Both times get the DateTime_None marker, not 0, so callers can tell an ended item from a result
// still being calculated, whose epochs stay 0.
void Ended(wScheduleV2Item_ProcessResult* r) {
    r->m_State = wScheduleV2Item_State_Ended;
    SetNone(r);
}

// d's calendar date at `second` seconds after its midnight, `dayOffset` days
// on; 86400 is the next midnight. Given as clock fields, so a day of 23 or 25
// hours keeps its wall-clock times.
int Place(DateTime* out, const DateTime* d, int dayOffset, u32 second) {
    // 86400 carries one day: 24:00:00 on the 30th becomes day 31 at 00:00:00.
    const int day = d->localTm.tm_mday + dayOffset + (int)(second / 86400u);
    const u32 rest = second % 86400u;
    return DateTime_New(out, d->localTm.tm_year + 1900, d->localTm.tm_mon + 1, day, (int)(rest / 3600u),
                        (int)(rest / 60u % 60u), (int)(rest % 60u));
}

// The instant of Place without the texts: -1 when there is none.
i64 PlaceSeconds(const DateTime* d, int dayOffset, u32 second) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    const u32 rest = second % 86400u;
    tm.tm_year = d->localTm.tm_year;
    tm.tm_mon = d->localTm.tm_mon;
    tm.tm_mday = d->localTm.tm_mday + dayOffset + (int)(second / 86400u);
    tm.tm_hour = (int)(rest / 3600u);
    tm.tm_min = (int)(rest / 60u % 60u);
    tm.tm_sec = (int)(rest % 60u);
    return DateTime_LocalSeconds(&tm);
}

// Seconds since midnight for a time-of-day DateTime: 18:30:00 gives 66600. A day of the month
// above 1 is how 24:00:00 shows up, as 00:00:00 one day on, and yields 86400 instead of 0.
u32 SecondOfDay(const DateTime* t) {
    return (u32)(t->localTm.tm_hour * 3600 + t->localTm.tm_min * 60 + t->localTm.tm_sec) +
           (t->localTm.tm_mday > 1 ? 86400u : 0u);
}

void Midnight(DateTime* d) { DateTime_Set(d, -1, -1, -1, 0, 0, 0); }

// The reset to midnight matters: a scan begun at 15:00 would otherwise carry 15:00 into the next
// day and pass over the windows that end before it.
void NextDay(DateTime* d) {
    DateTime_AddDays(d, 1);
    Midnight(d);
}

// Strict on both sides, so an exclusion edge that falls exactly on the start or end of the span
// cuts nothing.
bool InSpan(u64 t, u64 s, u64 e) { return t > s && t < e; }

void LogNextRange(const wScheduleV2Item_ExcludeRange* r) {
    if (r != nullptr) wrintf("Found next excluded range: %s > %s\r\n", r->start.localText, r->end.localText);
}

// The once occurrence at t, S <= t; start and end in epoch seconds, false when
// exclusions cover the rest of the span.
bool OnceAt(const wScheduleV2Item* item, u64 t, u64 S, u64 E, u64* start, u64* end) {
    // The range found either contains t or lies ahead of it. Ahead, the piece around t runs from
    // the last exclusion's end to this one's start: with S=100, E=500 and a range 200 to 250,
    // t=150 gives 100 to 200.
    const wScheduleV2Item_ExcludeRange* r = wScheduleV2Item_GetNextExcludeRange(item, t);
    LogNextRange(r);
    if (r == nullptr || t < r->start.epoch) {
        const wScheduleV2Item_ExcludeRange* last = wScheduleV2Item_GetLastExcludeRange(item, t);
        *start = last != nullptr && InSpan(last->end.epoch, S, E) ? last->end.epoch : S;
        *end = r != nullptr && InSpan(r->start.epoch, S, E) ? r->start.epoch : E;
        return true;
    }
    // Inside r: pass over every range that touches or overlaps the current one.
    const wScheduleV2Item_ExcludeRange* current = r;
    // Each round moves to a range with a later end, so the count bounds the loop. With S=100,
    // E=500 and ranges 200 to 250 and 250 to 300, t=220 first reaches 250, then 300, and the piece
    // returned is 300 to 500.
    for (int guard = item->excludeRanges.count; guard >= 0; guard--) {
        const wScheduleV2Item_ExcludeRange* n = wScheduleV2Item_GetNextExcludeRange(item, current->end.epoch);
        if (n == nullptr || n->start.epoch > current->end.epoch) {
            *start = current->end.epoch;
            *end = n != nullptr && InSpan(n->start.epoch, S, E) ? n->start.epoch : E;
            // Exclusions that reach E leave nothing to run, which the caller turns into Ended.
            return *start < E;
        }
        current = n;
    }
    return false;
}

// Works out the whole span first, then lets OnceAt cut out the piece that matters at T. Only the
// exclude ranges apply here; exclude events are not looked at. A date that cannot be placed
// returns early and leaves the result as Calculating.
void ProcessOnce(wScheduleV2Item* item, u64 T, wScheduleV2Item_ProcessResult* result) {
    DateTime S, E;
    // Without an end date the item ends on its start day.
    const DateTime* endDay = item->endDate.epoch > 0 ? &item->endDate : &item->startDate;
    if (Place(&S, &item->startDate, 0, SecondOfDay(&item->once->start)) != 0 ||
        Place(&E, endDay, 0, SecondOfDay(&item->once->end)) != 0)
        return;
    // An end not after the start runs into the next day.
    if (E.epoch <= S.epoch && Place(&E, &S, 1, SecondOfDay(&item->once->end)) != 0) return;
    if (T >= E.epoch) return Ended(result);
    u64 start = 0, end = 0;
    // Before the span begins, the question is asked for S, so the first piece that is not excluded
    // is found. The state below still compares the real T with that piece's start.
    if (!OnceAt(item, T < S.epoch ? S.epoch : T, S.epoch, E.epoch, &start, &end)) return Ended(result);
    DateTime_SetEpoch(&result->m_Start, start);
    DateTime_SetEpoch(&result->m_End, end);
    result->m_State = T < start ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
}

// True when a window runs past midnight, such as 79200 to 21600 (22:00 to 06:00). Equal times
// count too, as a full day.
bool HasOvernightWindow(const wScheduleV2Item_Week* week) {
    for (LinkedListNode* n = week->times.head; n != nullptr; n = n->next) {
        const auto* w = static_cast<wScheduleV2Item_TimeWindow*>(n->item);
        if (w->endSecond <= w->startSecond) return true;
    }
    return false;
}

// Moves D forward day by day until a day passes the exclusions, the weekday and the month-day
// ranges and has a usable window. T is the time asked about and may lie far from the present; NOW
// is the wall clock and only decides when an exclude event can be dropped. Returning without
// setting a state means Calculating.
void ProcessWeek(wScheduleV2Item* item, u64 T, u64 NOW, wScheduleV2Item_ProcessResult* result) {
    const wScheduleV2Item_Week* week = item->week;
    const bool endSet = item->endDate.epoch > 0;
    DateTime limit = item->endDate;
    // The end date's own day still runs.
    if (endSet && DateTime_AddDays(&limit, 1) != 0) return;
    if (endSet && T >= limit.epoch) return Ended(result);
    // No day or no window can ever match, so there is no point in scanning.
    if (week->days == 0 || week->times.count == 0) return Ended(result);

    DateTime D;
    if (DateTime_SetEpoch(&D, T > item->startDate.epoch ? T : item->startDate.epoch) != 0) return;
    u64 base = D.epoch;
    // Resumes only when the starting time lies inside the stretch already searched. base keeps the
    // first scan's start, because the limit of an item without an end date is counted from it.
    // Counted from each new call, the limit would keep moving away and an item that never matches
    // would never end.
    if (item->scanResume > D.epoch && item->scanBase <= D.epoch) {
        base = item->scanBase;
        if (DateTime_SetEpoch(&D, item->scanResume) != 0) return;
    } else if (HasOvernightWindow(week) && D.epoch > item->startDate.epoch) {
        // A window begun the evening before may still be running.
        DateTime_AddDays(&D, -1);
        // At 02:00 with a window of 22:00 to 06:00, the scan has to start on yesterday's date,
        // since that is where the running window is placed. The next line keeps it from going back
        // before the start date.
        Midnight(&D);
        if (D.epoch < item->startDate.epoch) D = item->startDate;
    }
    if (!endSet) {
        DateTime_SetEpoch(&limit, base);
        // Four years and a day from where the scan began: a leap day is always reached.
        DateTime_AddDays(&limit, 1461);
    }

    // The increment also runs on continue, so lastScanSteps grows with each day or range passed.
    // Process sets it to 1 beforehand, and the listing charges its budget with it.
    for (int steps = kScanSteps + 1;; item->lastScanSteps++) {
        if (--steps == 0) {
            // Out of steps is not the end: the next computation goes on from here.
            item->scanBase = base;
            // D is the first day not yet examined. An endless item with no matching day needs five
            // calls: four cover 1460 days, and the fifth reaches the limit of 1461.
            item->scanResume = D.epoch;
            return;
        }
        if (D.epoch >= limit.epoch) return Ended(result);
        const wScheduleV2Item_ExcludeRange* r = wScheduleV2Item_ProcessExcludeRange(item, D.epoch);
        if (r != nullptr) {
            // One step skips the whole range, however long. Its end is an excluded midnight, so D
            // lands on the first day that is allowed again.
            if (DateTime_SetEpoch(&D, r->end.epoch) != 0) return;
            Midnight(&D);
            continue;
        }
        if (!wScheduleV2Item_ProcessWeekDay(item, &D) || !wScheduleV2Item_ProcessWeekRange(item, &D)) {
            NextDay(&D);
            continue;
        }
        u64 W = D.epoch;
        // Each round tries one window of this day, so one more than the number of windows is
        // enough.
        for (int windows = week->times.count + 1; windows > 0; windows--) {
            DateTime ws, we;
            // T stays the lower bound even when D was set back a day, so yesterday's windows that
            // are already over are not returned.
            const u64 after = W > T ? W : T;
            if (wScheduleV2Item_ProcessWeekDayTime(item, &D, after, &ws, &we) == nullptr) break;
            // Moving W to this window's end makes the next lookup pass over it if it turns out to
            // be unusable.
            W = we.epoch;
            // Where the clock is set forward, a window's two instants can coincide or swap; such a
            // window gives no occurrence.
            if (ws.epoch < item->startDate.epoch || we.epoch <= ws.epoch) continue;
            wScheduleV2Item_ExcludeEvent* ev = wScheduleV2Item_ProcessExcludeEvent(item, ws.epoch);
            if (ev != nullptr) {
                const bool moved = ev->move.epoch != 0 && ev->end.epoch != 0;
                // Tested against the wall clock and not T, so listing a future month does not
                // delete exclusions still needed. A moved event must also be past its new end,
                // because its new times are read from the same entry.
                if (NOW >= we.epoch && (!moved || NOW >= ev->end.epoch)) {
                    // The list owns the entry, so it is unlinked before it is freed. The
                    // occurrence is skipped whether or not the entry was dropped.
                    LinkedList_Remove(&item->excludeEvents, ev);
                    WAllocator_Free(ev);
                    item->needSave = 1;
                }
                continue;
            }
            wrintf("foundFirst: %s > %s\r\n", ws.localText, we.localText);
            result->m_Start = ws;
            result->m_End = we;
            // A moved occurrence wins when it starts before the regular one found. With a daily
            // 10:00 window and Monday's occurrence moved to Tuesday 08:00 to 09:00, Monday morning
            // yields Tuesday 08:00; from Tuesday 09:00 on, the regular 10:00 is next.
            const wScheduleV2Item_ExcludeEvent* mv = wScheduleV2Item_GetFirstMovedEvent(item, T);
            if (mv != nullptr && mv->move.epoch < ws.epoch) {
                result->m_Start = mv->move;
                result->m_End = mv->end;
            }
            result->m_State =
                T < result->m_Start.epoch ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
            item->scanBase = item->scanResume = 0;
            return;
        }
        NextDay(&D);
    }
}

}  // namespace

const wScheduleV2Item_ExcludeRange* wScheduleV2Item_ProcessExcludeRange(const wScheduleV2Item* item, u64 t) {
    for (LinkedListNode* n = item->excludeRanges.head; n != nullptr; n = n->next) {
        const auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(n->item);
        if (r->start.epoch <= t && t < r->end.epoch) return r;
    }
    return nullptr;
}

// The range with the earliest start among those not over at t, so it may be one that contains t.
// For 100 to 200 and 300 to 400, both t=250 and t=350 give the second.
const wScheduleV2Item_ExcludeRange* wScheduleV2Item_GetNextExcludeRange(const wScheduleV2Item* item, u64 t) {
    const wScheduleV2Item_ExcludeRange* best = nullptr;
    for (LinkedListNode* n = item->excludeRanges.head; n != nullptr; n = n->next) {
        const auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(n->item);
        if (r->end.epoch > t && (best == nullptr || r->start.epoch < best->start.epoch)) best = r;
    }
    return best;
}

// The range that ended most recently, an end exactly at t included.
const wScheduleV2Item_ExcludeRange* wScheduleV2Item_GetLastExcludeRange(const wScheduleV2Item* item, u64 t) {
    const wScheduleV2Item_ExcludeRange* best = nullptr;
    for (LinkedListNode* n = item->excludeRanges.head; n != nullptr; n = n->next) {
        const auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(n->item);
        if (r->end.epoch <= t && (best == nullptr || r->end.epoch > best->end.epoch)) best = r;
    }
    return best;
}

// Matches to the exact second, so an entry stops applying once the window's start time is changed.
wScheduleV2Item_ExcludeEvent* wScheduleV2Item_ProcessExcludeEvent(const wScheduleV2Item* item, u64 start) {
    for (LinkedListNode* n = item->excludeEvents.head; n != nullptr; n = n->next) {
        auto* e = static_cast<wScheduleV2Item_ExcludeEvent*>(n->item);
        if (e->start.epoch == start) return e;
    }
    return nullptr;
}

// Entries that merely cancel have zero epochs and are passed over. One already running still
// counts until its end.
const wScheduleV2Item_ExcludeEvent* wScheduleV2Item_GetFirstMovedEvent(const wScheduleV2Item* item, u64 t) {
    const wScheduleV2Item_ExcludeEvent* best = nullptr;
    for (LinkedListNode* n = item->excludeEvents.head; n != nullptr; n = n->next) {
        const auto* e = static_cast<wScheduleV2Item_ExcludeEvent*>(n->item);
        if (e->move.epoch == 0 || e->end.epoch == 0 || e->end.epoch <= t) continue;
        if (best == nullptr || e->move.epoch < best->move.epoch) best = e;
    }
    return best;
}

// tm_wday is 0 for Sunday, matching the bit order: days 0x22 means Monday (bit 1) and Friday (bit
// 5).
u8 wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item* item, const DateTime* d) {
    const u8 days = item->week->days;
    return (days & 0x80) != 0 || (days & (1u << d->localTm.tm_wday)) != 0 ? 1 : 0;
}

// An empty list means the whole year. Both dates are placed in d's own year, and the end day is
// excluded: 1 June to 1 September last matches on 31 August.
u8 wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item* item, const DateTime* d) {
    if (item->week->ranges.count == 0) return 1;
    const int year = d->localTm.tm_year + 1900;
    for (LinkedListNode* n = item->week->ranges.head; n != nullptr; n = n->next) {
        const auto* r = static_cast<wScheduleV2Item_MonthDayRange*>(n->item);
        DateTime s, e;
        if (DateTime_New(&s, year, r->startMonth, r->startDay, 0, 0, 0) != 0 ||
            DateTime_New(&e, year, r->endMonth, r->endDay, 0, 0, 0) != 0)
            continue;
        if (s.epoch <= d->epoch && d->epoch < e.epoch) return 1;
    }
    return 0;
}

// Windows with the same start keep list order, as only an earlier start replaces the best. An end
// of 00:00 and one of 24:00 give the same instant: the first through endDay, the second through
// the carry in PlaceSeconds.
const wScheduleV2Item_TimeWindow* wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item* item, const DateTime* d,
                                                                     u64 w, DateTime* start, DateTime* end) {
    const wScheduleV2Item_TimeWindow* best = nullptr;
    i64 bestStart = 0, bestEnd = 0;
    for (LinkedListNode* n = item->week->times.head; n != nullptr; n = n->next) {
        const auto* tw = static_cast<wScheduleV2Item_TimeWindow*>(n->item);
        // A window ending at or before its start runs over midnight.
        const int endDay = tw->endSecond <= tw->startSecond ? 1 : 0;
        // Instants only: the texts are made for the window taken.
        const i64 s = PlaceSeconds(d, 0, tw->startSecond);
        const i64 e = PlaceSeconds(d, endDay, tw->endSecond);
        if (s < 0 || e < 0 || (u64)e <= w) continue;
        if (best == nullptr || s < bestStart) {
            best = tw;
            bestStart = s;
            bestEnd = e;
        }
    }
    if (best != nullptr && (DateTime_SetEpoch(start, (u64)bestStart) != 0 || DateTime_SetEpoch(end, (u64)bestEnd) != 0))
        return nullptr;
    return best;
}

// Presets Calculating with zero epochs, so each early return below, and a repeat type other than 1
// or 2, reads as "not known yet".
void wScheduleV2Item_Process(wScheduleV2Item* item, u64 T, wScheduleV2Item_ProcessResult* result) {
    if (result == nullptr) return;
    memset(result, 0, sizeof(*result));
    DateTime_SetEpoch(&result->m_Start, 0);
    DateTime_SetEpoch(&result->m_End, 0);
    result->m_State = wScheduleV2Item_State_Calculating;
    if (item == nullptr) return;
    const u64 NOW = SystemTimeMS() / 1000u;
    item->lastScanSteps = 1;
    if (item->repeatType == 1 && item->once != nullptr)
        ProcessOnce(item, T, result);
    else if (item->repeatType == 2 && item->week != nullptr)
        ProcessWeek(item, T, NOW, result);
}

int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event) {
    // The upper bound matches the seven texts in wScheduleV2Item_EventStr, which is indexed next.
    if (item == nullptr || event < 0 || event > 6) return -1;
    wrintf("wScheduleV2Item_SetEvent(%s): %s\r\n", item->id.text, wScheduleV2Item_EventStr[event]);
    return item->eventSink != nullptr ? item->eventSink(item->schedule, item, event) : 0;
}

// Keeps the current occurrence and searches again only once it is over, so most passes just
// compare times. Nothing here leaves Ended.
int wScheduleV2Item_Work(wScheduleV2Item* item, u64 T, u64 nowMS) {
    if (item == nullptr || g_SystemTimeMS_IsSet == 0) return 0;
    if (nowMS < item->nextWork) return 0;
    item->nextWork = nowMS + 1000u;
    const int old = item->state;
    if (item->state == wScheduleV2Item_State_Unactive || item->state == wScheduleV2Item_State_Active) {
        if (T < item->currentEnd.epoch)
            item->state = T < item->currentStart.epoch ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
        else
            item->state = wScheduleV2Item_State_Calculating;
    }
    // Written with additions because the times are unsigned and a difference could wrap. 0 means
    // there is no earlier pass to compare with.
    const bool jumped = item->lastWorkT != 0 && (T > item->lastWorkT + kJumpSeconds || T + kJumpSeconds < item->lastWorkT);
    item->lastWorkT = T;
    if (item->state == wScheduleV2Item_State_Calculating) {
        wScheduleV2Item_ProcessResult r;
        wScheduleV2Item_Process(item, T, &r);
        // Right after a clock jump an end is taken only when the next pass finds it too.
        if (r.m_State == wScheduleV2Item_State_Ended && jumped && !item->endedPending) {
            // The state stays Calculating. lastWorkT already holds the new time, so the next pass
            // sees no jump and can accept the end.
            item->endedPending = 1;
        } else {
            item->endedPending = 0;
            item->currentStart = r.m_Start;
            item->currentEnd = r.m_End;
            item->state = r.m_State;
        }
    }
    // Also covers one occurrence following another without a gap: the times changed, but Active
    // stayed Active and no event is sent.
    if (item->state == old) return 0;
    // Leaving Calculating for Active or Unactive sends no event, so an item first computed in the
    // middle of an occurrence is not reported as activated. Active to Ended sends Ended alone.
    if (old == wScheduleV2Item_State_Unactive && item->state == wScheduleV2Item_State_Active)
        wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Activated);
    else if (old == wScheduleV2Item_State_Active && item->state == wScheduleV2Item_State_Unactive)
        wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Unactivated);
    else if (item->state == wScheduleV2Item_State_Ended)
        wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Ended);
    return 1;
}

json_t* wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, u32 max) {
    return wScheduleV2Item_GetEventsBudget(item, from, to, max, nullptr);
}

// Repeats the computation from the end of each occurrence found, until the period, max, the budget
// or the item runs out. The caller owns the returned array, which can be shorter than the period
// holds.
json_t* wScheduleV2Item_GetEventsBudget(wScheduleV2Item* item, const char* from, const char* to, u32 max,
                                        u32* budget) {
    if (item == nullptr) return nullptr;
    DateTime P, end;
    if (from == nullptr || DateTime_Parse(&P, from) != 0) {
        wrintf("Failed to parse start date time: %s\r\n", from != nullptr ? from : "");
        return nullptr;
    }
    if (to == nullptr || DateTime_Parse(&end, to) != 0) {
        wrintf("Failed to parse end date time: %s\r\n", to != nullptr ? to : "");
        return nullptr;
    }
    if (item->repeatType == 1 && item->once == nullptr) {
        wrintf("Repeat type is once but repeat data is NULL\r\n");
        return nullptr;
    }
    if (item->repeatType == 2 && item->week == nullptr) {
        wrintf("Repeat type is week but repeat data is NULL\r\n");
        return nullptr;
    }
    if (item->repeatType == 2) {
        if (P.epoch < item->startDate.epoch) P = item->startDate;
        DateTime limit = item->endDate;
        if (item->endDate.epoch > 0 && DateTime_AddDays(&limit, 1) == 0 && end.epoch > limit.epoch) end = limit;
    }
    wrintf("GetEvent: %s > %s\r\n", P.localText, end.localText);
    json_t* list = json_array();
    if (list == nullptr) return nullptr;
    u32 listed = 0;
    for (int i = 0; i < kListSteps; i++) {
        // A max of 0 means no limit on the number of entries.
        if (P.epoch >= end.epoch || (max > 0 && listed >= max)) break;
        if (budget != nullptr && *budget == 0) break;
        wScheduleV2Item_ProcessResult r;
        // This runs on the live item: it can move the scan marks and drop expired exclude events,
        // but the state and current occurrence used by wScheduleV2Item_Work stay untouched.
        wScheduleV2Item_Process(item, P.epoch, &r);
        // Stops at 0 instead of wrapping: with 10 left and 12 steps taken, the budget becomes 0.
        // The last computation may therefore overrun it.
        if (budget != nullptr) *budget = *budget > item->lastScanSteps ? *budget - item->lastScanSteps : 0;
        if (r.m_State == wScheduleV2Item_State_Ended) {
            wrintf("currentProcess.m_State == wScheduleV2Item_State_Ended\r\n");
            break;
        }
        if (r.m_State == wScheduleV2Item_State_Unactive || r.m_State == wScheduleV2Item_State_Active) {
            // Only the start is checked against the end of the period. An occurrence already
            // running at the beginning is listed with its full times.
            if (r.m_Start.epoch >= end.epoch) break;
            json_t* e = json_pack("{s:s,s:s}", "start", r.m_Start.localText, "end", r.m_End.localText);
            // json_array_append_new takes over the reference even when it fails, so e needs no
            // release here.
            if (e == nullptr || json_array_append_new(list, e) != 0) break;
            listed++;
        }
        // A computation that ran out of steps arrives here with its zero end and stops the
        // listing.
        if (r.m_End.epoch == 0) {
            wrintf("currentProcess.m_End.epoch == 0!\r\n");
            break;
        }
        // A listing only moves forward.
        if (r.m_End.epoch <= P.epoch) break;
        P = r.m_End;
    }
    return list;
}
