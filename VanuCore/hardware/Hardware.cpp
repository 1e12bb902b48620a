/*
 * Keeps the settings record of one end of a wCom line, agrees on it with the other end and runs
 * the peripherals behind it. Hardware_Initialize loads or creates the record and chains link,
 * network, transport and session together. Hardware_Work then sends "Device" requests until both
 * ends agree, and after that gives the peripherals their turns. Outgoing value pushes are fetched
 * through Hardware_NextMessage, and incoming messages are sorted by Hardware_MessageReceived. The
 * record with the later saveTime wins, except that the peripheral count follows the slave. A busy
 * bootloader holds back syncing, peripheral work and pushes.
 */
#include "VanuCore/hardware/Hardware.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/HWFS.h"
#include "VanuCore/virtual/VirtualManager.h"

// Stays null until Hardware_InitializeGlobal succeeds, and is null again after
// Hardware_DisposeGlobal.
Hardware* g_Hardware = nullptr;

namespace {

constexpr char kDeviceFile[] = "device";
constexpr char kBootloaderFunction[] = "OMB-BTL";
constexpr u32 kModelNameMax = 32;

void PrintSettings(const char* what, const HardwareSettings* s) {
    wrintf("%s HARDWARE SETTINGS\r\n", what);
    wrintf("Version: %u\r\n", static_cast<unsigned>(s->version));
    wrintf("SaveTime: %llu\r\n", static_cast<unsigned long long>(s->saveTime));
    wrintf("Peripherals: %u\r\n", static_cast<unsigned>(s->peripherals));
    wrintf("FW Target: %u\r\n", static_cast<unsigned>(s->fwTarget));
    wrintf("FW Release: %s\r\n", s->fwRelease);
    wrintf("END %s HARDWARE SETTINGS\r\n", what);
}

// The release channel becomes part of the firmware path and URL: only a plain
// name reaches the board info.
void CopyToBoardInfo(Hardware* hw) {
    hw->boardInfo.fwTarget = hw->settings.fwTarget;
    const size_t room = sizeof(hw->boardInfo.fwRelease);
    // An empty name is let through and copied as empty. One byte of the target is kept for the
    // terminator in both the check and the copy.
    if (hw->settings.fwRelease[0] == 0 || strIsPlainName(hw->settings.fwRelease, room - 1)) {
        const size_t n = strnlen(hw->settings.fwRelease, room - 1);
        memcpy(hw->boardInfo.fwRelease, hw->settings.fwRelease, n);
        hw->boardInfo.fwRelease[n] = 0;
        hw->releaseRefusedLogged = 0;
        return;
    }
    // The flag keeps the log to one line for a run of refusals; an accepted name rearms it. The
    // board info is emptied, not left with the previous release, while the refused name stays in
    // the settings.
    if (!hw->releaseRefusedLogged) wrintf("Hardware: FW Release refused: not a plain name\r\n");
    hw->releaseRefusedLogged = 1;
    hw->boardInfo.fwRelease[0] = 0;
}

bool IsMaster(const Hardware* hw) { return hw->role == HardwareRole_Master; }

// Peripheral slots: the link's list and the two pointers it keeps into it.
int RegisterSlot(void* context, Peripheral* p) { return Hardware_RegisterPeripheral(static_cast<Hardware*>(context), p); }
void UnregisterSlot(void* context, Peripheral* p) {
    Hardware_UnregisterPeripheral(static_cast<Hardware*>(context), p);
}

// The "Device" request with the own settings: 0 sent.
int SendDeviceRequest(Hardware* hw) {
    ComMessage* request = nullptr;
    if (wComSession_CreateMessage(hw->session, nullptr, ComMessage_Type_Request, "Device", -1, &request) != 0 ||
        request == nullptr)
        return -1;
    // Starts a fresh watch for crossing requests. If ReceiveDevice tells the other side "mine is
    // newer" while this request is under way, and the answer then brings that side's record, the
    // two would have swapped records. Hardware_Sync_Device_Callback reads the flag to notice this.
    hw->answeredNewer = 0;
    if (Hardware_WriteBuffer(&hw->settings, &request->buffer) != 0 ||
        wComSession_SendMessage(hw->session, request, Hardware_SyncTimeoutMS, 1, Hardware_Sync_Device_Callback, hw) !=
            0) {
        // The message is destroyed here only when it was not sent; after a successful send this
        // function no longer touches it.
        wComSession_DestroyMessage(hw->session, request);
        return -2;
    }
    return 0;
}

// The answer to a "Device" request: the code, for 2 and 3 the own record.
void AnswerDevice(Hardware* hw, ComMessage* request, i8 code) {
    ComMessage* response = nullptr;
    if (wComSession_CreateResponseMessage(hw->session, -1, request, &response) != 0 || response == nullptr) {
        wrintf("Hardware: Sync: Failed to create response message\r\n");
        return;
    }
    // The code has to come first: Hardware_Sync_Device_Callback reads it to decide whether a
    // record follows.
    int rc = Buffer_AddInt8(&response->buffer, code);
    if (rc == 0 && (code == 2 || code == 3)) rc = Hardware_WriteBuffer(&hw->settings, &response->buffer);
    if (rc != 0 || wComSession_SendMessage(hw->session, response, Hardware_AnswerTimeoutMS, 1, nullptr, nullptr) != 0) {
        wrintf("Hardware: Sync: Failed to create response message\r\n");
        wComSession_DestroyMessage(hw->session, response);
    }
}

// Takes the other side's record whole.
void Adopt(Hardware* hw, const HardwareSettings* s) {
    hw->settings.saveTime = s->saveTime;
    hw->settings.peripherals = s->peripherals;
    hw->settings.fwTarget = s->fwTarget;
    memcpy(hw->settings.fwRelease, s->fwRelease, sizeof(hw->settings.fwRelease));
    CopyToBoardInfo(hw);
}

// The body is the peripheral's index and then the value. An unknown index or an unreadable body
// returns 0, not handled.
int ReceiveValuePush(Hardware* hw, ComMessage* message) {
    u16 index = 0;
    ComValue value;
    ComValue_Clear(&value);
    if (Buffer_ReadUInt16(&message->buffer, &index) != 0 || Buffer_ReadComValue(&message->buffer, &value) != 0)
        return 0;
    Peripheral* p = Hardware_GetPeripheral(hw, index);
    if (p == nullptr) return 0;
    // Pushes repeat at an interval, so an unchanged value is dropped here and does not reach
    // Peripheral_SetRemote again.
    if (ComValue_Compare(&value, &p->remote) != 0) Peripheral_SetRemote(p, &value);
    return 1;
}

int ReceivePeripheral(Hardware* hw, ComMessage* message) {
    u16 index = 0;
    if (Buffer_ReadUInt16(&message->buffer, &index) != 0) return 0;
    Peripheral* p = Hardware_GetPeripheral(hw, index);
    if (p == nullptr) return 0;
    // The index has been read off the buffer by now, so the peripheral starts at the bytes behind
    // it.
    Peripheral_MessageReceived(p, message);
    return 1;
}

// Reads and logs the message without changing any state. The version is checked first because the
// order of the later fields holds for version 1 only.
int ReceiveFirmware(ComMessage* message) {
    Buffer* b = &message->buffer;
    u8 version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0) {
        wrintf("Failed to read version from message!\r\n");
        return 0;
    }
    if (version != 1) {
        wrintf("Unknown message version! > %u\r\n", static_cast<unsigned>(version));
        return 0;
    }
    u8 a = 0;
    u8 c = 0;
    u8 d = 0;
    u8 flag = 0;
    u32 e = 0;
    // Holds 33 characters and the terminator, one more than the limit, so a name just over it can
    // still be told apart.
    char model[kModelNameMax + 2];
    if (Buffer_ReadUInt8(b, &a) != 0 || Buffer_ReadUInt8(b, &c) != 0) return 0;
    const int rc = Buffer_ReadStringBuffer(b, model, sizeof(model));
    if (rc != 0 || strlen(model) > kModelNameMax) {
        if (rc == 0 || strlen(model) > kModelNameMax) wrintf("Model name is too long! > %s\r\n", model);
        return 0;
    }
    if (Buffer_ReadUInt8(b, &d) != 0 || Buffer_ReadBool(b, &flag) != 0 || Buffer_ReadUInt32(b, &e) != 0) return 0;
    wrintf("Firmware: %u, %u, %s, %u, %u, %u\r\n", static_cast<unsigned>(a), static_cast<unsigned>(c), model,
           static_cast<unsigned>(d), static_cast<unsigned>(flag), static_cast<unsigned>(e));
    return 1;
}

