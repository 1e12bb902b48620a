/*
 * Keeps a time series of electricity prices in öre/kWh, fills it from daily JSON files fetched
 * over HTTPS, and answers price and statistics queries from it. Two tasks share Spotprice_Work:
 * one fetches the files, the other refreshes the current price and the statistics each minute. A
 * fetch passes through SpotpriceServer_Poll, Spotprice_Callback, Spotprice_ReceiveFile,
 * Spotprice_ParseFile and Store, carried by a Request that can outlive the service. Days and hours
 * are cut by the local calendar, while slots are stepped in epoch time. Users share g_Spotprice,
 * which lives from the first attached user to the last.
 */
#include "VanuCore/data/Spotprice.h"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "VanuCore/net/HTTPSBaseURL.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/values/ComValue.h"

const char Spotprice_SeriesUUID[] = "7fbc3e1b-9d57-4d80-913b-83b6bc444069";
const char Spotprice_DefaultURL[] = "https://spotprice.vanu.io";
Spotprice* g_Spotprice = nullptr;
// The fetch goes through this pointer, so another function can stand in for the HTTP client. Null
// counts as a request that could not be started.
Spotprice_FetchFunc g_Spotprice_Fetch = SimpleHTTPClient_GET;

namespace {

// Start values of a search for the lowest and highest price: the minimum starts high and the
// maximum low, so the first price replaces both. A span without prices still shows them, with min
// above max and count 0.
constexpr float kMinStart = 9999999.0f;
constexpr float kMaxStart = -9999999.0f;
constexpr u64 kFirstRunMS = 10000;
constexpr u64 kClockRetryMS = 10000;
// Before the cloud link or NTP sets it, a wall clock earlier than this is not trusted.
constexpr u64 kClockValidAfterMS = 1767225600000ull;  // 2026-01-01T00:00:00Z
constexpr char kUnit[] = "öre/kWh";

// One buffer for the whole process, written only by Spotprice_SetBaseURL after its check. It is
// not part of the service, so it survives a dispose.
char s_BaseURL[Spotprice_URLMax + 1] = "https://spotprice.vanu.io";

// One fetch under way: the day it asked for. Outlives a disposed service (service null).
struct Request {
    // Set to null by Spotprice_Dispose while the fetch is still running. The request then belongs
    // to no list and is freed by its callback alone.
    Spotprice* service;
    u64 dayStartMS;
    u64 dayEndMS;
};

bool WallClockValid(u64 wall) { return g_SystemTimeMS_IsSet == 1 || wall >= kClockValidAfterMS; }

// Sets an instant, keeping at least its epoch when no view can be computed.
void SetTime(DateTimeMS* t, u64 epochMS) {
    if (DateTimeMS_SetEpoch(t, epochMS) != 0) {
        memset(t, 0, sizeof(*t));
        t->epoch = epochMS;
    }
}

bool LocalFields(u64 epochMS, struct tm* out) {
    const i64 seconds = static_cast<i64>(epochMS / 1000u);
    // Checked before the cast: where time_t is 32 bits, a time after January 2038 would otherwise
    // wrap to a wrong date.
    if (seconds > static_cast<i64>(std::numeric_limits<time_t>::max())) return false;
    const time_t tt = static_cast<time_t>(seconds);
    return localtime_r(&tt, out) != nullptr;
}

// mktime of the local fields with the given daylight flag: the epoch seconds when the
// result shows the same fields, else -1.
i64 LocalCandidate(const struct tm& fields, int isdst) {
    struct tm tm = fields;
    tm.tm_isdst = isdst;
    // mktime moves fields that do not exist as asked: 31 April becomes 1 May, and 12:00 in summer
    // with the flag at 0 can come back as 13:00. The comparison below turns such a result into -1
    // instead of passing on a shifted time.
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return -1;
    struct tm back{};
    if (localtime_r(&t, &back) == nullptr) return -1;
    if (back.tm_year != fields.tm_year || back.tm_mon != fields.tm_mon || back.tm_mday != fields.tm_mday ||
        back.tm_hour != fields.tm_hour || back.tm_min != fields.tm_min || back.tm_sec != fields.tm_sec)
        return -1;
    return t < 0 ? -1 : static_cast<i64>(t);
}

const char* LocalText(u64 epochMS, char* buffer, size_t size) {
    return ms_time_to_string(nullptr, epochMS, 0, buffer, size);
}

void ResetStats(SpotpriceServer_SpanStats* s) {
    memset(&s->minTime, 0, sizeof(s->minTime));
    memset(&s->maxTime, 0, sizeof(s->maxTime));
    s->min = kMinStart;
    s->max = kMaxStart;
    s->mid = 0;
    // NaN keeps "no prices" apart from a real average of 0, which is possible because prices can
    // be negative.
    s->avg = std::numeric_limits<float>::quiet_NaN();
    s->count = 0;
}

int ReadArea() {
    json_t* config = nullptr;
    // The default when the config can't be read or has no area. The range is not checked here but
    // in SpotpriceServer_Poll, before the area goes into a URL.
    int area = 4;
    if (VanuCore_ReadConfig(&config) == 0 && config != nullptr) area = JSON_getInt(config, "area", 4);
    json_decref(config);
    return area;
}

void ReadBaseURL() {
    json_t* config = nullptr;
    if (VanuCore_ReadConfig(&config) == 0 && config != nullptr) {
        const char* url = JSON_getString(config, "services/spotpriceURL", nullptr);
        // The URL is checked and copied before the config is released below. A refused or absent
        // setting leaves the current base URL in force.
        if (url != nullptr) Spotprice_SetBaseURL(url);
    }
    json_decref(config);
}

void FreeRequest(Request* r) {
    // Unlinked before it is freed, or the service's list would keep a dangling item that
    // Spotprice_Dispose later writes to.
    if (r->service != nullptr) LinkedList_Remove(&r->service->requests, r);
    WAllocator_Free(r);
}

// The slots of one fetched day into the series; the number of slots changed.
int Store(Spotprice* s, const Spotprice_FileSlot* slots, int count, u64 dayStartMS) {
    int changed = 0;
    for (int i = 0; i < count; i++) {
        // A slot the file did not fill is skipped, so a price stored earlier for it stays.
        if (!slots[i].present) continue;
        // Slots are counted in epoch time from local midnight, so a day of 23 or 25 hours simply
        // has fewer or more of them.
        u64 t = dayStartMS + static_cast<u64>(i) * Spotprice_IntervalMS;
        ComValue v{};
        ComValue_SetFloat(&v, slots[i].value, 1);
        char utc[32];
        char local[32];
        ms_time_to_string(nullptr, t, 1, utc, sizeof utc);
        LocalText(t, local, sizeof local);
        wrintf("Inserting %f at %s (%s)\r\n", static_cast<double>(slots[i].value), utc, local);
        // Only 0 counts as a change. 1 passes without a log line and without being counted; other
        // codes are logged, and the remaining slots are still tried.
        const int rc = TimeSeries_SetValue(s->series, &t, &v, 1);
        if (rc == 0) changed++;
        else if (rc != 1) wrintf("Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: %i\r\n", rc);
    }
    return changed;
}

}  // namespace

