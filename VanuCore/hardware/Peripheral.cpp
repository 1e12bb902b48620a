/*
 * Keeps one I/O peripheral's record (type, channel, direction, name, type part) the same in a
 * small file and at both ends of a com session, and moves its value between the link and a virtual
 * point. Peripheral_Initialize loads the record or writes a blank one; on the master it also makes
 * the point and asks for a sync. Peripheral_Work then sends the record, Peripheral_MessageReceived
 * answers such a request, and Peripheral_Sync_Callback takes the answer; the later saveTime
 * decides which record both ends keep. Values travel apart from the record: Peripheral_SetRemote
 * takes them in, and Peripheral_BuildValuePush writes them out.
 */
#include "VanuCore/hardware/Peripheral.h"

#include <jansson.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/HWFS.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

// A peripheral with exactly this name gets isClock 1. The comparison is repeated in Adopt,
// Peripheral_Initialize and Peripheral_Setup, because the name can change in each of them.
constexpr char kClockName[] = "INT/RTC";

struct PathText {
    char text[24];
    // The largest u16 gives "/PIO/65535.pio", 14 characters and the terminator, so 24 bytes hold
    // any index.
    explicit PathText(u16 index) { snprintf(text, sizeof(text), "/PIO/%u.pio", static_cast<unsigned>(index)); }
};

// The peripheral's file, its failure logged: a handle, or -1.
int OpenRecord(HWFS* fs, const PathText& path, const char* mode) {
    const int h = fs != nullptr ? HWFS_Open(fs, path.text, mode) : -1;
    // Without a file system no call has set errno, so the fixed code 1 is logged instead.
    if (h < 0) wrintf("Hardware.Peripheral: PIO: %s > %s\r\n", path.text, HWFS_Error_String(fs != nullptr ? errno : 1));
    return h;
}

// Copies at most Peripheral_NameMax bytes, never ending inside a UTF-8 character.
void CopyName(char* out, const char* name) {
    // A null name is stored as an empty one. The target needs Peripheral_NameMax + 1 bytes, since
    // the terminator comes after the copied bytes.
    size_t n = name != nullptr ? strlen(name) : 0;
    if (n > static_cast<size_t>(Peripheral_NameMax)) {
        // name[n] is the first byte to be dropped. If it is a continuation byte (binary 10xxxxxx),
        // its character began earlier, so n steps back to that character's lead byte and the whole
        // character is left out. A two-byte character at offsets Max-1 and Max therefore ends the
        // copy at Max-1 bytes.
        n = Peripheral_NameMax;
        while (n > 0 && (static_cast<u8>(name[n]) & 0xC0) == 0x80) n--;
    }
    if (n > 0) memcpy(out, name, n);
    out[n] = 0;
}

// The direction whose values come from the other end: inputs on the master, outputs on any other
// role or without a link. Peripheral_SetRemote uses it to decide whether a received value also
// becomes the current one.
u8 ReceivedDirection(const Peripheral* p) {
    return p->hardware != nullptr && p->hardware->role == Peripheral_RoleMaster ? PeripheralDirection_Input
                                                                               : PeripheralDirection_Output;
}

// A peripheral without a link has no file system, so both its load and its save fail and
// Peripheral_Initialize returns -3.
HWFS* FileSystem(const Peripheral* p) { return p->hardware != nullptr ? p->hardware->hwfs : nullptr; }
wComSession* Session(const Peripheral* p) { return p->hardware != nullptr ? p->hardware->session : nullptr; }

