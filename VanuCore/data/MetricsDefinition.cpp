/*
 * Turns logged source series into one output series by evaluating an expression per time slot.
 * MetricsDefinition_Initialize builds the definition from its JSON object; MetricsDefinition_Work
 * is then called again and again and, when a poll is due, acquires the series, finds the slot to
 * resume at and computes slots that have ended. A budget limits the work, so the walk over a
 * slot's sources may span several calls and is kept in pending. Slots are handled by their start
 * time but stored under keys, which MetricsDefinition_SlotKey and MetricsDefinition_KeySlot
 * convert. The object's reference passes to the definition only when Initialize returns 0.
 */
#include "VanuCore/data/MetricsDefinition.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "VanuCore/Libs/CalendarInterval.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/DefinitionFolder.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

const char kFolder[] = "metrics";

struct TypeName {
    const char* text;
    u8 type;
};
// The spellings accepted in a definition's output "type". The comparison is exact, so "float" in
// small letters is not found here and ends in the fallback of ParseType.
const TypeName kTypes[] = {
    {"FLOAT", ComValue_Type_FLOAT}, {"DOUBLE", ComValue_Type_DOUBLE}, {"INT8", ComValue_Type_I8},
    {"INT16", ComValue_Type_I16},   {"INT32", ComValue_Type_I32},    {"INT64", ComValue_Type_I64},
    {"UINT8", ComValue_Type_UI8},   {"UINT16", ComValue_Type_UI16},  {"UINT32", ComValue_Type_UI32},
    {"UINT64", ComValue_Type_UI64}, {"BOOL", ComValue_Type_BOOL},
};

// A missing or unknown name is not refused but read as FLOAT.
u8 ParseType(const char* text) {
    if (text == nullptr) return ComValue_Type_FLOAT;
    for (const TypeName& t : kTypes)
        if (strcmp(t.text, text) == 0) return t.type;
    return ComValue_Type_FLOAT;
}

// Null becomes an empty copy, so that callers can read a null result as out of memory alone.
char* Copy(const char* text) { return strdup_(text != nullptr ? text : ""); }

// The first bytes of text that fit max bytes, cut at a character boundary.
void CopyUnit(char* out, size_t max, const char* text) {
    // out needs max + 1 bytes. Example with max 8: "kWh/m²·a" has 10 bytes, and byte 8 is the
    // second half of the dot; n steps back to 7, where the dot begins, and "kWh/m²" is kept.
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n > max) {
        n = max;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    }
    if (n > 0) memcpy(out, text, n);
    out[n] = '\0';
}

// Walks the expression tree and marks the sources whose delta it reads. Compute waits for a late
// counter reading only for these. The index is checked because it addresses the reads array.
void MarkDeltaReads(const MetricsExpression* node, u8* reads, i32 count) {
    if (node == nullptr) return;
    if (node->kind == MetricsExpression_SOURCE) {
        if (node->function == MetricsExpression_DELTA && node->source >= 0 && node->source < count) reads[node->source] = 1;
        return;
    }
    MarkDeltaReads(node->left, reads, count);
    MarkDeltaReads(node->right, reads, count);
}

// Calendar slots vary in length, which a series with one fixed interval cannot hold. They are
// stored at day resolution, one key per slot, and the days between stay empty.
u64 SeriesInterval(const MetricsDefinition* d) {
    return d->intervalKind == CalendarInterval_FIXED ? d->fixedMS : MetricsDefinition_DayMS;
}

bool FixedLengthFits(u64 length) {
    if (length < MetricsDefinition_MinFixedMS || length > MetricsDefinition_MaxFixedMS) return false;
    // Keeps slots in step with days. 900000 ms divides a day into 96 slots and 172800000 ms is two
    // whole days, so both pass; 129600000 ms (36 hours) is neither and is refused.
    return MetricsDefinition_DayMS % length == 0 || length % MetricsDefinition_DayMS == 0;
}

void FreeSources(MetricsDefinition* d) {
    for (i32 i = 0; i < d->sourceCount; i++) {
        MetricsDefinition_Source* s = &d->sources[i];
        // Only a source that SetUpSources completed holds a registry reference. The 0 matches the
        // one given when it was acquired, as the 1 does for the output.
        if (s->series != nullptr && s->seriesId != nullptr) TimeSeriesRegistry_Release(s->seriesId, 0);
        WAllocator_Free(s->id);
        WAllocator_Free(s->destination);
        WAllocator_Free(s->seriesId);
    }
    WAllocator_Free(d->sources);
    d->sources = nullptr;
    d->sourceCount = 0;
}

void ReleaseOutput(MetricsDefinition* d) {
    // The flag makes a second call harmless: FreeAll may run after a failed set-up or a deleted
    // output has released the series already.
    if (!d->outputAcquired) return;
    TimeSeriesRegistry_Release(d->outputId.text, 1);
    d->outputAcquired = 0;
    d->output = nullptr;
}

