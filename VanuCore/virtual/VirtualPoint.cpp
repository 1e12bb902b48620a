/*
 * Keeps the values of one point and moves them on: incoming values land in received,
 * VirtualPoint_GetValue copies them to current, and VirtualPoint_SetValue writes current directly.
 * Changes to current raise two pending flags, which VirtualPoint_Work turns into transmissions to
 * the connected destinations and reports to clients, each at a limited rate. The same pass ends
 * pulses, polls the sources of connected inputs and feeds the time series log. saveReason records
 * what last made the point worth saving. A point has to be initialized before any other call, and
 * disposing it gives back its log series, settings and texts.
 */
#include "VanuCore/virtual/VirtualPoint.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualManager.h"

namespace {
// The entries fill the structure by position, so they must follow the order of its members.
const VirtualPoint_LogFunctions kRegistryLog = {
    TimeSeriesRegistry_Acquire, TimeSeriesRegistry_Release, TimeSeries_Create,
    TimeSeries_SetUnit,         TimeSeries_GetNextMonTime,  TimeSeries_SetValue,
};
}  // namespace

// The log is reached only through this pointer, which can be exchanged or set to null. With null,
// set-up fails and is tried again later, and VirtualPoint_Work and VirtualPoint_Dispose skip their
// log calls.
const VirtualPoint_LogFunctions* g_VirtualPoint_Log = &kRegistryLog;

// Copies the text into the object, so as a temporary in a call it lasts until that call is done.
// Text longer than the buffer is cut.
VirtualPoint_ValueText::VirtualPoint_ValueText(const ComValue* value) {
    snprintf(text, sizeof(text), "%s", ComValue_ToString(value));
}

// A null value or a failed dump leaves text null, which the destructor and VirtualPoint_HashJSON
// check for.
VirtualPoint_JSONText::VirtualPoint_JSONText(const json_t* value, size_t flags)
    : text(value != nullptr ? json_dumps(value, flags) : nullptr) {}

VirtualPoint_JSONText::~VirtualPoint_JSONText() {
    if (text == nullptr) return;
    // json_dumps allocates with the functions set in jansson, so the text has to be released with
    // the matching one, not with WAllocator_Free.
    json_malloc_t allocate;
    json_free_t release;
    json_get_alloc_funcs(&allocate, &release);
    release(text);
}

// Sorted keys and compact form make the hash independent of the order in which keys were added:
// {"b":1,"a":2} and {"a":2,"b":1} both dump as {"a":2,"b":1}. Null or a failed dump hashes to 0.
u32 VirtualPoint_HashJSON(const json_t* value) {
    VirtualPoint_JSONText dump(value, JSON_COMPACT | JSON_SORT_KEYS);
    if (dump.text == nullptr) return 0;
    return crc32(0, dump.text, strlen(dump.text));
}

namespace {

const char* DeviceID(const VirtualPoint* point) {
    return point->device != nullptr ? point->device->id.text : "";
}

// Parses text into out (cleared first); 1 when it parsed.
bool ParseValue(const char* text, ComValue* out) {
    ComValue_Clear(out);
    if (text == nullptr) return false;
    // Parsing goes into a local value, so a failed parse leaves out cleared and not half filled.
    ComValue parsed;
    if (ComValue_Parse(text, &parsed) <= 0) return false;
    *out = parsed;
    return true;
}

// What makes a pulse point is a "pulse" text in its description that parsed to a real type; there
// is no separate flag.
bool IsPulsePoint(const VirtualPoint* point) { return point->pulse.type != ComValue_Type_NONE; }

// Logs a failure of the log set-up once until it changes.
void LogFailure(VirtualPoint* point, int error, const char* format, int rc) {
    // Set-up is retried again and again, and the same error would otherwise log a line each time.
    // A different error, or a success that resets logError to 0, lets the next failure through.
    if (point->logError == error) return;
    point->logError = error;
    wrintf(format, rc);
}

// 0 the point holds its series; else it has none and tries again later.
int SetUpLog(VirtualPoint* point) {
    // The series id is derived from the device id and the point name, so the same point finds its
    // old series after a restart, while a renamed point gets a new one.
    char name[256];
    snprintf(name, sizeof(name), "cdb-%s-%s", DeviceID(point), point->name != nullptr ? point->name : "");
    uuid_GenerateHash(&point->logUUID, name);
    const VirtualPoint_LogFunctions* log = g_VirtualPoint_Log;
    if (log == nullptr) return -1;
    TimeSeries* series = nullptr;
    const int rc = log->acquire(point->logUUID.text, 1, &series);
    // 1 means a new series that still has to be formatted; 0 means an existing one, used as it is.
    // The format takes its type from current, so the point's type must be settled before this
    // runs.
    if (rc == 1) {
        point->log = series;
        point->logInUse = 1;
        const int created = log->create(series, 0, point->logInterval, point->current.type);
        if (created != 0) {
            // Formatting needs a set wall clock: a point made before it is set gets its log later.
            LogFailure(point, 1, "VirtualPoint: TimeSeries_Create failed: %i\r\n", created);
            // Gives the series back and clears both fields, because VirtualPoint_Work retries only
            // while logInUse is 0.
            log->release(point->logUUID.text, 1);
            point->log = nullptr;
            point->logInUse = 0;
            return -2;
        }
        if (point->unit[0] != '\0') log->setUnit(series, point->unit);
    } else if (rc == 0) {
        point->log = series;
        point->logInUse = 1;
        wrintf("VirtualPoint: Loaded TimeSeries log for %s (uuid: %s)\r\n", point->name, point->logUUID.text);
    } else {
        LogFailure(point, 2, "VirtualPoint: TimeSeriesRegistry_Acquire failed: %i\r\n", rc);
        return -3;
    }
    point->logError = 0;
    point->logRetry = 0;
    return 0;
}

// Recounts from the slots, because freeing one connection says nothing about the others.
void UpdateConnected(VirtualPoint* point) {
    point->connected = 0;
    for (char* c : point->connections) {
        if (c != nullptr) point->connected = 1;
    }
}

}  // namespace