// The own record after an i8 code, as the answer to a "Peripheral" request.
void Answer(Peripheral* p, ComMessage* request, i8 code) {
    wComSession* session = Session(p);
    ComMessage* response = nullptr;
    if (session == nullptr || wComSession_CreateResponseMessage(session, -1, request, &response) != 0 ||
        response == nullptr) {
        wrintf("Hardware.Peripheral: Sync: Failed to create response message\r\n");
        return;
    }
    // The code always comes first. The record follows only code 2, which is the one case where
    // Peripheral_Sync_Callback reads further.
    int rc = Buffer_AddInt8(&response->buffer, code);
    if (rc == 0 && code == 2) rc = Peripheral_BuildBuffer(p, &response->buffer);
    // Only a message that could not be built or sent is destroyed here; after a successful send it
    // is left to the session.
    if (rc != 0 || wComSession_SendMessage(session, response, Peripheral_SyncTimeoutMS, 1, nullptr, nullptr) != 0) {
        wrintf("Hardware.Peripheral: Sync: Failed to create response message\r\n");
        wComSession_DestroyMessage(session, response);
    }
}

int CreatePoint(Peripheral* p) {
    VirtualDevice* device = p->hardware != nullptr ? p->hardware->device : nullptr;
    // A missing virtual device is no error: the result is 0 and the point stays null, so the
    // peripheral still starts and Peripheral_Work skips its point part.
    if (device == nullptr) {
        wrintf("Hardware: Cannot create virtual point for peripheral %s, no virtual device\r\n", p->settings.name);
        return 0;
    }
    const u8 type = p->settings.type < Peripheral_TypeCount ? Peripheral_ComValueType[p->settings.type] : 0;
    // json_pack gives null for a string that is not valid UTF-8, so a name cut in the middle of a
    // character would fail here. CopyName avoids such cuts.
    json_t* description = json_pack(
        "{s:s, s:i, s:i, s:s, s:s, s:s, s:s}", "name", p->settings.name, "direction",
        p->settings.direction == PeripheralDirection_Input ? 1 : 0, "type", static_cast<int>(type), "pulse", "NONE()",
        "default", "NONE()", "value", VirtualPoint_ValueText(&p->value).text, "description", "");
    if (description == nullptr) return -1;
    const int rc = VirtualDevice_CreatePoint(device, description, &p->point);
    if (rc != 0) {
        p->point = nullptr;
        wrintf("VirtualDevice_CreatePoint failed: %i\r\n", rc);
        return rc;
    }
    wrintf("Hardware: Created virtual point for peripheral %s\r\n", p->settings.name);
    return 0;
}

// Takes a parsed record: the type part from the rest of the buffer, then the settings.
// A point made for other settings (a new peripheral's point is made before the
// board's record arrives) is made again: its name, direction and value type follow them.
void Adopt(Peripheral* p, const PeripheralSettings& received, Buffer* rest) {
    // This has to be worked out before the settings are overwritten below, as it compares the old
    // name, direction and type with the received ones.
    const bool pointChanges = strcmp(p->settings.name, received.name) != 0 ||
                              p->settings.direction != received.direction || p->settings.type != received.type;
    // Runs before the new settings are stored, because Peripheral_SetupType picks the dispose
    // function for the old type record by p->settings.type. With the order swapped, the old type
    // would look equal to the new one and its record would be kept.
    Peripheral_SetupType(p, received.type, rest);
    p->settings = received;
    p->isClock = strcmp(p->settings.name, kClockName) == 0 ? 1 : 0;
    VirtualDevice* device = p->hardware != nullptr ? p->hardware->device : nullptr;
    // Only an existing point is replaced, so a peripheral that never had one, such as one outside
    // the master role, does not gain one here.
    if (pointChanges && p->point != nullptr && device != nullptr) {
        VirtualDevice_DestroyPoint(device, &p->point);
        CreatePoint(p);
    }
}

}  // namespace