// Also the way out of a half-finished MetricsDefinition_Initialize, so it has to cope with members
// not yet set. It does not release json: on failure the object still belongs to the caller, and
// MetricsDefinition_Dispose saves the pointer before the memset here clears it.
void FreeAll(MetricsDefinition* d) {
    FreeSources(d);
    ReleaseOutput(d);
    MetricsExpression_Dispose(d->expression);
    WAllocator_Free(d->expressionText);
    WAllocator_Free(d->name);
    WAllocator_Free(d->pointName);
    WAllocator_Free(d->pending.walks);
    memset(d, 0, sizeof(*d));
}

// Logs a set-up line once until the state it tells of changes.
bool Changed(int* state, int now) {
    // State 0 means nothing logged. Callers give each kind of failure its own number, such as 2
    // for a point not found or 100 - rc, so rc -3 becomes 103; a persisting failure is logged
    // once, a different one again.
    if (*state == now) return false;
    *state = now;
    return true;
}

// The newest stored key of the output series from the masks of its last groups.
bool FindNewest(MetricsDefinition* d, u64* key, ComValue* value) {
    TimeSeries* s = d->output;
    if (s == nullptr || s->header.interval == 0) return false;
    const u64 interval = s->header.interval;
    const u64 end = TimeSeries_GetEndTime(s);
    if (end <= s->header.start) return false;
    // Steps back slot by slot from the last one before the end time, over a bounded number of
    // slots, so a long empty tail can end the search without a result.
    u64 t = end - interval;
    for (u32 i = 0; i < TimeSeries_SearchBackGroups * TimeSeries_GroupSlots; i++) {
        // A copy goes in because the time is passed by pointer; t must keep its own place for the
        // next step back.
        u64 at = t;
        if (TimeSeries_GetValue(s, &at, value, 0) == 0) {
            *key = at;
            return true;
        }
        // Stops at the first slot, before the subtraction could take t below the start of the
        // series or wrap it around.
        if (t < s->header.start + interval) break;
        t -= interval;
    }
    return false;
}

// Returns how many sources are still missing. Those acquired stay so between polls: with three
// sources of which one has no log yet, the result is 1 and the next poll tries just that one.
int SetUpSources(MetricsDefinition* d) {
    int missing = 0;
    for (i32 i = 0; i < d->sourceCount; i++) {
        MetricsDefinition_Source* s = &d->sources[i];
        if (s->series != nullptr) continue;
        // Counted as missing in advance and taken back at the end of the loop body, so each early
        // continue below leaves the source counted.
        missing++;
        if (s->destination[0] == '\0') {
            if (Changed(&s->lastError, 1)) wrintf("MetricsDefinition '%s': Source[%i] has no address\r\n", d->name, i);
            continue;
        }
        VirtualPoint* point = nullptr;
        const int found = VirtualManager_GetPoint(s->destination, &point);
        if (found != 0 || point == nullptr) {
            if (Changed(&s->lastError, 2))
                wrintf("MetricsDefinition '%s': Source[%i] '%s' not found (err=%i)\r\n", d->name, i, s->destination, found);
            continue;
        }
        if (point->log == nullptr || !point->logInUse) {
            if (Changed(&s->lastError, 3))
                wrintf("MetricsDefinition '%s': Source[%i] '%s' has no TimeSeries log\r\n", d->name, i, s->destination);
            continue;
        }
        TimeSeries* series = nullptr;
        const int rc = TimeSeriesRegistry_Acquire(point->logUUID.text, 0, &series);
        if (rc < 0 || series == nullptr) {
            if (Changed(&s->lastError, 100 - rc))
                wrintf("MetricsDefinition '%s': Source[%i] '%s' acquire failed (%i)\r\n", d->name, i, s->destination, rc);
            continue;
        }
        s->series = series;
        // The id is copied because the release must name the series that was acquired, even if the
        // point has been given another log by then.
        s->seriesId = Copy(point->logUUID.text);
        s->lastError = 0;
        missing--;
    }
    return missing;
}