int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* description, const char* savedValue,
                            json_t* savedSettings) {
    // Overwrites all fields without releasing them, so the point must be new or already disposed.
    // The zeros also let VirtualPoint_Dispose run on a point whose set-up stopped halfway. The
    // reference to description is used up on success and on failure; savedSettings stays the
    // caller's.
    memset(point, 0, sizeof(*point));
    {
        VirtualPoint_JSONText compact(description, JSON_COMPACT);
        wrintf("VirtualPoint_Initialize(%s): %s\r\n", savedValue != nullptr ? savedValue : "NULL", compact.c_str());
    }
    point->device = device;
    point->settings = json_is_object(savedSettings) ? json_deep_copy(savedSettings) : json_object();
    if (point->settings == nullptr) point->settings = json_object();
    // A saved value wins over the "value" in the description, even when it then fails to parse.
    const char* valueText = savedValue != nullptr ? savedValue : js_getString(description, "value");
    ParseValue(valueText, &point->current);
    const json_t* dir = json_object_get(description, "direction");
    const json_int_t direction = json_is_integer(dir) ? json_integer_value(dir) : 0;
    // Anything but 1, including a missing or non-integer entry, becomes 0, the direction that
    // VirtualPoint_Work polls.
    point->direction = direction == 1 ? 1 : 0;
    const char* name = js_getString(description, "name");
    point->name = strdup_(name != nullptr ? name : "No name!");
    const char* unit = js_getString(description, "unit");
    point->unit = strdup_(unit != nullptr ? unit : "");
    const json_t* typeValue = json_object_get(description, "type");
    json_int_t type = json_is_integer(typeValue) ? json_integer_value(typeValue) : 0;
    if (type < 0 || type >= ComValue_Type_Count) type = 0;
    // The type in the description decides. A saved value of another type is dropped, not
    // converted: a point that was saved as text and is now declared as a number starts with an
    // empty number.
    if (point->current.type != type) {
        ComValue_Clear(&point->current);
        point->current.type = static_cast<u8>(type);
        ComValue_GetSize(&point->current);
    }
    point->received = point->current;
    // received and current start out equal, so without this flag the first VirtualPoint_GetValue
    // would report no change and the start value would not be marked for sending.
    point->firstRead = 1;
    point->saveReason = VirtualDevice_NeedSaveReason_None;
    ParseValue(js_getString(description, "default"), &point->defaultValue);
    ParseValue(js_getString(description, "pulse"), &point->pulse);
    if (point->name == nullptr || point->unit == nullptr || point->settings == nullptr) {
        json_decref(description);
        return -1;
    }
    const json_t* interval = json_object_get(description, "logInterval");
    point->logInterval = json_is_integer(interval) ? static_cast<u64>(json_integer_value(interval)) : 0;
    // A failing log does not fail the point; it only sets the time of the next try. That time is
    // monotonic and is compared with the now passed to VirtualPoint_Work, so both must use the
    // same clock.
    if (point->logInterval != 0 && SetUpLog(point) != 0) point->logRetry = SystemMonotonicMS() + VirtualPoint_LogRetryMS;
    json_decref(description);
    return 0;
}