// ---- Times and the price file ----

int Spotprice_LocalMidnight(u64 epochMS, int days, u64* out) {
    struct tm tm{};
    if (out == nullptr || !LocalFields(epochMS, &tm)) return -1;
    // mktime carries an out-of-range day into the neighbouring month: day 31 plus 1 becomes the
    // 1st, and day 0 the last of the month before.
    tm.tm_mday += days;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // The library finds out whether daylight time holds on the target day, which may differ from
    // the day of epochMS. Adding 24 hours instead would miss midnight when the clocks change.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) || t < 0) return -1;
    *out = static_cast<u64>(t) * 1000u;
    return 0;
}

int Spotprice_LocalHourStart(u64 epochMS, u64* out) {
    struct tm tm{};
    if (out == nullptr || !LocalFields(epochMS, &tm)) return -1;
    // The time elapsed in the hour is taken off the epoch, so both passes of a repeated hour keep
    // their own start. At 14:37:05.250 it is (37 * 60 + 5) * 1000 + 250 = 2225250 ms.
    const u64 into = (static_cast<u64>(tm.tm_min) * 60u + static_cast<u64>(tm.tm_sec)) * 1000u + epochMS % 1000u;
    *out = epochMS - std::min(into, epochMS);
    return 0;
}

// Returns 0 for one clear instant, 1 for a local time that occurs twice, and -1 for a refused one.
// Only with 1 are earlier and later written, so a caller must not read them otherwise.
int Spotprice_ParseTime(const char* text, u8 laterOfRepeated, u64* epochMS, u64* earlier, u64* later) {
    if (text == nullptr || epochMS == nullptr) return -1;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    // "2026-10-25T02:00:00" has 19 characters. The length test refuses shortened fields such as
    // "2026-1-5T2:00:00", which the %2d conversions alone would accept.
    if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n < 19) return -1;
    if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 ||
        mi < 0 || s < 0)
        return -1;
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    const char* p = text + n;
    // Fractions of a second are skipped, not rounded, so the result is always a whole second.
    if (*p == '.') {
        p++;
        while (*p >= '0' && *p <= '9') p++;
    }
    int offset = 0;
    bool hasOffset = false;
    if (*p == 'Z' || *p == 'z') {
        hasOffset = true;
    } else if (*p == '+' || *p == '-') {
        int oh = 0, om = 0, k = 0;
        const char* q = p + 1;
        // The count k demands two full digits on both sides: "+02:00" passes here and "+0200" in
        // the next form, while "+2:00" is refused.
        if (sscanf(q, "%2d:%2d%n", &oh, &om, &k) == 2 && k == 5) hasOffset = true;
        else if (strlen(q) >= 4 && sscanf(q, "%2d%2d%n", &oh, &om, &k) == 2 && k == 4) hasOffset = true;
        if (!hasOffset || oh > 14 || om > 59 || oh < 0 || om < 0) return -1;
        // The offset is what local time is ahead of UTC and is subtracted below: 02:00:00+02:00
        // gives 7200 seconds and so 00:00:00 UTC.
        offset = (oh * 60 + om) * 60 * (*p == '-' ? -1 : 1);
    }
    if (hasOffset) {
        // The calendar's own inverse: also right where time_t is 32 bits.
        const i64 utc = my_timegm(&tm) - offset;
        if (utc < 0) return -1;
        *epochMS = static_cast<u64>(utc) * 1000u;
        return 0;
    }
    // Without an offset the text is local time, so it is tried both as standard and as daylight
    // time. Usually one reading survives; two different ones mean the hour repeated when the
    // clocks went back, and none means it was skipped.
    const i64 standard = LocalCandidate(tm, 0);
    const i64 summer = LocalCandidate(tm, 1);
    if (standard < 0 && summer < 0) return -1;  // no such local time (the skipped hour) or out of range
    if (standard < 0 || summer < 0 || standard == summer) {
        *epochMS = static_cast<u64>(standard >= 0 ? standard : summer) * 1000u;
        return 0;
    }
    // In a repeated hour the daylight reading is normally the earlier instant. Ordering by value
    // avoids relying on that.
    const u64 a = static_cast<u64>(std::min(standard, summer)) * 1000u;
    const u64 b = static_cast<u64>(std::max(standard, summer)) * 1000u;
    if (earlier != nullptr) *earlier = a;
    if (later != nullptr) *later = b;
    *epochMS = laterOfRepeated ? b : a;
    return 1;
}