int SetUpOutput(MetricsDefinition* d, u64 wall) {
    TimeSeries* series = nullptr;
    const int rc = TimeSeriesRegistry_Acquire(d->outputId.text, 1, &series);
    if (rc < 0 || series == nullptr) {
        if (Changed(&d->setupError, 100 - rc))
            wrintf("MetricsDefinition '%s': TimeSeriesRegistry_Acquire failed (%i)\r\n", d->name, rc);
        return -1;
    }
    d->output = series;
    d->outputAcquired = 1;
    // A new series, or one whose header was never filled, is created from the slot that contains
    // the present time. Slots before it are not computed, as FindResume starts from this header.
    if (rc == 1 || series->header.interval == 0) {
        const u64 start = MetricsDefinition_SlotKey(d, MetricsDefinition_AlignSlotStart(d, wall));
        const int created = TimeSeries_Create(series, start, SeriesInterval(d), d->outputType);
        if (created != 0) {
            if (Changed(&d->setupError, 200 - created))
                wrintf("MetricsDefinition '%s': TimeSeries_Create failed (%i)\r\n", d->name, created);
            // Given back so that the next poll starts again from the acquire instead of keeping a
            // series without a usable header.
            ReleaseOutput(d);
            return -1;
        }
        TimeSeries_SetUnit(series, d->unit);
    } else if (series->header.interval != SeriesInterval(d) || series->header.type != d->outputType) {
        // Writing other slots or another type into the old file would corrupt it.
        if (Changed(&d->setupError, 300))
            wrintf("MetricsDefinition '%s': Output series has interval %llu ms and type %s, not %llu ms and %s\r\n",
                   d->name, (unsigned long long)series->header.interval, ComValue_Type_ToString(series->header.type),
                   (unsigned long long)SeriesInterval(d), ComValue_Type_ToString(d->outputType));
        ReleaseOutput(d);
        return -1;
    }
    return 0;
}

void FindResume(MetricsDefinition* d) {
    u64 key = 0;
    ComValue value;
    ComValue_Clear(&value);
    if (FindNewest(d, &key, &value)) {
        // Resumes right after the newest stored slot, so what was written before a restart is not
        // computed again.
        d->nextSlot = MetricsDefinition_NextSlotBoundary(d, MetricsDefinition_KeySlot(d, key));
        // Restored so that MetricsDefinition_PublishValue can give the point its last value before
        // a new slot is written.
        d->lastValue = ComValue_ToFloat(&value);
        d->hasValue = 1;
    } else {
        d->nextSlot = MetricsDefinition_KeySlot(d, d->output->header.start);
    }
    // No slot before the newest source has data.
    u64 newest = 0;
    for (i32 i = 0; i < d->sourceCount; i++) {
        TimeSeries* s = d->sources[i].series;
        if (s != nullptr && s->header.start > newest) newest = s->header.start;
    }
    // Aligned down: the slot in which the youngest source begins is still computed, from the part
    // that has data.
    const u64 first = MetricsDefinition_AlignSlotStart(d, newest);
    if (d->nextSlot < first) d->nextSlot = first;
}

int SetUp(MetricsDefinition* d, u64 wall) {
    // Sources come first, so no output series is created while one of them cannot be acquired.
    // After a failure ready stays 0 and the next poll calls this again.
    if (SetUpSources(d) != 0) return -1;
    if (!d->outputAcquired && SetUpOutput(d, wall) != 0) return -1;
    FindResume(d);
    d->ready = 1;
    d->setupError = 0;
    return 0;
}

void ClearPending(MetricsDefinition* d) { d->pending.startMS = 0; }

// 1 all sources walked into stats; 0 the budget ran out (the walk goes on next turn).
int SlotStats(MetricsDefinition* d, u64 start, u64 end, u64 wall, i64* budget, MetricsSourceStats* stats) {
    MetricsDefinition_Pending* p = &d->pending;
    MetricsSourceSlots slots[MetricsDefinition_MaxSources];
    // Taken anew on each call, since only the walks are kept in pending between turns.
    for (i32 i = 0; i < d->sourceCount; i++) MetricsSourceSlots_FromSeries(&slots[i], d->sources[i].series);
    // Another slot than the one in progress: each source's walk starts from the beginning. For the
    // same slot, the walk goes on at p->source with what it has gathered.
    if (p->startMS != start) {
        for (i32 i = 0; i < d->sourceCount; i++) MetricsSourceWalk_Begin(&p->walks[i], &slots[i], start, end);
        p->startMS = start;
        p->source = 0;
    }
    for (; p->source < d->sourceCount; p->source++) {
        if (!MetricsSourceWalk_Step(&p->walks[p->source], &slots[p->source], budget)) return 0;
    }
    const u64 next = MetricsDefinition_NextSlotBoundary(d, end);
    for (i32 i = 0; i < d->sourceCount; i++) MetricsSourceWalk_Finish(&p->walks[i], &slots[i], wall, next, &stats[i], budget);
    // Forgotten once complete. If Compute then holds the slot back, the next poll walks it from
    // the start and so sees values that were logged in the meantime.
    ClearPending(d);
    return 1;
}

