/*
 * Turns a JSON definition into a table of expression values per calendar period and writes it to
 * disk, in slices that fit a read budget. Initialization validates the definition and parses the
 * column expressions; the repeated work call then opens the source series, decides whether a
 * generation is due and drives it through Begin, Step and Finish. The progress of a generation is
 * kept in the record, so Step can stop when the budget is spent and resume in a later call.
 * Wall-clock time decides the periods, while monotonic time paces the retries, so a clock change
 * cannot stretch them.
 */
#include "VanuCore/data/ReportDefinition.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VanuCore/Libs/CalendarInterval.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/DefinitionFolder.h"
#include "VanuCore/data/MetricsDefinition.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"

const char ReportDefinition_Folder[] = "reports";
const char ReportDefinition_OutputFolder[] = "reports/output";

namespace {

// Null text becomes "", so a null result can only mean that the allocation failed; the callers
// test for exactly that.
char* Copy(const char* text) { return strdup_(text != nullptr ? text : ""); }

// Finish, DeleteOutput and ToDetailsJSON all take the path from here, so the file that is written
// is also the one that is read back and deleted.
std::string OutputPath(const ReportDefinition* r) {
    return std::string(ReportDefinition_OutputFolder) + "/" + r->id.text + ".json";
}

// The canonical lower-case text of a UUID, or "" for anything else.
char* SeriesText(const char* text) {
    uuid u;
    // The length test lets only 36-character text reach the parser. A bad value yields "" instead
    // of failing the load; OpenSources later logs that source and skips it.
    if (text == nullptr || strlen(text) != 36 || uuid_Parse(&u, text) != 0) return Copy("");
    return Copy(u.text);
}

// Returns a new reference that the caller must hand on: a fixed interval of one hour gives the
// number 3600000, a calendar interval gives its type name.
json_t* IntervalJSON(const ReportDefinition* r) {
    if (r->intervalKind == CalendarInterval_FIXED) return json_integer(static_cast<json_int_t>(r->fixedMS));
    return json_string(CalendarInterval_TypeName(r->intervalKind));
}

// Drops a generation at any stage, even a half-built one. The rows are not released here because
// the output object owns them, and a second release would corrupt the count. Zeroing the struct
// clears the active flag and makes a repeated call harmless.
void EndGeneration(ReportDefinition* r) {
    ReportDefinition_Generation* g = &r->generation;
    json_decref(g->output);
    WAllocator_Free(g->bounds);
    WAllocator_Free(g->walks);
    memset(g, 0, sizeof(*g));
}

// Opens what can be opened; 1 when a source opened in this call.
int OpenSources(ReportDefinition* r, u64 mono) {
    int opened = 0;
    for (i32 i = 0; i < r->sourceCount; i++) {
        ReportDefinition_Source* s = &r->sources[i];
        // An open series is kept until FreeSources releases it, so later calls cost nothing for
        // this source.
        if (s->series != nullptr) continue;
        if (s->ts[0] == '\0') {
            if (s->lastError != 1) {
                s->lastError = 1;
                wrintf("ReportDefinition '%s': Source[%i] has no ts UUID\r\n", r->name, i);
            }
            continue;
        }
        // The retry time starts at 0, so the first attempt is immediate; after a failure the
        // source rests for ReportDefinition_RetryMS.
        if (mono < s->retryMS) continue;
        TimeSeries* series = nullptr;
        // A reader never creates a series: an absent one reads as zero until it appears.
        const int rc = TimeSeriesRegistry_Acquire(s->ts, 0, &series);
        if (rc < 0 || series == nullptr) {
            // The code is stored as 100 - rc, so that a result of -3 becomes 103 and 0 with a null
            // series becomes 100. This keeps these errors apart from 1, the mark for a missing
            // UUID, and from 0, no error. A repeated failure with the same code is not logged
            // again.
            if (s->lastError != 100 - rc) {
                s->lastError = 100 - rc;
                wrintf("ReportDefinition '%s': Source[%i] '%s' acquire failed (%i)\r\n", r->name, i, s->ts, rc);
            }
            s->retryMS = mono + ReportDefinition_RetryMS;
            continue;
        }
        s->series = series;
        s->lastError = 0;
        opened = 1;
    }
    return opened;
}

int Begin(ReportDefinition* r) {
    ReportDefinition_Generation* g = &r->generation;
    // A generation still under way is discarded first, otherwise its buffers and JSON would leak
    // when the pointers are overwritten.
    EndGeneration(r);
    // The time is taken once and kept, so that a generation spread over several turns computes all
    // its rows against the same moment.
    g->nowMS = SystemTimeMS();
    const int p = r->periods;
    // One more boundary than periods: row k runs from bounds[k] to bounds[k + 1], so neighbouring
    // rows share a boundary and leave no gap.
    g->bounds = static_cast<u64*>(WAllocator_Calloc(static_cast<size_t>(p + 1) * sizeof(u64)));
    g->walks = static_cast<MetricsSourceWalk*>(WAllocator_Calloc(static_cast<size_t>(r->sourceCount) * sizeof(MetricsSourceWalk)));
    g->output = json_object();
    g->rows = json_array();
    if (g->bounds == nullptr || g->walks == nullptr || g->output == nullptr || g->rows == nullptr) {
        // The rows are not yet attached to the output at this point, so EndGeneration would not
        // release them.
        json_decref(g->rows);
        EndGeneration(r);
        return -2;
    }
    // The last boundary is the end of the period that contains now, so the final row covers the
    // current, still unfinished period. With monthly periods, p = 3 and a date of 15 March,
    // bounds[3] is 1 April and the loop below fills in 1 March, 1 February and 1 January.
    g->bounds[p] = CalendarInterval_NextBoundary(r->intervalKind, r->fixedMS,
                                                 CalendarInterval_AlignStart(r->intervalKind, r->fixedMS, g->nowMS));
    for (int k = p - 1; k >= 0; k--) {
        const u64 next = g->bounds[k + 1];
        // One millisecond before a boundary lies in the preceding period, whose aligned start is
        // the boundary wanted; this copes with months of unequal length. A boundary of 0 stays 0,
        // because subtracting 1 would wrap the unsigned value.
        g->bounds[k] = next == 0 ? 0 : CalendarInterval_AlignStart(r->intervalKind, r->fixedMS, next - 1);
    }
    json_t* o = g->output;
    json_object_set_new(o, "id", json_string(r->id.text));
    json_object_set_new(o, "name", json_string(r->name != nullptr ? r->name : ""));
    json_object_set_new(o, "generated", json_integer(static_cast<json_int_t>(g->nowMS)));
    json_object_set_new(o, "interval", IntervalJSON(r));
    json_object_set_new(o, "periods", json_integer(p));
    json_t* columns = json_array();
    for (i32 c = 0; c < r->columnCount; c++) {
        const ReportDefinition_Column* col = &r->columns[c];
        json_array_append_new(columns, json_pack("{s:s, s:s, s:s}", "id", col->id, "label", col->label, "unit", col->unit));
    }
    json_object_set_new(o, "columns", columns);
    json_object_set_new(o, "rows", g->rows);  // the object holds it; g->rows is borrowed
    g->active = 1;
    r->regenerate = 0;  // a source that opens from here on asks for another generation
    g->period = 0;
    // A source of -1 tells Step that the walks for this period have not been started.
    g->source = -1;
    return 0;
}

// Reads on; 1 when every period is in, 0 when the budget ran out first.
int Step(ReportDefinition* r, i64* budget) {
    ReportDefinition_Generation* g = &r->generation;
    MetricsSourceSlots slots[ReportDefinition_MaxSources];
    // The slots live only for this call and are rebuilt on each entry, while the walks stay in the
    // generation and carry the position across turns.
    for (i32 i = 0; i < r->sourceCount; i++) MetricsSourceSlots_FromSeries(&slots[i], r->sources[i].series);
    MetricsSourceStats stats[ReportDefinition_MaxSources];
    while (g->period < r->periods) {
        const u64 start = g->bounds[g->period];
        const u64 end = g->bounds[g->period + 1];
        // Started only once per period; a resumed call arrives with source >= 0 and must not reset
        // walks that are partly done.
        if (g->source < 0) {
            for (i32 i = 0; i < r->sourceCount; i++) MetricsSourceWalk_Begin(&g->walks[i], &slots[i], start, end);
            g->source = 0;
        }
        for (; g->source < r->sourceCount; g->source++) {
            const i64 before = budget != nullptr ? *budget : 0;
            const int done = MetricsSourceWalk_Step(&g->walks[g->source], &slots[g->source], budget);
            // The drop in the budget is the number of reads: from 500 to 380 adds 120. Without a
            // budget nothing can be measured, so such reads are not counted.
            if (budget != nullptr) r->seriesReads += static_cast<u64>(before - *budget);
            // Period and source stay as they are, so the next call continues with the same walk.
            if (!done) return 0;
        }
        const u64 next = CalendarInterval_NextBoundary(r->intervalKind, r->fixedMS, end);
        // The statistics are completed for all sources before any column is evaluated, since an
        // expression may combine several sources. The entry stats[i] belongs to source i, the same
        // order in which the ids were given to the parser.
        for (i32 i = 0; i < r->sourceCount; i++) {
            const i64 before = budget != nullptr ? *budget : 0;
            MetricsSourceWalk_Finish(&g->walks[i], &slots[i], g->nowMS, next, &stats[i], budget);
            if (budget != nullptr) r->seriesReads += static_cast<u64>(before - *budget);
        }
        json_t* values = json_array();
        for (i32 c = 0; c < r->columnCount; c++) {
            const MetricsExpression* tree = r->columns[c].tree;
            float v = tree != nullptr ? MetricsExpression_Evaluate(tree, stats, r->sourceCount) : 0.0f;
            // The JSON library refuses NaN and infinity, so the append would fail and the later
            // values would slide into the wrong columns. A division by zero therefore shows as 0.
            if (!std::isfinite(v)) v = 0.0f;
            json_array_append_new(values, json_real(FloatConvert_ToDouble(v)));
        }
        // The "o" format takes over the reference to the values, so they are not released here.
        json_array_append_new(g->rows, json_pack("{s:{s:I, s:I}, s:o}", "period", "start", static_cast<json_int_t>(start),
                                                 "end", static_cast<json_int_t>(end), "values", values));
        g->period++;
        g->source = -1;
    }
    return 1;
}

int Finish(ReportDefinition* r) {
    ReportDefinition_Generation* g = &r->generation;
    const std::string path = OutputPath(r);
    char* text = json_dumps(g->output, JSON_INDENT(2));
    const int rc = text != nullptr ? File_WriteAtomic(path.c_str(), text, strlen(text)) : -2;
    // Copied out because EndGeneration clears the struct before the time is stored in the record.
    const u64 now = g->nowMS;
    const int rows = r->periods;
    if (rc == 0) r->bytesWritten += strlen(text);
    free(text);
    EndGeneration(r);
    if (rc != 0) {
        wrintf("ReportDefinition '%s': Failed to write %s\r\n", r->name, path.c_str());
        return -5;
    }
    // Set only after a successful write, and to the moment the generation began, not to when the
    // file was finished.
    r->lastGenerated = now;
    wrintf("ReportDefinition '%s': Generated %i periods -> %s\r\n", r->name, rows, path.c_str());
    return 0;
}

// Runs the generation under way: 1 finished (written or failed), 0 goes on later.
int Continue(ReportDefinition* r, i64* budget) {
    if (!Step(r, budget)) return 0;
    if (Finish(r) != 0) {
        r->regenerate = 1;
        r->writeRetryMS = SystemMonotonicMS() + ReportDefinition_RetryMS;
    }
    return 1;
}

}  // namespace