int Spotprice_ParseFile(const char* body, size_t length, u64 dayStartMS, u64 dayEndMS, u64 firstSlotMS,
                        Spotprice_FileSlot out[Spotprice_MaxDaySlots], int* accepted) {
    if (accepted != nullptr) *accepted = 0;
    if (body == nullptr || out == nullptr) return -2;
    // Cleared before the checks that follow, so that after those failures too the caller holds
    // slots that are all marked absent.
    memset(out, 0, sizeof(Spotprice_FileSlot) * Spotprice_MaxDaySlots);
    if (length > Spotprice_MaxBody) return -1;
    // Refuses an empty or reversed day and one with more slots than out has room for, since slot
    // indexes are computed from this span.
    if (dayEndMS <= dayStartMS || (dayEndMS - dayStartMS) / Spotprice_IntervalMS > Spotprice_MaxDaySlots) return -4;
    json_error_t error;
    json_t* root = json_loadb(body, length, 0, &error);
    if (root == nullptr) return -2;
    if (!json_is_array(root)) {
        json_decref(root);
        return -3;
    }
    int count = 0;
    // Of a repeated local hour, the first element in the file takes the earlier instant.
    u8 takenEarlier[Spotprice_MaxDaySlots] = {};
    size_t index = 0;
    json_t* e = nullptr;
    // A bad element is logged and skipped, and the rest of the file still counts. A file in which
    // every element is refused therefore returns 0 with accepted at 0.
    json_array_foreach(root, index, e) {
        const json_t* price = json_object_get(e, "SEK_per_kWh");
        // Also catches elements that aren't objects, because Jansson returns null for a lookup in
        // them and null is not a number.
        if (!json_is_number(price)) {
            wrintf("Spotprice_ParseFile: element %u has no price\r\n", static_cast<unsigned>(index));
            continue;
        }
        const char* text = json_string_value(json_object_get(e, "time_start"));
        u64 t = 0, first = 0, second = 0;
        const int parsed = text != nullptr ? Spotprice_ParseTime(text, 0, &t, &first, &second) : -1;
        if (parsed < 0) {
            wrintf("Failed to parse time \"%s\"\r\n", text != nullptr ? text : "");
            continue;
        }
        // If 02:00 occurs twice without an offset, both elements parse to the same earlier
        // instant. The first one marks its slot, and the second finds the mark and moves to the
        // later instant. Elements with an offset parse as 0 and never come here.
        if (parsed == 1 && first >= dayStartMS && first < dayEndMS &&
            takenEarlier[(first - dayStartMS) / Spotprice_IntervalMS])
            t = second;
        // The file gives SEK and the series holds öre: 0.85 SEK/kWh becomes 85.
        const double value = json_number_value(price) * 100.0;
        if (!std::isfinite(value) || std::fabs(value) > Spotprice_MaxStored) {
            wrintf("Spotprice_ParseFile: refused the price %g at \"%s\"\r\n", json_number_value(price), text);
            continue;
        }
        if (t < dayStartMS || t >= dayEndMS) {
            wrintf("Spotprice_ParseFile: refused \"%s\": outside the requested day\r\n", text);
            continue;
        }
        if (t < firstSlotMS) {
            wrintf("Spotprice_ParseFile: refused \"%s\": before the series' first slot\r\n", text);
            continue;
        }
        // Rounds down, so a start time inside a slot lands in that slot.
        const u64 slot = (t - dayStartMS) / Spotprice_IntervalMS;
        // Marked only once the element has passed every check; a refused first element must not
        // push the next one to the later hour.
        if (parsed == 1 && t == first) takenEarlier[slot] = 1;
        // A repeated slot is counted once, and its last element in the file decides the price.
        if (!out[slot].present) count++;
        out[slot].value = static_cast<float>(value);
        out[slot].present = 1;
    }
    json_decref(root);
    if (accepted != nullptr) *accepted = count;
    return 0;
}

