// TimeSeriesRegistry: every series file open once, with at most one writer and
// any number of readers, and every open file synced when the process is ended by
// SIGINT, SIGTERM or SIGHUP.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"

struct TimeSeries;

struct TimeSeriesRegistry_Entry {
    TimeSeries* series;
    uuid id;
    int readers;
    u8 writer;
};

// Entries; null before the first initialization and after disposal.
extern LinkedList* g_TimeSeriesRegistry;

// 0 made (and the signal handler installed); 1 already there; -1 no memory.
int TimeSeriesRegistry_Initialize();
// uuidText in lower case; writer 1, anything else a reader.
// 0 an open or existing series; 1 a new empty file the writer formats with
// TimeSeries_Create; -1 a second writer; -2 not opened or no memory; -3 null
// argument; -4 a reader of a series with no formatted file (absent: nothing is
// created and *out is null).
int TimeSeriesRegistry_Acquire(const char* uuidText, int writer, TimeSeries** out);
// 0; -1 unknown; -2 no writer to release; -3 no reader to release. The last
// release closes the series.
int TimeSeriesRegistry_Release(const char* uuidText, int writer);
int TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** out);  // 0 open, 1 not open
int TimeSeriesRegistry_HasWriter(const char* uuidText);               // 1 or 0
void TimeSeriesRegistry_FlushAll();
void TimeSeriesRegistry_Dispose();