// Until the name is copied, errors return directly; after that they go through the fail label,
// which frees whatever has been built. The JSON object is stored only at the very end, so on
// failure the caller still owns it.
int ReportDefinition_Initialize(ReportDefinition* r, json_t* object) {
    if (r == nullptr || !json_is_object(object)) return -1;
    memset(r, 0, sizeof(*r));
    const char* idText = json_string_value(json_object_get(object, "id"));
    if (idText == nullptr) {
        wrintf("ReportDefinition: Missing 'id' field\r\n");
        return -2;
    }
    if (strlen(idText) != 36 || uuid_Parse(&r->id, idText) != 0) {
        wrintf("ReportDefinition: Invalid id '%s'\r\n", idText);
        return -3;
    }
    const char* name = json_string_value(json_object_get(object, "name"));
    r->name = Copy(name != nullptr ? name : "(unnamed)");
    if (r->name == nullptr) return -1;
    int rc = 0;
    const json_t* enabled = json_object_get(object, "enabled");
    // A missing field means enabled. If present, only true or a number above 0 enables the report;
    // false, null, 0 and strings disable it.
    r->enabled = enabled == nullptr || json_is_true(enabled) || (json_is_number(enabled) && json_number_value(enabled) > 0);
    r->intervalKind = CalendarInterval_MONTHLY;
    const json_t* interval = json_object_get(object, "interval");
    // These are declared ahead of the first goto because C++ forbids a jump past an initialized
    // variable that is still in scope at the label.
    json_t* sources = nullptr;
    json_t* columns = nullptr;
    size_t count = 0;
    const char* ids[ReportDefinition_MaxSources];
    if (interval != nullptr) {
        u32 kind = 0;
        u64 length = 0;
        if (CalendarInterval_Parse(interval, &kind, &length) != 0) {
            wrintf("ReportDefinition '%s': Failed to parse interval\r\n", r->name);
            rc = -4;
            goto fail;
        }
        r->intervalKind = kind;
        r->fixedMS = kind == CalendarInterval_FIXED ? length : 0;
        if (kind == CalendarInterval_FIXED && length == 0) {
            wrintf("ReportDefinition '%s': Fixed interval must be > 0\r\n", r->name);
            rc = -5;
            goto fail;
        }
        if (kind == CalendarInterval_FIXED && length < ReportDefinition_MinFixedMS) {
            wrintf("ReportDefinition '%s': Fixed interval must be at least 60000 ms\r\n", r->name);
            rc = -5;
            goto fail;
        }
    }
    {
        const json_t* periods = json_object_get(object, "periods");
        // Anything but an integer, such as 12.5 or "24", falls back to 12. Integers are clamped to
        // the range: 0 gives 1 and 5000 gives 1000.
        json_int_t p = json_is_integer(periods) ? json_integer_value(periods) : 12;
        if (p < 1) p = 1;
        if (p > ReportDefinition_MaxPeriods) p = ReportDefinition_MaxPeriods;
        r->periods = static_cast<i32>(p);
    }
    sources = json_object_get(object, "sources");
    if (!json_is_array(sources)) {
        wrintf("ReportDefinition '%s': Missing or invalid 'sources' array\r\n", r->name);
        rc = -6;
        goto fail;
    }
    count = json_array_size(sources);
    if (count == 0) {
        wrintf("ReportDefinition '%s': sources array is empty\r\n", r->name);
        rc = -7;
        goto fail;
    }
    // The limit also protects the fixed-size arrays, here the ids and in Step the slots and
    // statistics, which are indexed by source.
    if (count > static_cast<size_t>(ReportDefinition_MaxSources)) {
        wrintf("ReportDefinition '%s': %u sources, at most 16\r\n", r->name, static_cast<unsigned>(count));
        rc = -6;
        goto fail;
    }
    r->sources = static_cast<ReportDefinition_Source*>(WAllocator_Calloc(count * sizeof(ReportDefinition_Source)));
    if (r->sources == nullptr) {
        rc = -8;
        goto fail;
    }
    for (size_t i = 0; i < count; i++) {
        const json_t* s = json_array_get(sources, i);
        ReportDefinition_Source* src = &r->sources[i];
        // Raised before the strings are copied, so that the fail path also frees an entry that is
        // only half filled; its remaining fields are null from the zeroed allocation.
        r->sourceCount = static_cast<i32>(i + 1);
        src->id = Copy(json_string_value(json_object_get(s, "id")));
        src->ts = SeriesText(json_string_value(json_object_get(s, "ts")));
        if (src->id == nullptr || src->ts == nullptr) {
            rc = -8;
            goto fail;
        }
        // These pointers borrow the strings owned by the sources. A source without a name passes
        // null but keeps its index, so the others do not shift.
        ids[i] = src->id[0] != '\0' ? src->id : nullptr;
    }
    columns = json_object_get(object, "columns");
    if (!json_is_array(columns)) {
        wrintf("ReportDefinition '%s': Missing or invalid 'columns' array\r\n", r->name);
        rc = -9;
        goto fail;
    }
    count = json_array_size(columns);
    if (count == 0) {
        wrintf("ReportDefinition '%s': columns array is empty\r\n", r->name);
        rc = -10;
        goto fail;
    }
    if (count > static_cast<size_t>(ReportDefinition_MaxColumns)) {
        wrintf("ReportDefinition '%s': %u columns, at most 32\r\n", r->name, static_cast<unsigned>(count));
        rc = -9;
        goto fail;
    }
    r->columns = static_cast<ReportDefinition_Column*>(WAllocator_Calloc(count * sizeof(ReportDefinition_Column)));
    if (r->columns == nullptr) {
        rc = -11;
        goto fail;
    }
    for (size_t i = 0; i < count; i++) {
        const json_t* c = json_array_get(columns, i);
        ReportDefinition_Column* col = &r->columns[i];
        r->columnCount = static_cast<i32>(i + 1);
        col->id = Copy(json_string_value(json_object_get(c, "id")));
        col->label = Copy(json_string_value(json_object_get(c, "label")));
        col->unit = Copy(json_string_value(json_object_get(c, "unit")));
        col->expression = Copy(json_string_value(json_object_get(c, "expression")));
        if (col->id == nullptr || col->label == nullptr || col->unit == nullptr || col->expression == nullptr) {
            rc = -11;
            goto fail;
        }
    }
    for (i32 i = 0; i < r->columnCount; i++) {
        ReportDefinition_Column* col = &r->columns[i];
        if (col->expression[0] == '\0') {
            wrintf("ReportDefinition '%s': Column[%i] missing expression\r\n", r->name, i);
            rc = -12;
            goto fail;
        }
        // Parsing needs the complete list of ids, so the sources have to be read before the
        // columns.
        col->tree = MetricsExpression_Parse(col->expression, ids, r->sourceCount);
        if (col->tree == nullptr) {
            wrintf("ReportDefinition '%s': Failed to parse column[%i] expression \"%s\"\r\n", r->name, i, col->expression);
            rc = -12;
            goto fail;
        }
    }
    // Ownership passes here, after the last step that can fail; an earlier assignment would leave
    // both the record and the caller holding a single reference.
    r->json = object;
    if (r->intervalKind == CalendarInterval_FIXED) {
        wrintf("ReportDefinition: Loaded \"%s\" (id=%s, interval=%llums, periods=%i, sources=%i, columns=%i)\r\n", r->name,
               r->id.text, (unsigned long long)r->fixedMS, r->periods, r->sourceCount, r->columnCount);
    } else {
        wrintf("ReportDefinition: Loaded \"%s\" (id=%s, interval=%s, periods=%i, sources=%i, columns=%i)\r\n", r->name,
               r->id.text, CalendarInterval_TypeName(r->intervalKind), r->periods, r->sourceCount, r->columnCount);
    }
    return 0;
// The free functions work from the current counts and do nothing for lists not yet allocated, so
// one exit serves all the stages. The JSON object is left to the caller.
fail:
    ReportDefinition_FreeColumns(r);
    ReportDefinition_FreeSources(r);
    WAllocator_Free(r->name);
    memset(r, 0, sizeof(*r));
    return rc;
}

