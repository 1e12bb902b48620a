// The session "STRING(wSchedulesV2)". "create", "write" and "delete" answer only
// messages from a validated peer; the other methods answer any message.
#include <cstdlib>
#include <cstring>
#include <string>

#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/wSchedulesV2.h"

namespace {

// Hands the text back as a JSON string in *out and returns the code, so a caller can fail in one
// statement. json_string copies the text, so it may point into a local buffer.
int Error(json_t** out, int code, const char* text) {
    *out = json_string(text);
    return code;
}

// The schedule's file form as a jansson value.
json_t* ScheduleJSON(const wScheduleV2* s, u8 withItems) {
    wString text;
    // Returning here is right just because the initialize failed; after it, both outcomes pass
    // through the dispose below.
    if (wString_Initialize(&text, 1024) != 0) return nullptr;
    json_t* object = nullptr;
    // JSON_ALLOW_NUL accepts strings holding an escaped NUL, which jansson otherwise rejects. If
    // the text can't be had or parsed, object stays null and "read" answers -3.
    if (wScheduleV2_GetData(s, withItems, &text) == 0) object = json_loads(text.text, JSON_ALLOW_NUL, nullptr);
    wString_Dispose(&text);
    return object;
}

int List(wSchedulesV2* r, json_t** out) {
    json_t* list = json_array();
    for (LinkedListNode* n = r->schedules.head; n != nullptr; n = n->next) {
        auto* s = static_cast<wScheduleV2*>(n->item);
        // json_array_append_new takes over the packed object's reference, so nothing is released
        // here.
        json_array_append_new(list, json_pack("{s:s,s:s}", "uuid", s->id.text, "name", s->name.text));
    }
    *out = list;
    return 0;
}

int Create(wSchedulesV2* r, json_t* body, json_t** out) {
    const char* name = js_getString(body, "name");
    const char* id = js_getString(body, "uuid");
    char names[8][33];
    // A slot not filled below stays an empty name.
    memset(names, 0, sizeof(names));
    json_t* outputs = json_object_get(body, "outputs");
    // json_array_size gives 0 for null or a non-array, so a body without "outputs" skips the loop;
    // entries past the eighth are ignored.
    for (size_t i = 0; i < 8 && i < json_array_size(outputs); i++) {
        // A non-string entry keeps its place: ["a", 5, "b"] fills slots 0 and 2 and leaves 1
        // empty.
        const char* text = json_string_value(json_array_get(outputs, i));
        if (text != nullptr) strcpyUtf8(names[i], 32, text);
    }
    wScheduleV2* s = nullptr;
    // Result 1, a schedule already open under that uuid, counts as success: it is saved and
    // answered like a new one.
    const int rc = wSchedulesV2_OpenOrCreate(r, id, name != nullptr ? name : "Unnamed", names, &s);
    if (rc < 0 || s == nullptr) return Error(out, -1, "Failed to create schedule");
    wScheduleV2_Save(s);
    *out = json_pack("{s:s,s:s}", "uuid", s->id.text, "name", s->name.text);
    return 0;
}

// Turns the whole body back into text for wScheduleV2_ApplyWrite. Whatever goes wrong, the peer
// sees -3; the items that failed are named in the message alone.
int Write(wScheduleV2* s, json_t* body, json_t** out) {
    char* text = json_dumps(body, JSON_COMPACT);
    wString failed;
    if (wString_Initialize(&failed, 16) != 0) {
        free(text);
        return Error(out, -3, "Failed to write schedule");
    }
    const int rc = text != nullptr ? wScheduleV2_ApplyWrite(s, text, &failed) : -3;
    free(text);
    if (rc != 0) {
        std::string message = "Failed to write schedule";
        // Copies the failed list into message, so this has to come before failed is disposed.
        if (failed.length > 0) message += std::string("; failed items: ") + failed.text;
        wString_Dispose(&failed);
        return Error(out, -3, message.c_str());
    }
    wString_Dispose(&failed);
    *out = json_object();
    return 0;
}

int ItemEvents(wScheduleV2* s, json_t* body, json_t** out) {
    const char* from = js_getString(body, "from");
    const char* to = js_getString(body, "to");
    if (from == nullptr || to == nullptr) return Error(out, -3, "Missing from/to");
    json_int_t max = wSchedulesV2_EventsMax;
    json_t* m = json_object_get(body, "max");
    if (json_is_integer(m)) max = json_integer_value(m);
    // Limits max before the cast to u32 below: 0, -5 and 500 all become 200.
    if (max <= 0 || max > wSchedulesV2_EventsMax) max = wSchedulesV2_EventsMax;
    // A span longer than the limit is cut to it.
    DateTime f, t, limit;
    char cut[20];
    // With from 2024-01-01 and to 2026-01-01 the span is 731 days, so to becomes 2025-02-04, 400
    // days after from. If either text doesn't parse, both go on unchanged. cut is declared outside
    // this block because to may point at it until the loop ends.
    if (DateTime_Parse(&f, from) == 0 && DateTime_Parse(&t, to) == 0) {
        limit = f;
        if (DateTime_AddDays(&limit, wSchedulesV2_EventsDays) == 0 && t.epoch > limit.epoch) {
            memcpy(cut, limit.localText, sizeof(cut));
            to = cut;
        }
    }
    const char* onlyText = js_getString(body, "item");
    uuid only;
    const bool filtered = onlyText != nullptr;
    // An id that can't be parsed still filters, so a bad "item" doesn't widen the request to all
    // items.
    if (filtered && uuid_Parse(&only, onlyText) != 0) memset(only.bytes, 0, 16);
    u32 budget = wSchedulesV2_EventsBudget;
    json_t* list = json_array();
    unsigned listed = 0;
    // The budget is shared: each item's scan draws on what the earlier ones left. Once it is 0 the
    // remaining items are missing from the answer, and just the log line below tells of it.
    for (LinkedListNode* n = s->items.head; n != nullptr && budget > 0; n = n->next) {
        auto* item = static_cast<wScheduleV2Item*>(n->item);
        if (filtered && memcmp(only.bytes, item->id.bytes, 16) != 0) continue;
        json_t* events = wScheduleV2Item_GetEventsBudget(item, from, to, static_cast<u32>(max), &budget);
        if (events == nullptr) continue;
        // The "o" format hands the events reference to the new object, and the list then owns
        // both.
        json_array_append_new(list, json_pack("{s:s,s:s,s:o}", "uuid", item->id.text, "title", item->title.text,
                                              "events", events));
        listed++;
    }
    if (budget == 0) wrintf("wSchedulesV2_JSON_Received: item.events: scan budget spent after %u items\r\n", listed);
    char* text = json_dumps(list, JSON_COMPACT);
    wrintf("wSchedulesV2_JSON_Received: item.events response: %s\r\n", text != nullptr ? text : "");
    free(text);
    *out = list;
    return 0;
}

}  // namespace