// Picks the answer code: -2 unreadable record, -1 not saved, 0 taken over, 1 same time, 2 own
// record is newer, 3 the slave's peripheral count differs. Codes 2 and 3 carry the own record
// back. A slave compares the count before the times, so even a newer record with the wrong count
// is refused.
int ReceiveDevice(Hardware* hw, ComMessage* message) {
    HardwareSettings received;
    i8 code = 0;
    const int rc = Hardware_ReadBuffer(&message->buffer, &received);
    if (rc != 0) {
        wrintf("Hardware_ReadBuffer: %i\r\n", rc);
        code = -2;
    } else if (!IsMaster(hw) && received.peripherals != hw->settings.peripherals) {
        code = 3;
    } else {
        // The master takes the slave's count whichever record is newer. With master time 900 and
        // count 2 against slave time 500 and count 4, the master sets 4 and answers 2 with time
        // 900 and count 4, which the slave can then adopt without a mismatch.
        if (IsMaster(hw)) hw->settings.peripherals = received.peripherals;
        if (received.saveTime > hw->settings.saveTime) {
            Adopt(hw, &received);
            // The 0 keeps the sender's saveTime. A new stamp would make this copy look newer than
            // the one it came from.
            if (Hardware_Save(hw, "Hardware_MessageReceived", 0) != 0) {
                code = -1;
            } else {
                Hardware_ConfigurePeripherals(hw);
                hw->synced = 1;
                code = 0;
            }
        } else if (received.saveTime == hw->settings.saveTime) {
            // Equal times stand for equal records; target and release are not compared.
            hw->synced = 1;
            code = 1;
        } else {
            code = 2;
            hw->answeredNewer = 1;
        }
    }
    // Only a request is answered, so two ends cannot keep answering each other's answers.
    if (message->type == ComMessage_Type_Request) AnswerDevice(hw, message, code);
    return 1;
}

}  // namespace