// On failure *out is left untouched and the object still belongs to the caller, who must release
// it.
int ReportDefinition_InitializePtr(json_t* object, ReportDefinition** out) {
    if (out == nullptr) return -1;
    auto* r = static_cast<ReportDefinition*>(WAllocator_Calloc(sizeof(ReportDefinition)));
    if (r == nullptr) return -1;
    const int rc = ReportDefinition_Initialize(r, object);
    if (rc != 0) {
        WAllocator_Free(r);
        return rc;
    }
    *out = r;
    return 0;
}

// Call this repeatedly: each call opens sources, then continues or starts at most one generation.
// A disabled report or a spent budget returns before any source is opened.
void ReportDefinition_Work(ReportDefinition* r, i64* budget) {
    if (r == nullptr || !r->enabled) return;
    if (budget != nullptr && *budget <= 0) return;
    const u64 mono = SystemMonotonicMS();
    // Done before the generation so that a newly opened series is read at once. If one opens while
    // a generation is under way, the flag survives it and causes another.
    if (OpenSources(r, mono)) r->regenerate = 1;
    if (r->generation.active) {
        Continue(r, budget);
        return;
    }
    const u64 now = SystemTimeMS();
    // Without a valid clock the periods would be wrong, so nothing is started and the report stays
    // due.
    if (!MetricsDefinition_ClockValid(now)) return;
    const u64 current = CalendarInterval_NextBoundary(r->intervalKind, r->fixedMS,
                                                      CalendarInterval_AlignStart(r->intervalKind, r->fixedMS, now));
    bool due = false;
    if (!r->ready) {
        r->ready = 1;
        due = true;
    } else if (now >= r->nextGeneration) {
        // Reaching the stored boundary closes a period. On 1 April a monthly report makes April
        // its last row and sets the next time to 1 May.
        due = true;
    } else if (r->regenerate && mono >= r->writeRetryMS) {
        due = true;
    }
    // Next is the end of the current period: once per turn of catch-up at most, and
    // after a backward jump no wait of more than one period.
    if (due || r->nextGeneration > current) r->nextGeneration = current;
    if (!due) return;
    if (Begin(r) != 0) return;
    // The first slice runs in the same turn, so a small report can be written straight away.
    Continue(r, budget);
}

