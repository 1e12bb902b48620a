// 608 ZLKBokning: polls a booking server by HTTP POST for the next booking of an
// object and turns it into timing outputs and a setpoint. One request at a time;
// the outputs are recomputed from the last answer on every pulse.
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/WebBlocks.h"
#include "VanuCore/logics/blocks/ZLKBokningReply.h"
#include "VanuCore/net/wHTTPClient.h"

namespace {

// Marks "no time" in start and end. It has to be tested before any comparison with the clock,
// because as a plain number it would look like a booking far in the future.
constexpr u32 kNone = 4294967295u;

// Holds three kinds of state: input pointers that stay null while unwired, output values whose
// addresses are handed out, and the last server answer (title, start, end, heat), from which
// Outputs derives the rest.
struct ZLKBokning {
    LogicsBlock* block;
    double* setpHigh;
    double* setpLow;
    double* setpClean;
    // Index 0 to 4 holds the pins Setpoint1 to Setpoint5.
    double* setpoint[5];
    double* setpMax;
    u8 hasBooking;
    u8 active;
    double timeToStart;
    double timeToEnd;
    wString nextTitle;
    double nextSetpoint;
    wString infoText;
    wString address;
    double port;
    wString url;
    double updateInterval;
    wString uuidText;
    u32 nextPoll;  // monotonic s
    u8 booking;
    wString title;
    u32 start;  // epoch s; kNone none
    u32 end;
    // Above 0 it is the setpoint itself; otherwise it is a code that Selected maps to an input.
    i32 heat;
    // Null when idle. Set with pending 1 while a request runs; set with pending 0 when it has
    // ended and the next Work pass may release it.
    wHTTPClient* client;
    u8 pending;
};

void SetText(wString* s, const char* text) {
    if (wString_Compare(s, text) != 0) wString_Set(s, text);
}

// Hands out addresses inside the instance, so the instance must not move while the pins are in
// use.
int Logics_ZLKBokning_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* z = static_cast<ZLKBokning*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "HasBooking")) *out = &z->hasBooking;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = &z->active;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToStart")) *out = &z->timeToStart;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToEnd")) *out = &z->timeToEnd;
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "NextTitle")) *out = &z->nextTitle;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "NextSetpoint")) *out = &z->nextSetpoint;
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "InfoText")) *out = &z->infoText;
    else return 0;
    return 1;
}

// Hands out the address of the pointer field, not of a value, so the caller can wire the input
// later.
int Logics_ZLKBokning_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* z = static_cast<ZLKBokning*>(p);
    if (kind == nullptr || strcmp(kind, LogicsPinKind_DEC) != 0 || name == nullptr) return 0;
    double** slot = nullptr;
    if (strcmp(name, "SetpHigh") == 0) slot = &z->setpHigh;
    else if (strcmp(name, "SetpLow") == 0) slot = &z->setpLow;
    else if (strcmp(name, "SetpClean") == 0) slot = &z->setpClean;
    else if (strcmp(name, "SetpMax") == 0) slot = &z->setpMax;
    else if (strncmp(name, "Setpoint", 8) == 0 && name[8] >= '1' && name[8] <= '5' && name[9] == '\0')
        slot = &z->setpoint[name[8] - '1'];
    else return 0;
    *out = reinterpret_cast<void**>(slot);
    return 1;
}

// Needs SetpHigh wired, since it is read at once; Outputs checks that before calling. The other
// inputs may be unwired and then fall back to SetpHigh.
double Selected(const ZLKBokning* z) {
    const double high = *z->setpHigh;
    auto pick = [high](const double* input) { return input != nullptr ? *input : high; };
    // A direct setpoint is capped by SetpMax when that is wired: heat 25 with SetpMax 22 gives 22.
    if (z->heat > 0) {
        const float heat = static_cast<float>(z->heat);
        if (z->setpMax != nullptr && static_cast<float>(*z->setpMax) < heat) return static_cast<float>(*z->setpMax);
        return heat;
    }
    // Codes -4 down to -8 select Setpoint1 to Setpoint5, so -6 reads index 2.
    switch (z->heat) {
        case -8: return pick(z->setpoint[4]);
        case -7: return pick(z->setpoint[3]);
        case -6: return pick(z->setpoint[2]);
        case -5: return pick(z->setpoint[1]);
        case -4: return pick(z->setpoint[0]);
        case -3: return pick(z->setpClean);
        case -1: return pick(z->setpLow);
        default: return high;  // -2, 0 and below -8
    }
}

