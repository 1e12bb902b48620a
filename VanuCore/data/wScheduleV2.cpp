/*
 * Keeps a schedule and its items in memory, backed by a JSON file under Schedules/ and an event
 * log beside it. wScheduleV2_Initialize loads the file, or writes a fresh one, and
 * wScheduleV2_Work then advances the items about once a second, picks the current one and derives
 * the output mask and countdowns. Edits arrive as JSON through wScheduleV2_ApplyWrite and replace
 * items and settings. Loading, editing and evaluation share the needSave flags: a change marks
 * them, and a successful wScheduleV2_Save clears them. Items report their events back through a
 * sink that appends lines to the log.
 */
#include "VanuCore/data/wScheduleV2.h"

#include <json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/JSON/json_extend.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

// Indexed by the event number, so the order is part of the log format; the upper bound of 6 in
// wScheduleV2_WriteEvent has to follow the length of this table.
const char* const wScheduleV2_EventStr[7] = {"unknown",         "itemAdded", "itemEdited", "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

namespace {

void CopyName(char* out, const char* text) { strcpyUtf8(out, 32, text); }

// Null means the lookup failed, which lets callers tell an absent member from an empty string.
const char* Member(const json_value* json, const char* name) {
    const char* text = nullptr;
    return json_extend_getStringValueByName(json, name, &text) == 0 ? text : nullptr;
}

// Callback handed to the items in wScheduleV2_AppendItem; without a schedule the event is dropped
// and reported as success.
int Sink(wScheduleV2* schedule, wScheduleV2Item* item, int event) {
    return schedule != nullptr ? wScheduleV2_WriteEvent(schedule, item, event) : 0;
}

// The countdowns go to -1 rather than 0, because 0 is what wScheduleV2_Work stores for an
// occurrence that has started or ended.
void ClearCurrent(wScheduleV2* s) {
    s->hasCurrent = 0;
    s->active = 0;
    s->current = nullptr;
    s->secondsToStart = -1;
    s->secondsToEnd = -1;
}

bool Live(const wScheduleV2Item* item) {
    return item->state == wScheduleV2Item_State_Unactive || item->state == wScheduleV2Item_State_Active;
}

// The "value" members that are present; true when one of them differs.
bool ApplyValue(wScheduleV2* s, const json_value* json) {
    // A missing "value", or one that is not an object, counts as no change, and so does each
    // member that is absent: a partial write leaves the other settings as they were.
    json_value* value = nullptr;
    if (json_extend_getNodeByName(json, "value", &value) != 0 || value->type != json_object) return false;
    bool changed = false;
    u8 enabled = 0;
    // Both sides are reduced to 0 or 1 before comparing, so another nonzero value for true does
    // not look like a change and cause a save.
    if (json_extend_getBoolValueByName(value, "enabled", &enabled) == 0 && (enabled ? 1 : 0) != s->valueEnabled) {
        s->valueEnabled = enabled ? 1 : 0;
        changed = true;
    }
    const char* unit = Member(value, "unit");
    if (unit != nullptr && strcmp(unit, s->unit.text) != 0) {
        wString_Set(&s->unit, unit);
        changed = true;
    }
    double d = 0;
    if (json_extend_getDblValueByName(value, "max", &d) == 0 && d != s->max) {
        s->max = d;
        changed = true;
    }
    if (json_extend_getDblValueByName(value, "min", &d) == 0 && d != s->min) {
        s->min = d;
        changed = true;
    }
    return changed;
}

// A missing or unreadable version becomes 0. wScheduleV2_Read accepts that as an older file, while
// wScheduleV2_SetData and wScheduleV2_ApplyWrite insist on exactly 2 and refuse it.
u32 Version(const json_value* json) {
    u32 version = 0;
    if (json_extend_getUIntValueByName(json, "version", &version) != 0) version = 0;
    return version;
}

// New items are built aside first: the old ones are replaced only when all are good.
int WriteItems(wScheduleV2* s, const json_value* items, wString* failed) {
    LinkedList fresh;
    LinkedList_Initialize(&fresh);
    for (unsigned i = 0; i < items->u.array.length; i++) {
        const json_value* e = items->u.array.values[i];
        json_value* idNode = nullptr;
        bool duplicate = false;
        uuid id;
        // Only entries with a parsable uuid take part in the duplicate check; the others go
        // straight to the item's own initializer. The comparison is against the new items, not
        // those still in the schedule, since a write normally carries the same uuids again.
        if (json_extend_getNodeByName(e, "uuid", &idNode) == 0 && idNode->type == json_string &&
            uuid_Parse(&id, idNode->u.string.ptr) == 0) {
            for (LinkedListNode* n = fresh.head; n != nullptr && !duplicate; n = n->next)
                duplicate = memcmp(static_cast<wScheduleV2Item*>(n->item)->id.bytes, id.bytes, 16) == 0;
        }
        if (duplicate) continue;  // the first of a uuid holds
        wScheduleV2Item* item = nullptr;
        const int rc = wScheduleV2Item_Initialize(s, e, &item);
        // A positive result still counts as a created item. The order of the test matters: after a
        // negative result there is no item to add to the list.
        if (rc < 0 || LinkedList_AddLast(&fresh, item) != 0) {
            wrintf("wSchedulesV2_ApplyWrite: CreateItem[%u] failed: %i\r\n", i, rc < 0 ? rc : -1);
            if (rc >= 0) wScheduleV2Item_Dispose(item);
            // The loop carries on after a failure so that the caller learns every bad index at
            // once: if entries 1 and 4 fail, the text becomes "1,4".
            wString_sprintf(failed, "%s%u", failed->length > 0 ? "," : "", i);
        }
    }
    // The text doubles as the error flag, so it must be empty on entry; leftover text would reject
    // a good write. At this point the schedule's own list has not been touched.
    if (failed->length > 0) {
        while (fresh.count > 0) wScheduleV2Item_Dispose(static_cast<wScheduleV2Item*>(LinkedList_RemoveFirst(&fresh)));
        LinkedList_Dispose(&fresh);
        return -3;
    }
    while (s->items.count > 0) {
        auto* old = static_cast<wScheduleV2Item*>(s->items.head->item);
        // Removing before disposing also clears the current item, so s->current cannot be left
        // pointing at freed memory.
        wScheduleV2_RemoveItem(s, old, 0);
        wScheduleV2Item_Dispose(old);
    }
    while (fresh.count > 0) {
        auto* item = static_cast<wScheduleV2Item*>(LinkedList_RemoveFirst(&fresh));
        if (wScheduleV2_AppendItem(s, item, 0) != 0) wScheduleV2Item_Dispose(item);
    }
    LinkedList_Dispose(&fresh);
    // Set here as well because replacing an empty list with an empty array passes through neither
    // loop and would otherwise not be marked.
    s->needSave = 1;
    return 0;
}

}  // namespace

// The text is cleared first because wString_sprintf appends to what is already there.
void wScheduleV2_EventsPath(const wScheduleV2* schedule, wString* out) {
    wString_Clear(out);
    wString_sprintf(out, "Schedules/%s.events", schedule->id.text);
}

// Returns 0 with the schedule in *out, -1 when out is null or memory runs out, and -2 when the
// file has a newer version or is too large. *out is written only on success, and the caller then
// owns the schedule.
int wScheduleV2_Initialize(wSchedulesV2* registry, const char* uuidText, const char* name,
                           const char (*outputNames)[33], wScheduleV2** out) {
    if (out == nullptr) return -1;
    auto* s = static_cast<wScheduleV2*>(WAllocator_Alloc(sizeof(wScheduleV2)));
    if (s == nullptr) return -1;
    memset(s, 0, sizeof(*s));
    s->registry = registry;
    // The zeroed record and the list come before the strings, because a failing string sends the
    // half-built record through wScheduleV2_Dispose, which walks the list.
    LinkedList_Initialize(&s->items);
    if (wString_Initialize(&s->path, 48) != 0 || wString_Initialize(&s->name, 32) != 0 ||
        wString_Initialize(&s->unit, 8) != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    // Must precede the path below, which is built from the id. A missing or malformed uuid gets a
    // generated one, and so a new file name.
    if (uuidText == nullptr || uuid_Parse(&s->id, uuidText) != 0) uuid_Generate(&s->id);
    wString_Set(&s->name, name != nullptr ? name : "New schedule");
    ClearCurrent(s);
    for (int i = 0; i < 8; i++) {
        CopyName(s->outputs[i].name, outputNames != nullptr ? outputNames[i] : nullptr);
        wrintf("OUTPUT%i = \"%s\"\r\n", i, s->outputs[i].name);
    }
    wString_sprintf(&s->path, "Schedules/%s.json", s->id.text);

    // The name and output names set above are defaults for a new file; what wScheduleV2_Load finds
    // in an existing file replaces them.
    const int rc = wScheduleV2_Load(s);
    wrintf("wScheduleV2_Load(%s): %i\r\n", s->path.text, rc);
    if (rc == -4 || rc == -5 || rc == -1) {
        // A newer or oversized file is kept as it is for whoever can read it.
        wScheduleV2_Dispose(s);
        return rc == -1 ? -1 : -2;
    }
    // -2 and -3 mean there was no usable file, so the defaults are written at once; 1 means the
    // content was loaded but differs from what would be saved, so the file is brought into line.
    if (rc == -2 || rc == -3 || rc == 1) wScheduleV2_Save(s);
    wrintf("wScheduleV2 initiated(%s): %s\r\n", s->id.text, s->name.text);
    *out = s;
    return 0;
}

// Frees the items along with the schedule and does not save: a change still marked by needSave is
// lost unless wScheduleV2_Save ran before.
void wScheduleV2_Dispose(wScheduleV2* schedule) {
    if (schedule == nullptr) return;
    wrintf("wScheduleV2_Dispose();\r\n");
    while (schedule->items.count > 0)
        wScheduleV2Item_Dispose(static_cast<wScheduleV2Item*>(LinkedList_RemoveFirst(&schedule->items)));
    LinkedList_Dispose(&schedule->items);
    wString_Dispose(&schedule->path);
    wString_Dispose(&schedule->name);
    wString_Dispose(&schedule->unit);
    WAllocator_Free(schedule);
}

// Appends to text without clearing it, so the caller passes an empty string. Each step runs only
// while rc is 0, which means a failure leaves a truncated document behind; the text is usable only
// after a return of 0.
int wScheduleV2_GetData(const wScheduleV2* s, u8 withItems, wString* text) {
    if (s == nullptr || text == nullptr) return -1;
    int rc = wString_sprintf(text, "{\"version\":%u,\"uuid\":\"%s\",\"name\":", 2u, s->id.text);
    if (rc == 0) rc = wScheduleV2Item_PutJSONString(text, s->name.text);
    if (rc == 0) rc = wString_sprintf(text, ",\"value\":{\"enabled\":%s,\"unit\":", s->valueEnabled ? "true" : "false");
    if (rc == 0) rc = wScheduleV2Item_PutJSONString(text, s->unit.text);
    if (rc == 0) rc = wString_Put(text, ",\"max\":");
    if (rc == 0) rc = wScheduleV2Item_PutNumber(text, s->max);
    if (rc == 0) rc = wString_Put(text, ",\"min\":");
    if (rc == 0) rc = wScheduleV2Item_PutNumber(text, s->min);
    if (rc == 0) rc = wString_Put(text, "}");
    if (rc == 0) rc = wString_Put(text, ",\"outputs\":[");
    for (int i = 0; rc == 0 && i < 8; i++) {
        if (i > 0) rc = wString_Put(text, ",");
        if (rc == 0) rc = wScheduleV2Item_PutJSONString(text, s->outputs[i].name);
    }
    if (rc == 0) rc = wString_Put(text, "]");
    // Without items the member is left out entirely instead of being written as an empty array,
    // which wScheduleV2_ApplyWrite would take as an order to remove the items.
    if (rc == 0 && withItems) {
        rc = wString_Put(text, ",\"items\":[");
        for (LinkedListNode* n = s->items.head; rc == 0 && n != nullptr; n = n->next) {
            rc = wScheduleV2Item_Write(static_cast<wScheduleV2Item*>(n->item), text);
            if (rc == 0 && n->next != nullptr) rc = wString_Put(text, ",");
        }
        if (rc == 0) rc = wString_Put(text, "]");
    }
    if (rc == 0) rc = wString_Put(text, "}");
    return rc == 0 ? 0 : -1;
}

// Returns 0, -1 for no schedule or no memory for the text, -2 when the document could not be built
// and -3 when the file could not be written. The needSave flags are cleared only after the write
// succeeded, so a failed save does not lose track of pending changes.
int wScheduleV2_Save(wScheduleV2* s) {
    if (s == nullptr) return -1;
    wrintf("wScheduleV2_Save(%s): \r\n", s->id.text);
    wString text;
    if (wString_Initialize(&text, 1024) != 0) return -1;
    int rc = wScheduleV2_GetData(s, 1, &text) == 0 ? 0 : -2;
    if (rc == 0 && File_WriteAtomic(s->path.text, text.text, text.length) != 0) rc = -3;
    if (rc == 0) {
        s->bytesWritten += text.length;
        for (LinkedListNode* n = s->items.head; n != nullptr; n = n->next)
            static_cast<wScheduleV2Item*>(n->item)->needSave = 0;
        s->needSave = 0;
        s->nextSaveMS = 0;
    } else {
        // Retried after a while, not on every evaluation.
        s->nextSaveMS = SystemMonotonicMS() + wScheduleV2_SaveRetryMS;
        // Logged only when the result differs from the previous save, so a lasting fault does not
        // add a line at every retry.
        if (s->lastSaveRc != rc) wrintf("wScheduleV2_Save(%s): failed: %i\r\n", s->path.text, rc);
    }
    s->lastSaveRc = rc;
    wString_Dispose(&text);
    return rc;
}

// Returns 0 when loaded, 1 when loaded but in need of rewriting, -1 without memory, -2 when there
// is no usable file, -3 when it is not a JSON object, -4 for a newer version and -5 for one that
// is too large. wScheduleV2_Initialize chooses between keeping and replacing the file by these
// codes.
int wScheduleV2_Load(wScheduleV2* s) {
    if (s == nullptr) return -1;
    wrintf("wScheduleV2_Load()\r\n");
    struct stat status;
    const int fd = File_OpenRegular(s->path.text, &status);
    if (fd < 0) {
        // A file that does not exist is the normal first start, so there is nothing to move aside.
        if (fd == -1 && errno == ENOENT) return -2;
        // Not a regular file or not readable: out of the way, a fresh one follows.
        File_RenameAside(s->path.text);
        return -2;
    }
    if (static_cast<u64>(status.st_size) > wScheduleV2_MaxFileBytes) {
        close(fd);
        wrintf("wScheduleV2_Load(%s): %lld bytes, more than %u: not opened\r\n", s->path.text,
               static_cast<long long>(status.st_size), static_cast<unsigned>(wScheduleV2_MaxFileBytes));
        return -5;
    }
    const size_t size = static_cast<size_t>(status.st_size);
    auto* text = static_cast<char*>(WAllocator_Alloc(size + 1));
    if (text == nullptr) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    // read may deliver fewer bytes than asked for, so it is repeated until the size from the open
    // is reached; an error or an early end leaves got below size and is caught below.
    while (got < size) {
        const ssize_t n = read(fd, text + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text[got] = '\0';
    if (got == 0 || got != size) {
        WAllocator_Free(text);
        wrintf("wScheduleV2_Load(%s): empty or unreadable\r\n", s->path.text);
        File_RenameAside(s->path.text);
        return -2;
    }
    json_settings settings;
    memset(&settings, 0, sizeof(settings));
    char error[json_error_max];
    error[0] = '\0';
    json_value* json = json_parse_ex(&settings, text, got, error);
    // The text can go before the tree is used, since the parser keeps its own copies of the
    // strings.
    WAllocator_Free(text);
    if (json == nullptr || json->type != json_object) {
        wrintf("JSON error: %s\r\n", json == nullptr ? error : "not an object");
        if (json != nullptr) json_value_free(json);
        // A torn or foreign file is kept aside, never rewritten in place.
        File_RenameAside(s->path.text);
        return -3;
    }
    const int rc = wScheduleV2_Read(s, json, 1);
    json_value_free(json);
    return rc;
}

// Returns -4 before changing anything if the version is above 2, otherwise 0, or 1 when the file
// should be rewritten. The values of code serve the log line only: a later finding overwrites an
// earlier one, and just zero or nonzero decides the result.
int wScheduleV2_Read(wScheduleV2* s, const json_value* json, u8 loading) {
    wrintf("wScheduleV2_Read()\r\n");
    if (Version(json) > 2) return -4;
    u32 code = 0;
    const char* text = Member(json, "uuid");
    uuid fileId;
    // The opener's uuid names the file: one that says otherwise is rewritten.
    if (text == nullptr || uuid_Parse(&fileId, text) != 0 || memcmp(fileId.bytes, s->id.bytes, 16) != 0) code = 1;
    text = Member(json, "name");
    if (text == nullptr) {
        wString_Set(&s->name, "New schedule");
        code = 2;
    } else if (strcmp(text, s->name.text) != 0) {
        wString_Set(&s->name, text);
        code = 1;
    }
    ApplyValue(s, json);
    json_value* outputs = nullptr;
    if (json_extend_getArrayByName(json, "outputs", &outputs) == 0) {
        // Runs over the eight outputs, not over the array, so surplus entries are ignored. If
        // "outputs" is missing altogether, the names given at initialization stay.
        for (unsigned i = 0; i < 8; i++) {
            const json_value* o = i < outputs->u.array.length ? outputs->u.array.values[i] : nullptr;
            CopyName(s->outputs[i].name, o != nullptr && o->type == json_string ? o->u.string.ptr : nullptr);
        }
    }
    json_value* items = nullptr;
    if (json_extend_getArrayByName(json, "items", &items) == 0) {
        for (unsigned i = 0; i < items->u.array.length; i++) {
            wScheduleV2Item* item = nullptr;
            const int rc = wScheduleV2_CreateItem(s, items->u.array.values[i], &item, loading);
            // This includes the result 1 for a uuid already in the list: the first item stays, the
            // repeated one is not added, and the rewritten file no longer contains it.
            if (rc != 0) {
                code = 7;
                wrintf("Warning! Found errors in wScheduleV2 \"%s\"!\r\n", s->id.text);
            } else if (item->needSave) {
                code = 6;
            }
        }
    } else {
        code = 8;
    }
    if (code != 0) wrintf("wScheduleV2.needSave = %u\r\n", code);
    return code != 0 ? 1 : 0;
}

// Applies the name and the "value" settings; items and output names are not looked at. Returns 0
// when changed and saved, 1 when nothing differed and no file was written, -2 for bad input or a
// version other than 2, and -3 when saving failed.
int wScheduleV2_SetData(wScheduleV2* s, const json_value* json) {
    if (s == nullptr || json == nullptr || Version(json) != 2) return -2;
    bool changed = false;
    const char* name = Member(json, "name");
    if (name != nullptr && strcmp(name, s->name.text) != 0) {
        wString_Set(&s->name, name);
        changed = true;
    }
    if (ApplyValue(s, json)) changed = true;
    if (!changed) return 1;
    return wScheduleV2_Save(s) == 0 ? 0 : -3;
}

// Returns 0 with a new item that the schedule owns, 1 with *out set to the existing item of the
// same uuid, whose content is not updated, or -1 on failure.
int wScheduleV2_CreateItem(wScheduleV2* s, const json_value* json, wScheduleV2Item** out, u8 loading) {
    if (s == nullptr || out == nullptr) return -1;
    const char* text = Member(json, "uuid");
    if (text != nullptr && wScheduleV2_GetItem(s, text, out) == 0) return 1;
    wScheduleV2Item* item = nullptr;
    if (wScheduleV2Item_Initialize(s, json, &item) < 0) return -1;
    if (wScheduleV2_AppendItem(s, item, loading) != 0) {
        wScheduleV2Item_Dispose(item);
        return -1;
    }
    *out = item;
    return 0;
}

// On success the schedule takes over the item; on -1 it still belongs to the caller, who has to
// dispose of it. While loading, nothing is marked for saving, because the item came from the file.
int wScheduleV2_AppendItem(wScheduleV2* s, wScheduleV2Item* item, u8 loading) {
    if (s == nullptr || item == nullptr) return -1;
    if (LinkedList_AddLast(&s->items, item) != 0) return -1;
    item->schedule = s;
    item->eventSink = Sink;
    if (!loading) {
        item->needSave = 1;
        s->needSave = 1;
    }
    return 0;
}

// Only unlinks the item: the caller owns it afterwards and must dispose of it. The current item is
// cleared whichever item was removed, and wScheduleV2_Work chooses again.
void wScheduleV2_RemoveItem(wScheduleV2* s, wScheduleV2Item* item, u8 loading) {
    if (s == nullptr || item == nullptr) return;
    LinkedList_Remove(&s->items, item);
    if (!loading) {
        item->needSave = 1;
        s->needSave = 1;
    }
    ClearCurrent(s);
}

// Returns 0 when found and 1 for no match or a malformed uuid. It compares parsed bytes, not text,
// and out may be null when only the existence matters.
int wScheduleV2_GetItem(wScheduleV2* s, const char* uuidText, wScheduleV2Item** out) {
    uuid wanted;
    if (s == nullptr || uuidText == nullptr || uuid_Parse(&wanted, uuidText) != 0) return 1;
    for (LinkedListNode* n = s->items.head; n != nullptr; n = n->next) {
        auto* item = static_cast<wScheduleV2Item*>(n->item);
        if (memcmp(item->id.bytes, wanted.bytes, 16) == 0) {
            if (out != nullptr) *out = item;
            return 0;
        }
    }
    return 1;
}

// A null name addresses all eight outputs, which is how wScheduleV2_Work clears them before each
// evaluation. Outputs that share a name switch together.
void wScheduleV2_SetOutputName(wScheduleV2* s, const char* name, u8 on) {
    for (int i = 0; i < 8; i++)
        if (name == nullptr || strcmp(s->outputs[i].name, name) == 0) s->outputs[i].active = on;
}

int wScheduleV2_WriteEvent(wScheduleV2* s, wScheduleV2Item* item, int event) {
    if (s == nullptr || event < 0 || event > 6) return -1;
    wString path;
    if (wString_Initialize(&path, 48) != 0) return -1;
    wScheduleV2_EventsPath(s, &path);
    char line[96];
    // One line per event: a constant 1, the wall clock in seconds, the event name and the item's
    // uuid, for example "1,1700000000,itemAdded,<uuid>".
    const int n = snprintf(line, sizeof(line), "%i,%u,%s,%s\r\n", 1, static_cast<unsigned>(SystemTimeMS() / 1000u),
                           wScheduleV2_EventStr[event], item != nullptr ? item->id.text : "NULL");
    FILE* f = nullptr;
    int rc = File_Open(&f, path.text, "ab");
    if (rc == 0) {
        rc = File_WriteAll(f, line, n) == n ? 0 : -2;
        // Flushed before fstat, which would otherwise miss the line still held in the stream's
        // buffer.
        fflush(f);
        struct stat status;
        const bool large = fstat(fileno(f), &status) == 0 && static_cast<u64>(status.st_size) > wScheduleV2_MaxEventsBytes;
        File_Close(f);
        if (rc == 0) s->bytesWritten += static_cast<u64>(n);
        if (large) {
            // One older generation is kept; lines stay whole.
            wString older;
            if (wString_Initialize(&older, 48) == 0) {
                wString_sprintf(&older, "%s.1", path.text);
                File_Rename(path.text, older.text);
                wString_Dispose(&older);
            }
        }
    }
    wString_Dispose(&path);
    return rc;
}

// nowMS has to come from the monotonic clock, as it is compared with the retry time that
// wScheduleV2_Save takes from SystemMonotonicMS. The items are evaluated against wall clock
// seconds instead.
void wScheduleV2_Work(wScheduleV2* s, u64 nowMS) {
    if (s == nullptr) return;
    // The first call only sets the pace: at 5000 it stores 6000 and returns, a call at 5400 does
    // nothing, and the one at 6000 evaluates and stores 7000.
    if (s->nextWork == 0) {
        s->nextWork = nowMS + 1000u;
        return;
    }
    if (nowMS < s->nextWork) return;
    if (s->disabled) {
        ClearCurrent(s);
        return;
    }
    s->nextWork = nowMS + 1000u;
    const u64 T = SystemTimeMS() / 1000u;
    wScheduleV2_SetOutputName(s, nullptr, 0);
    // Only an item with an occurrence pending or running may stay or become current.
    if (s->current != nullptr && !Live(s->current)) s->current = nullptr;
    for (LinkedListNode* n = s->items.head; n != nullptr;) {
        auto* item = static_cast<wScheduleV2Item*>(n->item);
        // Advanced before the item is worked on, because an ended item is freed further down, and
        // its list node goes with it.
        n = n->next;
        wScheduleV2Item_Work(item, T, nowMS);
        if (item == s->current && !Live(item)) s->current = nullptr;
        // The earliest start wins; on a tie the item already chosen stays, as the comparison is
        // strict.
        if (Live(item) && (s->current == nullptr || item->currentStart.epoch < s->current->currentStart.epoch))
            s->current = item;
        if (item->state == wScheduleV2Item_State_Active)
            for (LinkedListNode* o = item->outputs.head; o != nullptr; o = o->next)
                wScheduleV2_SetOutputName(s, static_cast<wScheduleV2Item_Output*>(o->item)->name, 1);
        if (item->state == wScheduleV2Item_State_Ended) {
            wScheduleV2_RemoveItem(s, item, 0);
            wScheduleV2Item_Dispose(item);
            continue;
        }
        if (item->needSave) s->needSave = 1;
    }
    // Bit i stands for output i: with outputs 0 and 2 active the mask is 1 + 4 = 5.
    s->outputsMask = 0;
    for (int i = 0; i < 8; i++)
        if (s->outputs[i].active) s->outputsMask = static_cast<u8>(s->outputsMask | (1u << i));
    if (s->current != nullptr) {
        // With start 160 and end 400, t = 100 gives 60 seconds to the start, 300 to the end and
        // not active; t = 200 gives 0, 200 and active. At t = 400 the occurrence is already over,
        // since the end itself is excluded.
        const i64 t = static_cast<i64>(T);
        const i64 start = static_cast<i64>(s->current->currentStart.epoch);
        const i64 end = static_cast<i64>(s->current->currentEnd.epoch);
        s->hasCurrent = 1;
        if (t < start) {
            s->secondsToStart = start - t;
            s->active = 0;
        } else {
            s->active = 1;
            s->secondsToStart = 0;
        }
        if (t < end) {
            s->secondsToEnd = end - t;
        } else {
            s->active = 0;
            s->secondsToEnd = 0;
        }
    } else {
        ClearCurrent(s);
    }
    if (s->needSave && nowMS >= s->nextSaveMS) wScheduleV2_Save(s);
}

// Returns 0 or -3; after a failure over items, failed holds their indexes. A document without
// "items" leaves the items alone, while an empty array removes them.
int wScheduleV2_ApplyWrite(wScheduleV2* s, const char* text, wString* failed) {
    if (s == nullptr || text == nullptr || failed == nullptr) return -3;
    json_value* json = json_parse(text, strlen(text));
    if (json == nullptr) return -3;
    int rc = 0;
    json_value* items = nullptr;
    const bool hasItems = json_extend_getArrayByName(json, "items", &items) == 0;
    // The version is checked before anything changes.
    if (Version(json) != 2) rc = -3;
    // Items go first because they can still be refused as a whole; the name and settings are then
    // left unchanged too.
    if (rc == 0 && hasItems) rc = WriteItems(s, items, failed);
    if (rc == 0 && wScheduleV2_SetData(s, json) < 0) rc = -3;
    json_value_free(json);
    // Covers a write in which only the items changed, where wScheduleV2_SetData returns 1 without
    // saving. If it did save, needSave is already 0 and the file is not written twice.
    if (rc == 0 && s->needSave && wScheduleV2_Save(s) != 0) rc = -3;
    return rc;
}