void Compute(MetricsDefinition* d, u64 now, u64 wall, i64* budget) {
    // The first comparison keeps the unsigned difference from wrapping when nextSlot lies ahead of
    // the clock.
    if (wall > d->nextSlot && wall - d->nextSlot > MetricsDefinition_MaxBacklogMS) {
        const u64 cut = MetricsDefinition_AlignSlotStart(d, wall - MetricsDefinition_MaxBacklogMS);
        // With slots longer than the backlog limit, aligning can bring the cut back to nextSlot or
        // before it. Only a later cut counts, as nextSlot must not move backwards here.
        if (cut > d->nextSlot) {
            wrintf("MetricsDefinition '%s': Backlog from %llu cut to 31 days, resuming at %llu\r\n", d->name,
                   (unsigned long long)d->nextSlot, (unsigned long long)cut);
            d->nextSlot = cut;
            ClearPending(d);
        }
    }
    int written = 0;
    MetricsSourceStats stats[MetricsDefinition_MaxSources];
    // n counts slots that are finished, written or left empty; a break leaves the current slot as
    // nextSlot for a later poll.
    for (int n = 0; n < MetricsDefinition_SlotsPerPoll;) {
        const u64 start = d->nextSlot;
        const u64 end = MetricsDefinition_NextSlotBoundary(d, start);
        if (end <= start || wall < end) break;  // a slot is computed only after it has ended
        if (!SlotStats(d, start, end, wall, budget, stats)) {
            // Overrides the time set in MetricsDefinition_Work, so the walk need not wait a full
            // pollMS to continue.
            d->nextPoll = now;  // carry on in the next turn
            break;
        }
        const u64 after = MetricsDefinition_NextSlotBoundary(d, end);
        // A counter's next reading may still come: wait for it, but only until the
        // boundary after end.
        bool hold = false;
        // Example with hourly slots: for the slot from 10 to 11 o'clock a counter has values but
        // no valid delta. The slot is held until 12 o'clock; from then on the expression is judged
        // with what there is. A source without any values causes no hold here.
        for (i32 i = 0; i < d->sourceCount; i++) {
            if (d->readsDelta[i] && stats[i].valuesValid && !stats[i].deltaValid && wall < after) hold = true;
        }
        if (hold) break;
        // Missing data gets the same grace: the slot is tried again at each poll until the
        // boundary after its end, then left empty so that a dead source cannot block the slots
        // after it.
        if (!MetricsExpression_CanEvaluate(d->expression, stats, d->sourceCount)) {
            if (wall < after) {
                // Remembers the slot already reported, so that repeated tries log the wait once.
                if (d->waitLoggedSlot != start) {
                    d->waitLoggedSlot = start;
                    wrintf("MetricsDefinition '%s': Slot starting at %llu cannot be evaluated yet (missing data). Will retry.\r\n",
                           d->name, (unsigned long long)start);
                }
                break;
            }
            wrintf("MetricsDefinition '%s': Slot starting at %llu cannot be evaluated (missing data); left empty\r\n",
                   d->name, (unsigned long long)start);
            d->nextSlot = end;
            n++;
            continue;
        }
        wrintf("MetricsDefinition '%s': Slot starting at %llu is ready to compute\r\n", d->name, (unsigned long long)start);
        const float v = MetricsExpression_Evaluate(d->expression, stats, d->sourceCount);
        // An infinite or NaN result is not stored. The slot counts as done, because the walk is
        // not repeated for it.
        if (!std::isfinite(v)) {
            wrintf("MetricsDefinition '%s': Slot starting at %llu gives %f; left empty\r\n", d->name,
                   (unsigned long long)start, FloatConvert_ToDouble(v));
            d->nextSlot = end;
            n++;
            continue;
        }
        ComValue value;
        MetricsDefinition_Convert(v, d->outputType, &value);
        u64 key = MetricsDefinition_SlotKey(d, start);
        const int rc = TimeSeries_SetValue(d->output, &key, &value, 1);
        // nextSlot has not moved yet, so the slot is computed and written again at a later poll.
        // An error that stays the same is logged once.
        if (rc < 0) {
            if (Changed(&d->writeError, rc)) wrintf("MetricsDefinition '%s': TimeSeries_SetValue failed (%i)\r\n", d->name, rc);
            break;
        }
        d->writeError = 0;
        if (budget != nullptr) *budget -= MetricsDefinition_WriteCost;
        wrintf("MetricsDefinition '%s': Wrote slot starting at %llu: %f\r\n", d->name, (unsigned long long)start,
               FloatConvert_ToDouble(v));
        d->lastValue = v;
        d->hasValue = 1;
        d->nextSlot = end;
        written++;
        n++;
        // With the budget spent but slots left in this poll, the next turn carries on at once.
        // After the last slot of a poll the regular pollMS wait stands.
        if (budget != nullptr && *budget <= 0 && n < MetricsDefinition_SlotsPerPoll) {
            d->nextPoll = now;  // the rest of this poll's slots in the next turn
            break;
        }
    }
    // One sync for the whole batch instead of one for each slot.
    if (written > 0) TimeSeries_Sync(d->output);
    // Runs even when nothing was written, which is how a value restored by FindResume reaches the
    // point.
    MetricsDefinition_PublishValue(d);
}

}  // namespace