// Each negative result names the field that failed. The output is written at the end, so a failed
// read leaves the caller's record as it was.
int Hardware_ReadBuffer(Buffer* buffer, HardwareSettings* out) {
    HardwareSettings s;
    memset(&s, 0, sizeof(s));
    if (Buffer_ReadUInt8(buffer, &s.version) != 0) return -1;
    if (s.version != HardwareSettings_Version) return -2;
    if (Buffer_ReadUInt64(buffer, &s.saveTime) != 0) return -3;
    if (Buffer_ReadUInt16(buffer, &s.peripherals) != 0) return -4;
    if (Buffer_ReadUInt32(buffer, &s.fwTarget) != 0) return -5;
    // The release has a fixed width on the wire, so the length is checked before the copy. The
    // terminator is added afterwards because a name that fills the field comes without one.
    if (buffer->unread < HardwareSettings_ReleaseSize) return -6;
    Buffer_ReadBuffer(buffer, s.fwRelease, HardwareSettings_ReleaseSize);
    s.fwRelease[HardwareSettings_ReleaseSize] = 0;
    PrintSettings("READ", &s);
    *out = s;
    return 0;
}

int Hardware_WriteBuffer(const HardwareSettings* settings, Buffer* buffer) {
    u8 release[HardwareSettings_ReleaseSize];
    // Zeros pad a short name to the full width; otherwise leftover stack bytes would go to the
    // file and over the line.
    memset(release, 0, sizeof(release));
    memcpy(release, settings->fwRelease, strnlen(settings->fwRelease, sizeof(release)));
    if (Buffer_AddUInt8(buffer, HardwareSettings_Version) != 0 || Buffer_AddUInt64(buffer, settings->saveTime) != 0 ||
        Buffer_AddUInt16(buffer, settings->peripherals) != 0 || Buffer_AddUInt32(buffer, settings->fwTarget) != 0 ||
        Buffer_AddBuffer(buffer, release, sizeof(release)) != 0)
        return -1;
    PrintSettings("WRITE", settings);
    return 0;
}

// Returns 1 if the global instance exists already; it is kept and the arguments are ignored.
int Hardware_InitializeGlobal(i32 role, wComLink* link, HWFS* hwfs) {
    if (g_Hardware != nullptr) return 1;
    const int rc = Hardware_InitializePtr(role, link, hwfs, &g_Hardware);
    if (rc != 0) {
        wrintf("Hardware_InitializePtr: %i\r\n", rc);
        return -1;
    }
    return 0;
}

int Hardware_InitializePtr(i32 role, wComLink* link, HWFS* hwfs, Hardware** out) {
    if (out == nullptr) return -1;
    auto* hw = static_cast<Hardware*>(WAllocator_Alloc(sizeof(Hardware)));
    if (hw == nullptr) return -1;
    const int rc = Hardware_Initialize(hw, role, link, hwfs);
    if (rc != 0) {
        wrintf("Hardware: Hardware_Initialize: %i\r\n", rc);
        // Initialize may stop halfway. It zeroes the struct first, so Dispose can tell from the
        // null pointers which parts were never made. The caller's pointer is set on success only.
        Hardware_Dispose(hw);
        WAllocator_Free(hw);
        return -2;
    }
    *out = hw;
    return 0;
}