// Discards a generation under way and runs a new one to the end, because a null budget never stops
// Step. It opens no sources itself, and a failed write is only returned, not scheduled for a retry
// as in Continue.
int ReportDefinition_Generate(ReportDefinition* r) {
    if (r == nullptr) return -1;
    if (Begin(r) != 0) return -2;
    Step(r, nullptr);
    return Finish(r);
}

// Makes the next start unconditional, whatever the boundary or retry delay. A generation already
// under way is completed first, and the following Work call begins the new one.
void ReportDefinition_Invalidate(ReportDefinition* r) {
    if (r == nullptr) return;
    r->ready = 0;
    r->nextGeneration = 0;
}

// Writes the JSON as it was received, not the parsed fields, so keys this code does not know and
// values it clamped are kept.
int ReportDefinition_Save(ReportDefinition* r) {
    if (r == nullptr || r->json == nullptr) return -1;
    if (DefinitionFolder_Save(ReportDefinition_Folder, r->id.text, r->json) != 0) {
        wrintf("ReportDefinition_Save: Failed to write %s/%s.json\r\n", ReportDefinition_Folder, r->id.text);
        return -3;
    }
    return 0;
}

int ReportDefinition_DeleteOutput(ReportDefinition* r) {
    if (r == nullptr) return -1;
    const std::string path = OutputPath(r);
    struct stat st;
    // The check skips the removal for a report that has not produced a file yet. The result is 0
    // either way.
    if (stat(Folder_GetFullPath(path.c_str()), &st) == 0) File_Remove(path.c_str());
    return 0;
}