int MetricsDefinition_ClockValid(u64 wallMS) {
    return g_SystemTimeMS_IsSet == 1 || wallMS >= MetricsDefinition_ClockValidAfterMS ? 1 : 0;
}

// Results other than 0: -1 no object, -2 no id, -3 bad id, -4 interval, -5 sources missing or too
// many, -6 none, -7 no memory, -8 no expression, -9 expression not parsed. On these the caller
// keeps the object; on 0 it belongs to the definition without an extra reference.
int MetricsDefinition_Initialize(MetricsDefinition* d, json_t* object) {
    if (d == nullptr || !json_is_object(object)) return -1;
    memset(d, 0, sizeof(*d));
    const char* idText = json_string_value(json_object_get(object, "id"));
    if (idText == nullptr) {
        wrintf("MetricsDefinition: Missing 'id' field\r\n");
        return -2;
    }
    if (strlen(idText) != 36 || uuid_Parse(&d->id, idText) != 0) {
        wrintf("MetricsDefinition: Invalid id '%s'\r\n", idText);
        return -3;
    }
    const char* name = json_string_value(json_object_get(object, "name"));
    d->name = Copy(name != nullptr ? name : "(unnamed)");
    if (d->name == nullptr) return FreeAll(d), -7;
    const json_t* enabled = json_object_get(object, "enabled");
    // A definition without the member is enabled. Otherwise true or a number above 0 enables it; a
    // text such as "true" does not.
    d->enabled = enabled == nullptr || json_is_true(enabled) || (json_is_number(enabled) && json_number_value(enabled) > 0);
    d->intervalKind = CalendarInterval_FIXED;
    d->fixedMS = 900000;
    d->pollMS = 60000;
    const json_t* poll = json_object_get(object, "pollInterval");
    if (json_is_number(poll)) {
        const double ms = json_number_value(poll);
        // NaN is caught first, as it would fail the range comparisons and reach the cast.
        // Examples: -5 gives the default 60000, 200 is raised to 1000, 1500.7 becomes 1500.
        if (ms <= 0 || std::isnan(ms)) d->pollMS = 60000;
        else if (ms < 1000) d->pollMS = 1000;
        else if (ms > 86400000.0) d->pollMS = 86400000;
        else d->pollMS = static_cast<u64>(ms);
    }
    const json_t* interval = json_object_get(object, "interval");
    if (interval != nullptr) {
        u32 kind = 0;
        u64 length = 0;
        if (CalendarInterval_Parse(interval, &kind, &length) != 0) {
            wrintf("MetricsDefinition '%s': Failed to parse interval\r\n", d->name);
            return FreeAll(d), -4;
        }
        d->intervalKind = kind;
        if (kind == CalendarInterval_FIXED) d->fixedMS = length;
    }
    if (d->intervalKind == CalendarInterval_FIXED) {
        if (d->fixedMS == 0) {
            wrintf("MetricsDefinition: interval must be > 0\r\n");
            return FreeAll(d), -4;
        }
        if (!FixedLengthFits(d->fixedMS)) {
            wrintf("MetricsDefinition '%s': interval %llu ms must lie in 60000 ms .. 366 days and divide a day or be whole days\r\n",
                   d->name, (unsigned long long)d->fixedMS);
            return FreeAll(d), -4;
        }
    }
    json_t* sources = json_object_get(object, "sources");
    if (!json_is_array(sources)) {
        wrintf("MetricsDefinition '%s': Missing or invalid 'sources' array\r\n", d->name);
        return FreeAll(d), -5;
    }
    const size_t count = json_array_size(sources);
    if (count == 0) {
        wrintf("MetricsDefinition '%s': sources array is empty\r\n", d->name);
        return FreeAll(d), -6;
    }
    if (count > static_cast<size_t>(MetricsDefinition_MaxSources)) {
        wrintf("MetricsDefinition '%s': %u sources, at most 16\r\n", d->name, static_cast<unsigned>(count));
        return FreeAll(d), -5;
    }
    // Zeroed memory lets FreeAll run over entries that were never filled.
    d->sources = static_cast<MetricsDefinition_Source*>(WAllocator_Calloc(count * sizeof(MetricsDefinition_Source)));
    d->pending.walks = static_cast<MetricsSourceWalk*>(WAllocator_Calloc(count * sizeof(MetricsSourceWalk)));
    if (d->sources == nullptr || d->pending.walks == nullptr) return FreeAll(d), -7;
    const char* ids[MetricsDefinition_MaxSources];
    for (size_t i = 0; i < count; i++) {
        const json_t* s = json_array_get(sources, i);
        MetricsDefinition_Source* src = &d->sources[i];
        // Raised before the copies are made, so that a failure in this round also frees what this
        // source already holds.
        d->sourceCount = static_cast<i32>(i + 1);
        src->id = Copy(json_string_value(json_object_get(s, "id")));
        src->destination = Copy(json_string_value(json_object_get(s, "source")));
        if (src->id == nullptr || src->destination == nullptr) return FreeAll(d), -7;
        // An unnamed source is passed to the parser as null instead of as an empty name. The array
        // borrows the sources' own texts.
        ids[i] = src->id[0] != '\0' ? src->id : nullptr;
    }
    const char* expression = json_string_value(json_object_get(object, "expression"));
    if (expression == nullptr) {
        wrintf("MetricsDefinition '%s': Missing 'expression'\r\n", d->name);
        return FreeAll(d), -8;
    }
    d->expressionText = Copy(expression);
    d->expression = MetricsExpression_Parse(expression, ids, d->sourceCount);
    if (d->expressionText == nullptr || d->expression == nullptr) {
        wrintf("MetricsDefinition '%s': Failed to parse expression \"%s\"\r\n", d->name, expression);
        return FreeAll(d), -9;
    }
    MarkDeltaReads(d->expression, d->readsDelta, d->sourceCount);
    d->outputType = ComValue_Type_FLOAT;
    const json_t* output = json_object_get(object, "output");
    if (json_is_object(output)) {
        d->outputType = ParseType(json_string_value(json_object_get(output, "type")));
        CopyUnit(d->unit, 8, json_string_value(json_object_get(output, "unit")));
    }
    const char* point = json_string_value(json_object_get(object, "point"));
    // The point's name falls back from "point" to "name" and at last to the id.
    d->pointName = Copy(point != nullptr ? point : (name != nullptr ? name : d->id.text));
    if (d->pointName == nullptr) return FreeAll(d), -7;
    std::string seriesName = std::string("metric:") + d->id.text;
    // The output's id is derived from the definition's id, so the same definition finds its series
    // again after a restart without storing a second id.
    uuid_GenerateHash(&d->outputId, seriesName.c_str());
    // Set after the last step that can fail; up to here no failure path touches the caller's
    // object.
    d->json = object;
    if (d->intervalKind == CalendarInterval_FIXED) {
        wrintf("MetricsDefinition: Loaded \"%s\" (id=%s, interval=%llums, %i sources)\r\n", d->name, d->id.text,
               (unsigned long long)d->fixedMS, d->sourceCount);
    } else {
        wrintf("MetricsDefinition: Loaded \"%s\" (id=%s, interval=%s, %i sources)\r\n", d->name, d->id.text,
               CalendarInterval_TypeName(d->intervalKind), d->sourceCount);
    }
    return 0;
}

