/*
 * Turns one JSON object into a schedule item in memory and writes such an item back as JSON text.
 * Initialize allocates a zeroed item, prepares its strings and lists, then lets Read fill it; Read
 * hands the exclusions and the repeat rule to helpers that parse each element on the stack before
 * keeping a heap copy. All helpers share one code number: nonzero means something was missing or
 * dropped, and it reaches the caller as a return of 1 and as needSave. Write emits the same member
 * names and words that Read accepts, using the same word tables, so the two must change together.
 */
#include "VanuCore/data/wScheduleV2Item.h"

#include <json.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/JSON/json_extend.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

// The index is the stored repeatType, and Write branches on 1 and 2, so the order is fixed. A file
// that says "unknown" is refused by ReadRepeat just like an unlisted word.
const char* const wScheduleV2Item_RepeatTypeStr[3] = {"unknown", "once", "week"};
// The index is the value kept in holidays; 0, "ignore", is also what a missing or unlisted word
// becomes.
const char* const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
// The index is the bit number in the week's days mask: "sun" is bit 0, "sat" bit 6, and "all" has
// bit 7 to itself.
const char* const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
// These spellings belong to the file format and are compared exactly: October is "okt", and "oct"
// would not be found. Changing a word makes ranges already saved with it unreadable.
const char* const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};
const char* const wScheduleV2Item_StateStr[4] = {"Calculating", "Unactive", "Active", "Ended"};
const char* const wScheduleV2Item_EventStr[7] = {"unknown",     "added", "edited", "activated",
                                                 "unactivated", "ended", "deleted"};

