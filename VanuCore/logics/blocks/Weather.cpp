// 1601 Weather: the current outdoor temperature at the configured location from
// the forecast service over HTTPS. Fetches are timed on the monotonic clock; the
// wall clock only dates the reading and decides when it is stale. A request in
// flight holds a small record of its own, so a reply after the block is gone
// touches nothing.
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/Random.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/WebBlocks.h"
#include "VanuCore/net/SimpleHTTPClient.h"

namespace {

struct Weather;

// Ties one HTTP request to its block. Fetch allocates it and the callback frees it after the final
// event, so it can outlive the block.
struct WeatherRequest {
    Weather* owner;  // null once the block is gone or has moved on
};

// time is the reading's own epoch second and interval the seconds it stands for; together they
// decide staleness and the next fetch. valid and error are independent: a failed fetch sets error
// but leaves a recent reading valid.
struct Weather {
    LogicsBlock* block;
    void* timeIn;          // no effect
    void* displacementIn;  // no effect
    double output;
    double time;
    double interval;
    double probability;
    u8 valid;
    u8 error;
    u32 type;
    u32 mode;
    double displacement;
    double nextFetch;      // monotonic s
    double nextFetchWall;  // the same as wall-clock seconds
    // The newest request still awaiting its reply, else null. It is not freed through this
    // pointer.
    WeatherRequest* request;
};

double MonotonicS() { return static_cast<double>(SystemMonotonicMS()) / 1000.0; }
double WallS() { return static_cast<double>(SystemTimeMS() / 1000u); }

// Both clocks get the same delay. Work compares only the monotonic one, so setting the wall clock
// does not move a fetch.
void SetNextFetch(Weather* w, double delayS) {
    w->nextFetch = MonotonicS() + delayS;
    w->nextFetchWall = WallS() + delayS;
}

// Leaves output and valid alone; the old reading lasts until Work finds it stale.
void SetError(Weather* w) {
    w->error = 1;
    LogicsBlock_SetStorage_Bool(w->block, "Error", 1);
}

int Logics_Weather_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* w = static_cast<Weather*>(p);
    // Built on each call because the slots are addresses inside this instance.
    const struct {
        const char* kind;
        const char* name;
        void* slot;
    } pins[] = {{LogicsPinKind_DEC, "Output", &w->output},   {LogicsPinKind_DEC, "Time", &w->time},
                {LogicsPinKind_DEC, "Interval", &w->interval}, {LogicsPinKind_DEC, "Probability", &w->probability},
                {LogicsPinKind_BOOL, "Valid", &w->valid},    {LogicsPinKind_BOOL, "Error", &w->error}};
    for (const auto& pin : pins) {
        if (kind != nullptr && name != nullptr && strcmp(kind, pin.kind) == 0 && strcmp(name, pin.name) == 0) {
            *out = pin.slot;
            return 1;
        }
    }
    return 0;
}

// Found by name alone, whatever kind is asked for.
int Logics_Weather_GetInputPtr(void* p, const char*, const char* name, void*** out) {
    auto* w = static_cast<Weather*>(p);
    if (name == nullptr) return 0;
    if (strcmp(name, "Time") == 0) *out = &w->timeIn;
    else if (strcmp(name, "TimeDisplacement") == 0) *out = &w->displacementIn;
    else return 0;
    return 1;
}

// The forecast host: a host name or address with an optional port.
bool HostUsable(const char* host) {
    // Checked because the host goes into the URL as it stands: a slash, a question mark or an @
    // would change what follows it.
    if (host == nullptr || host[0] == '\0' || strlen(host) > 255) return false;
    for (const char* c = host; *c != '\0'; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
              *c == '-' || *c == ':'))
            return false;
    return true;
}