int MetricsDefinition_InitializePtr(json_t* object, MetricsDefinition** out) {
    if (out == nullptr) return -1;
    auto* d = static_cast<MetricsDefinition*>(WAllocator_Calloc(sizeof(MetricsDefinition)));
    if (d == nullptr) return -1;
    const int rc = MetricsDefinition_Initialize(d, object);
    if (rc != 0) {
        // Initialize has freed its own parts by now, so only the structure itself is left to free.
        WAllocator_Free(d);
        return rc;
    }
    *out = d;
    return 0;
}

int MetricsDefinition_Save(MetricsDefinition* d) {
    if (d == nullptr || d->json == nullptr) return -1;
    // Writes the object the definition was built from, not the parsed members: a change made to
    // the members alone would not be saved.
    if (DefinitionFolder_Save(kFolder, d->id.text, d->json) != 0) {
        wrintf("MetricsDefinition_Save: Failed to write %s/%s.json\r\n", kFolder, d->id.text);
        return -2;
    }
    return 0;
}

u64 MetricsDefinition_NextSlotBoundary(const MetricsDefinition* d, u64 t) {
    return d == nullptr ? t : CalendarInterval_NextBoundary(d->intervalKind, d->fixedMS, t);
}

u64 MetricsDefinition_AlignSlotStart(const MetricsDefinition* d, u64 t) {
    return d == nullptr ? t : CalendarInterval_AlignStart(d->intervalKind, d->fixedMS, t);
}

// A calendar slot starts at local midnight, and local days can have 23 or 25 hours, while the
// series needs keys a whole day apart. The key is therefore UTC midnight of the same local date.
// Example at UTC+1: slot start 82800000 ms is local midnight, and its key is 86400000. Fixed slots
// are their own keys.
u64 MetricsDefinition_SlotKey(const MetricsDefinition* d, u64 slotStartMS) {
    if (d == nullptr || d->intervalKind == CalendarInterval_FIXED) return slotStartMS;
    const u64 seconds = slotStartMS / 1000u;
    // Keeps the cast below from overflowing where time_t is narrower than 64 bits.
    if (seconds > static_cast<u64>(std::numeric_limits<time_t>::max())) return slotStartMS;
    const time_t s = static_cast<time_t>(seconds);
    struct tm tm;
    if (localtime_r(&s, &tm) == nullptr) return slotStartMS;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    const i64 key = my_timegm(&tm);
    return key < 0 ? 0 : static_cast<u64>(key) * 1000u;
}