// Routes one request by its method name. A message it doesn't recognise returns 0 with *out
// untouched, while a recognised one that fails returns a negative code and a text.
int wSchedulesV2_JSON_Received(void* context, ComMessage* request, json_t* body, json_t** out, u64) {
    auto* r = static_cast<wSchedulesV2*>(context);
    if (r == nullptr || request == nullptr || out == nullptr) return 0;
    if (request->method.type != ComValue_Type_STRING) return 0;
    const char* method = request->method.value.string;
    wrintf("wSchedulesV2_JSON_Received: method = %s\r\n", method);
    if (strcmp(method, "discover") == 0) {
        *out = json_pack("{s:s,s:i}", "name", "wSchedulesV2", "version", 2);
        return 0;
    }
    if (strcmp(method, "list") == 0) return List(r, out);
    const bool create = strcmp(method, "create") == 0;
    const bool write = strcmp(method, "write") == 0;
    const bool remove = strcmp(method, "delete") == 0;
    const bool read = strcmp(method, "read") == 0;
    const bool events = strcmp(method, "item.events") == 0;
    if (!create && !write && !remove && !read && !events) return 0;
    // Checked before the body is looked at, so a refused peer gets -10 whether or not the uuid
    // exists.
    if ((create || write || remove) && !wComSession_IsFromValidatedPeer(request)) {
        wrintf("wSchedulesV2_JSON_Received(%s): refused, not from a validated peer\r\n", method);
        return Error(out, -10, "Not from a validated peer");
    }
    if (create) return Create(r, body, out);
    const char* id = js_getString(body, "uuid");
    if (id == nullptr) return Error(out, -1, "Missing uuid");
    wScheduleV2* s = nullptr;
    if (wSchedulesV2_GetSchedule(r, id, &s) != 0) return Error(out, -2, "Schedule not found");
    if (read) {
        // Items are left out just for an explicit false; a missing, null or numeric "items" still
        // includes them.
        json_t* items = json_object_get(body, "items");
        *out = ScheduleJSON(s, json_is_boolean(items) && !json_is_true(items) ? 0 : 1);
        return *out != nullptr ? 0 : Error(out, -3, "Failed to read schedule");
    }
    if (write) return Write(s, body, out);
    if (remove) {
        // This frees s, so nothing below may use it.
        wSchedulesV2_RemoveSchedule(r, s);
        *out = json_object();
        return 0;
    }
    return ItemEvents(s, body, out);
}