namespace {

// Zeroes the bytes and runs no constructor, so T must be plain data, and strings or lists inside
// it still need their own Initialize call. Returns null when the allocation fails.
template <typename T>
T* NewZeroed() {
    auto* p = static_cast<T*>(WAllocator_Alloc(sizeof(T)));
    if (p != nullptr) memset(p, 0, sizeof(T));
    return p;
}

// For lists that own their elements. Each element is released with a single free, so an element
// type that held memory of its own would need more than this.
void FreeList(LinkedList* list) {
    while (list->count > 0) WAllocator_Free(LinkedList_RemoveFirst(list));
    LinkedList_Dispose(list);
}

// Exact, case-sensitive search giving the index of the first match. Null text gives -1, so callers
// can pass the result of Member without testing it first.
int Lookup(const char* const* words, int count, const char* text) {
    if (text == nullptr) return -1;
    for (int i = 0; i < count; i++)
        if (strcmp(words[i], text) == 0) return i;
    return -1;
}

// A date text read as local midnight of its day.
int ParseDay(DateTime* dt, const char* text) {
    // The time is cleared after parsing, so a text that also carries a time of day still yields
    // the same day value as the bare date.
    if (DateTime_Parse(dt, text) != 0) return -1;
    if (DateTime_Set(dt, -1, -1, -1, 0, 0, 0) != 0) return -1;
    return 0;
}

// An eight-character time of day; the seconds of the day come from its fields
// (24:00:00 is 86400).
int ParseTimeOfDay(DateTime* dt, u32* second, const char* text) {
    // The length test demands two digits per field in the usual form: "8:00:00" has seven
    // characters and fails, "08:00:00" passes and gives 28800.
    if (text == nullptr || strlen(text) != 8 || DateTime_Parse(dt, text) != 0) return -1;
    unsigned h = 0, m = 0, s = 0;
    if (sscanf(text, "%u:%u:%u", &h, &m, &s) != 3) return -1;
    const u64 total = (u64)h * 3600u + (u64)m * 60u + s;
    // The limit itself is allowed so that an end can be 24:00:00. Callers that cannot use that
    // value as a start test for it themselves.
    if (total > 86400u) return -1;
    *second = (u32)total;
    return 0;
}

const char* Member(const json_value* json, const char* name) {
    const char* text = nullptr;
    // Null stands for a member that could not be read as a string, which lets callers treat
    // absence as an ordinary case. The text is not theirs to free.
    return json_extend_getStringValueByName(json, name, &text) == 0 ? text : nullptr;
}

// Reads an array of {"start", "end"} elements into a list of owned records:
// an element lacking either gives `lacking`, one that does not parse
// `bad`, one that cannot be kept `noMemory`; all are skipped.
template <typename T, typename Parse>
void ReadPairs(const json_value* parent, const char* name, LinkedList* list, u32 lacking, u32 bad, u32 noMemory,
               u32* code, Parse parse) {
    json_value* array = nullptr;
    // A missing array leaves the code untouched, so a caller for which absence matters has to test
    // for the array itself, as ReadWeek does.
    if (json_extend_getArrayByName(parent, name, &array) != 0) return;
    for (unsigned i = 0; i < array->u.array.length; i++) {
        const json_value* e = array->u.array.values[i];
        const char* start = Member(e, "start");
        const char* end = Member(e, "end");
        if (start == nullptr || end == nullptr) {
            *code = lacking;
            continue;
        }
        // Parsing goes into a stack record first, so a rejected element has allocated nothing and
        // leaves no half-filled entry in the list.
        T record;
        memset(&record, 0, sizeof(record));
        if (!parse(start, end, &record)) {
            *code = bad;
            continue;
        }
        auto* kept = NewZeroed<T>();
        // The list takes the pointer before the contents are copied in. Once AddLast succeeds the
        // list owns the record; when it fails, the record is still ours to free.
        if (kept == nullptr || LinkedList_AddLast(list, kept) != 0) {
            WAllocator_Free(kept);
            *code = noMemory;
            continue;
        }
        *kept = record;
    }
}

void ReadExcludes(wScheduleV2Item* item, const json_value* excludes, u32* code) {
    // Whole days: the file keeps dates only.
    ReadPairs<wScheduleV2Item_ExcludeRange>(excludes, "range", &item->excludeRanges, 16, 15, 14, code,
                                            [](const char* start, const char* end, wScheduleV2Item_ExcludeRange* r) {
                                                return ParseDay(&r->start, start) == 0 && ParseDay(&r->end, end) == 0;
                                            });
    json_value* events = nullptr;
    // Unlike an excludes object that is missing altogether, a missing "event" or "range" array
    // inside it sets no code.
    if (json_extend_getArrayByName(excludes, "event", &events) == 0) {
        for (unsigned i = 0; i < events->u.array.length; i++) {
            const json_value* e = events->u.array.values[i];
            const char* start = Member(e, "start");
            if (start == nullptr) {
                *code = 19;
                continue;
            }
            wScheduleV2Item_ExcludeEvent ev;
            memset(&ev, 0, sizeof(ev));
            if (DateTime_Parse(&ev.start, start) != 0) {
                *code = 18;
                continue;
            }
            const char* move = Member(e, "move");
            const char* end = Member(e, "end");
            // Both texts must be present and non-empty for a move. With just one of them the entry
            // is kept as a plain exclusion of the occurrence at start, and no code is set.
            const bool moved = move != nullptr && end != nullptr && move[0] != '\0' && end[0] != '\0';
            // A moved occurrence must end after it starts.
            if (moved && (DateTime_Parse(&ev.move, move) != 0 || DateTime_Parse(&ev.end, end) != 0 ||
                          ev.end.epoch <= ev.move.epoch)) {
                *code = 17;
                continue;
            }
            // Zero epochs are the mark of a plain exclusion: Write leaves "move" and "end" out
            // unless both are nonzero.
            if (!moved) {
                memset(&ev.move, 0, sizeof(ev.move));
                memset(&ev.end, 0, sizeof(ev.end));
            }
            auto* kept = NewZeroed<wScheduleV2Item_ExcludeEvent>();
            if (kept == nullptr || LinkedList_AddLast(&item->excludeEvents, kept) != 0) {
                WAllocator_Free(kept);
                *code = 14;
                continue;
            }
            *kept = ev;
            if (moved)
                wrintf("A move is append to list: %s > %s - %s\r\n", ev.start.localText, ev.move.localText,
                       ev.end.localText);
            else
                wrintf("A exclude is append to list: %s\r\n", ev.start.localText);
        }
    }
}

void ReadWeek(wScheduleV2Item* item, const json_value* repeat, u32* code) {
    wScheduleV2Item_Week* week = item->week;
    i32 every = 1;
    // Missing, zero, negative or above 255 all become 1, which also keeps the cast to u8 exact.
    // This correction sets no code, so it alone does not ask for a rewrite.
    if (json_extend_getIntValueByName(repeat, "every", &every) != 0 || every < 1 || every > 255) every = 1;
    week->every = (u8)every;
    json_value* unused = nullptr;
    json_value* days = nullptr;
    if (json_extend_getArrayByName(repeat, "days", &days) == 0) {
        for (unsigned i = 0; i < days->u.array.length; i++) {
            const json_value* d = days->u.array.values[i];
            // The type is checked first because the string pointer in the JSON union is meaningful
            // only for a string value.
            const int bit = d->type == json_string ? wScheduleV2Item_DaysGetIntFromStr(d->u.string.ptr) : -1;
            if (bit < 0) {
                *code = 21;
                continue;
            }
            // Bits are combined, so a repeated day changes nothing. "mon" and "wed" set bits 1 and
            // 3, giving 0x0A; "all" sets 0x80 and leaves the single-day bits alone.
            week->days = (u8)(week->days | (1u << bit));
        }
    } else {
        *code = 22;
    }
    // Only presence is tested here, since ReadPairs says nothing about a missing array; the
    // pointer obtained is not used.
    if (json_extend_getArrayByName(repeat, "time", &unused) != 0) *code = 25;
    ReadPairs<wScheduleV2Item_TimeWindow>(repeat, "time", &week->times, 24, 23, 23, code,
                                          [](const char* start, const char* end, wScheduleV2Item_TimeWindow* w) {
                                              // An end may be 86400 but a start may not, so each
                                              // window begins within the day. Start and end are
                                              // not compared: 22:00:00 to 06:00:00 is kept as
                                              // 79200 and 21600.
                                              return ParseTimeOfDay(&w->start, &w->startSecond, start) == 0 &&
                                                     ParseTimeOfDay(&w->end, &w->endSecond, end) == 0 &&
                                                     w->startSecond < 86400u;
                                          });
    if (json_extend_getArrayByName(repeat, "range", &unused) != 0) *code = 28;
    ReadPairs<wScheduleV2Item_MonthDayRange>(
        repeat, "range", &week->ranges, 27, 26, 26, code,
        [](const char* start, const char* end, wScheduleV2Item_MonthDayRange* r) {
            // The two ends are not compared, so "dec,20" to "jan,5" is kept as month 12 day 20 and
            // month 1 day 5.
            return wScheduleV2Item_ParseMonthDay(start, &r->startMonth, &r->startDay) == 0 &&
                   wScheduleV2Item_ParseMonthDay(end, &r->endMonth, &r->endDay) == 0;
        });
}

void ReadRepeat(wScheduleV2Item* item, const json_value* json, u32* code) {
    json_value* repeat = nullptr;
    if (json_extend_getNodeByName(json, "repeat", &repeat) != 0 || repeat->type != json_object) {
        *code = 31;
        return;
    }
    const char* type = Member(repeat, "type");
    if (type == nullptr) {
        *code = 30;
        return;
    }
    const int kind = Lookup(wScheduleV2Item_RepeatTypeStr, 3, type);
    // Index 0 is refused together with -1, leaving repeatType at 0 with neither once nor week
    // allocated.
    if (kind <= 0) {
        *code = 29;
        return;
    }
    item->repeatType = kind;
    if (kind == 1) {
        json_value* time = nullptr;
        wScheduleV2Item_Once once;
        memset(&once, 0, sizeof(once));
        u32 ignored = 0;
        // The record is allocated only when both times parse, so repeatType 1 does not guarantee a
        // non-null once. Code using it must test both, as Write does.
        if (json_extend_getNodeByName(repeat, "time", &time) == 0 && time->type == json_object &&
            ParseTimeOfDay(&once.start, &ignored, Member(time, "start")) == 0 &&
            ParseTimeOfDay(&once.end, &ignored, Member(time, "end")) == 0) {
            item->once = NewZeroed<wScheduleV2Item_Once>();
            if (item->once != nullptr) {
                *item->once = once;
                wrintf("Once time read OK > %s > %s\r\n", once.start.localTime, once.end.localTime);
            }
        }
        return;
    }
    item->week = NewZeroed<wScheduleV2Item_Week>();
    if (item->week == nullptr) return;
    // Both lists must be ready before ReadWeek, which appends to them. The rest of the record
    // relies on being zeroed: the days mask is built up from 0.
    LinkedList_Initialize(&item->week->times);
    LinkedList_Initialize(&item->week->ranges);
    ReadWeek(item, repeat, code);
}

// One line: tabs, "key": "value" escaped, then the given tail.
int PutMember(wString* text, const char* tabs, const char* key, const char* value, const char* tail) {
    int rc = wString_sprintf(text, "%s\"%s\": ", tabs, key);
    if (rc == 0) rc = wScheduleV2Item_PutJSONString(text, value);
    if (rc == 0) rc = wString_Put(text, tail);
    return rc;
}

}  // namespace