int Hardware_Initialize(Hardware* hardware, i32 role, wComLink* link, HWFS* hwfs) {
    Hardware* hw = hardware;
    memset(static_cast<void*>(hw), 0, sizeof(*hw));
    wrintf("Hardware: Hardware_Initialize > %s\r\n", role == HardwareRole_Master ? "Master" : "Slave");
    hw->role = role;
    hw->hwfs = hwfs;
    hw->link = link;
    LinkedList_Initialize(&hw->peripherals);
    wComNetwork_Initialize(&hw->network);
    wComTransport_Initialize(&hw->transport);
    if (wComTransport_CreateDevice(&hw->transport, nullptr, nullptr, &hw->device) != 0 || hw->device == nullptr ||
        wComDevice_CreateSession(hw->device, nullptr, nullptr, nullptr, nullptr, &hw->session) != 0) {
        wrintf("Hardware: Hardware_Initialize: the line's device or session could not be made\r\n");
        return -1;
    }
    // Every peripheral made later works through this link, so the session has to exist before it
    // is filled in. The device stays null on a slave; the master sets it further down.
    hw->peripheralLink = {role == HardwareRole_Master ? Peripheral_RoleMaster : 0, hwfs, hw->session, nullptr, hw,
                          RegisterSlot, UnregisterSlot};

    // The result is not looked at: the start goes on whether or not the directory could be made.
    if (hwfs != nullptr) HWFS_MakeDir(hwfs, "/PIO");

    if (IsMaster(hw)) {
        hw->model = VirtualManager_RegisterModel(hw, "device", Hardware_ModelCode, Hardware_DeviceName);
        if (hw->model != nullptr) {
            hw->model->create = Hardware_CreateHandle;
            hw->model->get = Hardware_GetHandle;
            hw->model->destroy = Hardware_DestroyHandle;
            json_t* description = json_pack("{s:s, s:s}", "id", ComID_ToString(&g_VanuCore.identity), "name",
                                            Hardware_DeviceName);
            const int rc = VirtualManager_CreateDevice(Hardware_ModelCode, description, &hw->virtualDevice);
            json_decref(description);
            // Both 0 and 1 count as success. Other results are logged and the start continues
            // without a virtual device.
            if (rc == 0 || rc == 1) {
                wrintf("HardwareMaster: Created virtual device for hardware master\r\n");
            } else {
                hw->virtualDevice = nullptr;
                wrintf("VirtualManager_CreateDevice failed: %i\r\n", rc);
            }
        }
        // Has to be set before Hardware_Load, which on the master already creates peripherals from
        // this link.
        hw->peripheralLink.device = hw->virtualDevice;
    }

    // No usable record: a default one is stamped and saved. If that fails too, the start fails;
    // without a file system both steps fail, so hwfs is required in practice.
    if (Hardware_Load(hw) != 0) {
        hw->settings.version = HardwareSettings_Version;
        hw->settings.fwTarget = 0;
        snprintf(hw->settings.fwRelease, sizeof(hw->settings.fwRelease), "stable");
        if (Hardware_Save(hw, "Hardware_Initialize", 1) != 0) return -1;
        CopyToBoardInfo(hw);
    }
    // A master does not stay on "stable", be it loaded or just written as the default. The new
    // saveTime makes the change win over an older record at the other end.
    if (IsMaster(hw) && strcmp(hw->settings.fwRelease, "stable") == 0) {
        hw->settings.fwTarget = 0;
        snprintf(hw->settings.fwRelease, sizeof(hw->settings.fwRelease), "develop");
        Hardware_Save(hw, "Hardware_Initialize", 1);
        CopyToBoardInfo(hw);
    }

    Hardware_BootloaderCreate(hw);

    // The layers are joined last, once the settings are loaded, so the link has no way into a
    // half-built object. funcOut leads upwards from link to network, transport and this object;
    // lower leads down and serves to ask for the maximum size.
    if (link != nullptr) {
        link->funcOut.context = &hw->network;
        link->funcOut.NextMessage = wComNetwork_NextMessage;
        link->funcOut.MessageReceived = wComNetwork_MessageReceived;
        hw->network.lower.context = link;
        hw->network.lower.GetMaxSize = wComLink_GetMaxSize;
    }
    hw->network.funcOut.context = &hw->transport;
    hw->network.funcOut.NextMessage = wComTransport_NextMessage;
    hw->network.funcOut.MessageReceived = wComTransport_MessageReceived;
    hw->transport.lower.context = &hw->network;
    hw->transport.lower.GetMaxSize = wComNetwork_GetMaxSize;
    hw->transport.funcOut.context = hw;
    hw->transport.funcOut.NextMessage = Hardware_NextMessage;
    hw->transport.funcOut.MessageReceived = Hardware_MessageReceived;
    // Transport and session both deliver to the same handler, so the sorting of messages exists
    // once.
    hw->session->funcOut.context = hw;
    hw->session->funcOut.MessageReceived = Hardware_MessageReceived;
    return 0;
}