json_t* ReportDefinition_ToSummaryJSON(ReportDefinition* r) {
    if (r == nullptr) return nullptr;
    // The "o" format takes over the new reference from IntervalJSON; the caller owns the returned
    // object.
    return json_pack("{s:s, s:s, s:b, s:o, s:i, s:I}", "id", r->id.text, "name", r->name != nullptr ? r->name : "",
                     "enabled", r->enabled ? 1 : 0, "interval", IntervalJSON(r), "periods", r->periods, "lastGenerated",
                     static_cast<json_int_t>(r->lastGenerated));
}

json_t* ReportDefinition_ToDetailsJSON(ReportDefinition* r) {
    if (r == nullptr) return nullptr;
    json_t* o = json_object();
    // This call adds a reference instead of taking one, so the record keeps its own. The reply
    // shares the definition with the record and must not modify it.
    json_object_set(o, "definition", r->json);
    json_object_set_new(o, "lastGenerated", json_integer(static_cast<json_int_t>(r->lastGenerated)));
    // The table is read back from disk, so it is the last one written even while a new generation
    // runs. If the file is absent or unreadable, the "output" key is left out.
    json_t* output = jansson_load_file(OutputPath(r).c_str(), 0, nullptr);
    if (output != nullptr) json_object_set_new(o, "output", output);
    return o;
}