// Appends a JSON string: quoted, every character that needs it escaped.
int wScheduleV2Item_PutJSONString(wString* text, const char* value) {
    // Escaping rewrites its string in place, so it works on a copy and the caller's value stays as
    // it was. Null is written as an empty string. On failure text may already hold part of the
    // output.
    wString s;
    if (wString_Initialize(&s, 16) != 0) return -1;
    int rc = wString_Set(&s, value != nullptr ? value : "");
    if (rc == 0) rc = wString_ToJSONSafe(&s);
    if (rc == 0) rc = wString_Put(text, "\"");
    if (rc == 0) rc = wString_Put(text, s.text);
    if (rc == 0) rc = wString_Put(text, "\"");
    wString_Dispose(&s);
    return rc;
}

int wScheduleV2Item_PutNumber(wString* text, double value) {
    // A value that is not a number has no JSON form; one of 1e15 or more would be
    // written as more digits than a reader takes for an integer part.
    if (!std::isfinite(value)) value = 0.0;
    // Four decimals are kept: 21.5 becomes "21.5000", and 0.00004 becomes "0.0000" and reads back
    // as 0. From 1e15 upwards 17 significant digits are used, enough to restore a double exactly;
    // 1e20 is written as "1e+20".
    if (std::fabs(value) < 1e15) return wString_sprintf(text, "%2.4lf", value);
    return wString_sprintf(text, "%.17g", value);
}

