// ReportDefinition: one report from "reports/<id>.json": a table with one row per
// calendar period (by default the last twelve months) and one column per expression
// over statistics of the report's source series, written to
// "reports/output/<id>.json" when the report is set up and at every period boundary.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/data/MetricsExpression.h"
#include "VanuCore/data/MetricsSourceStats.h"

struct TimeSeries;

constexpr int ReportDefinition_MaxSources = 16;
constexpr int ReportDefinition_MaxColumns = 32;
constexpr int ReportDefinition_MaxPeriods = 1000;
constexpr u64 ReportDefinition_MinFixedMS = 60000;
constexpr u64 ReportDefinition_RetryMS = 60000;  // a missing source or a failed write waits this long
extern const char ReportDefinition_Folder[];        // "reports"
extern const char ReportDefinition_OutputFolder[];  // "reports/output"

struct ReportDefinition_Source {
    char* id;            // the name in the expressions; "" when missing
    char* ts;            // the series' lower-case UUID text; "" when missing or not a UUID
    TimeSeries* series;  // a registry reader reference; null while the series is absent
    u64 retryMS;         // monotonic ms of the next attempt to open it
    int lastError;       // logged once until it changes
};

struct ReportDefinition_Column {
    char* id;
    char* label;
    char* unit;
    char* expression;
    MetricsExpression* tree;
};

// A generation under way; a read budget may spread it over several turns.
struct ReportDefinition_Generation {
    u8 active;
    u64 nowMS;           // wall ms the generation computes at
    u64* bounds;         // periods + 1 boundaries
    int period;          // the period being read
    int source;          // the source being walked
    MetricsSourceWalk* walks;
    json_t* output;      // the object being built
    json_t* rows;        // borrowed from output
};

struct ReportDefinition {
    uuid id;
    char* name;
    u8 enabled;
    u32 intervalKind;  // CalendarInterval
    u64 fixedMS;
    i32 periods;
    ReportDefinition_Source* sources;
    i32 sourceCount;
    ReportDefinition_Column* columns;
    i32 columnCount;
    u64 nextGeneration;   // wall ms
    u8 ready;
    u64 lastGenerated;    // wall ms; 0 before the first generation
    json_t* json;         // one reference
    ReportDefinition_Generation generation;
    u8 regenerate;        // a source opened or a write failed: generate again
    u64 writeRetryMS;     // monotonic ms before which a failed write is not tried again
    u64 seriesReads;      // statistics: reads of all generations
    u64 bytesWritten;
};

// 0; -1 null argument or no memory; -2 no "id"; -3 bad "id"; -4 interval not
// parsable; -5 fixed length below 60000 ms; -6 "sources" missing, not an array or
// over 16; -7 "sources" empty; -8 no memory for sources; -9 "columns" missing, not
// an array or over 32; -10 "columns" empty; -11 no memory for columns; -12 a column
// without expression or with one that does not parse. On 0 the object's reference
// passes to the record.
int  ReportDefinition_Initialize(ReportDefinition* r, json_t* object);
int  ReportDefinition_InitializePtr(json_t* object, ReportDefinition** out);
// Set-up and generation when due. budget: series reads left in this turn (null: no limit).
void ReportDefinition_Work(ReportDefinition* r, i64* budget = nullptr);
// One whole generation now: 0; -1 null; -2, -3 no memory; -5 not written.
int  ReportDefinition_Generate(ReportDefinition* r);
void ReportDefinition_Invalidate(ReportDefinition* r);
int  ReportDefinition_Save(ReportDefinition* r);          // 0; -1; -3 not written
int  ReportDefinition_DeleteOutput(ReportDefinition* r);  // 0; -1 without record
json_t* ReportDefinition_ToSummaryJSON(ReportDefinition* r);
json_t* ReportDefinition_ToDetailsJSON(ReportDefinition* r);
void ReportDefinition_FreeColumns(ReportDefinition* r);
void ReportDefinition_FreeSources(ReportDefinition* r);
void ReportDefinition_Dispose(ReportDefinition* r);
void ReportDefinition_DisposePtr(ReportDefinition** r);