void Hardware_Work(Hardware* hardware, u64 nowMS) {
    Hardware* hw = hardware;
    if (hw == nullptr) return;
    // Runs before the bootloader check, so the transport keeps working while the bootloader is
    // busy.
    wComTransport_Work(&hw->transport, nowMS);
    Hardware_BootloaderWork(hw, nowMS);
    if (Hardware_BootloaderBusy(hw)) return;
    // Initialize is given no clock, so the first delay starts at the first call that finds the
    // bootloader idle.
    if (!hw->syncTimerStarted) {
        hw->nextSyncTime = nowMS + Hardware_FirstSyncMS;
        hw->syncTimerStarted = 1;
    }
    // This also holds back the peripherals. The callback sets the time to 0 to start them at once;
    // if an incoming request completed the sync instead, they wait until the time set earlier has
    // passed.
    if (nowMS < hw->nextSyncTime) return;
    if (!hw->synced) {
        hw->nextSyncTime = nowMS + Hardware_FirstSyncMS;
        // While the line is down (no board at the port) nothing could answer: no
        // request is queued and logged every 6 s, the next try is a second later.
        if (hw->link != nullptr && !hw->link->connected) return;
        if (SendDeviceRequest(hw) == 0) hw->nextSyncTime = nowMS + Hardware_SyncRepeatMS;
        return;
    }
    Peripheral* finished = nullptr;
    for (LinkedListNode* node = hw->peripherals.head; node != nullptr;) {
        // The successor is fetched first, so the walk does not depend on the current node once
        // Peripheral_Work has run.
        LinkedListNode* next = node->next;
        auto* p = static_cast<Peripheral*>(node->item);
        node = next;
        // The last argument is 1 while no peripheral is syncing. A result of 1 claims the single
        // slot, later peripherals in the same pass get 0, and the slot opens again when its holder
        // returns something else.
        const int rc = Peripheral_Work(p, nowMS, hw->syncingPeripheral == nullptr ? 1 : 0);
        if (rc == 1) {
            if (hw->syncingPeripheral == nullptr) hw->syncingPeripheral = p;
        } else if (p == hw->syncingPeripheral) {
            hw->syncingPeripheral = nullptr;
            finished = p;
        }
    }
    // Peripherals that still need a sync get their turn before this one again.
    if (finished != nullptr) LinkedList_MoveToEnd(&hw->peripherals, finished);
}

// Returns 1 when the message is filled in and 0 when there is nothing to send now. The bootloader
// is asked first and, while busy, keeps the line to itself.
int Hardware_NextMessage(void* hardware, ComMessage* out, u64 nowMS) {
    auto* hw = static_cast<Hardware*>(hardware);
    if (hw == nullptr || out == nullptr) return 0;
    if (Hardware_BootloaderNextMessage(hw, out, nowMS) == 1) return 1;
    if (Hardware_BootloaderBusy(hw)) return 0;
    // The cursor points into the list, so after a change it is dropped and not followed. This call
    // yields nothing; the next one starts at the head.
    if (hw->peripherals.changed) {
        hw->pushCursor = nullptr;
        hw->peripherals.changed = 0;
        wrintf("Hardware: Peripheral list changed, resetting message node\r\n");
        return 0;
    }
    // One node per call. With three peripherals the calls look at the first, second and third,
    // then find the end and return 0, then begin again. One that is not due also ends the call,
    // without trying its neighbour.
    hw->pushCursor = hw->pushCursor != nullptr ? hw->pushCursor->next : hw->peripherals.head;
    if (hw->pushCursor == nullptr) return 0;
    auto* p = static_cast<Peripheral*>(hw->pushCursor->item);
    if (nowMS < p->nextPush) return 0;
    // Set before the push is built, so a peripheral with nothing to push waits out the interval as
    // well.
    p->nextPush = nowMS + Hardware_PushIntervalMS;
    out->type = ComMessage_Type_NONE;
    out->proto = ComMessage_ProtoType_WCOM;
    out->id.type = ComValue_Type_UI16;
    out->id.size = 2;
    out->id.value.ui16 = wComTransport_GetNextMessageID(&hw->transport);
    if (hw->device != nullptr) out->src = hw->device->ownID;
    // The empty method marks a value push: the receiving Hardware_MessageReceived recognises it by
    // that alone.
    ComValue_Clear(&out->method);
    ComValue_Clear(&out->function);
    ComValue_Clear(&out->channel);
    out->timeout = Hardware_AnswerTimeoutMS;
    // A peripheral whose desired value was never set has nothing to push.
    if (Peripheral_BuildValuePush(p, &out->buffer) != 0) {
        // Removes what a failed build may have left in the buffer.
        Buffer_Reset(&out->buffer);
        return 0;
    }
    return 1;
}