// Uses up description in every outcome, so the caller must not release it. After a failure the
// partly built point is disposed and freed, and *out is not written.
int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* description, const char* savedValue,
                               json_t* savedSettings, VirtualPoint** out) {
    auto* point = static_cast<VirtualPoint*>(WAllocator_Calloc(sizeof(VirtualPoint)));
    if (point == nullptr) {
        json_decref(description);
        return -1;
    }
    const int rc = VirtualPoint_Initialize(point, device, description, savedValue, savedSettings);
    if (rc != 0) {
        wrintf("VirtualPoint_InitializePtr failed with error code: %d\n", rc);
        VirtualPoint_Dispose(point);
        WAllocator_Free(point);
        return -2;
    }
    *out = point;
    return 0;
}

// Builds a new object that shares nothing with the point. Empty connection slots are left out, so
// a position in the array is not a slot number. "logUUID" is null until the point really holds its
// series.
json_t* VirtualPoint_GetData(VirtualPoint* point) {
    json_t* data = json_object();
    if (data == nullptr || point == nullptr) return data;
    json_object_set_new(data, "name", json_string(point->name));
    json_object_set_new(data, "direction", json_integer(point->direction));
    json_object_set_new(data, "type", json_integer(point->current.type));
    json_object_set_new(data, "isPulse", json_boolean(IsPulsePoint(point)));
    json_object_set_new(data, "value", json_string(VirtualPoint_ValueText(&point->current).text));
    json_object_set_new(data, "unit", json_string(point->unit));
    json_object_set_new(data, "settings", point->settings != nullptr ? json_deep_copy(point->settings) : json_object());
    json_t* connections = json_array();
    for (char* c : point->connections) {
        if (c != nullptr) json_array_append_new(connections, json_string(c));
    }
    json_object_set_new(data, "connections", connections);
    json_object_set_new(data, "logUUID", point->logInUse ? json_string(point->logUUID.text) : json_null());
    return data;
}

// Lends the point's own object: the caller must not release it, and it is replaced by the next
// VirtualPoint_SetSettings.
json_t* VirtualPoint_GetSettings(VirtualPoint* point) { return point != nullptr ? point->settings : nullptr; }

int VirtualPoint_SetSettings(VirtualPoint* point, json_t* settings) {
    if (point == nullptr) return -1;
    if (settings != nullptr && !json_is_object(settings)) return -2;
    // The copy is made before the old settings are released, so a failed copy leaves them in
    // force. Null resets to an empty object.
    json_t* copy = settings != nullptr ? json_deep_copy(settings) : json_object();
    if (copy == nullptr) return -3;
    json_decref(point->settings);
    point->settings = copy;
    point->saveReason = VirtualDevice_NeedSaveReason_DataChanged;
    return 0;
}

// A null destination asks whether there is any connection at all.
int VirtualPoint_IsConnected(const VirtualPoint* point, const char* destination) {
    for (const char* c : point->connections) {
        if (c == nullptr) continue;
        if (destination == nullptr || strcmp(c, destination) == 0) return 1;
    }
    return 0;
}

int VirtualPoint_Connect(VirtualPoint* point, const char* destination) {
    wrintf("VirtualPoint_Connect: %s.%s > %s", DeviceID(point), point->name, destination);
    // 1 means already connected, and nothing is marked for saving. -1 stands for two cases: no
    // free slot, or no memory for the text.
    if (VirtualPoint_IsConnected(point, destination)) return 1;
    // Takes the first free slot, which may be a gap left by VirtualPoint_Disconnect. That is why
    // every loop over the connections skips null entries instead of stopping at one.
    for (char*& slot : point->connections) {
        if (slot != nullptr) continue;
        slot = strdup_(destination);
        if (slot == nullptr) return -1;
        point->connected = 1;
        point->saveReason = VirtualDevice_NeedSaveReason_ConnectionChanged;
        return 0;
    }
    return -1;
}

int VirtualPoint_Disconnect(VirtualPoint* point, const char* destination) {
    for (char*& slot : point->connections) {
        // Matches the exact text used when connecting, so another spelling of the same destination
        // is not found and gives 1.
        if (slot == nullptr || strcmp(slot, destination) != 0) continue;
        WAllocator_Free(slot);
        slot = nullptr;
        UpdateConnected(point);
        point->saveReason = VirtualDevice_NeedSaveReason_ConnectionChanged;
        return 0;
    }
    UpdateConnected(point);
    return 1;
}

