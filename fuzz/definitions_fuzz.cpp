// Metric and report definitions with their expressions. Input: one byte that picks
// the path, then a JSON document. 0: a metric definition built from the object;
// 1: a report definition; 2 and 3: the same document as a file "<id>.json" in the
// metrics or reports folder, loaded the way the engines load their folders. What
// loads is evaluated over empty and full statistics, shown as its views, converted
// to every output type and merged with the document as an update would.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/data/DefinitionFolder.h"
#include "VanuCore/data/MetricsDefinition.h"
#include "VanuCore/data/ReportDefinition.h"
#include "fuzz/FuzzKit.h"

namespace {

MetricsSourceStats g_Full[16];
const MetricsSourceStats g_Empty[16] = {};

void Metric(MetricsDefinition* d) {
    if (d->sourceCount < 1 || d->sourceCount > MetricsDefinition_MaxSources) abort();
    if (d->intervalKind == 0 && (d->fixedMS < MetricsDefinition_MinFixedMS || d->fixedMS > MetricsDefinition_MaxFixedMS)) abort();
    if (d->pollMS < 1000 || d->pollMS > 86400000) abort();
    if (strlen(d->unit) > 8) abort();
    const float v = MetricsExpression_Evaluate(d->expression, g_Full, d->sourceCount);
    MetricsExpression_Evaluate(d->expression, g_Empty, d->sourceCount);
    if (MetricsExpression_CanEvaluate(d->expression, g_Full, d->sourceCount) != 1) abort();
    for (u8 type = 0; type < 18; type++) {
        ComValue out;
        MetricsDefinition_Convert(v, type, &out);
    }
    json_decref(MetricsDefinition_ToSummaryJSON(d));
    json_decref(MetricsDefinition_ToDetailsJSON(d, 10));
    json_decref(DefinitionFolder_Merge(d->json, d->json, d->id.text));
}

void Report(ReportDefinition* r) {
    if (r->periods < 1 || r->periods > ReportDefinition_MaxPeriods) abort();
    if (r->sourceCount > ReportDefinition_MaxSources || r->columnCount > ReportDefinition_MaxColumns) abort();
    for (i32 c = 0; c < r->columnCount; c++) {
        if (r->columns[c].tree == nullptr) abort();
        MetricsExpression_Evaluate(r->columns[c].tree, g_Full, r->sourceCount);
        MetricsExpression_Evaluate(r->columns[c].tree, g_Empty, r->sourceCount);
    }
    json_decref(ReportDefinition_ToSummaryJSON(r));
    json_decref(ReportDefinition_ToDetailsJSON(r));
}

int KeepMetric(void*, json_t* object, const char*) {
    MetricsDefinition* d = nullptr;
    if (MetricsDefinition_InitializePtr(object, &d) != 0) {
        json_decref(object);
        return -1;
    }
    Metric(d);
    MetricsDefinition_DisposePtr(&d);
    return 0;
}

int KeepReport(void*, json_t* object, const char*) {
    ReportDefinition* r = nullptr;
    if (ReportDefinition_InitializePtr(object, &r) != 0) {
        json_decref(object);
        return -1;
    }
    Report(r);
    ReportDefinition_DisposePtr(&r);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    for (int i = 0; i < 16; i++) {
        const float v = static_cast<float>(i) + 0.5f;
        g_Full[i] = {v, v, v, v, v, v, v, i + 1, 1, 1};
    }
    Folder_Create("metrics");
    Folder_Create("reports");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return -1;
    const int mode = data[0] % 4;
    if (mode >= 2) {
        const char* folder = mode == 2 ? "metrics" : "reports";
        const std::string path = std::string(folder) + "/00000000-0000-4000-8000-000000000001.json";
        if (File_WriteAtomic(path.c_str(), data + 1, size - 1) != 0) return 0;
        DefinitionFolder_LoadAll(folder, "Fuzz", mode == 2 ? KeepMetric : KeepReport, nullptr);
        File_Remove(path.c_str());
        return 0;
    }
    json_error_t error;
    json_t* object = json_loadb(reinterpret_cast<const char*>(data + 1), size - 1, 0, &error);
    if (object == nullptr) return 0;
    if (mode == 0) KeepMetric(nullptr, object, "");
    else KeepReport(nullptr, object, "");
    return 0;
}
