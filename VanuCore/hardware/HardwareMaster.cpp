/*
 * Three callers share one HardwareMaster: the worker steps the board line through
 * HardwareMaster_Work, the cloud session hands requests to HardwareMaster_MessageReceived, and the
 * scheduler starts a time query that ends in HardwareMaster_NTP_Callback. Each gets the master as
 * its context, so the struct must outlive those registrations, which HardwareMaster_Dispose takes
 * back. The Hardware is borrowed: it is used here but not freed. Time flows one way, from NTP to
 * the board's clock and from the board's clock to the system clock.
 */
#include "VanuCore/hardware/HardwareMaster.h"

#include <jansson.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/Scheduler.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/Hardware.h"
#include "VanuCore/net/NTPClient.h"

namespace {

constexpr char kClockName[] = "INT/RTC";

// A text member of the core configuration, or "" when it is missing or not a text.
const char* ConfigText(const char* name) {
    // The text returned is borrowed from the configuration and must not be freed; AddText copies
    // it into the message straight away.
    const json_t* value = g_VanuCore.config != nullptr ? json_object_get(g_VanuCore.config, name) : nullptr;
    return json_is_string(value) ? json_string_value(value) : "";
}

// Appends a text cut to the field's bound (at a UTF-8 boundary) and its NUL.
int AddText(Buffer* b, const char* text) {
    size_t n = strlen(text);
    // A text of exactly 200 bytes passes whole. In a longer one, text[200] is the first byte
    // dropped: if it is a UTF-8 continuation byte, the cut moves back to the start of that
    // character. A two-byte character at 199 and 200 therefore gives n = 199, and no half
    // character is sent.
    if (n > HardwareMaster_DiscoverTextMax) {
        n = HardwareMaster_DiscoverTextMax;
        while (n > 0 && (static_cast<u8>(text[n]) & 0xC0) == 0x80) n--;
    }
    const u8 nul = 0;
    return Buffer_AddBuffer(b, text, static_cast<u32>(n)) | Buffer_AddBuffer(b, &nul, 1);
}

// Builds and sends the reply to one "Discover". The payload is at most 419 bytes: a version byte,
// 16 ID bytes and two texts of up to 200 bytes with a NUL each. Until the send succeeds the
// response belongs to this function, so a failed append or send destroys it; after a successful
// send it is not touched again.
void Answer(HardwareMaster* master, ComMessage* request) {
    ComMessage* response = nullptr;
    if (wComSession_CreateResponseMessage(master->session, -1, request, &response) != 0 || response == nullptr) {
        wrintf("Failed to create reponse message!\r\n");
        return;
    }
    // Without a Hardware the reply still goes out, with sixteen zero bytes in place of the ID.
    static const u8 zero[16] = {};
    const u8* id = master->hardware != nullptr ? master->hardware->hardwareID : zero;
    // The results are OR-ed together, so one failed append leaves rc nonzero and the single check
    // below catches it.
    int rc = Buffer_AddUInt8(&response->buffer, 1) | Buffer_AddBuffer(&response->buffer, id, 16);
    rc |= AddText(&response->buffer, ConfigText("name"));
    rc |= AddText(&response->buffer, ConfigText("area"));
    if (rc != 0) {
        wrintf("Failed to create reponse message!\r\n");
        wComSession_DestroyMessage(master->session, response);
        return;
    }
    rc = wComSession_SendMessage(master->session, response, HardwareMaster_AnswerTimeoutMS, 1, nullptr, nullptr);
    if (rc != 0) {
        wrintf("wComSession_SendMessage: %i\r\n", rc);
        wComSession_DestroyMessage(master->session, response);
    }
}

// Subtracts the smaller time from the larger, because an unsigned difference the other way would
// wrap to a huge value. A gap of exactly 4000 ms still counts as equal; 4001 does not.
bool FarApart(u64 a, u64 b) { return (a > b ? a - b : b - a) > HardwareMaster_ClockToleranceMS; }

}  // namespace

int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware) {
    memset(master, 0, sizeof(*master));
    master->hardware = hardware;
    int result = 0;
    wComDevice* device = g_CloudNetwork != nullptr ? g_CloudNetwork->device : nullptr;
    ComValue function;
    ComValue channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_SetString(&function, "Hardware", 0);
    ComValue_SetUInt8(&channel, 1);
    // With no cloud network there is no device to hold a session, so the result is -1, but setup
    // goes on to the task and the timer. The later -2 is set only while the result is still 0, so
    // a missing session hides a missing task.
    if (device == nullptr ||
        wComDevice_CreateSession(device, HardwareMaster_SessionUUID, &function, &channel, nullptr, &master->session) !=
            0 ||
        master->session == nullptr) {
        master->session = nullptr;
        result = -1;
    } else {
        master->session->funcOut.context = master;
        master->session->funcOut.MessageReceived = HardwareMaster_MessageReceived;
    }
    master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
    if (master->task == nullptr && result == 0) result = -2;
    Scheduler_New(master, HardwareMaster_SchedulerTask, HardwareMaster_ClockCheckMS, SCHEDULER_FLAG_REPEAT);
    return result;
}