// Derives the outputs from the stored answer and the given time, without network access. With now
// 1000, start 1600 and end 5200, TimeToStart is 600, TimeToEnd is 4200 and Active is 0. At now
// 2000 the booking is active and TimeToEnd is 3200.
void Outputs(ZLKBokning* z, u32 now) {
    // An end before its start is no booking.
    if (z->start == kNone || z->end == kNone || z->end < z->start || (z->start < now && z->end < now)) {
        z->hasBooking = 0;
        z->active = 0;
        z->timeToStart = z->timeToEnd = 4294967295.0;
        SetText(&z->nextTitle, "Ingen bokning");
        // Only a well-formed booking that is already over returns the setpoint to SetpHigh and
        // empties the text.
        if (z->start != kNone && z->end != kNone && z->end >= z->start) {
            if (z->setpHigh != nullptr) z->nextSetpoint = *z->setpHigh;
            wString_Clear(&z->infoText);
        }
        return;
    }
    wString info;
    if (wString_Initialize(&info, 32) != 0) return;
    z->hasBooking = 1;
    SetText(&z->nextTitle, z->title.text);
    // The comparison is strict: in the very second of the start the booking still counts as
    // waiting, with TimeToStart 0.
    if (z->start < now) {
        z->active = 1;
        z->timeToStart = 0;
        z->timeToEnd = z->end - now;
        wString_Put(&info, "Avslutas om ");
        time_PrintFromSeconds(&info, z->end - now);
    } else {
        z->active = 0;
        z->timeToStart = z->start - now;
        z->timeToEnd = z->end - now;
        wString_Put(&info, "Bokad om: ");
        time_PrintFromSeconds(&info, z->start - now);
        if (z->setpHigh != nullptr) z->nextSetpoint = Selected(z);
    }
    SetText(&z->infoText, info.text);
    wString_Dispose(&info);
}

// Clearing the client pointer also makes PostStatus ignore later events from that client, because
// it compares against this field.
void Release(ZLKBokning* z) {
    if (z->client != nullptr) wHTTPClient_Dispose(z->client);
    z->client = nullptr;
    z->pending = 0;
}

// The body {"method":"getNext","uuid":...} with the uuid as a JSON string.
int Body(const ZLKBokning* z, wString* body) {
    wString id;
    if (wString_Initialize(&id, 40) != 0) return -1;
    // Escaping works on a copy, so uuidText keeps its raw form for the next poll. The first
    // failing step skips the rest and its code is returned.
    int rc = wString_Set(&id, z->uuidText.text);
    if (rc == 0) rc = wString_ToJSONSafe(&id);
    if (rc == 0) rc = wString_sprintf(body, "{\"method\":\"getNext\",\"uuid\":\"%s\"}", id.text);
    wString_Dispose(&id);
    return rc;
}