int wScheduleV2Item_DaysGetIntFromStr(const char* text) { return Lookup(wScheduleV2Item_DaysStr, 8, text); }

// Months count from 1, unlike the table: "okt" is found at index 9 and gives 10. Anything unlisted
// gives -1, never 0.
int wScheduleV2Item_MonthGetIntFromStr(const char* text) {
    const int i = Lookup(wScheduleV2Item_MonthStr, 12, text);
    return i < 0 ? -1 : i + 1;
}

int wScheduleV2Item_ParseMonthDay(const char* text, u8* month, u8* day) {
    if (text == nullptr || month == nullptr || day == nullptr) return -1;
    // The %3c conversion stores three characters without a terminator, so the fourth, zeroed byte
    // is what makes the word a string.
    char word[4] = {0, 0, 0, 0};
    unsigned d = 0;
    // "okt,15" gives the word "okt" and 15. The bound of 255 keeps the later cast to u8 exact.
    // Month and day are written only once everything has parsed, so a failure leaves them
    // untouched.
    if (sscanf(text, "%3c,%u", word, &d) != 2 || d > 255) return -1;
    const int m = wScheduleV2Item_MonthGetIntFromStr(word);
    if (m < 0) return -1;
    *month = (u8)m;
    *day = (u8)d;
    return 0;
}