// ---- Base URL ----

int Spotprice_SetBaseURL(const char* url) {
    // The check writes into a local buffer, so a refused URL can't damage the one in use. Requests
    // already started are not affected, as their URL is formatted beforehand.
    char text[Spotprice_URLMax + 1];
    const int rc = HTTPSBaseURL_Check(url, text, sizeof text);
    if (rc == -1) {
        const size_t length = url != nullptr ? strlen(url) : 0;
        wrintf("Spotprice_SetBaseURL: refused a URL of %u characters\r\n", static_cast<unsigned>(length));
        return -1;
    }
    if (rc != 0) {
        wrintf("Spotprice_SetBaseURL: refused \"%s\": the spot-price service must be an https URL\r\n", text);
        return -1;
    }
    memcpy(s_BaseURL, text, strlen(text) + 1);
    return 0;
}

const char* Spotprice_GetBaseURL() { return s_BaseURL; }

// ---- Users and the service ----

int Spotprice_InitializeGlobal(void* user) {
    if (user == nullptr) return -1;
    // The first user creates the service and later ones share it. The pointer serves as the key
    // for Spotprice_DisposeGlobal, so each user must detach with the same one.
    if (g_Spotprice == nullptr) {
        const int rc = Spotprice_InitializePtr(&g_Spotprice);
        if (rc != 0) {
            wrintf("Spotprice_InitializePtr: %i\r\n", rc);
            return -2;
        }
    }
    LinkedList_AddLast(&g_Spotprice->users, user);
    return 0;
}

void Spotprice_DisposeGlobal(void* user) {
    if (user == nullptr || g_Spotprice == nullptr) return;
    LinkedList_Remove(&g_Spotprice->users, user);
    // The last user to detach takes the service down, after which g_Spotprice is null and a new
    // user starts afresh.
    if (g_Spotprice->users.count > 0) {
        wrintf("Spotprice_DisposeGlobal: Still %i instances attached.\r\n", g_Spotprice->users.count);
        return;
    }
    Spotprice_DisposePtr(&g_Spotprice);
}

int Spotprice_InitializePtr(Spotprice** out) {
    if (out == nullptr) return -1;
    // Zeroed memory is needed: Spotprice_Initialize leaves fields such as fetches, slotsWritten
    // and clockWaitLogged as it finds them.
    auto* s = static_cast<Spotprice*>(WAllocator_Calloc(sizeof(Spotprice)));
    if (s == nullptr) return -1;
    Spotprice_Initialize(s);
    *out = s;
    return 0;
}

int Spotprice_Initialize(Spotprice* s) {
    LinkedList_Initialize(&s->users);
    LinkedList_Initialize(&s->requests);
    s->series = nullptr;
    s->now = 0;
    ResetStats(&s->today);
    ResetStats(&s->forward);
    ResetStats(&s->month);
    ReadBaseURL();
    // Read now, so that the first poll has it and an unchanged setting forces no second one.
    s->area = ReadArea();
    // Comes before the update, which without a series would only try to create one and return
    // without statistics. A failure here isn't fatal, since the update task tries again on each
    // run.
    Spotprice_CreateDatabase(s);
    Spotprice_Update(s);
    // Both tasks run the same function, which tells them apart by comparing with pollingTask. They
    // are held back at once, so neither does its first work before the delay is over.
    s->pollingTask = StateMachineWorker_CreateTask(s, Spotprice_Work, "Spotprice", "Polling");
    s->updateTask = StateMachineWorker_CreateTask(s, Spotprice_Work, "Spotprice", "Update");
    StateMachineWorker_SuspendTask(s->pollingTask, kFirstRunMS);
    StateMachineWorker_SuspendTask(s->updateTask, kFirstRunMS);
    return 0;
}

void Spotprice_Dispose(Spotprice* s) {
    if (s == nullptr) return;
    wrintf("Spotprice_Dispose: %p\r\n", static_cast<void*>(s));
    // The tasks go first, so that neither works on a service whose series is already released.
    StateMachineWorker_DeleteTask(s->pollingTask);
    StateMachineWorker_DeleteTask(s->updateTask);
    s->pollingTask = nullptr;
    s->updateTask = nullptr;
    if (s->series != nullptr) {
        // Written out while the series is still held; after the release it must not be touched.
        TimeSeries_Sync(s->series);
        TimeSeriesRegistry_Release(Spotprice_SeriesUUID, 1);
        s->series = nullptr;
    }
    // Must come before the lists are disposed. A running request can't be taken back, so it is
    // only detached: its callback then stores nothing, leaves the list alone and frees the
    // request.
    for (LinkedListNode* n = s->requests.head; n != nullptr; n = n->next) static_cast<Request*>(n->item)->service = nullptr;
    LinkedList_Dispose(&s->requests);
    LinkedList_Dispose(&s->users);
}