void ReportDefinition_FreeColumns(ReportDefinition* r) {
    if (r == nullptr) return;
    for (i32 i = 0; i < r->columnCount; i++) {
        ReportDefinition_Column* c = &r->columns[i];
        MetricsExpression_Dispose(c->tree);
        WAllocator_Free(c->id);
        WAllocator_Free(c->label);
        WAllocator_Free(c->unit);
        WAllocator_Free(c->expression);
    }
    WAllocator_Free(r->columns);
    r->columns = nullptr;
    r->columnCount = 0;
}

void ReportDefinition_FreeSources(ReportDefinition* r) {
    if (r == nullptr) return;
    for (i32 i = 0; i < r->sourceCount; i++) {
        ReportDefinition_Source* s = &r->sources[i];
        // Must come before the UUID text is freed, since that text is the key for the release.
        // Only sources that were opened hold a reference.
        if (s->series != nullptr) TimeSeriesRegistry_Release(s->ts, 0);
        WAllocator_Free(s->id);
        WAllocator_Free(s->ts);
    }
    WAllocator_Free(r->sources);
    r->sources = nullptr;
    r->sourceCount = 0;
}

// An unfinished generation is dropped without being written; an earlier output file stays on disk.
void ReportDefinition_Dispose(ReportDefinition* r) {
    if (r == nullptr) return;
    EndGeneration(r);
    ReportDefinition_FreeColumns(r);
    ReportDefinition_FreeSources(r);
    WAllocator_Free(r->name);
    json_decref(r->json);
    memset(r, 0, sizeof(*r));
}

void ReportDefinition_DisposePtr(ReportDefinition** r) {
    if (r == nullptr || *r == nullptr) return;
    ReportDefinition_Dispose(*r);
    WAllocator_Free(*r);
    *r = nullptr;
}