// Returns 0, 1 when the item should be saved again, -1 for no memory and -2 for unusable input.
// The item only points back to the schedule and is not added to its list here; on success the
// caller owns it, and on failure out is not written.
int wScheduleV2Item_Initialize(wScheduleV2* schedule, const json_value* json, wScheduleV2Item** out) {
    if (out == nullptr) return -2;
    auto* item = NewZeroed<wScheduleV2Item>();
    if (item == nullptr) return -1;
    item->schedule = schedule;
    if (wString_Initialize(&item->title, 16) != 0 || wString_Initialize(&item->description, 16) != 0) {
        wScheduleV2Item_Dispose(item);
        return -1;
    }
    // The lists must be initialized before Read, which appends to them.
    LinkedList_Initialize(&item->outputs);
    LinkedList_Initialize(&item->excludeRanges);
    LinkedList_Initialize(&item->excludeEvents);
    const int rc = wScheduleV2Item_Read(item, json);
    // Read can fail after part of the item is filled, so the whole item is disposed, including
    // records already in its lists.
    if (rc < 0) {
        wScheduleV2Item_Dispose(item);
        return rc == -1 ? -1 : -2;
    }
    item->needSave = rc == 1 ? 1 : 0;
    wrintf("wScheduleV2Item_Initialize(%s)\r\n>\"%s\" %s > %s\r\n", item->id.text, item->title.text,
           item->startDate.localText, item->endDate.localText);
    *out = item;
    return item->needSave;
}

// Frees the item and all it owns but does not unlink it from the schedule, so whoever holds a
// pointer to it must drop that first. Null is accepted.
void wScheduleV2Item_Dispose(wScheduleV2Item* item) {
    if (item == nullptr) return;
    wString_Dispose(&item->title);
    wString_Dispose(&item->description);
    FreeList(&item->outputs);
    FreeList(&item->excludeRanges);
    FreeList(&item->excludeEvents);
    WAllocator_Free(item->once);
    // The two lists live inside the week record, so they are emptied before the record itself is
    // freed.
    if (item->week != nullptr) {
        FreeList(&item->week->times);
        FreeList(&item->week->ranges);
        WAllocator_Free(item->week);
    }
    WAllocator_Free(item);
}

