// Items for the schedule benchmarks, read with json-parser apart from the files that
// speak jansson (the two headers cannot share a file). No benchmark of its own.
#include <json.h>

#include <cstring>

#include "VanuCore/data/wScheduleV2.h"

int BenchSchedule_AddItem(wScheduleV2* schedule, const char* text) {
    json_value* json = json_parse(text, strlen(text));
    if (json == nullptr) return -1;
    wScheduleV2Item* item = nullptr;
    const int rc = wScheduleV2_CreateItem(schedule, json, &item, 1);
    json_value_free(json);
    return rc;
}