// Sets the point's own value. received is left alone, so a later VirtualPoint_GetValue that finds
// the two different copies received back over it. An equal value returns 1 and raises no flag,
// which avoids needless transmissions.
int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value) {
    if (value == nullptr) return -1;
    if (ComValue_Compare(value, &point->current) == 0) return 1;
    point->current = *value;
    point->saveReason = VirtualDevice_NeedSaveReason_ValueChanged;
    point->transmitPending = 1;
    point->updatePending = 1;
    return 0;
}

int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value) {
    wrintf("VirtualPoint_ReceivedValue(%s): %s.%s = %s", IsPulsePoint(point) ? "PULSE" : "POINT", DeviceID(point),
           point->name, VirtualPoint_ValueText(&point->received).text);
    // An input with a connection takes its value from there by polling in VirtualPoint_Work, so a
    // value given directly is refused with 2.
    if (point->direction == 0 && point->connected) return 2;
    if (IsPulsePoint(point)) {
        // The value passed in is ignored, and null is fine. A second pulse before the end moves
        // the end: with pulses at times 0 and t it falls at t + VirtualPoint_PulseMS.
        // VirtualPoint_Work must test it with the same SystemTimeMS clock, not with its now.
        point->pulseEnd = SystemTimeMS() + VirtualPoint_PulseMS;
        point->received = point->pulse;
        return 0;
    }
    if (value == nullptr) {
        wrintf("VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value\r\n");
        return -1;
    }
    if (ComValue_Compare(value, &point->received) == 0) return 1;
    if (value->type == point->current.type) {
        point->received = *value;
    } else if (ComValue_IsNumber(value) && ComValue_IsNumber(&point->current)) {
        // Numbers of different types are converted, so the point keeps its declared type whatever
        // the sender uses. The target type is set first, then ComValue_SetSmart fills in the
        // number. Any other mix of types is refused and received stays as it was.
        point->received.type = point->current.type;
        ComValue_SetSmart(&point->received, value);
    } else {
        wrintf("VirtualPoint_ReceivedValue: Type mismatch receiving value for point %s.%s\r\n", DeviceID(point),
               point->name);
        return -1;
    }
    point->saveReason = VirtualDevice_NeedSaveReason_ValueReceived;
    return 0;
}

int VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value) {
    wrintf("VirtualPoint_WriteValue: %s.%s = %s", DeviceID(point), point->name, VirtualPoint_ValueText(value).text);
    const int rc = VirtualPoint_ReceivedValue(point, value);
    // Has to follow the call, which sets its own reason for a received value; this one replaces
    // it.
    if (rc == 0) point->saveReason = VirtualDevice_NeedSaveReason_ValueWritten;
    wrintf("result: %d\r\n", rc);
    return rc;
}

// The step that makes a received value the current one. Returns 0 for a new value and 1 for an
// unchanged one; out may be null and is filled in both cases. Until this is called,
// VirtualPoint_Work goes on sending the old current value.
int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out) {
    int rc = 1;
    if (point->firstRead || ComValue_Compare(&point->received, &point->current) != 0) {
        point->current = point->received;
        point->transmitPending = 1;
        point->updatePending = 1;
        point->firstRead = 0;
        rc = 0;
    }
    if (out != nullptr) *out = point->current;
    return rc;
}