// The way back from MetricsDefinition_SlotKey: the key's UTC date is read as a local date. At
// UTC+1 the key 86400000 gives 82800000 again.
u64 MetricsDefinition_KeySlot(const MetricsDefinition* d, u64 keyMS) {
    if (d == nullptr || d->intervalKind == CalendarInterval_FIXED) return keyMS;
    const u64 seconds = keyMS / 1000u;
    if (seconds > static_cast<u64>(std::numeric_limits<time_t>::max())) return keyMS;
    const time_t s = static_cast<time_t>(seconds);
    struct tm tm;
    if (gmtime_r(&s, &tm) == nullptr) return keyMS;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Lets mktime decide whether daylight saving applies on that date; a fixed value could shift
    // the result by an hour.
    tm.tm_isdst = -1;
    const time_t local = mktime(&tm);
    if (local < 0) return keyMS;
    // Aligned so that a key inside a longer slot also leads to the start of that slot.
    return CalendarInterval_AlignStart(d->intervalKind, d->fixedMS, static_cast<u64>(local) * 1000u);
}

void MetricsDefinition_Work(MetricsDefinition* d, u64 nowMS, i64* budget) {
    if (d == nullptr || !d->enabled || nowMS < d->nextPoll) return;
    // Returns before nextPoll is moved, so a definition that found the budget spent is still due
    // in the next turn. A null budget means no limit.
    if (budget != nullptr && *budget <= 0) return;
    // Set before the clock and set-up checks, so that a failure there is retried after pollMS and
    // not in each turn.
    d->nextPoll = nowMS + d->pollMS;
    const u64 wall = SystemTimeMS();
    if (!MetricsDefinition_ClockValid(wall)) return;  // no backlog from a clock not yet set
    if (!d->ready && SetUp(d, wall) != 0) return;
    Compute(d, nowMS, wall, budget);
}

void MetricsDefinition_Convert(float v, u8 type, ComValue* out) {
    ComValue_Clear(out);
    out->type = type;
    switch (type) {
        case ComValue_Type_UI8: out->value.ui8 = static_cast<u8>(FloatConvert_ToInt64(v)); break;
        case ComValue_Type_UI16: out->value.ui16 = static_cast<u16>(FloatConvert_ToInt64(v)); break;
        case ComValue_Type_UI32: out->value.ui32 = static_cast<u32>(FloatConvert_ToInt64(v)); break;
        // Has a conversion of its own, because the upper half of the unsigned range does not fit
        // the signed 64-bit value used for the narrower types.
        case ComValue_Type_UI64: out->value.ui64 = FloatConvert_ToUInt64(v); break;
        case ComValue_Type_I8: out->value.int8 = static_cast<i8>(FloatConvert_ToInt64(v)); break;
        case ComValue_Type_I16: out->value.int16 = static_cast<i16>(FloatConvert_ToInt64(v)); break;
        case ComValue_Type_I32: out->value.int32 = static_cast<i32>(FloatConvert_ToInt64(v)); break;
        case ComValue_Type_I64: out->value.int64 = FloatConvert_ToInt64(v); break;
        // True from 1 upwards: 0.99 gives 0.
        case ComValue_Type_BOOL: out->value.boolean = v >= 1.0f ? 1 : 0; break;
        case ComValue_Type_DOUBLE: out->value.f64 = FloatConvert_ToDouble(v); break;
        default:
            // A type not listed above is replaced by FLOAT, so that type and stored member agree.
            out->type = ComValue_Type_FLOAT;
            out->value.f32 = v;
            break;
    }
    ComValue_GetSize(out);
}

void MetricsDefinition_PublishValue(MetricsDefinition* d) {
    if (d == nullptr || d->point == nullptr || !d->hasValue) return;
    ComValue value;
    // Converted to the type the point has now, which need not be the output series' type.
    MetricsDefinition_Convert(d->lastValue, d->point->current.type, &value);
    VirtualPoint_SetValue(d->point, &value);
}

json_t* MetricsDefinition_ToSummaryJSON(MetricsDefinition* d) {
    if (d == nullptr) return nullptr;
    json_t* o = json_object();
    json_object_set_new(o, "id", json_string(d->id.text));
    json_object_set_new(o, "name", json_string(d->name != nullptr ? d->name : ""));
    json_object_set_new(o, "enabled", json_boolean(d->enabled));
    if (d->intervalKind == CalendarInterval_FIXED) json_object_set_new(o, "interval", json_integer(static_cast<json_int_t>(d->fixedMS)));
    else json_object_set_new(o, "interval", json_string(CalendarInterval_TypeName(d->intervalKind)));
    u64 key = 0;
    ComValue value;
    ComValue_Clear(&value);
    // Read from the series, not from lastValue. Without an output series or a stored value, both
    // members are left out.
    if (FindNewest(d, &key, &value)) {
        json_object_set_new(o, "lastValue", json_real(FloatConvert_ToDouble(ComValue_ToFloat(&value))));
        // The key is turned back into the slot's start, so clients see local calendar boundaries
        // and not storage keys.
        json_object_set_new(o, "lastTime", json_integer(static_cast<json_int_t>(MetricsDefinition_KeySlot(d, key))));
    }
    return o;
}

