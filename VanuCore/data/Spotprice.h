// Spotprice: the electricity spot prices of one bidding area in a series of
// 15-minute slots (hundredths of the currency per kWh). A polling task fetches the
// day's price file at start, on an area change and at 16:15 local (today and
// tomorrow); an update task recomputes the current price and the figures of today,
// of the period ahead and of the month once a minute. Shared by the logic blocks and
// the app: the first user creates the service, the last one to leave disposes it.
#pragma once
#include <cstddef>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"

struct SimpleHTTPClient;
struct StateMachineTask;
struct TimeSeries;

extern const char Spotprice_SeriesUUID[];     // "7fbc3e1b-9d57-4d80-913b-83b6bc444069"
extern const char Spotprice_DefaultURL[];     // default of "services/spotpriceURL"
constexpr u64 Spotprice_IntervalMS = 900000;
constexpr u64 Spotprice_FirstSlotMS = 1761955200000ull;  // 2025-11-01 00:00:00 UTC
constexpr u64 Spotprice_TimeoutMS = 15000;
constexpr size_t Spotprice_MaxBody = 64u * 1024u;
constexpr int Spotprice_MaxDaySlots = 100;    // a 25-hour day
constexpr double Spotprice_MaxStored = 1e6;   // öre/kWh, either sign
constexpr size_t Spotprice_URLMax = 200;      // the base URL

struct SpotpriceServer_SpanStats {
    float min;
    DateTimeMS minTime;  // first slot holding the minimum
    float max;
    DateTimeMS maxTime;  // first slot holding the maximum
    float mid;
    float avg;           // NaN over a span without prices
    u32 count;           // slots with a price
};

constexpr u8 SpotpriceServer_Value_Priced = 0x80;
constexpr u8 SpotpriceServer_Value_Mark = 0x40;  // the caller's

struct SpotpriceServer_Value {
    float price;         // 0 when none
    DateTimeMS time;     // slot start
    u8 flags;
};

// A scan of a span in progress: slots before next are counted in.
struct SpotpriceServer_SpanScan {
    u64 from;
    u64 next;
    double sum;
    u32 count;
    float min;
    float max;
    u64 minAt;
    u64 maxAt;
};

struct Spotprice {
    LinkedList users;                 // attached user pointers, not owned
    StateMachineTask* pollingTask;    // "Spotprice/Polling"
    StateMachineTask* updateTask;     // "Spotprice/Update"
    TimeSeries* series;               // writer; null when it cannot be opened
    float now;
    SpotpriceServer_SpanStats today;
    SpotpriceServer_SpanStats forward;
    SpotpriceServer_SpanStats month;
    int area;                         // 1..4; 0 until read
    // Beyond the figures: requests under way (they outlive a disposed service),
    // the next 16:15 poll, and what the last poll and fetch did.
    LinkedList requests;
    u64 nextPollMS;                   // wall ms; 0 none yet
    u8 clockWaitLogged;
    u32 fetches;                      // requests started
    u32 slotsWritten;                 // slots changed by fetched files
    // The month so far only grows by the slots that passed since the last update;
    // a write into the series starts it again.
    SpotpriceServer_SpanScan monthScan;
    u8 monthScanValid;
};

extern Spotprice* g_Spotprice;

// One slot of a price file as accepted by Spotprice_ParseFile.
struct Spotprice_FileSlot {
    float value;   // öre/kWh
    u8 present;
};

// The price file of one day in body (at most Spotprice_MaxBody bytes): a JSON array of
// {"SEK_per_kWh": number, "time_start": text}. Slots from dayStartMS (inclusive) to
// dayEndMS (exclusive, at most Spotprice_MaxDaySlots slots), not before firstSlotMS,
// go into out[(t - dayStartMS) / Spotprice_IntervalMS]; every element that is left out
// is logged. 0 with *accepted; -1 too large; -2 not JSON; -3 not an array; -4 bad day.
int Spotprice_ParseFile(const char* body, size_t length, u64 dayStartMS, u64 dayEndMS, u64 firstSlotMS,
                        Spotprice_FileSlot out[Spotprice_MaxDaySlots], int* accepted);