// Fills a local copy and hands it over only when every field was read, so a failure leaves out
// untouched; the negative code tells which field failed. On success the buffer stands at the type
// part, ready for Peripheral_SetupType. The type itself is not checked here: callers compare it
// with Peripheral_TypeCount before they use it as an index.
int Peripheral_ReadSettings(Buffer* buffer, PeripheralSettings* out) {
    PeripheralSettings s;
    memset(&s, 0, sizeof(s));
    u8 version = 0;
    if (Buffer_ReadUInt8(buffer, &version) != 0) return -1;
    if (version != Peripheral_RecordVersion) return -2;
    if (Buffer_ReadUInt64(buffer, &s.saveTime) != 0) return -3;
    if (Buffer_ReadUInt8(buffer, &s.type) != 0) return -4;
    if (Buffer_ReadUInt8(buffer, &s.channel) != 0) return -5;
    if (Buffer_ReadUInt8(buffer, &s.direction) != 0) return -6;
    if (Buffer_ReadUInt8(buffer, &s.spare) != 0) return -7;
    const char* name = nullptr;
    if (Buffer_ReadString(buffer, &name) != 0 || name == nullptr) return -8;
    CopyName(s.name, name);
    *out = s;
    return 0;
}

// Turns a value into the one value type that belongs to the peripheral type, or refuses it with -1
// and leaves out alone. Buffers go only to buffer types; numbers and BOOL convert among BOOL,
// FLOAT and UI64.
int Peripheral_ClampValue(u8 peripheralType, const ComValue* in, ComValue* out) {
    if (in == nullptr || out == nullptr || peripheralType >= Peripheral_TypeCount) return -1;
    const u8 target = Peripheral_ComValueType[peripheralType];
    const bool isBool = in->type == ComValue_Type_BOOL;
    if (target == ComValue_Type_BUFFER) {
        if (in->type != ComValue_Type_BUFFER || in->size > ComValue_BufferMax) return -1;
        *out = *in;
        return 0;
    }
    if (target == ComValue_Type_NONE || (!isBool && !ComValue_IsNumber(in))) return -1;
    // A BOOL counts as true only for the byte 1, as everywhere else.
    const double number = isBool ? (in->value.boolean == 1 ? 1.0 : 0.0) : ComValue_ToDouble(in);
    // NaN has no sensible place in any target: it would count as true for a BOOL, since NaN != 0.0
    // holds.
    if (std::isnan(number)) return -1;
    ComValue v;
    ComValue_Clear(&v);
    v.type = target;
    if (target == ComValue_Type_BOOL) {
        v.value.boolean = number != 0.0 ? 1 : 0;
    } else if (target == ComValue_Type_FLOAT) {
        // Converting a double beyond the float range is undefined in C++, so the number is limited
        // first: 1e300 and infinity both become FLT_MAX.
        v.value.f32 = static_cast<float>(number > FLT_MAX ? FLT_MAX : number < -FLT_MAX ? -FLT_MAX : number);
    } else {  // UI64: whole integers as they are, negatives 0, fractions saturated
        // Integers skip the double, which holds whole numbers exactly only up to 2^53:
        // 9007199254740993 would come back as 9007199254740992. An I64 of -5 becomes 0.
        if (in->type == ComValue_Type_UI64) v.value.ui64 = in->value.ui64;
        else if (in->type == ComValue_Type_I64) v.value.ui64 = in->value.int64 < 0 ? 0 : static_cast<u64>(in->value.int64);
        else v.value.ui64 = FloatConvert_ToUInt64(number);
    }
    ComValue_GetSize(&v);
    *out = v;
    return 0;
}