int Hardware_MessageReceived(void* hardware, ComMessage* message, u64 nowMS) {
    auto* hw = static_cast<Hardware*>(hardware);
    if (hw == nullptr || message == nullptr) return 0;
    // Bootloader messages are known by their function and go first, whatever their method. Without
    // a bootloader they fall through to the method checks. The result is 0 for a message nobody
    // here handles.
    if (hw->bootloader != nullptr && message->function.type == ComValue_Type_STRING &&
        strcmp(message->function.value.string, kBootloaderFunction) == 0)
        return Hardware_BootloaderMessageReceived(hw, message, nowMS);
    if (message->method.type == ComValue_Type_NONE) return ReceiveValuePush(hw, message);
    if (wComSession_MethodIs(message, "Peripheral")) return ReceivePeripheral(hw, message);
    if (wComSession_MethodIs(message, "Firmware")) return ReceiveFirmware(message);
    if (wComSession_MethodIs(message, "Device")) return ReceiveDevice(hw, message);
    return 0;
}

int Hardware_Load(Hardware* hardware) {
    Hardware* hw = hardware;
    const int h = hw->hwfs != nullptr ? HWFS_Open(hw->hwfs, kDeviceFile, "r") : -1;
    if (h < 0) {
        wrintf("Hardware: %s > %s\r\n", kDeviceFile, HWFS_Error_String(hw->hwfs != nullptr ? errno : 1));
        return -1;
    }
    u8 bytes[HardwareSettings_Size];
    const int n = HWFS_Read(hw->hwfs, h, bytes, sizeof(bytes));
    // Kept before the close, which may overwrite errno. Hardware_Save does the same for its write.
    const int readCode = errno;
    HWFS_Close(hw->hwfs, h);
    if (n < 0) {
        wrintf("Hardware: READ: %s\r\n", HWFS_Error_String(readCode));
        return -2;
    }
    // The record has a fixed size, so a shorter file is refused before decoding.
    if (n != static_cast<int>(sizeof(bytes))) {
        wrintf("Hardware: READ: %i\r\n", n);
        return -2;
    }
    Buffer record;
    Buffer_Set(&record, bytes, sizeof(bytes));
    Buffer_AddBuffer(&record, bytes, sizeof(bytes));
    HardwareSettings s;
    const int rc = Hardware_ReadBuffer(&record, &s);
    if (rc != 0) {
        wrintf("Hardware: ReadBuffer: %i\r\n", rc);
        return -3;
    }
    hw->settings = s;
    // Only the master builds peripherals from the stored count. A slave takes the count from its
    // list, which is still empty when Initialize loads, and would save 0 over the stored number.
    if (IsMaster(hw)) Hardware_ConfigurePeripherals(hw);
    CopyToBoardInfo(hw);
    return 0;
}

int Hardware_Save(Hardware* hardware, const char* caller, u8 newTime) {
    Hardware* hw = hardware;
    wrintf("Hardware: Hardware_Save(%s)\r\n", caller != nullptr ? caller : "");
    const int h = hw->hwfs != nullptr ? HWFS_Open(hw->hwfs, kDeviceFile, "w") : -1;
    if (h < 0) {
        wrintf("Hardware: %s > %s\r\n", kDeviceFile, HWFS_Error_String(hw->hwfs != nullptr ? errno : 1));
        return -2;
    }
    // Stamped only for a change made at this end; a record taken from the other end keeps its
    // time. It comes after the open, so a failed open leaves the old time in place.
    if (newTime == 1) hw->settings.saveTime = SystemTimeMS();
    hw->settings.version = HardwareSettings_Version;
    u8 bytes[HardwareSettings_Size];
    Buffer record;
    Buffer_Set(&record, bytes, sizeof(bytes));
    int rc = Hardware_WriteBuffer(&hw->settings, &record);
    if (rc == 0 && HWFS_Write(hw->hwfs, h, bytes, record.length) != 0) rc = -1;
    const int writeCode = errno;
    HWFS_Close(hw->hwfs, h);
    if (rc != 0) {
        wrintf("Hardware: HWFS_Write: %s\r\n", HWFS_Error_String(writeCode));
        return -3;
    }
    return 0;
}