json_t* MetricsDefinition_ToDetailsJSON(MetricsDefinition* d, int history) {
    if (d == nullptr) return nullptr;
    json_t* o = json_object();
    // Adds a reference, so the reply shares the definition's object and releasing the reply leaves
    // that object alive.
    json_object_set(o, "definition", d->json);
    u64 key = 0;
    ComValue value;
    ComValue_Clear(&value);
    if (history <= 0 || d->output == nullptr || !FindNewest(d, &key, &value)) return o;
    // Whole entries while the reply fits the largest body a message carries.
    char* head = json_dumps(o, JSON_COMPACT);
    const size_t used = head != nullptr ? strlen(head) : 0;
    free(head);
    constexpr size_t kEntryBytes = 64;  // {"time":<13 digits>,"value":<real>}, with room to spare
    // The comparison comes first because the subtraction is unsigned. Example: 6400 bytes of room
    // hold 100 entries, so a request for 500 is cut to 100.
    const size_t room = ComMessage_JSONMaxDecompressed > used + 64 ? ComMessage_JSONMaxDecompressed - used - 64 : 0;
    const size_t fit = room / kEntryBytes;
    const size_t wanted = static_cast<size_t>(history) < fit ? static_cast<size_t>(history) : fit;
    json_t* list = json_array();
    TimeSeries* s = d->output;
    // Slots left empty are passed over, within a bounded number of reads.
    size_t reads = 0;
    const size_t maxReads = wanted + 1024;
    // Newest first: appends the value at key, then looks backwards for the next stored slot. The
    // list is full, the start of the series is reached or the reads are used up when it ends.
    for (;;) {
        const u64 slot = MetricsDefinition_KeySlot(d, key);
        json_array_append_new(list, json_pack("{s:I, s:f}", "time", static_cast<json_int_t>(slot), "value",
                                              FloatConvert_ToDouble(ComValue_ToFloat(&value))));
        if (json_array_size(list) >= wanted) break;
        bool found = false;
        u64 t = slot;
        while (!found && reads < maxReads) {
            if (t == 0) break;
            // One millisecond before a slot's start lies in the slot before it. With 900000 ms
            // slots, 2700000 leads to 2699999 and that aligns to 1800000. This also works for
            // calendar slots of unequal length.
            t = MetricsDefinition_AlignSlotStart(d, t - 1);
            const u64 k = MetricsDefinition_SlotKey(d, t);
            if (k < s->header.start) break;
            u64 at = k;
            reads++;
            // A value counts only if it was stored under exactly this key; otherwise it would be
            // listed with the wrong slot's time.
            if (TimeSeries_GetValue(s, &at, &value, 0) == 0 && at == k) {
                key = k;
                found = true;
            }
        }
        if (!found) break;
    }
    json_object_set_new(o, "history", list);
    return o;
}

void MetricsDefinition_Sync(MetricsDefinition* d) {
    if (d != nullptr && d->output != nullptr) TimeSeries_Sync(d->output);
}

int MetricsDefinition_DeleteOutput(MetricsDefinition* d) {
    if (d == nullptr) return -1;
    if (d->outputAcquired && d->output != nullptr) {
        // The file is deleted while the series is still held, and the reference is given back
        // whatever the result was.
        const int rc = TimeSeries_Delete(d->output);
        ReleaseOutput(d);
        return rc;
    }
    // Never ready: the file may still exist. Removed only when nobody holds it.
    if (TimeSeriesRegistry_Find(d->outputId.text, nullptr) == 0) return -1;
    const std::string path = std::string("TS/") + d->outputId.text + ".ts";
    struct stat st;
    // Tells a file that never existed from one that cannot be removed: both give -1, but only the
    // second is logged.
    if (stat(Folder_GetFullPath(path.c_str()), &st) != 0) return -1;
    if (File_Remove(path.c_str()) != 0) {
        wrintf("TimeSeries Failed to remove file %s\r\n", path.c_str());
        return -1;
    }
    wrintf("TimeSeries Removed file %s\r\n", path.c_str());
    return 0;
}

void MetricsDefinition_Dispose(MetricsDefinition* d) {
    if (d == nullptr) return;
    // Must come before FreeAll, which gives the output series back.
    MetricsDefinition_Sync(d);
    json_t* json = d->json;
    FreeAll(d);
    json_decref(json);
}

void MetricsDefinition_DisposePtr(MetricsDefinition** d) {
    if (d == nullptr || *d == nullptr) return;
    MetricsDefinition_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}