// Returns 0 when the record was loaded and 1 when a blank one was written; -1 means no out pointer
// or no memory, -2 that the set-up failed. The result is released with Peripheral_DisposePtr.
int Peripheral_InitializePtr(PeripheralLink* hardware, u16 index, Peripheral** out) {
    if (out == nullptr) return -1;
    auto* p = static_cast<Peripheral*>(WAllocator_Alloc(sizeof(Peripheral)));
    if (p == nullptr) return -1;
    const int rc = Peripheral_Initialize(p, hardware, index);
    if (rc < 0) {
        wrintf("Hardware: PIO Init: %i\r\n", rc);
        // Works on a half-built peripheral because Peripheral_Initialize zeroes it first.
        // Registration is its last step, so the link's unregisterPeripheral is called here for a
        // peripheral it was never given.
        Peripheral_Dispose(p);
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return rc;
}

int Peripheral_Initialize(Peripheral* peripheral, PeripheralLink* hardware, u16 index) {
    Peripheral* p = peripheral;
    memset(static_cast<void*>(p), 0, sizeof(*p));
    p->hardware = hardware;
    p->index = index;
    // The master starts every exchange, so only its peripherals begin in NeedSync; the others wait
    // for a request.
    p->syncState = hardware != nullptr && hardware->role == Peripheral_RoleMaster ? PeripheralSyncState_NeedSync
                                                                                  : PeripheralSyncState_Synced;
    ComValue_Clear(&p->value);
    ComValue_Clear(&p->remote);
    int result = 0;
    // Any load failure, be it no file, a short one or an unknown type, comes before the settings
    // are touched. What gets saved is then the zeroed record, whose saveTime 0 loses to any real
    // record in the next sync.
    if (Peripheral_Load(p) != 0) {
        if (Peripheral_Save(p) != 0) return -3;
        result = 1;
    }
    p->isClock = strcmp(p->settings.name, kClockName) == 0 ? 1 : 0;
    p->remoteUpdated = 0;
    // The point is made after the load because its name, direction and value type come from the
    // settings.
    if (hardware != nullptr && hardware->role == Peripheral_RoleMaster) {
        const int rc = CreatePoint(p);
        if (rc != 0) return rc;
    }
    // Registered last, so the link is handed only peripherals whose record and point are settled.
    if (hardware != nullptr && hardware->registerPeripheral != nullptr)
        hardware->registerPeripheral(hardware->context, p);
    return result;
}

int Peripheral_Setup(Peripheral* peripheral, u8 channel, u8 type, u8 direction, const char* name) {
    Peripheral* p = peripheral;
    // The old type record goes first, while settings.type still names the functions that made it.
    if (p->typeRecord != nullptr && p->settings.type < Peripheral_TypeCount &&
        Peripheral_Functions_Dispose[p->settings.type] != nullptr)
        Peripheral_Functions_Dispose[p->settings.type](&p->typeRecord);
    p->typeRecord = nullptr;
    p->settings.type = type;
    p->settings.channel = channel;
    p->settings.direction = direction;
    CopyName(p->settings.name, name);
    p->isClock = strcmp(p->settings.name, kClockName) == 0 ? 1 : 0;
    if (type < Peripheral_TypeCount && Peripheral_Functions_Init[type] != nullptr &&
        Peripheral_Functions_Init[type](p, &p->typeRecord) != 0)
        return -1;
    // A fresh saveTime is what makes this record win over the other end's older copy. When the
    // type's init fails above, neither the time nor the file changes.
    p->settings.saveTime = SystemTimeMS();
    return Peripheral_Save(p) != 0 ? -2 : 0;
}

int Peripheral_Load(Peripheral* peripheral) {
    Peripheral* p = peripheral;
    HWFS* fs = FileSystem(p);
    const PathText path(p->index);
    const int h = OpenRecord(fs, path, "r");
    if (h < 0) return -1;
    u8 bytes[Peripheral_RecordMax];
    const i64 size = HWFS_GetSize(fs, h);
    // A failed size query counts as 0 and a larger file is cut to Peripheral_RecordMax, so the
    // read cannot overrun bytes. An empty file then fails at the version byte and gives -3.
    const u32 want = static_cast<u32>(size < 0 ? 0 : size > Peripheral_RecordMax ? Peripheral_RecordMax : size);
    const int n = HWFS_Read(fs, h, bytes, want);
    // Kept now because closing the file may change errno before it is logged.
    const int readCode = errno;
    HWFS_Close(fs, h);
    if (n < 0) {
        wrintf("Hardware: PIO-READ: %s\r\n", HWFS_Error_String(readCode));
        return -2;
    }
    if (static_cast<u32>(n) < want) {
        wrintf("Hardware: PIO-READ: %i\r\n", n);
        return -2;
    }
    Buffer record;
    Buffer_Set(&record, bytes, sizeof(bytes));
    Buffer_AddBuffer(&record, bytes, want);
    PeripheralSettings s;
    const int rc = Peripheral_ReadSettings(&record, &s);
    if (rc != 0) {
        wrintf("PHardware: IO-Peripheral_Read_Buffer: %i\r\n", rc);
        return -3;
    }
    // Checked before Adopt, which stores the type whatever Peripheral_SetupType returns; the type
    // later serves as an index into the function tables.
    if (s.type >= Peripheral_TypeCount) {
        wrintf("Hardware.Peripheral: PIO: %s > Invalid type: %u\r\n", path.text, static_cast<unsigned>(s.type));
        return -4;
    }
    Adopt(p, s, &record);
    return 0;
}

int Peripheral_Save(Peripheral* peripheral) {
    Peripheral* p = peripheral;
    HWFS* fs = FileSystem(p);
    const PathText path(p->index);
    const int h = OpenRecord(fs, path, "w");
    if (h < 0) return -1;
    u8 bytes[Peripheral_RecordMax];
    Buffer record;
    Buffer_Set(&record, bytes, sizeof(bytes));
    const int rc = Peripheral_BuildBuffer(p, &record);
    if (rc != 0) {
        wrintf("PHardware: IO-BuildBuffer: %i\r\n", rc);
        HWFS_Close(fs, h);
        return -2;
    }
    // Success is 0 here, unlike HWFS_Read, which returns the number of bytes.
    const int wrote = HWFS_Write(fs, h, bytes, record.length);
    const int writeCode = errno;
    HWFS_Close(fs, h);
    if (wrote != 0) {
        wrintf("PIO-WRITE: %s\r\n", HWFS_Error_String(writeCode));
        return -1;
    }
    wrintf("Hardware.Peripheral: PIO-SAVE: %s\r\n", p->settings.name);
    return 0;
}

// The same bytes serve as the file and as the body of sync messages, so a change of layout reaches
// stored files and the other end at once. Peripheral_ReadSettings refuses every version but
// Peripheral_RecordVersion.
int Peripheral_BuildBuffer(Peripheral* peripheral, Buffer* buffer) {
    const PeripheralSettings& s = peripheral->settings;
    int rc = Buffer_AddUInt8(buffer, Peripheral_RecordVersion) | Buffer_AddUInt64(buffer, s.saveTime) |
             Buffer_AddUInt8(buffer, s.type) | Buffer_AddUInt8(buffer, s.channel) |
             Buffer_AddUInt8(buffer, s.direction) | Buffer_AddUInt8(buffer, s.spare) |
             Buffer_AddString(buffer, s.name);
    if (rc == 0 && peripheral->typeRecord != nullptr && s.type < Peripheral_TypeCount &&
        Peripheral_Functions_Write[s.type] != nullptr)
        rc = Peripheral_Functions_Write[s.type](peripheral->typeRecord, buffer);
    if (rc != 0) {
        wrintf("Hardware: Peripheral_Functions_Write: %i\r\n", rc);
        return -1;
    }
    return 0;
}

// Brings the type record in line with type and then fills it from buffer, if one is given. With an
// unchanged type the existing record is kept and only read anew, so a pointer given out by
// Peripheral_TakeOwnership stays valid.
int Peripheral_SetupType(Peripheral* peripheral, u8 type, Buffer* buffer) {
    Peripheral* p = peripheral;
    if (type >= Peripheral_TypeCount) return -1;
    const u8 current = p->settings.type;
    if (type != current && p->typeRecord != nullptr) {
        if (current < Peripheral_TypeCount && Peripheral_Functions_Dispose[current] != nullptr)
            Peripheral_Functions_Dispose[current](&p->typeRecord);
        p->typeRecord = nullptr;
    }
    if (type != 0 && p->typeRecord == nullptr) {
        // A type without an init function simply has no record, which counts as success.
        if (Peripheral_Functions_Init[type] == nullptr) return 0;
        const int rc = Peripheral_Functions_Init[type](p, &p->typeRecord);
        if (rc != 0) {
            wrintf("Hardware: Peripheral_Functions_Init: %i\r\n", rc);
            p->typeRecord = nullptr;
            return -1;
        }
    }
    if (buffer != nullptr && p->typeRecord != nullptr && Peripheral_Functions_Read[type] != nullptr) {
        const int rc = Peripheral_Functions_Read[type](p->typeRecord, buffer);
        if (rc != 0) {
            wrintf("Hardware: Peripheral_Functions_Read: %i\r\n", rc);
            return -2;
        }
    }
    return 0;
}

int Peripheral_SetValue(Peripheral* peripheral, const ComValue* value) {
    if (value == nullptr) return -1;
    // Peripheral_Work repeats the point's value on every pass, so an equal value returns 1 and
    // leaves nextPush as it is; only a real change resets it.
    if (ComValue_Compare(value, &peripheral->value) == 0) return 1;
    peripheral->value = *value;
    peripheral->nextPush = 0;
    return 0;
}

int Peripheral_SetRemote(Peripheral* peripheral, const ComValue* value) {
    ComValue clamped;
    if (Peripheral_ClampValue(peripheral->settings.type, value, &clamped) != 0) {
        wrintf("Peripheral_SetRemote: PIO %u refused %s for type %u\r\n", static_cast<unsigned>(peripheral->index),
               VirtualPoint_ValueText(value).text, static_cast<unsigned>(peripheral->settings.type));
        return -1;
    }
    peripheral->remote = clamped;
    // A value for the other direction is kept only in remote. On the master, for example, a
    // reported output must not replace the value that the point or the owner has set.
    if (peripheral->settings.direction == ReceivedDirection(peripheral)) Peripheral_SetValue(peripheral, &clamped);
    peripheral->remoteUpdated = 1;
    return 0;
}

// Here type is a ComValue type, not a peripheral type, and must match exactly. With clear 1 the
// remote value is used up, so the next call for that type gives -1 until another value arrives;
// the current value is not affected. A null out only tests.
int Peripheral_GetValue(Peripheral* peripheral, u8 type, ComValue* out, u8 clear) {
    if (peripheral->remote.type != type) return -1;
    if (out != nullptr) *out = peripheral->remote;
    if (clear == 1) ComValue_Clear(&peripheral->remote);
    return 0;
}

// Returns 1 when there is no value to send yet. After -1 the body may already hold the index
// without its value.
int Peripheral_BuildValuePush(Peripheral* peripheral, Buffer* body) {
    if (peripheral->value.type == ComValue_Type_NONE) return 1;
    if (Buffer_AddUInt16(body, peripheral->index) != 0 || Buffer_AddComValue(body, &peripheral->value) != 0) return -1;
    return 0;
}

// Gives 0 to a new owner, 1 to the same owner asking again and -1 to anyone else while it is held.
// Asking again does not replace the callback given the first time.
int Peripheral_TakeOwnership(Peripheral* peripheral, void** typeRecord, void* owner, Peripheral_OwnerLostFn lost) {
    if (peripheral->owner != nullptr) {
        if (peripheral->owner != owner) return -1;
        if (typeRecord != nullptr) *typeRecord = peripheral->typeRecord;
        return 1;
    }
    peripheral->owner = owner;
    peripheral->ownerLost = lost;
    if (typeRecord != nullptr) *typeRecord = peripheral->typeRecord;
    return 0;
}

// Only the current owner can release. Its typeRecord pointer is set to null so that it is not used
// afterwards, and the lost callback is not called.
int Peripheral_ReleaseOwnership(Peripheral* peripheral, void** typeRecord, void* owner) {
    if (peripheral->owner == nullptr || peripheral->owner != owner) return -1;
    peripheral->owner = nullptr;
    peripheral->ownerLost = nullptr;
    if (typeRecord != nullptr) *typeRecord = nullptr;
    return 0;
}

// Returns 1 while a sync is under way, 2 when the type's work function failed, else 0. In NeedSync
// without maySync the normal work still runs.
int Peripheral_Work(Peripheral* peripheral, u64 nowMS, u8 maySync) {
    Peripheral* p = peripheral;
    if (p->syncState == PeripheralSyncState_NeedSync && maySync == 1) {
        wrintf("Hardware.Peripheral: SYNC: %s\r\n", p->settings.name);
        wComSession* session = Session(p);
        ComMessage* request = nullptr;
        if (session != nullptr &&
            wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "Peripheral", -1, &request) == 0 &&
            request != nullptr) {
            if (Buffer_AddUInt16(&request->buffer, p->index) == 0 && Peripheral_BuildBuffer(p, &request->buffer) == 0 &&
                wComSession_SendMessage(session, request, Peripheral_SyncTimeoutMS, 1, Peripheral_Sync_Callback, p) ==
                    0) {
                p->syncState = PeripheralSyncState_InFlight;
                return 1;
            }
            // The state stays NeedSync after a failed build or send, so a later pass tries again,
            // and this pass goes on with the normal work.
            wComSession_DestroyMessage(session, request);
        }
    } else if (p->syncState == PeripheralSyncState_InFlight) {
        // Type work and the point rest until the answer is in, since an answer with code 2 can
        // replace the settings and the type record.
        return 1;
    }
    const u8 type = p->settings.type;
    if (p->typeRecord != nullptr && type < Peripheral_TypeCount && Peripheral_Functions_Work[type] != nullptr) {
        const int rc = Peripheral_Functions_Work[type](p->typeRecord, nowMS);
        if (rc != 0) {
            wrintf("Hardware: Peripheral_Functions_Work: %i\r\n", rc);
            return 2;
        }
    }
    if (p->point == nullptr) return 0;
    if (p->settings.direction == PeripheralDirection_Input) {
        // Before the first accepted remote value there is nothing to show, so the point keeps its
        // own.
        if (p->remoteUpdated) VirtualPoint_SetValue(p->point, &p->value);
    } else if (p->owner == nullptr) {
        // An owner sets the value itself; copying the point's value here would overwrite it on the
        // next pass.
        ComValue fromPoint;
        if (VirtualPoint_GetValue(p->point, &fromPoint) == 0) Peripheral_SetValue(p, &fromPoint);
    }
    return 0;
}