// "time_start": "%Y-%m-%dT%H:%M:%S", then optional fractional seconds and "Z" or
// "+HH:MM" / "-HH:MM" (also without the colon). Without an offset the text is local
// time; of a repeated hour's two instants, the later is taken when laterOfRepeated.
// 0 with *epochMS; 1 the same, the local time being one of a repeated hour (both
// instants in *earlier and *later); -1 not readable.
int Spotprice_ParseTime(const char* text, u8 laterOfRepeated, u64* epochMS, u64* earlier, u64* later);

// Local midnight of the day holding epochMS, plus days (may be negative): 0, -1.
int Spotprice_LocalMidnight(u64 epochMS, int days, u64* out);
// Start of the local hour holding epochMS: 0, -1.
int Spotprice_LocalHourStart(u64 epochMS, u64* out);

// Users. -1 null user; -2 the service cannot be made (logged "Spotprice_InitializePtr: %i").
int  Spotprice_InitializeGlobal(void* user);
void Spotprice_DisposeGlobal(void* user);
int  Spotprice_InitializePtr(Spotprice** out);  // 0; -1 no memory
int  Spotprice_Initialize(Spotprice* service);  // 0
void Spotprice_Dispose(Spotprice* service);
void Spotprice_DisposePtr(Spotprice** service);
// Opens or creates the price series: 0 usable; -1 none.
int  Spotprice_CreateDatabase(Spotprice* service);
void Spotprice_Update(Spotprice* service);
void Spotprice_Work(StateMachineTask* task, u64 nowMS);
// The polling steps at the wall-clock now: fetches and re-arms the polling task.
void Spotprice_Poll(Spotprice* service, u64 wallMS);
void Spotprice_Callback(void* user, int event, SimpleHTTPClient* client);
// What the callback does with a finished reply for the local day dayStartMS..dayEndMS:
// the number of slots changed in the series, or -1 (refused, logged).
int  Spotprice_ReceiveFile(Spotprice* service, int status, const char* body, size_t length, u64 dayStartMS,
                           u64 dayEndMS);

// Starts a request (SimpleHTTPClient_GET by default; tests put their own).
struct SimpleHTTPClient_Config;
typedef int (*Spotprice_FetchFunc)(const SimpleHTTPClient_Config* config);
extern Spotprice_FetchFunc g_Spotprice_Fetch;

// The base URL of the file service: https only, no credentials, query or fragment; a
// trailing "/" is dropped. 0; -1 refused (logged), the value stays.
int  Spotprice_SetBaseURL(const char* url);
const char* Spotprice_GetBaseURL();

// For the blocks and the app.
int  SpotpriceServer_GetValue(Spotprice* service, u64 timeMS, float* price);  // 0; -1 none there; -2 no series
int  SpotpriceServer_Getvalues(Spotprice* service, u64 timeMS, SpotpriceServer_Value* slots, int count);  // 0; -1
void SpotpriceServer_Sortvalues(SpotpriceServer_Value* slots, int count, u8 byTime, u8 descending);
// from/to null: the start of the current local hour / from's hour. 0 prices found; -1 none.
int  SpotpriceServer_GetSpanStats(Spotprice* service, const DateTimeMS* from, const DateTimeMS* to,
                                  SpotpriceServer_SpanStats* out);
// Requests the file of the local day holding day: 0; -1 area not 1..4; -2 no request.
int  SpotpriceServer_Poll(Spotprice* service, const DateTimeMS* day);
// The statistics of the slots from fromMS (inclusive) to toMS, 15 minutes apart.
void SpotpriceServer_Scan(Spotprice* service, u64 fromMS, u64 toMS, SpotpriceServer_SpanStats* out);
// A scan in parts: start it at fromMS, extend it to toMS (any number of times, toMS
// growing), and give its statistics.
void SpotpriceServer_ScanStart(SpotpriceServer_SpanScan* scan, u64 fromMS);
void SpotpriceServer_ScanExtend(Spotprice* service, SpotpriceServer_SpanScan* scan, u64 toMS);
void SpotpriceServer_ScanFinish(const SpotpriceServer_SpanScan* scan, SpotpriceServer_SpanStats* out);