void Spotprice_DisposePtr(Spotprice** s) {
    if (s == nullptr || *s == nullptr) return;
    Spotprice_Dispose(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}

// Acquire returns 0 for a series with data and 1 for one that must still be created; both hold a
// reference. Each failure after that gives the reference back and leaves s->series null, which
// lets Spotprice_Update try again later.
int Spotprice_CreateDatabase(Spotprice* s) {
    TimeSeries* series = nullptr;
    int rc = TimeSeriesRegistry_Acquire(Spotprice_SeriesUUID, 1, &series);
    if (rc == 0) {
        wrintf("CDB loaded from disk\r\n");
        TimeSeries_Print(series);
        if (series->header.interval == Spotprice_IntervalMS) {
            s->series = series;
            s->monthScanValid = 0;
            return 0;
        }
        wrintf("CDB interval mismatch. Expected %llu, got %llu! Resetting database!\r\n",
               static_cast<unsigned long long>(Spotprice_IntervalMS),
               static_cast<unsigned long long>(series->header.interval));
        // Kept aside rather than deleted: it is somebody's history.
        File_RenameAside(series->path);
        // The path is read from the series, so the rename comes before this release. Acquiring
        // again must then give 1, as the old file is out of the way; 0 would mean a series with
        // data is still there.
        TimeSeriesRegistry_Release(Spotprice_SeriesUUID, 1);
        series = nullptr;
        rc = TimeSeriesRegistry_Acquire(Spotprice_SeriesUUID, 1, &series);
        if (rc != 1) {
            wrintf("Failed to re-initiate empty CDB. Errorcode: %i\r\n", rc);
            if (rc == 0) TimeSeriesRegistry_Release(Spotprice_SeriesUUID, 1);
            return -1;
        }
    }
    if (rc == 1) {
        const int created = TimeSeries_Create(series, Spotprice_FirstSlotMS, Spotprice_IntervalMS, ComValue_Type_FLOAT);
        if (created != 0) {
            wrintf("Failed to create CDB on disk. Errorcode: %i\r\n", created);
            TimeSeriesRegistry_Release(Spotprice_SeriesUUID, 1);
            return -1;
        }
        wrintf("CDB created on disk\r\n");
        TimeSeries_SetUnit(series, kUnit);
        TimeSeries_WriteHeader(series);
        TimeSeries_Print(series);
        s->series = series;
        // A scan made on an earlier series says nothing about this one.
        s->monthScanValid = 0;
        return 0;
    }
    wrintf("Failed to initiate CDB. Errorcode: %i\r\n", rc);
    return -1;
}

void SpotpriceServer_ScanStart(SpotpriceServer_SpanScan* scan, u64 fromMS) {
    *scan = SpotpriceServer_SpanScan{fromMS, fromMS, 0.0, 0, kMinStart, kMaxStart, 0, 0};
}

// Covers from up to but not including toMS, and next remembers the first slot not yet read. A
// later call reads only what is new. Slots that had no price when passed are not visited again, so
// new prices behind next call for a fresh scan.
void SpotpriceServer_ScanExtend(Spotprice* s, SpotpriceServer_SpanScan* scan, u64 toMS) {
    if (s == nullptr || s->series == nullptr) return;
    // Steps move the epoch: a local calendar step would skip or repeat the second 02:xx hour.
    for (; scan->next < toMS; scan->next += Spotprice_IntervalMS) {
        // A copy, because the call takes a pointer and next has to stay on the slot grid.
        u64 at = scan->next;
        ComValue v{};
        if (TimeSeries_GetValue(s->series, &at, &v, 0) != 0) continue;
        const float price = ComValue_ToFloat(&v);
        scan->sum += price;
        scan->count++;
        // Strictly: of equal prices the first slot wins.
        if (price < scan->min) {
            scan->min = price;
            scan->minAt = at;
        }
        if (price > scan->max) {
            scan->max = price;
            scan->maxAt = at;
        }
    }
}

void SpotpriceServer_ScanFinish(const SpotpriceServer_SpanScan* scan, SpotpriceServer_SpanStats* out) {
    ResetStats(out);
    out->count = scan->count;
    if (scan->count == 0) return;  // the start values stay, mid 0, avg NaN
    out->min = scan->min;
    out->max = scan->max;
    // The middle between the extremes, not the average: prices of 20, 20 and 80 give mid 50 but
    // avg 40.
    out->mid = (scan->max - scan->min) * 0.5f + scan->min;
    out->avg = static_cast<float>(scan->sum / static_cast<double>(scan->count));
    SetTime(&out->minTime, scan->minAt);
    SetTime(&out->maxTime, scan->maxAt);
}

void SpotpriceServer_Scan(Spotprice* s, u64 fromMS, u64 toMS, SpotpriceServer_SpanStats* out) {
    SpotpriceServer_SpanScan scan;
    SpotpriceServer_ScanStart(&scan, fromMS);
    SpotpriceServer_ScanExtend(s, &scan, toMS);
    SpotpriceServer_ScanFinish(&scan, out);
}

void Spotprice_Update(Spotprice* s) {
    wrintf("Spotprice_Update\r\n");
    if (s->series == nullptr) {
        wrintf("Spotprice_Update: No database! Attempting to create one...\r\n");
        Spotprice_CreateDatabase(s);
        return;
    }
    // Read once, so that the current price and all the spans refer to the same instant.
    const u64 now = SystemTimeMS();
    char a[32];
    char b[32];
    wrintf("Updating Spotprice at %s\r\n", LocalText(now, a, sizeof a));
    u64 at = now;
    ComValue v{};
    const int rc = TimeSeries_GetValue(s->series, &at, &v, 0);
    if (rc == 0) s->now = ComValue_ToFloat(&v);
    else wrintf("TimeSeries_GetValue(%i): %s\r\n", rc, ComValue_ToString(&v));

    u64 midnight = 0, tomorrow = 0, ahead = 0, hour = 0, monthStart = 0;
    // All borders are found before any statistics are touched, so a calendar failure leaves the
    // previous ones whole. ahead is the midnight that ends tomorrow, the limit of the forward
    // span.
    if (Spotprice_LocalMidnight(now, 0, &midnight) != 0 || Spotprice_LocalMidnight(now, 1, &tomorrow) != 0 ||
        Spotprice_LocalMidnight(now, 2, &ahead) != 0 || Spotprice_LocalHourStart(now, &hour) != 0) {
        wrintf("Spotprice_Update: no local calendar for %llu\r\n", static_cast<unsigned long long>(now));
        return;
    }
    struct tm tm{};
    LocalFields(now, &tm);
    // On the 17th this is 1 - 17 = -16 days, which leads to the 1st.
    Spotprice_LocalMidnight(now, 1 - tm.tm_mday, &monthStart);

    wrintf("Finding today values from %s to %s\r\n", LocalText(midnight, a, sizeof a), LocalText(tomorrow, b, sizeof b));
    SpotpriceServer_Scan(s, midnight, tomorrow, &s->today);
    wrintf("Finding forward values from %s to %s\r\n", LocalText(hour, a, sizeof a), LocalText(ahead, b, sizeof b));
    SpotpriceServer_Scan(s, hour, ahead, &s->forward);
    wrintf("Finding month values from %s to %s\r\n", LocalText(monthStart, a, sizeof a), LocalText(now, b, sizeof b));
    SpotpriceServer_SpanScan& m = s->monthScan;
    // The month's scan goes on from where it stopped, unless prices changed, a new month began or
    // the clock went back. The last slot read starts at next minus one interval; if now is not
    // past that start, the scan holds a slot it should not yet include and begins again.
    if (!s->monthScanValid || m.from != monthStart || (m.next > m.from && now <= m.next - Spotprice_IntervalMS))
        SpotpriceServer_ScanStart(&m, monthStart);
    s->monthScanValid = 1;
    SpotpriceServer_ScanExtend(s, &m, now);
    SpotpriceServer_ScanFinish(&m, &s->month);
    wrintf("Spotprice_Update: Now: %.2f öre/kWh\r\n", static_cast<double>(s->now));
}

void Spotprice_Poll(Spotprice* s, u64 wallMS) {
    if (!WallClockValid(wallMS)) {
        if (!s->clockWaitLogged) wrintf("Spotprice_Work: Waiting for a valid wall clock\r\n");
        // The wait repeats every ten seconds but is logged once. The flag is cleared when the
        // clock is valid, so a later loss is logged again.
        s->clockWaitLogged = 1;
        StateMachineWorker_SuspendTask(s->pollingTask, kClockRetryMS);
        return;
    }
    s->clockWaitLogged = 0;
    u64 today = 0, tomorrow = 0;
    if (Spotprice_LocalMidnight(wallMS, 0, &today) != 0 || Spotprice_LocalMidnight(wallMS, 1, &tomorrow) != 0) {
        StateMachineWorker_SuspendTask(s->pollingTask, kClockRetryMS);
        return;
    }
    DateTimeMS day;
    SetTime(&day, today);
    // Today's file is fetched on every poll, so a restart or a change of area fills the current
    // day whatever the hour.
    SpotpriceServer_Poll(s, &day);
    // 16:15 local of today, from the calendar: a fixed offset from midnight is wrong on
    // the days the clocks change.
    struct tm tm{};
    LocalFields(today, &tm);
    tm.tm_hour = 16;
    tm.tm_min = 15;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    // Copied before mktime writes the resolved daylight flag into tm. The copy keeps -1, so
    // tomorrow's 16:15 gets its own flag even if the clocks change overnight.
    struct tm tm2 = tm;
    u64 next = static_cast<u64>(mktime(&tm)) * 1000u;
    // A poll at 09:00 fetches today and sleeps until 16:15. One at 16:15 or later also fetches
    // tomorrow and sleeps until 16:15 the next day.
    if (wallMS >= next) {
        SetTime(&day, tomorrow);
        SpotpriceServer_Poll(s, &day);
        tm2.tm_mday += 1;
        next = static_cast<u64>(mktime(&tm2)) * 1000u;
    }
    s->nextPollMS = next;
    char text[32];
    wrintf("Spotprice_Work: Sleeping until %s\r\n", LocalText(next, text, sizeof text));
    StateMachineWorker_SuspendTaskUntil(s->pollingTask, next);
}

void Spotprice_Work(StateMachineTask* task, u64) {
    auto* s = static_cast<Spotprice*>(task->context);
    if (s == nullptr) return;
    const u64 wall = SystemTimeMS();
    if (task == s->pollingTask) {
        Spotprice_Poll(s, wall);
        return;
    }
    Spotprice_Update(s);
    // The next whole minute by the epoch, not by local fields.
    const u64 next = wall - wall % 60000u + 60000u;
    char text[32];
    wrintf("Spotprice_Work: Update complete. Sleeping until %s\r\n", LocalText(next, text, sizeof text));
    StateMachineWorker_SuspendTaskUntil(task, next);
    const int area = ReadArea();
    if (area != s->area) {
        // Stored before the poll, which builds its URL from it. This also makes one change cause
        // one poll, and that poll sets the polling task's next run anew.
        s->area = area;
        wrintf("Spotprice: Change in area-code detected! Forcing a poll...\r\n");
        Spotprice_Poll(s, wall);
    }
}

void Spotprice_Callback(void* user, int event, SimpleHTTPClient* client) {
    // A progress event leaves the request alone because more events follow. Any other event ends
    // the fetch, and each path below frees the request once.
    if (event == SimpleHTTPClient_Event_Progress || user == nullptr) return;
    auto* r = static_cast<Request*>(user);
    Spotprice* s = r->service;
    if (event != SimpleHTTPClient_Event_Success) {
        wrintf("Spotprice_Callback: Error fetching spotprice! Errorcode: %i\r\n", client != nullptr ? client->code : -1);
        FreeRequest(r);
        return;
    }
    // The service may be null here after a dispose. The reply is then still checked and parsed,
    // but nothing is stored.
    Spotprice_ReceiveFile(s, client->code, reinterpret_cast<const char*>(Buffer_GetReadPtr(&client->response)),
                          client->response.unread, r->dayStartMS, r->dayEndMS);
    FreeRequest(r);
}

// Returns the number of slots changed, or -1 for a refused reply. 0 means either that the file
// brought nothing new or that there is no series to store it in.
int Spotprice_ReceiveFile(Spotprice* s, int status, const char* body, size_t length, u64 dayStartMS, u64 dayEndMS) {
    if (status != 200) {
        wrintf("Spotprice_Callback: Refused the reply: status %i\r\n", status);
        return -1;
    }
    if (body == nullptr || length == 0) {
        wrintf("Spotprice_Callback: No data received.\r\n");
        return -1;
    }
    if (length > Spotprice_MaxBody) {
        wrintf("Spotprice_Callback: Refused a body of %u bytes\r\n", static_cast<unsigned>(length));
        return -1;
    }
    wrintf("Spotprice_Callback: Done\r\n");
    Spotprice_FileSlot slots[Spotprice_MaxDaySlots];
    int accepted = 0;
    // Slots before the start of the series have no place in it, so the parser refuses them.
    // Without a series the start of a newly created one is used.
    const u64 first = s != nullptr && s->series != nullptr ? s->series->header.start : Spotprice_FirstSlotMS;
    const int rc = Spotprice_ParseFile(body, length, dayStartMS, dayEndMS, first, slots, &accepted);
    if (rc == -2) wrintf("Spotprice_Callback: Failed to parse JSON response.\r\n");
    else if (rc == -3) wrintf("Spotprice_Callback: The response is not an array\r\n");
    else if (rc != 0) wrintf("Spotprice_Callback: Spotprice_ParseFile: %i\r\n", rc);
    if (rc != 0) return -1;
    if (s == nullptr || s->series == nullptr) return 0;
    const int changed = Store(s, slots, Spotprice_MaxDaySlots, dayStartMS);
    s->slotsWritten += static_cast<u32>(changed);
    // The month's scan may already have passed the slots just written, so it has to start over.
    // The statistics themselves change at the next Spotprice_Update.
    if (changed > 0) s->monthScanValid = 0;
    // An unchanged file writes nothing.
    if (changed > 0) TimeSeries_Sync(s->series);
    return changed;
}

// ---- For the blocks and the app ----

int SpotpriceServer_GetValue(Spotprice* s, u64 timeMS, float* price) {
    if (s == nullptr || s->series == nullptr) return -2;
    // Rounded down to the slot that contains the time, so any instant within a slot gives the same
    // price.
    u64 at = timeMS - timeMS % Spotprice_IntervalMS;
    ComValue v{};
    if (TimeSeries_GetValue(s->series, &at, &v, 0) != 0) return -1;
    // price may be null when a caller only wants to know whether there is one. On failure it is
    // left as it was.
    if (price != nullptr) *price = ComValue_ToFloat(&v);
    return 0;
}

// Fills count slots from the start of the local hour around timeMS; the array must have room for
// them. A slot without a price still gets its time.
int SpotpriceServer_Getvalues(Spotprice* s, u64 timeMS, SpotpriceServer_Value* slots, int count) {
    if (s == nullptr || s->series == nullptr || slots == nullptr) return -1;
    u64 start = 0;
    if (Spotprice_LocalHourStart(timeMS, &start) != 0) return -1;
    for (int i = 0; i < count; i++) {
        const u64 t = start + static_cast<u64>(i) * Spotprice_IntervalMS;
        SetTime(&slots[i].time, t);
        float price = 0;
        if (SpotpriceServer_GetValue(s, t, &price) == 0) {
            slots[i].price = price;
            slots[i].flags = SpotpriceServer_Value_Priced;
        } else {
            // This 0 is a filler, not a free hour: the flag tells them apart, and a caller must
            // look at it first.
            slots[i].price = 0;
            slots[i].flags = 0;
        }
    }
    return 0;
}

void SpotpriceServer_Sortvalues(SpotpriceServer_Value* slots, int count, u8 byTime, u8 descending) {
    if (slots == nullptr || count <= 1) return;
    auto before = [byTime, descending](const SpotpriceServer_Value& a, const SpotpriceServer_Value& b) {
        if (byTime) return descending ? a.time.epoch > b.time.epoch : a.time.epoch < b.time.epoch;
        const bool pa = (a.flags & SpotpriceServer_Value_Priced) != 0;
        const bool pb = (b.flags & SpotpriceServer_Value_Priced) != 0;
        // With prices 30, none and 10, ascending gives 10, 30, none and descending gives 30, 10,
        // none.
        if (pa != pb) return pa;  // unpriced slots last either way
        // Two unpriced slots count as equal, so their filler prices are not compared.
        if (!pa) return false;
        return descending ? a.price > b.price : a.price < b.price;
    };
    // Stable, so slots with equal prices keep the order they came in, for instance by time.
    std::stable_sort(slots, slots + count, before);
}

int SpotpriceServer_GetSpanStats(Spotprice* s, const DateTimeMS* from, const DateTimeMS* to,
                                 SpotpriceServer_SpanStats* out) {
    if (out == nullptr) return -1;
    // Done before the checks below, so the caller finds defined values even when they fail.
    ResetStats(out);
    if (s == nullptr || s->series == nullptr) return -1;
    u64 start = 0;
    if (from != nullptr) start = from->epoch;
    else if (Spotprice_LocalHourStart(SystemTimeMS(), &start) != 0) return -1;
    u64 end = 0;
    if (to != nullptr) end = to->epoch;
    else if (Spotprice_LocalHourStart(start, &end) != 0) return -1;
    SpotpriceServer_Scan(s, start, end, out);
    // A span without a single price also gives -1, with the start values left in out.
    return out->count > 0 ? 0 : -1;
}

// day may be any instant of the wanted day. 0 only says that the fetch has started; the prices
// arrive later through Spotprice_Callback.
int SpotpriceServer_Poll(Spotprice* s, const DateTimeMS* day) {
    if (s == nullptr || day == nullptr) return -2;
    if (s->area < 1 || s->area > 4) {
        wrintf("Spotprice: Invalid area (%i)\r\n", s->area);
        return -1;
    }
    u64 start = 0, end = 0;
    struct tm tm{};
    if (Spotprice_LocalMidnight(day->epoch, 0, &start) != 0 || Spotprice_LocalMidnight(day->epoch, 1, &end) != 0 ||
        !LocalFields(start, &tm))
        return -2;
    auto* r = static_cast<Request*>(WAllocator_Calloc(sizeof(Request)));
    if (r == nullptr) return -2;
    r->service = s;
    r->dayStartMS = start;
    r->dayEndMS = end;
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    // For 7 March 2026 and area 3 the path is /spotprice/2026/03_07_SE3.json. The date is that of
    // the local midnight, not of UTC.
    snprintf(config.url, sizeof(config.url), "%s/spotprice/%i/%02d_%02d_SE%i.json", s_BaseURL, tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, s->area);
    config.user = r;
    config.callback = Spotprice_Callback;
    config.timeout_ms = Spotprice_TimeoutMS;
    wrintf("Fetching spotprice from %s\r\n", config.url);
    // Listed before the fetch starts, so that the callback can unlink it and a dispose can detach
    // it from the first moment on.
    LinkedList_AddLast(&s->requests, r);
    if (g_Spotprice_Fetch == nullptr || g_Spotprice_Fetch(&config) != 0) {
        wrintf("SpotpriceServer_Poll: the request could not be started\r\n");
        // A fetch that returns an error leaves the request to this function, so it must not call
        // the callback for it as well.
        FreeRequest(r);
        return -2;
    }
    s->fetches++;
    return 0;
}