// The index that Peripheral_Work writes first must already have been read from the request. An
// unreadable record gets no answer, so the sender sees a timeout and returns to NeedSync.
int Peripheral_MessageReceived(Peripheral* peripheral, ComMessage* request) {
    Peripheral* p = peripheral;
    PeripheralSettings received;
    const int rc = Peripheral_ReadSettings(&request->buffer, &received);
    if (rc != 0) {
        wrintf("Hardware.Peripheral: Peripheral_Read_Buffer: %i\r\n", rc);
        return 0;
    }
    // The later saveTime wins. With an own time of 100, a received 200 is adopted and saved (code
    // 0), 100 means both are equal (code 1), and 50 is answered with the own record (code 2) for
    // the sender to adopt.
    if (received.saveTime > p->settings.saveTime) {
        if (received.type >= Peripheral_TypeCount) {
            wrintf("Hardware.Peripheral: PIO: %u > Invalid type: %u\r\n", static_cast<unsigned>(p->index),
                   static_cast<unsigned>(received.type));
            Answer(p, request, -1);
            return 0;
        }
        Adopt(p, received, &request->buffer);
        if (Peripheral_Save(p) != 0) {
            Answer(p, request, -1);
            return 0;
        }
        p->syncState = PeripheralSyncState_Synced;
        Answer(p, request, 0);
    } else if (received.saveTime == p->settings.saveTime) {
        p->syncState = PeripheralSyncState_Synced;
        Answer(p, request, 1);
    } else {
        Answer(p, request, 2);
    }
    return 0;
}