// Each early return leaves the retry to Work, which has already scheduled the next attempt.
void Fetch(Weather* w) {
    json_t* config = nullptr;
    if (VanuCore_ReadConfig(&config) != 0 || config == nullptr) {
        wrintf("Logics_Weather_Work: Failed to read data from config\r\n");
        json_decref(config);
        return;
    }
    const json_t* location = JSON_getObject(config, "location");
    if (!json_is_object(location)) {
        wrintf("Logics_Weather_Work: Failed to get location from config\r\n");
        json_decref(config);
        return;
    }
    const double lat = JSON_getDouble(location, "lat", 0.0);
    const double lon = JSON_getDouble(location, "lon", 0.0);
    // 0.0 is the default for a missing value, so a coordinate of exactly 0 is refused as well.
    if (lat == 0.0 || lon == 0.0 || !std::isfinite(lat) || !std::isfinite(lon)) {
        wrintf("Logics_Weather_Work: Failed to get valid lat/lon from config\r\n");
        json_decref(config);
        return;
    }
    // The string belongs to config, which must therefore be kept until the URL has been written.
    const char* host = JSON_getString(config, "services/weatherHost", Logics_Weather_DefaultHost);
    if (!HostUsable(host)) {
        wrintf("Logics_Weather_Work: services/weatherHost \"%s\" is not a host, using %s\r\n", host,
               Logics_Weather_DefaultHost);
        host = Logics_Weather_DefaultHost;
    }
    SimpleHTTPClient_Config c;
    memset(&c, 0, sizeof(c));
    // Four decimals are sent, so 52.51999 becomes 52.5200.
    snprintf(c.url, sizeof(c.url), "https://%s/v1/forecast?latitude=%2.4f&longitude=%2.4f&current=temperature_2m",
             host, lat, lon);
    json_decref(config);
    wrintf("Weather url: %s\r\n", c.url);
    auto* request = static_cast<WeatherRequest*>(WAllocator_Alloc(sizeof(WeatherRequest)));
    if (request == nullptr) return;
    request->owner = w;
    c.user = request;
    c.callback = Logics_Weather_Callback;
    c.timeout_ms = 10000;
    if (SimpleHTTPClient_GET(&c) != 0) {
        // The request did not start, so the record is released here and not by the callback.
        WAllocator_Free(request);
        return;
    }
    // A reply still missing is left to arrive into nothing.
    if (w->request != nullptr) w->request->owner = nullptr;
    // Reached only after a successful start: if the new request fails to start, an older one keeps
    // its owner and can still deliver.
    w->request = request;
}

// Until the fetch is due a pass only checks the age of the reading.
void Logics_Weather_Work(void* p, double, int) {
    auto* w = static_cast<Weather*>(p);
    const double t = WallS();
    if (w->nextFetch > MonotonicS()) {
        // A reading from 12:00 with an interval of 900 s turns invalid once the wall clock passes
        // 12:15. Output keeps its value.
        if (w->valid && w->time + w->interval < t) {
            wrintf("Logics_Weather_Work: Data is stale, setting Valid to false. Time since last update: %f seconds\r\n",
                   t - w->time);
            w->valid = 0;
            LogicsBlock_SetStorage_Bool(w->block, "Valid", 0);
        }
        return;
    }
    // Set before the fetch, so whatever goes wrong is tried again after 60 s. A good reply
    // replaces this with its own delay.
    SetNextFetch(w, 60.0);
    Fetch(w);
}

void Logics_Weather_Dispose(void* p) {
    auto* w = static_cast<Weather*>(p);
    // The record is left for the callback to free, which then finds no owner.
    if (w->request != nullptr) w->request->owner = nullptr;
    WAllocator_Free(w);
}

}  // namespace