int HardwareMaster_InitializePtr(Hardware* hardware, HardwareMaster** out) {
    if (out == nullptr) return -1;
    auto* master = static_cast<HardwareMaster*>(WAllocator_Alloc(sizeof(HardwareMaster)));
    if (master == nullptr) return -1;
    // Stricter than HardwareMaster_Initialize: a missing session alone undoes everything here,
    // including the task and timer already made. *out is written only on success.
    if (HardwareMaster_Initialize(master, hardware) != 0) {
        HardwareMaster_Dispose(master);
        WAllocator_Free(master);
        return -2;
    }
    *out = master;
    return 0;
}

void HardwareMaster_Dispose(HardwareMaster* master) {
    if (master == nullptr) return;
    // The timer was registered under the master's address, so the same address removes it. This
    // must come before the memory is freed, or the next hourly run would get a dead pointer.
    Scheduler_Remove(master);
    if (master->session != nullptr) {
        // The session is destroyed through the network's current device, or through the one it
        // recorded itself when the global network is gone. With neither, it is disposed directly.
        wComDevice* device = g_CloudNetwork != nullptr ? g_CloudNetwork->device : master->session->device;
        wComSession_RemoveCallbacks(master->session, master);
        if (device != nullptr) wComDevice_DestroySession(device, master->session);
        else wComSession_Dispose(master->session);
    }
    master->session = nullptr;
    if (master->task != nullptr) StateMachineWorker_DeleteTask(master->task);
    master->task = nullptr;
    master->hardware = nullptr;
}

void HardwareMaster_DisposePtr(HardwareMaster** master) {
    if (master == nullptr || *master == nullptr) return;
    HardwareMaster_Dispose(*master);
    WAllocator_Free(*master);
    *master = nullptr;
}

void HardwareMaster_Work(StateMachineTask* task, u64 nowMS) {
    auto* master = static_cast<HardwareMaster*>(task->context);
    if (master == nullptr || master->hardware == nullptr) return;
    if (master->hardware->link != nullptr) wComLink_Work(master->hardware->link, nowMS);
    Hardware_Work(master->hardware, nowMS);
}

int HardwareMaster_MessageReceived(void* context, ComMessage* message, u64 nowMS) {
    (void)nowMS;
    auto* master = static_cast<HardwareMaster*>(context);
    if (!wComSession_MethodIs(message, "Discover")) {
        ComMessage_Print("HardwareMaster_MessageReceived", message);
        return 0;
    }
    u8 version = 0;
    // A "Discover" that is empty or has a version other than 1 gets no reply, yet still returns 1
    // because the method was recognised.
    if (Buffer_ReadUInt8(&message->buffer, &version) != 0 || version != 1) return 1;
    Answer(master, message);
    return 1;
}

void HardwareMaster_SchedulerTask(void* master, u64, u64, u64) {
    const int rc = NTPClient_Get(nullptr, master, HardwareMaster_NTP_Callback);
    wrintf("NTPClient_Get: %i\r\n", rc);
}

// Runs two separate corrections, each only when the gap exceeds 4000 ms. Say the system is at
// 1,000,000, the board at 1,005,000 and NTP at 1,010,000: the system is set to 1,005,000, then the
// board to 1,010,000. The system does not get the NTP time in this call; it can follow the
// corrected board at a later check.
void HardwareMaster_NTP_Callback(NTPClient* client, u64 nowMS, int failed, void* context, u64 ntpTimeMS) {
    (void)client;
    (void)nowMS;
    auto* master = static_cast<HardwareMaster*>(context);
    Peripheral* clock = Hardware_SearchPeripheralByName(g_Hardware, kClockName);
    if (clock == nullptr) {
        wrintf("NTPClient_Event_Response: INT/RTC Peripheral not found!\r\n");
        return;
    }
    ComValue board;
    const bool haveBoard = Peripheral_GetValue(clock, ComValue_Type_UI64, &board, 1) == 0;
    if (haveBoard) {
        char text[64];
        wrintf("Remote time: %s\r\n", ms_time_to_string(nullptr, board.value.ui64, 0, text, sizeof(text)));
        const u64 system = SystemTimeMS();
        if (FarApart(system, board.value.ui64)) {
            SetSystemTimeMS(&board.value.ui64);
            wrintf("RTC: Synced local time to remote time\r\n");
        }
    }
    // Tested only here, after the board-to-system step, so a failed NTP query still lets the
    // system clock follow the board.
    if (failed) return;
    char text[64];
    wrintf("NTP time: %s\r\n", ms_time_to_string(nullptr, ntpTimeMS, 0, text, sizeof(text)));
    // Without a board time there is nothing to compare: the board's clock is left
    // until it reports one.
    if (!haveBoard || !FarApart(ntpTimeMS, board.value.ui64)) return;
    void* record = nullptr;
    // Ownership brackets the write: the record filled in here is handed back to
    // Peripheral_ReleaseOwnership with the same owner, so a return added in between must release
    // it too.
    if (Peripheral_TakeOwnership(clock, &record, master) < 0) {
        wrintf("Failed to take ownership of RTC!\r\n");
        return;
    }
    ComValue value;
    ComValue_Clear(&value);
    value.type = ComValue_Type_UI64;
    value.value.ui64 = ntpTimeMS;
    ComValue_GetSize(&value);
    Peripheral_SetValue(clock, &value);
    wrintf("RTC: Synced remote time to NTP time\r\n");
    Peripheral_ReleaseOwnership(clock, &record, master);
}