int Peripheral_Sync_Callback(void* peripheral, u32 event, ComMessage* request, ComMessage* response, u64 nowMS) {
    (void)request;
    (void)nowMS;
    auto* p = static_cast<Peripheral*>(peripheral);
    if (event == ComMessage_Event_TIMEOUT) {
        p->syncState = PeripheralSyncState_NeedSync;
        return 1;
    }
    if (event == ComMessage_Event_REMOVED) {
        // Only a request still waiting is reset; one removed after its answer was handled must not
        // undo Synced.
        if (p->syncState == PeripheralSyncState_InFlight) p->syncState = PeripheralSyncState_NeedSync;
        return 1;
    }
    if (event != ComMessage_Event_RESPONSE || response == nullptr) return 0;
    i8 code = 0;
    if (Buffer_ReadInt8(&response->buffer, &code) != 0) return 1;
    if (code == 0 || code == 1) {
        wrintf("Hardware.Peripheral: Sync peripheral response: %s\r\n", code == 0 ? "OK" : "No change");
        p->syncState = PeripheralSyncState_Synced;
    } else if (code < 0) {
        wrintf("Hardware.Peripheral: Sync peripheral response error: %i\r\n", code);
        p->syncState = PeripheralSyncState_NeedSync;
    } else if (code == 2) {
        wrintf("Hardware.Peripheral: Sync peripheral response: %i\r\n", code);
        PeripheralSettings received;
        if (Peripheral_ReadSettings(&response->buffer, &received) != 0) return 1;
        if (received.type >= Peripheral_TypeCount) {
            wrintf("Hardware.Peripheral: PIO: %u > Invalid type: %u\r\n", static_cast<unsigned>(p->index),
                   static_cast<unsigned>(received.type));
            return 1;
        }
        // The received saveTime is adopted with the rest, so both ends now hold the same time and
        // the next comparison finds no change.
        Adopt(p, received, &response->buffer);
        if (Peripheral_Save(p) != 0) {
            wrintf("Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save\r\n");
            return 1;
        }
        p->syncState = PeripheralSyncState_Synced;
    } else {
        wrintf("Hardware.Peripheral: Sync peripheral response unknown code: %i\r\n", code);
    }
    return 1;
}