// Takes the time and interval first, then the temperature. Those two stay updated and stored even
// when the temperature is missing and the result is -1.
int Logics_Weather_ApplyReply(void* instance, const char* body, u64) {
    auto* w = static_cast<Weather*>(instance);
    json_error_t error;
    json_t* reply = body != nullptr ? json_loads(body, 0, &error) : nullptr;
    if (reply == nullptr) {
        wrintf("Logics_Weather_Callback: Failed to parse JSON response\r\n");
        SetError(w);
        return -1;
    }
    const json_t* current = json_object_get(reply, "current");
    if (!json_is_object(current)) {
        wrintf("Logics_Weather_Callback: Failed to get 'current' object from JSON response\r\n");
        SetError(w);
        json_decref(reply);
        return -1;
    }
    int rc = 0;
    // Points into reply, so it must be used before the json_decref below.
    const char* time = json_string_value(json_object_get(current, "time"));
    if (time != nullptr) {
        DateTimeMS at;
        if (DateTimeMS_ParseCustom(&at, time, 1, "%Y-%m-%dT%H:%M") != 0) {
            wrintf("Logics_Weather_Callback: Failed to parse time string: %s\r\n", time);
            SetError(w);
            rc = -1;
        } else {
            w->time = std::ceil(static_cast<double>(at.epoch) / 1000.0);
            LogicsBlock_SetStorage_WLDEC(w->block, "Time", w->time);
        }
    }
    const json_t* interval = json_object_get(current, "interval");
    if (json_is_integer(interval) && json_integer_value(interval) > 0) {
        const json_int_t i = json_integer_value(interval);
        // At least 60 s, so a tiny interval cannot make each reading stale almost at once.
        w->interval = static_cast<double>(i < 60 ? 60 : i);
        LogicsBlock_SetStorage_WLDEC(w->block, "Interval", w->interval);
    }
    const json_t* temperature = json_object_get(current, "temperature_2m");
    // -100 marks a missing or non-numeric temperature, so a real value of -100 or less is refused
    // too.
    const double value = json_is_number(temperature) ? json_number_value(temperature) : -100.0;
    json_decref(reply);
    // Written as a negated comparison so that NaN fails as well.
    if (!(value > -100.0) || !std::isfinite(value)) {
        SetError(w);
        return -1;
    }
    w->output = value;
    LogicsBlock_SetStorage_WLDEC(w->block, "Output", w->output);
    const double wall = WallS();
    // Aims at the moment the reading expires: taken at 12:00 with 900 s and received at 12:03, it
    // gives 720 s. Received at 12:20 it gives -300, which becomes 60.
    double delay = w->time + w->interval - wall;
    if (!(delay >= 60.0)) delay = 60.0;
    SetNextFetch(w, delay);
    w->valid = 1;
    LogicsBlock_SetStorage_Bool(w->block, "Valid", 1);
    w->error = 0;
    LogicsBlock_SetStorage_Bool(w->block, "Error", 0);
    return rc;
}

void Logics_Weather_Callback(void* user, int event, SimpleHTTPClient* client) {
    // Progress is not the end of the request, so the record must survive it. The first event of
    // another kind frees it.
    if (event == SimpleHTTPClient_Event_Progress) return;
    auto* request = static_cast<WeatherRequest*>(user);
    Weather* w = request != nullptr ? request->owner : nullptr;
    // An owner is present only on the block's newest request, so this clears the right pointer
    // before the record goes.
    if (w != nullptr) w->request = nullptr;
    WAllocator_Free(request);
    // Tested after the free, so a record whose block is gone is released too.
    if (w == nullptr) return;
    if (event == SimpleHTTPClient_Event_Error) {
        wrintf("Error: %s\r\n", SimpleHTTPClient_GetErrorString(client));
        SetError(w);
        return;
    }
    const char* body = client != nullptr ? reinterpret_cast<const char*>(Buffer_GetReadPtr(&client->response)) : nullptr;
    wrintf("Response: %s\r\n", body != nullptr ? body : "");
    Logics_Weather_ApplyReply(w, body, SystemMonotonicMS());
}

double Logics_Weather_NextFetchWall(void* instance) { return static_cast<Weather*>(instance)->nextFetchWall; }

int Logics_Weather_Initialize(LogicsBlock* block, void** instance) {
    auto* w = static_cast<Weather*>(WAllocator_Alloc(sizeof(Weather)));
    if (w == nullptr) return -1;
    memset(w, 0, sizeof(*w));
    w->block = block;
    // Holds until the storage or a reply supplies another interval.
    w->interval = 900.0;
    block->ops = {Logics_Weather_GetOutputPtr, Logics_Weather_GetInputPtr, Logics_Weather_Work, Logics_Weather_Dispose};
    block->cycleDivider = 1;
    LogicsBlock_GetConstant_ENUM(block, "Type", &w->type);
    LogicsBlock_GetConstant_ENUM(block, "Mode", &w->mode);
    LogicsBlock_GetConstant_WLDEC(block, "TimeDisplacement", &w->displacement);
    const char* numbers[] = {"Output", "Time", "Interval", "Probability"};
    double* slots[] = {&w->output, &w->time, &w->interval, &w->probability};
    // The last reading is restored so the outputs have values before the first fetch; Work drops
    // Valid if it has aged too far meanwhile.
    for (int i = 0; i < 4; i++) LogicsBlock_GetStorage_WLDEC(block, numbers[i], slots[i]);
    LogicsBlock_GetStorage_Bool(block, "Valid", &w->valid);
    LogicsBlock_GetStorage_Bool(block, "Error", &w->error);
    // Without this nextFetch would be 0 and the first pass would fetch at once. The random 60 to
    // 120 s spreads blocks that start together.
    SetNextFetch(w, getRandomFloat(60.0f, 120.0f));
    *instance = w;
    return 0;
}
