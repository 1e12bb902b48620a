// wScheduleV2: a calendar schedule: a named list of items with eight named outputs,
// kept in "Schedules/<uuid>.json", its item history appended to
// "Schedules/<uuid>.events". Once a second it finds the current item, whether its
// occurrence runs, the seconds to its start and end, and which outputs are on.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/data/wScheduleV2Item.h"

struct wSchedulesV2;

extern const char* const wScheduleV2_EventStr[7];
constexpr size_t wScheduleV2_MaxFileBytes = 256u * 1024u;    // a larger file is not opened
constexpr size_t wScheduleV2_MaxEventsBytes = 64u * 1024u;   // then the events file rotates
constexpr u64 wScheduleV2_SaveRetryMS = 60000;

struct wScheduleV2_Output {
    u8 active;
    char name[33];  // at most 32 bytes, cut on a character boundary
};

struct wScheduleV2 {
    wSchedulesV2* registry;  // not owned
    uuid id;
    wString path;    // "Schedules/<uuid>.json"
    wString name;
    u8 valueEnabled;
    wString unit;
    double max;
    double min;
    LinkedList items;  // wScheduleV2Item*, owned, in file order
    u8 needSave;
    u8 disabled;       // set by the schedule block
    u64 nextWork;      // monotonic ms; 0 not armed
    u8 hasCurrent;
    u8 active;
    wScheduleV2Item* current;  // not owned; null when none
    i64 secondsToStart;        // -1 without a current item
    i64 secondsToEnd;
    u8 outputsMask;
    wScheduleV2_Output outputs[8];
    u64 nextSaveMS;    // monotonic: a failed save waits until then
    int lastSaveRc;    // logged once per change
    u64 bytesWritten;  // saves and event lines, for the figures
    const void* holder;  // the schedule block bound to it; null when none
};

// 0; -1 out of memory; -2 the file exists but cannot be used (newer version, too large).
int  wScheduleV2_Initialize(wSchedulesV2* registry, const char* uuidText, const char* name,
                            const char (*outputNames)[33], wScheduleV2** out);
void wScheduleV2_Dispose(wScheduleV2* schedule);
// 0; -1 no memory; -2 text not built; -3 write failed.
int  wScheduleV2_Save(wScheduleV2* schedule);
// -1 no memory; -2 missing or empty (a fresh file follows); -3 not JSON; -4 newer
// version; -5 larger than wScheduleV2_MaxFileBytes; else the read's 0 or 1.
int  wScheduleV2_Load(wScheduleV2* schedule);
// The parsed document (json-parser): 0, 1 the file must be rewritten, -4 "version" above 2.
int  wScheduleV2_Read(wScheduleV2* schedule, const json_value* json, u8 loading);
int  wScheduleV2_GetData(const wScheduleV2* schedule, u8 withItems, wString* text);  // 0, -1
// 0 saved; 1 nothing changed; -2 "version" not 2; -3 saving failed.
int  wScheduleV2_SetData(wScheduleV2* schedule, const json_value* json);
// A "write" request's text: version, then the items (built aside first; any failure
// keeps the old ones and lists the failed indices in failed), name and value, save.
// 0; -3 failed.
int  wScheduleV2_ApplyWrite(wScheduleV2* schedule, const char* text, wString* failed);
// 0 created; 1 an item of that uuid exists (returned); -1 the item was not created.
int  wScheduleV2_CreateItem(wScheduleV2* schedule, const json_value* json, wScheduleV2Item** out, u8 loading);
int  wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, u8 loading);  // 0, -1
void wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, u8 loading);
int  wScheduleV2_GetItem(wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out);  // 0, 1
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, u8 on);
// Appends "1,<seconds>,<word>,<uuid>" to the events file: 0, or negative (ignored by callers).
int  wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int event);
void wScheduleV2_Work(wScheduleV2* schedule, u64 nowMS);
// "Schedules/<uuid>.events" into out.
void wScheduleV2_EventsPath(const wScheduleV2* schedule, wString* out);
