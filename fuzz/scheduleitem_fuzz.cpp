// Schedule items as the schedule file and "write" requests give them: the
// input is one item's JSON text. What reads is written, read again and written
// again (the second writing must equal the first), its occurrence computed at
// a few times and listed over a year, and the start date text parsed alone.
#include <json.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "VanuCore/data/DateTime.h"
#include "VanuCore/data/wScheduleV2Item.h"
#include "fuzz/FuzzKit.h"

// jansson's header cannot share a file with json-parser's; the listing (one
// reference) is released through jansson's exported delete.
extern "C" void json_delete(json_t* json);

namespace {

wScheduleV2Item* Read(const std::string& text) {
    json_value* json = json_parse(text.c_str(), text.size());
    if (json == nullptr) return nullptr;
    wScheduleV2Item* item = nullptr;
    if (wScheduleV2Item_Initialize(nullptr, json, &item) < 0) item = nullptr;
    json_value_free(json);
    return item;
}

std::string Written(const wScheduleV2Item* item) {
    wString s;
    if (wString_Initialize(&s, 256) != 0) abort();
    if (wScheduleV2Item_Write(item, &s) != 0) abort();
    std::string text = s.text;
    wString_Dispose(&s);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    FuzzKit_Clock();
    g_SystemTimeMS_IsSet = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    const std::string text = FuzzKit_Text(data, size);
    DateTime dt;
    DateTime_Parse(&dt, text.c_str());
    wScheduleV2Item* item = Read(text);
    if (item == nullptr) return 0;
    const std::string first = Written(item);
    wScheduleV2Item* again = Read(first);
    if (again == nullptr) abort();  // what the item writes must read back
    const std::string second = Written(again);
    if (second != first) {
        fprintf(stderr, "first:\n%s\nsecond:\n%s\n", first.c_str(), second.c_str());
        abort();
    }
    const u64 times[] = {0, 1700000000, item->startDate.epoch, item->startDate.epoch + 86399, 4102444800ull};
    for (u64 T : times) {
        wScheduleV2Item_ProcessResult r;
        wScheduleV2Item_Process(item, T, &r);
        if ((r.m_State == wScheduleV2Item_State_Active || r.m_State == wScheduleV2Item_State_Unactive) &&
            r.m_Start.epoch > r.m_End.epoch)
            abort();  // no occurrence starts after its end
        wScheduleV2Item_Work(again, T, T * 1000u);
    }
    json_t* list = wScheduleV2Item_GetEvents(item, "2024-01-01", "2025-01-01", 0);
    if (list != nullptr) json_delete(list);
    wScheduleV2Item_Dispose(again);
    wScheduleV2Item_Dispose(item);
    return 0;
}
