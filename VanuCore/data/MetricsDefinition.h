// MetricsDefinition: one metric from "metrics/<id>.json". Every slot of its interval
// (fixed, or local days, weeks, months, years) gets one value computed from its
// sources' logged series with an expression, stored in an output series of its own
// ("metric:<id>") and shown on the metric's point.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/data/MetricsExpression.h"
#include "VanuCore/data/MetricsSourceStats.h"

struct TimeSeries;
struct VirtualPoint;

constexpr int MetricsDefinition_MaxSources = 16;
constexpr int MetricsDefinition_SlotsPerPoll = 64;
constexpr u64 MetricsDefinition_MinFixedMS = 60000;
constexpr u64 MetricsDefinition_DayMS = 86400000;
constexpr u64 MetricsDefinition_MaxFixedMS = 366 * MetricsDefinition_DayMS;
// A stored slot (its writes and syncs) counts as this many series reads of the budget.
constexpr i64 MetricsDefinition_WriteCost = 250;
constexpr u64 MetricsDefinition_MaxBacklogMS = 31 * MetricsDefinition_DayMS;
// Before the cloud link or NTP sets it, a wall clock earlier than this is not trusted.
constexpr u64 MetricsDefinition_ClockValidAfterMS = 1767225600000ull;  // 2026-01-01T00:00:00Z

// 1 when calendar work may run at this wall time.
int MetricsDefinition_ClockValid(u64 wallMS);

struct MetricsDefinition_Source {
    char* id;           // the name in the expression; "" when missing
    char* destination;  // the point whose logged series is read; "" when missing
    char* seriesId;     // set when acquired
    TimeSeries* series; // a registry reader reference
    int lastError;      // logged once until it changes
};

// A slot being computed over several turns (a read budget ran out inside it).
struct MetricsDefinition_Pending {
    u64 startMS;    // 0: none
    int source;     // the source being walked
    MetricsSourceWalk* walks;  // one per source
};

struct MetricsDefinition {
    uuid id;
    char* name;
    u8 enabled;
    u32 intervalKind;  // CalendarInterval
    u64 fixedMS;
    u64 pollMS;
    u64 nextPoll;      // monotonic; 0 after load
    MetricsDefinition_Source* sources;
    i32 sourceCount;
    MetricsExpression* expression;
    char* expressionText;
    u8 readsDelta[MetricsDefinition_MaxSources];  // 1: the tree reads that source's delta
    TimeSeries* output;
    uuid outputId;
    u8 outputAcquired;
    u8 outputType;
    char unit[9];
    u64 nextSlot;      // wall ms: start of the next slot to compute
    u8 ready;
    char* pointName;
    VirtualPoint* point;  // not owned
    float lastValue;
    u8 hasValue;
    json_t* json;      // one reference
    MetricsDefinition_Pending pending;
    // Lines logged once until the state they tell of changes.
    int setupError;
    u64 waitLoggedSlot;
    int writeError;
    int pointError;    // the engine's last point failure, logged once
    u64 pointRetry;    // monotonic ms of the engine's next point attempt
};

// 0; -1 null argument; -2 no "id"; -3 bad "id"; -4 interval not parsable or out of
// range; -5 "sources" missing, not an array or over 16; -6 "sources" empty; -7 no
// memory; -8 no "expression"; -9 expression not parsable. On 0 the object's
// reference passes to the record.
int  MetricsDefinition_Initialize(MetricsDefinition* d, json_t* object);
int  MetricsDefinition_InitializePtr(json_t* object, MetricsDefinition** out);
// 0; -1 no record or object; -2 not written.
int  MetricsDefinition_Save(MetricsDefinition* d);
u64  MetricsDefinition_NextSlotBoundary(const MetricsDefinition* d, u64 t);
u64  MetricsDefinition_AlignSlotStart(const MetricsDefinition* d, u64 t);
// The output series time that holds the slot starting at slotStart: the slot start
// for fixed lengths, the UTC midnight of the slot's local date for calendar kinds.
u64  MetricsDefinition_SlotKey(const MetricsDefinition* d, u64 slotStartMS);
// The slot start a stored key names (the inverse of MetricsDefinition_SlotKey).
u64  MetricsDefinition_KeySlot(const MetricsDefinition* d, u64 keyMS);
// One poll when due. budget: series reads left in this turn (null: no limit).
void MetricsDefinition_Work(MetricsDefinition* d, u64 nowMS, i64* budget = nullptr);
void MetricsDefinition_PublishValue(MetricsDefinition* d);
// The output type's value of v: integers truncated through 64 bits and cut to
// their width, BOOL true from 1.0 up. FLOAT for types that hold no number.
void MetricsDefinition_Convert(float v, u8 type, ComValue* out);
json_t* MetricsDefinition_ToSummaryJSON(MetricsDefinition* d);
// history: entries wanted; cut further to what the largest message body carries.
json_t* MetricsDefinition_ToDetailsJSON(MetricsDefinition* d, int history);
void MetricsDefinition_Sync(MetricsDefinition* d);
// Deletes the output series file, opening it first when nobody holds it: the
// delete's result, -1 without record or file.
int  MetricsDefinition_DeleteOutput(MetricsDefinition* d);
void MetricsDefinition_Dispose(MetricsDefinition* d);
void MetricsDefinition_DisposePtr(MetricsDefinition** d);