// Expects the fresh item from Initialize: it appends to the lists and sets once and week without
// releasing earlier contents. Returns -2 when there is no usable object or start date, -1 for no
// memory, 1 when something was replaced or dropped, else 0.
int wScheduleV2Item_Read(wScheduleV2Item* item, const json_value* json) {
    if (item == nullptr || json == nullptr || json->type != json_object) return -2;
    // Each later problem overwrites the code, so the log shows only the last one; the result
    // depends only on whether it is nonzero.
    u32 code = 0;
    const char* text = Member(json, "uuid");
    if (text == nullptr) {
        // An item needs an identity even if the file gives none, so a new uuid is made. The code
        // then requests a save; without one, each load would generate a different uuid.
        uuid_Generate(&item->id);
        code = 2;
    } else if (uuid_Parse(&item->id, text) != 0) {
        uuid_Generate(&item->id);
        code = 1;
    }
    text = Member(json, "title");
    if (text == nullptr) code = 3;
    if (wString_Set(&item->title, text != nullptr ? text : "No title") != 0) return -1;
    text = Member(json, "description");
    if (text == nullptr) code = 4;
    if (wString_Set(&item->description, text != nullptr ? text : "") != 0) return -1;
    u8 external = 0;
    // Absence counts as false and sets no code, matching Write, which emits this member only when
    // it is set.
    item->external = json_extend_getBoolValueByName(json, "external", &external) == 0 && external ? 1 : 0;

    // The start date has no default, so this is the one member whose content alone can reject the
    // item.
    if (ParseDay(&item->startDate, Member(json, "startDate")) != 0) {
        wrintf("wScheduleV2Item_Read: no valid startDate\r\n");
        return -2;
    }
    // An epoch of 0 stands for an end date that is absent or could not be parsed; neither case
    // sets a code.
    DateTime_SetEpoch(&item->endDate, 0);
    text = Member(json, "endDate");
    if (text != nullptr && ParseDay(&item->endDate, text) != 0) DateTime_SetEpoch(&item->endDate, 0);

    text = Member(json, "holidays");
    if (text == nullptr) {
        code = 6;
    } else {
        const int h = Lookup(wScheduleV2Item_HolidaysStr, 4, text);
        if (h < 0) code = 5;
        item->holidays = h < 0 ? 0 : h;
    }

    json_value* outputs = nullptr;
    if (json_extend_getArrayByName(json, "outputs", &outputs) == 0) {
        for (unsigned i = 0; i < outputs->u.array.length; i++) {
            const json_value* o = outputs->u.array.values[i];
            // Elements that are not strings are dropped without a code, as are empty names below.
            if (o->type != json_string) continue;
            wScheduleV2Item_Output output;
            memset(&output, 0, sizeof(output));
            // One byte less than the array is offered, and the memset has already zeroed the last
            // one, so a name cut to fit still ends properly.
            strcpyUtf8(output.name, sizeof(output.name) - 1, o->u.string.ptr);
            // Empty, also once cut to whole characters: nothing to switch.
            if (output.name[0] == '\0') continue;
            auto* kept = NewZeroed<wScheduleV2Item_Output>();
            if (kept == nullptr || LinkedList_AddLast(&item->outputs, kept) != 0) {
                WAllocator_Free(kept);
                // Running out of memory here fails the whole item, whereas the exclusion and
                // repeat readers skip the element and only set a code.
                return -1;
            }
            *kept = output;
        }
    } else {
        code = 9;
    }

    i32 priority = 0;
    if (json_extend_getIntValueByName(json, "priority", &priority) != 0) {
        priority = 0;
        code = 10;
    }
    item->priority = priority;

    json_value* value = nullptr;
    item->valueEnabled = 0;
    item->value = 0;
    if (json_extend_getNodeByName(json, "value", &value) == 0 && value->type == json_object) {
        u8 enabled = 0;
        double v = 0;
        const bool hasEnabled = json_extend_getBoolValueByName(value, "enabled", &enabled) == 0;
        if (!hasEnabled) code = 12;
        const bool hasValue = json_extend_getDblValueByName(value, "value", &v) == 0;
        if (!hasValue) code = 11;
        // The pair is taken as a whole: with only {"enabled": true} both fields stay 0, so a value
        // is never enabled without a number from the file.
        if (hasEnabled && hasValue) {
            item->valueEnabled = enabled ? 1 : 0;
            item->value = v;
        }
    } else {
        code = 13;
    }

    json_value* excludes = nullptr;
    if (json_extend_getNodeByName(json, "excludes", &excludes) == 0 && excludes->type == json_object)
        ReadExcludes(item, excludes, &code);
    else
        code = 20;

    ReadRepeat(item, json, &code);
    if (code != 0) wrintf("wScheduleV2Item.needSave: %u\r\n", code);
    return code != 0 ? 1 : 0;
}