// Starts one request. Work has already set nextPoll a full interval ahead, so the early returns
// wait that long, while a failed client setup or POST shortens the wait to 10 s.
void Poll(ZLKBokning* z, u32 m) {
    if (z->uuidText.length == 0) {
        wrintf("Warning! No Schedule-UUID set for Logics_ZLKBokning!\r\n");
        return;
    }
    const u32 port = FloatConvert_ToUInt32(z->port);
    // The port range is checked before the cast to u16, which would otherwise wrap: 65616 would
    // become 80.
    if (!Logics_ZLKBokning_ValidHost(z->address.text) || port < 1 || port > 65535 ||
        !Logics_ZLKBokning_ValidPath(z->url.text)) {
        wrintf("Logics_ZLKBokning: Address, Port or URL not usable: no request\r\n");
        return;
    }
    wString body;
    if (wString_Initialize(&body, 512) != 0 || Body(z, &body) != 0) {
        wString_Dispose(&body);
        wrintf("Warning! Out of memory. Could not allocate data for POST-string for Logics_ZLKBokning_Work!\r\n");
        return;
    }
    wHTTPClient* client = nullptr;
    if (wHTTPClient_Initialize(z->address.text, static_cast<u16>(port), &client) != 0) {
        z->nextPoll = m + 10;
        wString_Dispose(&body);
        return;
    }
    // Must be stored before the POST, since PostStatus drops events from a client that is not the
    // block's current one.
    z->client = client;
    wrintf("Logics_ZLKBokning_Post: \"%s\"\r\n", body.text);
    if (wHTTPClient_POST(client, z->url.text, body.text, Logics_ZLKBokning_PostStatus, 20, z) == 0) {
        z->pending = 1;
    } else {
        z->pending = 0;  // released on the next pass
        z->nextPoll = m + 10;
    }
    wString_Dispose(&body);
}

// Refreshes the outputs first, so the countdown goes on while a request runs or fails. Then it
// releases a finished client, and only after that considers a new poll.
void Logics_ZLKBokning_Work(void* p, double, int) {
    auto* z = static_cast<ZLKBokning*>(p);
    Outputs(z, SystemTime());
    if (!z->pending && z->client != nullptr) Release(z);
    const u32 m = SystemMonotonic();
    if (m < z->nextPoll) return;
    // A client left here still has its request running, so the poll is put off by 10 s instead of
    // starting a second one.
    if (z->client != nullptr) {
        z->nextPoll = m + 10;
        return;
    }
    // Set before Poll, which may overwrite it. At m 1000 with interval 300 the next poll is at
    // 1300, or at 1010 when the POST could not be started.
    z->nextPoll = m + FloatConvert_ToUInt32(z->updateInterval);
    Poll(z, m);
}

void Logics_ZLKBokning_Dispose(void* p) {
    auto* z = static_cast<ZLKBokning*>(p);
    // The client's task frees it without calling back.
    Release(z);
    wString* texts[] = {&z->nextTitle, &z->infoText, &z->address, &z->url, &z->uuidText, &z->title};
    for (wString* s : texts) wString_Dispose(s);
    WAllocator_Free(z);
}

}  // namespace

// Accepts 1 to 255 characters from a fixed set of letters, digits, dot, hyphen and colon. Spaces,
// slashes and line breaks therefore cannot get into the host.
int Logics_ZLKBokning_ValidHost(const char* host) {
    if (host == nullptr || host[0] == '\0' || strlen(host) > 255) return 0;
    for (const char* c = host; *c != '\0'; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
              *c == '-' || *c == ':'))
            return 0;
    return 1;
}

// Requires a leading slash and at most 1024 bytes, without spaces or control characters. The
// unsigned cast lets bytes from 0x80 up pass; as signed chars they would be negative and be
// refused.
int Logics_ZLKBokning_ValidPath(const char* path) {
    if (path == nullptr || path[0] != '/' || strlen(path) > 1024) return 0;
    for (const char* c = path; *c != '\0'; c++)
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7F) return 0;
    return 1;
}

// Updates only the stored answer; the next Outputs call shows it. A reply that cannot be parsed,
// lacks an integer "success" or reports a server error leaves the previous answer in force.
int Logics_ZLKBokning_ApplyReply(void* instance, const char* text, size_t length) {
    auto* z = static_cast<ZLKBokning*>(instance);
    Logics_ZLKBokning_Reply r;
    if (text == nullptr || Logics_ZLKBokning_ParseReply(text, length, &r) != 0 || !r.hasSuccess) return 0;
    if (r.success == 1) {
        // Both times go to kNone, which sends Outputs into its no-booking branch.
        z->start = z->end = kNone;
        z->booking = 0;
        SetText(&z->title, "Ingen bokning");
    } else if (r.success == 0) {
        if (r.hasTitle) SetText(&z->title, r.title);
        if (r.hasStartEnd) {
            z->booking = 1;
            z->start = r.start;
            z->end = r.end;
            if (z->title.length == 0) wString_Set(&z->title, "Extern bokning");
        } else {
            wrintf("Logics_ZLKBokning: Server responded with no \"start\"-node or no \"end\"-node!\r\n");
        }
        z->heat = r.heat;
    } else {
        wrintf("Logics_ZLKBokning: Failed to fetch data. Server responded with error: %i\r\n", r.success);
    }
    return 0;
}