void VirtualPoint_Work(VirtualPoint* point, u64 now) {
    VirtualDevice* device = point->device;
    // pulseEnd is 0 while no pulse runs, and clearing it makes the pulse end only once.
    if (IsPulsePoint(point) && point->pulseEnd != 0 && SystemTimeMS() >= point->pulseEnd) {
        point->pulseEnd = 0;
        point->received = point->defaultValue;
        point->transmitPending = 1;
        wrintf("VirtualPoint_Work: Pulse ended for %s.%s, reverting to default value %s", DeviceID(point),
               point->name, VirtualPoint_ValueText(&point->defaultValue).text);
    }
    // The first pass only starts the timer, so the first poll comes one interval later.
    if (point->lastPoll == 0) point->lastPoll = now;
    if (point->direction == 0 && now >= point->lastPoll + VirtualPoint_PollMS) {
        for (const char* c : point->connections) {
            if (c == nullptr) continue;
            ComValue fetched;
            ComValue_Clear(&fetched);
            const int rc = VirtualDevice_ReceivePoint(device, c, &fetched);
            if (rc != 0) {
                wrintf("VirtualDevice_ReceivePoint(%s.%s) failed with error code: %d", DeviceID(point), point->name,
                       rc);
                continue;
            }
            wrintf("VirtualDevice_ReceivePoint(%s.%s) from %s: %s", DeviceID(point), point->name, c,
                   VirtualPoint_ValueText(&fetched).text);
            // Each source is compared with what the one before it left, so the last one that
            // answers decides. With received at 5 and sources giving 7 and then 5, received goes
            // to 7 and back to 5. A source that fails is skipped and keeps the earlier value.
            if (ComValue_Compare(&fetched, &point->received) != 0) {
                point->received = fetched;
                point->saveReason = VirtualDevice_NeedSaveReason_ValueReceived;
            }
        }
        // Moves on even when every source failed, which limits retries to one per interval.
        point->lastPoll = now;
    }
    // A change goes out as soon as the minimum gap has passed. Other points are also repeated
    // without a change, so a destination that missed a value gets it later; pulse points send only
    // when something is pending.
    if ((point->transmitPending && now >= point->lastTransmit + VirtualPoint_TransmitMinMS) ||
        (!IsPulsePoint(point) && now >= point->lastTransmit + VirtualPoint_TransmitRepeatMS)) {
        for (const char* c : point->connections) {
            if (c != nullptr) VirtualDevice_TransmitPoint(device, point, c, &point->current);
        }
        // The results of the transmissions are not looked at: a failed one waits for the next
        // change or repeat.
        point->lastTransmit = now;
        point->transmitPending = 0;
    }
    const bool live = VirtualManager_HasClient() != 0;
    const u64 interval = live ? VirtualPoint_UpdateLiveMS : VirtualPoint_UpdateIdleMS;
    // Without a client, repeat equals interval, so the second condition below holds as soon as the
    // first does and the point reports once per idle interval, changed or not. With a client, a
    // change goes out after the short interval and an unchanged value after the longer repeat.
    const u64 repeat = live ? VirtualPoint_UpdateLiveRepeatMS : VirtualPoint_UpdateIdleMS;
    if (now >= point->lastUpdate + interval && (point->updatePending || now >= point->lastUpdate + repeat)) {
        // A value too long for the update ring is refused whole (logged there): not retried every pass.
        const int sent = VirtualDevice_PointUpdate(device, point, nullptr, &point->current);
        // Any other result, such as a full ring, leaves the flag and the time alone, so the next
        // pass tries again.
        if (sent == 0 || sent == -3) {
            point->updatePending = 0;
            point->lastUpdate = now;
        }
    }
    const VirtualPoint_LogFunctions* log = g_VirtualPoint_Log;
    // Reached only by a point that should log but holds no series. Success sets logRetry to 0, and
    // failure moves it on by the retry time.
    if (point->logInterval != 0 && !point->logInUse && point->logRetry != 0 && now >= point->logRetry) {
        point->logRetry = SetUpLog(point) == 0 ? 0 : now + VirtualPoint_LogRetryMS;
    }
    if (point->log != nullptr && point->logInUse && log != nullptr) {
        // The first pass with a series only works out when the next sample is due, so nothing is
        // stored at once.
        if (point->nextLog == 0) point->nextLog = log->nextMonTime(point->log, now);
        if (now >= point->nextLog) {
            const int rc = log->setValue(point->log, nullptr, &point->current, 1);
            if (rc < 0) wrintf("VirtualPoint: TimeSeries_SetValue failed: %i\r\n", rc);
            // Computed after a failed store as well, so that sample is skipped and not tried again
            // on every pass.
            point->nextLog = log->nextMonTime(point->log, now);
        }
    }
}

void VirtualPoint_Dispose(VirtualPoint* point) {
    if (point == nullptr) return;
    // Released under the id that SetUpLog computed, and only if the point holds the series, so
    // each acquire is matched by one release.
    if (point->logInUse && g_VirtualPoint_Log != nullptr) g_VirtualPoint_Log->release(point->logUUID.text, 1);
    point->log = nullptr;
    point->logInUse = 0;
    json_decref(point->settings);
    // The pointers are cleared as they are freed, so a second call finds nothing left to release.
    // The structure itself is not freed here, which allows points that are not on the heap.
    point->settings = nullptr;
    WAllocator_Free(point->name);
    WAllocator_Free(point->unit);
    point->name = nullptr;
    point->unit = nullptr;
    for (char*& slot : point->connections) {
        WAllocator_Free(slot);
        slot = nullptr;
    }
    point->connected = 0;
}

// For points made by VirtualPoint_InitializePtr. Takes the address of the pointer so that the
// caller's copy becomes null; other copies, such as one in a device's list, must be removed by
// their holder.
void VirtualPoint_DisposePtr(VirtualPoint** point) {
    if (point == nullptr || *point == nullptr) return;
    VirtualPoint_Dispose(*point);
    WAllocator_Free(*point);
    *point = nullptr;
}