// Appends to text and returns 0 or -1. Each step runs only while rc is 0, so after a failure text
// ends in the middle of the object and must be discarded.
int wScheduleV2Item_Write(const wScheduleV2Item* item, wString* text) {
    if (item == nullptr || text == nullptr) return -1;
    int rc = wString_Put(text, "{\r\n");
    if (rc == 0) rc = PutMember(text, "\t", "uuid", item->id.text, ",\r\n");
    if (rc == 0) rc = PutMember(text, "\t", "title", item->title.text, ",\r\n");
    if (rc == 0) rc = PutMember(text, "\t", "description", item->description.text, ",\r\n");
    if (rc == 0 && item->external) rc = wString_Put(text, "\t\"external\": true,\r\n");
    if (rc == 0) rc = PutMember(text, "\t", "startDate", item->startDate.localDate, ",\r\n");
    if (rc == 0) rc = PutMember(text, "\t", "endDate", item->endDate.localDate, ",\r\n");
    // Guards the table lookup: a value outside 0 to 3 is written as "ignore".
    const int holidays = item->holidays >= 0 && item->holidays < 4 ? item->holidays : 0;
    if (rc == 0) rc = PutMember(text, "\t", "holidays", wScheduleV2Item_HolidaysStr[holidays], ",\r\n");
    if (rc == 0) rc = wString_sprintf(text, "\t\"priority\": %i,\r\n", item->priority);

    if (rc == 0) rc = wString_Put(text, "\t\"outputs\": [\r\n");
    for (LinkedListNode* n = item->outputs.head; rc == 0 && n != nullptr; n = n->next) {
        rc = wString_Put(text, "\t\t");
        if (rc == 0) rc = wScheduleV2Item_PutJSONString(text, static_cast<wScheduleV2Item_Output*>(n->item)->name);
        // JSON allows no comma after the last element, so the separator depends on whether another
        // node follows. The other lists below do the same.
        if (rc == 0) rc = wString_Put(text, n->next != nullptr ? ",\r\n" : "\r\n");
    }
    if (rc == 0) rc = wString_Put(text, "\t],\r\n");

    if (rc == 0)
        rc = wString_sprintf(text, "\t\"value\": {\r\n\t\t\"enabled\": %s,\r\n\t\t\"value\": ",
                             item->valueEnabled ? "true" : "false");
    if (rc == 0) rc = wScheduleV2Item_PutNumber(text, item->value);
    if (rc == 0) rc = wString_Put(text, "\r\n\t},\r\n");

    if (rc == 0) rc = wString_Put(text, "\t\"excludes\": {\r\n\t\t\"range\": [\r\n");
    for (LinkedListNode* n = item->excludeRanges.head; rc == 0 && n != nullptr; n = n->next) {
        const auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(n->item);
        rc = wString_Put(text, "\t\t\t{\r\n");
        if (rc == 0) rc = PutMember(text, "\t\t\t\t", "start", r->start.localDate, ",\r\n");
        if (rc == 0) rc = PutMember(text, "\t\t\t\t", "end", r->end.localDate, "\r\n");
        if (rc == 0) rc = wString_Put(text, n->next != nullptr ? "\t\t\t},\r\n" : "\t\t\t}\r\n");
    }
    if (rc == 0) rc = wString_Put(text, "\t\t],\r\n\t\t\"event\": [\r\n");
    for (LinkedListNode* n = item->excludeEvents.head; rc == 0 && n != nullptr; n = n->next) {
        const auto* e = static_cast<wScheduleV2Item_ExcludeEvent*>(n->item);
        rc = wString_Put(text, "\t\t\t{\r\n");
        if (rc == 0) rc = PutMember(text, "\t\t\t\t", "start", e->start.localText, "\r\n");
        if (rc == 0 && e->move.epoch != 0 && e->end.epoch != 0) {
            // The comma leads the line because "start" was written without one, so a plain
            // exclusion can end there and still be valid JSON.
            rc = PutMember(text, "\t\t\t\t,", "move", e->move.localText, "\r\n");
            if (rc == 0) rc = PutMember(text, "\t\t\t\t,", "end", e->end.localText, "\r\n");
        }
        if (rc == 0) rc = wString_Put(text, n->next != nullptr ? "\t\t\t},\r\n" : "\t\t\t}\r\n");
    }
    if (rc == 0) rc = wString_Put(text, "\t\t]\r\n\t},\r\n");

    if (rc == 0) rc = wString_Put(text, "\t\"repeat\": {\r\n");
    // The pointer is tested along with the type because an item can carry a repeat type without
    // its record. In that case the repeat object is written empty.
    if (rc == 0 && item->repeatType == 1 && item->once != nullptr) {
        rc = wString_Put(text, "\t\t\"type\": \"once\",\r\n");
        if (rc == 0)
            rc = wString_sprintf(text, "\t\t\"time\":{\"start\":\"%s\",\"end\":\"%s\"}\r\n",
                                 item->once->start.localTime, item->once->end.localTime);
    } else if (rc == 0 && item->repeatType == 2 && item->week != nullptr) {
        const wScheduleV2Item_Week* w = item->week;
        rc = wString_sprintf(text, "\t\t\"type\": \"week\",\r\n\t\t\"every\": %u,\r\n\t\t\"days\": [\r\n",
                             (unsigned)w->every);
        bool first = true;
        for (int bit = 0; rc == 0 && bit < 8; bit++) {
            // With bit 7 set only "all" is written and the single days are left out: 0x82 becomes
            // "all", while 0x0A becomes "mon" and "wed".
            const bool all = (w->days & 0x80) != 0;
            if (all ? bit != 7 : (bit == 7 || (w->days & (1u << bit)) == 0)) continue;
            rc = wString_sprintf(text, "%s\t\t\t\"%s\"", first ? "" : ",\r\n", wScheduleV2Item_DaysStr[bit]);
            first = false;
        }
        // If first is still true no day was written and the line is already ended; otherwise the
        // last day still needs its line break.
        if (rc == 0) rc = wString_Put(text, first ? "\t\t],\r\n\t\t\"time\": [\r\n" : "\r\n\t\t],\r\n\t\t\"time\": [\r\n");
        for (LinkedListNode* n = w->times.head; rc == 0 && n != nullptr; n = n->next) {
            const auto* t = static_cast<wScheduleV2Item_TimeWindow*>(n->item);
            rc = wString_sprintf(text, "\t\t\t{\r\n\t\t\t\t\"start\": \"%s\",\r\n\t\t\t\t\"end\": \"%s\"\r\n\t\t\t}%s\r\n",
                                 t->start.localTime, t->end.localTime, n->next != nullptr ? "," : "");
        }
        if (rc == 0) rc = wString_Put(text, "\t\t],\r\n\t\t\"range\": [\r\n");
        for (LinkedListNode* n = w->ranges.head; rc == 0 && n != nullptr; n = n->next) {
            const auto* r = static_cast<wScheduleV2Item_MonthDayRange*>(n->item);
            // ParseMonthDay stores months as 1 to 12, so one is subtracted for the table: month 10
            // picks index 9, "okt". The word and day are joined by a comma in the form
            // ParseMonthDay reads.
            rc = wString_sprintf(text,
                                 "\t\t\t{\r\n\t\t\t\t\"start\": \"%s,%u\",\r\n\t\t\t\t\"end\": \"%s,%u\"\r\n\t\t\t}%s\r\n",
                                 wScheduleV2Item_MonthStr[(r->startMonth - 1) % 12], (unsigned)r->startDay,
                                 wScheduleV2Item_MonthStr[(r->endMonth - 1) % 12], (unsigned)r->endDay,
                                 n->next != nullptr ? "," : "");
        }
        if (rc == 0) rc = wString_Put(text, "\t\t]\r\n");
    }
    if (rc == 0) rc = wString_Put(text, "\t}\r\n}");
    return rc == 0 ? 0 : -1;
}