// Each ending only clears pending; the client itself is released by the next Work pass. A timeout
// keeps the last answer.
int Logics_ZLKBokning_PostStatus(wHTTPClient* client, int event, void* user) {
    auto* z = static_cast<ZLKBokning*>(user);
    // A client the block has let go of reports into nothing.
    if (z == nullptr || client == nullptr || z->client != client) return 0;
    // Checked while data arrives, so an endless reply is cut off early. The client is not touched
    // after Release.
    if (event == wHTTPClient_EVENT_DATA && client->response.length > Logics_ZLKBokning_MaxReply) {
        wrintf("Logics_ZLKBokning_PostStatus: reply larger than %u bytes, dropped\r\n",
               static_cast<unsigned>(Logics_ZLKBokning_MaxReply));
        Release(z);
    } else if (event == wHTTPClient_EVENT_RESPONSE) {
        z->pending = 0;
        // The length is tested again on completion, before the text is logged or parsed.
        if (client->response.length > Logics_ZLKBokning_MaxReply) {
            wrintf("Logics_ZLKBokning_PostStatus: reply larger than %u bytes, dropped\r\n",
                   static_cast<unsigned>(Logics_ZLKBokning_MaxReply));
            return 0;
        }
        wrintf("%s\r\n", client->response.text);
        Logics_ZLKBokning_ApplyReply(z, client->response.text, client->response.length);
    } else if (event == wHTTPClient_STATUS_TIMEOUT) {
        z->pending = 0;
        wrintf("Logics_ZLKBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n");
    }
    return 0;
}

int Logics_ZLKBokning_Initialize(LogicsBlock* block, void** instance) {
    auto* z = static_cast<ZLKBokning*>(WAllocator_Alloc(sizeof(ZLKBokning)));
    if (z == nullptr) return -1;
    // The zero fill matters to the failure path below, which disposes all six strings, including
    // those not yet initialised.
    memset(z, 0, sizeof(*z));
    z->block = block;
    wString* texts[] = {&z->nextTitle, &z->infoText, &z->address, &z->url, &z->uuidText, &z->title};
    for (wString* s : texts) {
        if (wString_Initialize(s, s == &z->title ? 33 : 16) != 0) {
            for (wString* t : texts) wString_Dispose(t);
            WAllocator_Free(z);
            return -1;
        }
    }
    block->ops = {Logics_ZLKBokning_GetOutputPtr, Logics_ZLKBokning_GetInputPtr, Logics_ZLKBokning_Work,
                  Logics_ZLKBokning_Dispose};
    block->cycleDivider = 1;
    // Defaults go in before the constants are read, because the results of the two numeric reads
    // are not checked.
    z->port = 80.0;
    z->updateInterval = 300.0;
    // Zero would read as a booking long over, not as none.
    z->start = z->end = kNone;
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Address", &text) != 0) wString_Set(&z->address, text);
    text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "URL", &text) != 0) wString_Set(&z->url, text);
    text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "UUID", &text) != 0) wString_Set(&z->uuidText, text);
    LogicsBlock_GetConstant_WLDEC(block, "Port", &z->port);
    LogicsBlock_GetConstant_WLDEC(block, "UpdateInterval", &z->updateInterval);
    // The first poll comes no earlier than 2 s after creation.
    z->nextPoll = SystemMonotonic() + 2;
    *instance = z;
    return 0;
}