// The two roles work in opposite directions: a slave writes the length of its list into the
// settings, a master creates or disposes peripherals until the list matches the settings.
int Hardware_ConfigurePeripherals(Hardware* hardware) {
    Hardware* hw = hardware;
    if (!IsMaster(hw)) {
        // An unchanged count is not saved, since a new saveTime would make the record look newer
        // for no reason.
        if (hw->peripherals.count == hw->settings.peripherals) return 0;
        hw->settings.peripherals = static_cast<u16>(hw->peripherals.count);
        const int rc = Hardware_Save(hw, "Hardware_ConfigurePeripherals", 1);
        if (rc != 0) {
            wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to save: %i\r\n", rc);
            return -1;
        }
        return 0;
    }
    while (hw->peripherals.count != hw->settings.peripherals) {
        const i32 count = hw->peripherals.count;
        if (count < hw->settings.peripherals) {
            Peripheral* p = nullptr;
            // The current count serves as the new index: an empty list and a wanted count of 2
            // give indices 0 and 1.
            const int rc = Peripheral_InitializePtr(&hw->peripheralLink, static_cast<u16>(count), &p);
            if (rc < 0 || p == nullptr) {
                wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i\r\n", rc);
                return -1;
            }
            // Creating a peripheral is expected to register it through the link. If the list did
            // not grow, the loop would never end, so the peripheral is disposed and the attempt
            // given up.
            if (hw->peripherals.count == count) {
                wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral\r\n");
                Peripheral_DisposePtr(&p);
                return -2;
            }
        } else {
            auto* p = static_cast<Peripheral*>(LinkedList_GetLast(&hw->peripherals));
            // Disposing takes the peripheral off the list, which lowers the count and lets the
            // loop end.
            Peripheral_DisposePtr(&p);
        }
    }
    return 0;
}

int Hardware_Sync_Device_Callback(void* hardware, u32 event, ComMessage* request, ComMessage* response, u64 nowMS) {
    (void)request;
    (void)nowMS;
    auto* hw = static_cast<Hardware*>(hardware);
    // Other events, such as a missing answer, change nothing: synced stays 0 and Hardware_Work
    // asks again when its time comes.
    if (event != ComMessage_Event_RESPONSE || response == nullptr) return 0;
    i8 code = 0;
    if (Buffer_ReadInt8(&response->buffer, &code) != 0) return 1;
    if (code == 0 || code == 1) {
        wrintf("Hardware: Sync device response: %s\r\n", code == 0 ? "OK" : "No change");
    } else if (code < 0) {
        wrintf("Hardware: Sync device response error: %i\r\n", code);
        return 1;
    } else if (code == 2 || code == 3) {
        wrintf("Hardware: Sync device response: %i\r\n", code);
        HardwareSettings received;
        if (Hardware_ReadBuffer(&response->buffer, &received) != 0) return 1;
        // If the save fails, the old record and board info come back, so memory does not claim a
        // state the file lacks; the sync is then tried again.
        const HardwareSettings before = hw->settings;
        Adopt(hw, &received);
        if (Hardware_Save(hw, "Hardware_Sync_Device_Callback", 0) != 0) {
            wrintf("Hardware: Hardware_Sync_Callback: Failed to save\r\n");
            hw->settings = before;
            CopyToBoardInfo(hw);
            return 1;
        }
        // Returning without setting synced makes Hardware_Work send another request.
        if (hw->answeredNewer) {
            // The other side took the record this one just gave up: exchange again.
            Hardware_ConfigurePeripherals(hw);
            return 1;
        }
    } else {
        wrintf("Hardware: Sync device response unknown code: %i\r\n", code);
        return 1;
    }
    hw->synced = 1;
    // Lets the next Hardware_Work go straight on to the peripherals instead of waiting out the
    // repeat time.
    hw->nextSyncTime = 0;
    Hardware_ConfigurePeripherals(hw);
    return 1;
}

Peripheral* Hardware_GetPeripheral(Hardware* hardware, u16 index) {
    if (hardware == nullptr) return nullptr;
    for (LinkedListNode* node = hardware->peripherals.head; node != nullptr; node = node->next) {
        auto* p = static_cast<Peripheral*>(node->item);
        if (p->index == index) return p;
    }
    return nullptr;
}

// Returns 1 if the index is taken, which includes registering the same peripheral twice. This
// keeps indices unique, so Hardware_GetPeripheral can stop at its first hit.
int Hardware_RegisterPeripheral(Hardware* hardware, Peripheral* peripheral) {
    if (hardware == nullptr || peripheral == nullptr) return -1;
    if (Hardware_GetPeripheral(hardware, peripheral->index) != nullptr) return 1;
    return LinkedList_AddLast(&hardware->peripherals, peripheral) == 0 ? 0 : -1;
}

