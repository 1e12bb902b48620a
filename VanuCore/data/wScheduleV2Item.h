// wScheduleV2Item: one item of a calendar schedule: when it happens (once over
// a span of days, or weekly in time windows), its exclusions, its JSON form,
// the occurrence current or next at a time, and its per-second state.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/data/DateTime.h"

typedef struct _json_value json_value;
struct json_t;
struct wScheduleV2;

enum wScheduleV2Item_State {
    wScheduleV2Item_State_Calculating = 0,
    wScheduleV2Item_State_Unactive = 1,
    wScheduleV2Item_State_Active = 2,
    wScheduleV2Item_State_Ended = 3,
};

enum wScheduleV2Item_Event {
    wScheduleV2Item_Event_Unknown = 0,
    wScheduleV2Item_Event_Added = 1,
    wScheduleV2Item_Event_Edited = 2,
    wScheduleV2Item_Event_Activated = 3,
    wScheduleV2Item_Event_Unactivated = 4,
    wScheduleV2Item_Event_Ended = 5,
    wScheduleV2Item_Event_Deleted = 6,
};

extern const char* const wScheduleV2Item_RepeatTypeStr[3];
extern const char* const wScheduleV2Item_HolidaysStr[4];
extern const char* const wScheduleV2Item_DaysStr[8];
extern const char* const wScheduleV2Item_MonthStr[12];
extern const char* const wScheduleV2Item_StateStr[4];
extern const char* const wScheduleV2Item_EventStr[7];

struct wScheduleV2Item_Output {
    u8 active;  // always 0
    char name[33];
};

struct wScheduleV2Item_ExcludeRange {
    DateTime start;  // local midnight
    DateTime end;    // local midnight, excluded
};

struct wScheduleV2Item_ExcludeEvent {
    DateTime start;  // the cancelled occurrence's exact start
    DateTime move;   // with end: moved to [move, end) when both epochs are non-zero
    DateTime end;
};

struct wScheduleV2Item_Once {
    DateTime start;  // time of day only
    DateTime end;
};

struct wScheduleV2Item_TimeWindow {
    DateTime start;  // time of day only; the texts are written back
    DateTime end;
    u32 startSecond;  // of the day, 0..
    u32 endSecond;    // of the day; 86400 for 24:00:00
};

struct wScheduleV2Item_MonthDayRange {
    u8 startMonth;  // 1..12
    u8 startDay;
    u8 endMonth;
    u8 endDay;
};

struct wScheduleV2Item_Week {
    u8 days;   // bit 0 Sunday .. bit 6 Saturday, bit 7 all
    u8 every;  // 1..255, not consulted
    LinkedList times;   // wScheduleV2Item_TimeWindow*, owned
    LinkedList ranges;  // wScheduleV2Item_MonthDayRange*, owned
};

struct wScheduleV2Item_ProcessResult {
    DateTime m_Start;
    DateTime m_End;
    int m_State;
};

struct wScheduleV2Item;
// Where state-change events go (the schedule's events file); null: logged only.
typedef int (*wScheduleV2Item_EventSink)(wScheduleV2* schedule, wScheduleV2Item* item, int event);

struct wScheduleV2Item {
    wScheduleV2* schedule;  // not owned
    u8 needSave;
    uuid id;
    wString title;
    wString description;
    DateTime startDate;  // local midnight
    DateTime endDate;    // local midnight; epoch 0 when none
    int holidays;
    int priority;
    LinkedList outputs;  // wScheduleV2Item_Output*, owned
    u8 valueEnabled;
    double value;
    LinkedList excludeRanges;  // wScheduleV2Item_ExcludeRange*, owned
    LinkedList excludeEvents;  // wScheduleV2Item_ExcludeEvent*, owned
    int repeatType;
    wScheduleV2Item_Once* once;  // owned or null
    wScheduleV2Item_Week* week;  // owned or null
    u64 nextWork;  // monotonic ms
    u8 external;
    DateTime currentStart;
    DateTime currentEnd;
    int state;
    wScheduleV2Item_EventSink eventSink;
    // A week scan that ran out of steps without finding anything: no occurrence
    // starts in [scanBase, scanResume), so the next scan from inside it goes on there.
    u64 scanBase;
    u64 scanResume;
    u64 lastWorkT;     // wall seconds of the last worked pass, 0 before
    u8 endedPending;   // Ended seen right after a clock jump, not yet confirmed
    u32 lastScanSteps; // steps the last computation took
};

// 1 needs saving, 0 not; -1 out of memory; -2 the read failed.
int wScheduleV2Item_Initialize(wScheduleV2* schedule, const json_value* json, wScheduleV2Item** out);
void wScheduleV2Item_Dispose(wScheduleV2Item* item);
// 0; 1 something was missing or defaulted; -1 no memory; -2 no valid "startDate".
int wScheduleV2Item_Read(wScheduleV2Item* item, const json_value* json);
int wScheduleV2Item_Write(const wScheduleV2Item* item, wString* text);  // 0; -1 growing failed
// Appends a text as a JSON string, quoted and escaped: 0, -1.
int wScheduleV2Item_PutJSONString(wString* text, const char* value);
// Appends a number as "%2.4lf" (0 for one that is not finite, an exponent form from
// 1e15 on, so that it reads back): 0, -1.
int wScheduleV2Item_PutNumber(wString* text, double value);

const wScheduleV2Item_ExcludeRange* wScheduleV2Item_ProcessExcludeRange(const wScheduleV2Item* item, u64 t);
const wScheduleV2Item_ExcludeRange* wScheduleV2Item_GetNextExcludeRange(const wScheduleV2Item* item, u64 t);
const wScheduleV2Item_ExcludeRange* wScheduleV2Item_GetLastExcludeRange(const wScheduleV2Item* item, u64 t);
wScheduleV2Item_ExcludeEvent* wScheduleV2Item_ProcessExcludeEvent(const wScheduleV2Item* item, u64 start);
const wScheduleV2Item_ExcludeEvent* wScheduleV2Item_GetFirstMovedEvent(const wScheduleV2Item* item, u64 t);
u8 wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item* item, const DateTime* d);
u8 wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item* item, const DateTime* d);
// The window with the earliest start among those ending after w on d's date;
// its occurrence in *start, *end. null when none.
const wScheduleV2Item_TimeWindow* wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item* item, const DateTime* d,
                                                                     u64 w, DateTime* start, DateTime* end);
int wScheduleV2Item_DaysGetIntFromStr(const char* text);   // 0..7 or -1
int wScheduleV2Item_MonthGetIntFromStr(const char* text);  // 1..12 or -1
int wScheduleV2Item_ParseMonthDay(const char* text, u8* month, u8* day);  // 0 or -1

// T in epoch seconds.
void wScheduleV2Item_Process(wScheduleV2Item* item, u64 T, wScheduleV2Item_ProcessResult* result);
// 1 when the state changed, 0 not; nothing until the wall clock has been set.
int wScheduleV2Item_Work(wScheduleV2Item* item, u64 T, u64 nowMS);
int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event);
// A jansson array of {"start", "end"} local texts, or null (no list).
json_t* wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, u32 max);
// The same with a scan budget shared by several listings: each computation takes
// its steps from *budget, and the listing stops when it is spent.
json_t* wScheduleV2Item_GetEventsBudget(wScheduleV2Item* item, const char* from, const char* to, u32 max,
                                        u32* budget);