void Peripheral_Dispose(Peripheral* peripheral) {
    Peripheral* p = peripheral;
    if (p == nullptr) return;
    // Whoever still points at this peripheral hears of it before it goes.
    if (p->owner != nullptr) {
        // Owner and callback are copied and cleared before the call, so the callback finds the
        // peripheral already without an owner, and a Peripheral_ReleaseOwnership from inside it
        // just returns -1.
        void* owner = p->owner;
        Peripheral_OwnerLostFn lost = p->ownerLost;
        p->owner = nullptr;
        p->ownerLost = nullptr;
        if (lost != nullptr) lost(owner, p);
    }
    // A sync request still under way carries p as its callback argument and must not reach it once
    // the memory is freed. This has to come before p->hardware is cleared, because the session is
    // found through it.
    wComSession_RemoveCallbacks(Session(p), p);
    if (p->hardware != nullptr && p->hardware->unregisterPeripheral != nullptr)
        p->hardware->unregisterPeripheral(p->hardware->context, p);
    const u8 type = p->settings.type;
    if (p->typeRecord != nullptr && type < Peripheral_TypeCount && Peripheral_Functions_Dispose[type] != nullptr)
        Peripheral_Functions_Dispose[type](&p->typeRecord);
    p->typeRecord = nullptr;
    p->point = nullptr;
    p->hardware = nullptr;
}

// The counterpart of Peripheral_InitializePtr. Peripheral_Dispose leaves the memory itself alone,
// so it is freed here, and the caller's pointer becomes null, which makes a second call do
// nothing.
void Peripheral_DisposePtr(Peripheral** peripheral) {
    if (peripheral == nullptr || *peripheral == nullptr) return;
    Peripheral_Dispose(*peripheral);
    WAllocator_Free(*peripheral);
    *peripheral = nullptr;
}