int Hardware_UnregisterPeripheral(Hardware* hardware, Peripheral* peripheral) {
    if (hardware == nullptr || peripheral == nullptr) return 1;
    // Both pointers have to go before the peripheral does, or Hardware_Work and
    // Hardware_NextMessage would keep using it. A cleared cursor makes the pushes restart at the
    // head.
    if (hardware->syncingPeripheral == peripheral) hardware->syncingPeripheral = nullptr;
    if (hardware->pushCursor != nullptr && hardware->pushCursor->item == peripheral) hardware->pushCursor = nullptr;
    return LinkedList_Remove(&hardware->peripherals, peripheral) != nullptr ? 0 : 1;
}

// Returns the first match in list order, and Hardware_Work changes that order when a sync
// finishes. With several matches the answer may therefore vary.
Peripheral* Hardware_SearchPeripheral(Hardware* hardware, u8 type, u8 channel, u8 direction) {
    if (hardware == nullptr) return nullptr;
    for (LinkedListNode* node = hardware->peripherals.head; node != nullptr; node = node->next) {
        auto* p = static_cast<Peripheral*>(node->item);
        if (p->settings.type == type && p->settings.channel == channel && p->settings.direction == direction) return p;
    }
    return nullptr;
}

Peripheral* Hardware_SearchPeripheralByName(Hardware* hardware, const char* name) {
    if (hardware == nullptr || name == nullptr) return nullptr;
    for (LinkedListNode* node = hardware->peripherals.head; node != nullptr; node = node->next) {
        auto* p = static_cast<Peripheral*>(node->item);
        if (strcmp(p->settings.name, name) == 0) return p;
    }
    return nullptr;
}

// Hooks for the virtual model. Creating and destroying do nothing because the Hardware object has
// its own lifetime, apart from its virtual device.
int Hardware_CreateHandle(VirtualModel*, void*, json_t*, VirtualDevice*) { return 0; }
json_t* Hardware_GetHandle(void*) { return json_pack("{s:i}", "version", 1); }
int Hardware_DestroyHandle(void*, const char*) { return 0; }

void Hardware_Dispose(Hardware* hardware) {
    Hardware* hw = hardware;
    if (hw == nullptr) return;
    Hardware_BootloaderDispose(hw);
    // Peripherals go while the session and the virtual device they were given still exist. The
    // head is read afresh each time because every dispose removes it.
    while (hw->peripherals.head != nullptr) {
        auto* p = static_cast<Peripheral*>(hw->peripherals.head->item);
        Peripheral_DisposePtr(&p);  // takes itself off the list
    }
    LinkedList_Dispose(&hw->peripherals);
    hw->syncingPeripheral = nullptr;
    hw->pushCursor = nullptr;
    // The manager may have gone first; then it took the model and the device with it.
    // Otherwise the device goes with the model (its file stays for the next start):
    // a device left behind would point at the freed model.
    if (hw->model != nullptr && VirtualManager_GetModel(Hardware_ModelCode) == hw->model) {
        if (hw->virtualDevice != nullptr) {
            // Pending changes are written first, since the device is destroyed right after.
            const int reason = VirtualDevice_GetSaveReason(hw->virtualDevice);
            if (reason != VirtualDevice_NeedSaveReason_None) VirtualDevice_SaveFile(hw->virtualDevice, reason);
            VirtualManager_DestroyDevice(&hw->virtualDevice, 0);
        }
        VirtualManager_UnregisterModel(hw->model);
    }
    hw->virtualDevice = nullptr;
    hw->peripheralLink.device = nullptr;
    hw->model = nullptr;
    if (hw->session != nullptr && hw->device != nullptr) {
        // Removes the callbacks that carry this object, so a late answer to a "Device" request
        // cannot reach it once it is freed.
        wComSession_RemoveCallbacks(hw->session, hw);
        wComDevice_DestroySession(hw->device, hw->session);
    }
    hw->session = nullptr;
    // Taken down from the top: the session is gone, then the transport, then the network that the
    // transport points to.
    wComTransport_Dispose(&hw->transport);
    hw->device = nullptr;
    wComNetwork_Dispose(&hw->network);
    // The link belongs to the caller and may live on, while its callbacks point into this object's
    // network; they are cleared so it cannot call into freed memory.
    if (hw->link != nullptr) memset(&hw->link->funcOut, 0, sizeof(hw->link->funcOut));
    hw->link = nullptr;
}

// Clears the caller's pointer, so a second call does nothing and, for the global instance, a new
// one can be made.
void Hardware_DisposePtr(Hardware** hardware) {
    if (hardware == nullptr || *hardware == nullptr) return;
    Hardware_Dispose(*hardware);
    WAllocator_Free(*hardware);
    *hardware = nullptr;
}

void Hardware_DisposeGlobal() { Hardware_DisposePtr(&g_Hardware); }
