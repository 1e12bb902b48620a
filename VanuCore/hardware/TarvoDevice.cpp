/*
 * Keeps one remote device in step: a bind record, a JSON file that preserves it, and a list of
 * peripherals whose local and remote values travel in "Peripheral" messages.
 * TarvoDevice_Initialize loads the file or writes a first one, then spawns the session that leads
 * received messages back here. TarvoDevice_Work, called each turn, writes pending changes, sends
 * heartbeats and sends at most one due peripheral. A device that is no master can ask for a
 * network with TarvoDevice_Bind, and the answer replaces its remote and network. Changes are
 * marked with dirty and saveNow, which a successful save clears.
 */
#include "VanuCore/hardware/TarvoDevice.h"

#include <jansson.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/Tarvo.h"
#include "VanuCore/hardware/TarvoPeripheral.h"
#include "VanuCore/virtual/VirtualManager.h"

namespace {

// Indexed by the type value, 0 to 2; the string functions map anything outside that range to the
// first entry. The power names work the same way.
const char* const kTypeNames[] = {"Unknown", "Master", "Slave"};
const char* const kPowerNames[] = {"Unknown", "Constant", "Battery"};

// Compares the types first, so values of different types are unequal whatever ComValue_Compare
// would make of them. Here 0 means equal, whereas ComID_Compare reports a match as 1.
bool Same(const ComValue* a, const ComValue* b) { return a->type == b->type && ComValue_Compare(a, b) == 0; }

// A ComValue text member of the file; a missing key is the empty text, which does not parse.
bool ParseMember(const json_t* file, const char* key, ComValue* out) {
    ComValue_Clear(out);
    return ComValue_ParseJSON(file, key, out) > 0;
}

// The remote must name a device: a UUID value that unpacks as a ComID.
bool IdentityOf(const ComValue* remote, ComID* out) {
    ComID id;
    ComID_Clear(&id);
    if (remote->type != ComValue_Type_UUID || ComID_FromComValue(&id, remote) != 0) return false;
    // Written on success alone, so a refused remote leaves the caller's identity as it was.
    if (out != nullptr) *out = id;
    return true;
}

bool MayPrint(const TarvoDevice* device, u64 nowMS) {
    return device->network == nullptr || Tarvo_MayPrint(device->network, nowMS) == 1;
}

// The endpoint comes from the parent session. Devices made by Tarvo_CreateDevice all have the same
// parent, so a network id set on it applies to all of them.
wComDevice* Endpoint(const TarvoDevice* device) {
    return device->parentSession != nullptr ? device->parentSession->device : nullptr;
}

json_t* ValueText(const ComValue* value) { return json_string(ComValue_ToString(value)); }

void CreateVirtualDevice(TarvoDevice* device) {
    if (g_VirtualManager == nullptr) return;
    const std::string code = ComValue_ToString_ex(&device->bind.function);
    const std::string full = ComValue_ToString(&device->bind.remote);
    const std::string name = ComValue_ToString_ex(&device->bind.remote);
    uuid id;
    // The id is made from the full text of the remote and not from the shorter display name, so it
    // does not depend on how the name is formatted.
    uuid_GenerateHash(&id, full.c_str());
    json_t* json = json_pack("{s:s, s:s}", "id", id.text, "name", name.c_str());
    if (json == nullptr) return;
    VirtualDevice* created = nullptr;
    const int rc = VirtualManager_CreateDevice(code.c_str(), json, &created);
    json_decref(json);
    wrintf("TarvoDevice: VirtualManager_CreateDevice: %i\r\n", rc);
    // A failure here is logged and nothing more; the device goes on with virtualDevice left null.
    if (rc >= 0) device->virtualDevice = created;
}

// Sends both values as an unacknowledged message with a single try, so a loss on the line goes
// unnoticed here; the repeat after maximumInterval in TarvoDevice_Work makes up for it. A nonzero
// result means the message was not handed over and has been destroyed.
int SendPeripheral(TarvoDevice* device, TarvoPeripheral* peripheral) {
    ComMessage* message = nullptr;
    if (wComSession_CreateMessage(device->session, nullptr, ComMessage_Type_UnAck, "Peripheral", -1, &message) != 0)
        return -1;
    Buffer* body = &message->buffer;
    if (Buffer_AddUInt8(body, TarvoDevice_WireVersion) != 0 || Buffer_AddComID(body, &peripheral->id) != 0 ||
        Buffer_AddUInt8(body, 1) != 0 || Buffer_AddUInt8(body, 1) != 0 ||
        Buffer_AddComValue(body, &peripheral->local) != 0 || Buffer_AddComValue(body, &peripheral->remote) != 0) {
        wComSession_DestroyMessage(device->session, message);
        return -2;
    }
    if (wComSession_SendMessage(device->session, message, TarvoDevice_AnswerTimeoutMS, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(device->session, message);
        return -3;
    }
    return 0;
}

void SendHeartbeat(TarvoDevice* device) {
    ComMessage* message = nullptr;
    if (wComSession_CreateMessage(device->session, nullptr, ComMessage_Type_UnAck, "Heartbeat", -1, &message) != 0)
        return;
    // The session takes the message over when sending succeeds; in the other cases it is destroyed
    // here. The failure is not reported, because the next heartbeat follows by itself.
    if (Buffer_AddUInt8(&message->buffer, TarvoDevice_WireVersion) != 0 ||
        wComSession_SendMessage(device->session, message, TarvoDevice_AnswerTimeoutMS, 1, TarvoDevice_HeartCallback,
                                device->session) != 0) {
        wComSession_DestroyMessage(device->session, message);
    }
}

int AnswerHeartbeat(TarvoDevice* device, ComMessage* request) {
    ComMessage* answer = nullptr;
    if (wComSession_CreateResponseMessage(device->session, -1, request, &answer) != 0) return 0;
    if (Buffer_AddUInt8(&answer->buffer, TarvoDevice_WireVersion) != 0 ||
        wComSession_SendMessage(device->session, answer, TarvoDevice_AnswerTimeoutMS, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(device->session, answer);
        return 0;
    }
    return 1;
}

// A "Peripheral" message: version, identity, then the values; all of it is checked
// before anything changes, so a malformed body never creates a peripheral.
int ReceivePeripheral(TarvoDevice* device, ComMessage* message, u64 nowMS) {
    // Values are taken from the bound remote alone; another device on the same line cannot change
    // or add peripherals here.
    if (!Same(&message->src, &device->bind.remote)) {
        if (MayPrint(device, nowMS))
            wrintf("TarvoDevice_MessageReceived: Peripheral from %s refused: not the device's remote\r\n",
                   ComValue_ToString(&message->src));
        return 0;
    }
    // The checks read a copy of the buffer, so the message's own read position still stands at the
    // version when they are done.
    Buffer probe = message->buffer;
    u8 version = 0;
    ComID id;
    ComID_Clear(&id);
    if (Buffer_ReadUInt8(&probe, &version) != 0 || version != TarvoDevice_WireVersion) {
        if (MayPrint(device, nowMS)) wrintf("TarvoDevice_MessageReceived: Peripheral version refused\r\n");
        return 0;
    }
    if (Buffer_ReadComID(&probe, &id) != 0) {
        if (MayPrint(device, nowMS)) wrintf("Failed to unpack peripheral id\r\n");
        return 0;
    }
    ComValue hisLocal;
    ComValue hisRemote;
    // The two values are read just to prove that the body is well formed. They are dropped
    // afterwards, and the peripheral reads them again from the message.
    if (TarvoPeripheral_ReadValues(&probe, &hisLocal, &hisRemote) != 0) {
        if (MayPrint(device, nowMS)) wrintf("TarvoDevice_MessageReceived: malformed Peripheral body refused\r\n");
        return 0;
    }
    const std::string idText = ComID_ToString(&id);
    if (MayPrint(device, nowMS)) wrintf("Peripheral message received: %s\r\n", idText.c_str());
    TarvoPeripheral* peripheral = TarvoDevice_GetPeripheral(device, &id);
    if (peripheral == nullptr) {
        // Stops a peer from growing the list without end by sending new identities. limitLogged
        // keeps this to one log line per device.
        if (device->peripherals.count >= TarvoDevice_MaxPeripherals) {
            if (device->limitLogged == 0)
                wrintf("TarvoDevice_MessageReceived: %s has %i peripherals, new identities ignored\r\n",
                       device->path.text, TarvoDevice_MaxPeripherals);
            device->limitLogged = 1;
            return 0;
        }
        wrintf("Peripheral not found: %s\r\n", idText.c_str());
        if (TarvoPeripheral_InitializePtr(&peripheral, &id) != 0) return 0;
        // A nonzero result means the list did not take the peripheral, so it still belongs to this
        // function and is released.
        if (TarvoDevice_RegisterPeripheral(device, peripheral) != 0) {
            TarvoPeripheral_DisposePtr(&peripheral);
            return 0;
        }
        device->dirty = 1;
        // A new identity is written at the next turn in which no other device file was saved,
        // without waiting for the save interval.
        device->saveNow = 1;
    }
    // Steps the real buffer over the version and the id, so that TarvoPeripheral_MessageReceived
    // starts at the values. Without these two reads it would take the version for the start of its
    // data.
    Buffer_ReadUInt8(&message->buffer, &version);
    Buffer_ReadComID(&message->buffer, &id);
    TarvoPeripheral_MessageReceived(peripheral, message);
    return 0;
}

}  // namespace

const char* TarvoDevice_Type_String(i32 type) { return type >= 0 && type <= 2 ? kTypeNames[type] : kTypeNames[0]; }

const char* TarvoDevice_Power_String(i32 power) {
    return power >= 0 && power <= 2 ? kPowerNames[power] : kPowerNames[0];
}

// The record may hold just an identity, when a file is being loaded, or all bind data, when a
// device has just bound. After an error the parts set up so far remain, and the caller releases
// them with TarvoDevice_Dispose, as TarvoDevice_InitializePtr does.
int TarvoDevice_Initialize(TarvoDevice* device, Tarvo* network, wComSession* parent, const char* path,
                           const TarvoBindRecord* record) {
    if (device == nullptr) return -1;
    memset(static_cast<void*>(device), 0, sizeof(*device));
    LinkedList_Initialize(&device->peripherals);
    wString_Initialize(&device->path, 64);
    device->network = network;
    device->parentSession = parent;
    wString_Set(&device->path, path != nullptr ? path : "");
    if (record == nullptr) return -1;
    device->bind = *record;
    // Keeps the type inside 0 to 2. Unknown also tells TarvoDevice_Load to take the type from the
    // file.
    if (device->bind.type < 0 || device->bind.type > 2) device->bind.type = TarvoDevice_Type_Unknown;

    json_t* file = nullptr;
    int rc = TarvoDevice_Load(device, &file);
    wrintf("TarvoDevice_Load: %i\r\n", rc);
    if (rc != 0) {
        wrintf("TarvoDevice_Load failed: %i\r\n", rc);
        // A file that exists but does not load keeps its content aside; only a device
        // that has no file yet (one that just bound) is written from its record.
        if (access(device->path.text, F_OK) == 0) {
            File_RenameAside(device->path.text);
            return -2;
        }
        // The identity is worked out again from the remote, so that the record and the file about
        // to be written agree on who the device is.
        if (!IdentityOf(&device->bind.remote, &device->bind.identity)) {
            wrintf("TarvoDevice_Initialize: remote %s is no device id\r\n", ComValue_ToString(&device->bind.remote));
            return -2;
        }
        // Forced, since the file has to exist before the device counts as created.
        rc = TarvoDevice_Save(device, 1);
        if (rc != 0) {
            wrintf("TarvoDevice_Save failed: %i\r\n", rc);
            return -2;
        }
        wrintf("TarvoDevice_Save success\r\n");
    } else {
        wrintf("TarvoDevice_Load success\r\n");
    }
    TarvoDevice_Print(device);
    if (device->bind.type == TarvoDevice_Type_Slave && Endpoint(device) != nullptr)
        wComDevice_SetNetworkID(Endpoint(device), &device->bind.network);
    CreateVirtualDevice(device);
    // file is set after a successful load alone. A device written for the first time has no stored
    // peripherals and skips this step.
    if (file != nullptr) {
        rc = TarvoDevice_LoadPeripherals(device, file);
        // Released before the result is looked at, so the failure path does not leak it; the
        // peripherals hold their own copies of the values.
        json_decref(file);
        if (rc < 0) {
            wrintf("TarvoDevice_LoadPeripherals failed: %i\r\n", rc);
            return -3;
        }
    }
    // The session is spawned last, once the bind data is final and the peripherals are in the
    // list, so the first message it delivers finds them in place.
    rc = parent != nullptr ? wComSession_Spawn(parent, TarvoDevice_SessionUUID, &device->bind.function,
                                               &device->bind.channel, &device->bind.remote, &device->session)
                           : -1;
    if (rc != 0) {
        wrintf("wComSession_Spawn failed: %i\r\n", rc);
        device->session = nullptr;
        return -4;
    }
    // The session calls back with this pointer, so the device must stay at its address until
    // TarvoDevice_Dispose unspawns the session.
    device->session->funcOut.context = device;
    device->session->funcOut.NextMessage = TarvoDevice_NextMessage;
    device->session->funcOut.MessageReceived = TarvoDevice_MessageReceived;
    device->session->funcOut.json = nullptr;
    return 0;
}

int TarvoDevice_InitializePtr(TarvoDevice** out, Tarvo* network, wComSession* parent, const char* path,
                              const TarvoBindRecord* record) {
    if (out == nullptr) return -1;
    auto* device = static_cast<TarvoDevice*>(WAllocator_Alloc(sizeof(TarvoDevice)));
    if (device == nullptr) return -1;
    if (TarvoDevice_Initialize(device, network, parent, path, record) != 0) {
        TarvoDevice_Dispose(device);
        WAllocator_Free(device);
        return -2;
    }
    *out = device;
    return 0;
}

int TarvoDevice_Load(TarvoDevice* device, json_t** out) {
    wrintf("Loading TarvoDevice data from: %s\r\n", device->path.text);
    json_t* file = json_load_file(device->path.text, 0, nullptr);
    if (file == nullptr || !json_is_object(file)) {
        // json_decref accepts null, so one path serves both a file that did not parse and one that
        // is no object.
        json_decref(file);
        return -1;
    }
    // Works on a copy. A file that fails halfway leaves device->bind as it was, and
    // TarvoDevice_Initialize can still write a first file from it.
    TarvoBindRecord record = device->bind;
    if (record.type == TarvoDevice_Type_Unknown) {
        // A slave record keeps its type over a restart; anything else is a master, the
        // type the controller itself makes.
        const char* type = json_string_value(json_object_get(file, "type"));
        record.type = type != nullptr && strcmp(type, "slave") == 0 ? TarvoDevice_Type_Slave : TarvoDevice_Type_Master;
    }
    int rc = 0;
    if (record.type == TarvoDevice_Type_Master) {
        wrintf("Loading master data...\r\n");
        if (!ParseMember(file, "function", &record.function)) rc = -3;
        else if (!ParseMember(file, "channel", &record.channel)) rc = -4;
        const json_t* power = json_object_get(file, "power");
        const json_int_t p = json_is_integer(power) ? json_integer_value(power) : 0;
        // A missing, non-integer or out-of-range power does not fail the load: 2 is kept, while 7
        // or "2" as text becomes Unknown.
        record.power = p >= 0 && p < 3 ? static_cast<i32>(p) : TarvoDevice_Power_Unknown;
    } else if (record.type == TarvoDevice_Type_Slave) {
        if (!ParseMember(file, "network", &record.network)) rc = -5;
    } else {
        rc = -6;
    }
    // The identity is derived from the remote in the file and replaces the one in the record, so
    // the two cannot drift apart.
    if (rc == 0 && (!ParseMember(file, "remote", &record.remote) || !IdentityOf(&record.remote, &record.identity)))
        rc = -7;
    if (rc != 0) {
        json_decref(file);
        return rc;
    }
    device->bind = record;
    // With out given, the caller receives the parsed file and must release it;
    // TarvoDevice_Initialize reads the peripherals from it and so avoids parsing twice.
    if (out != nullptr) {
        *out = file;
    } else {
        json_decref(file);
    }
    return 0;
}

// Returns -1 when the file is no JSON object and -7 when "remote" is missing or no device id.
// Tarvo_Load words its log line by this difference, and out is written on success alone.
int TarvoDevice_ReadIdentity(const char* path, ComID* out) {
    json_t* file = json_load_file(path, 0, nullptr);
    if (file == nullptr || !json_is_object(file)) {
        json_decref(file);
        return -1;
    }
    ComValue remote;
    const bool ok = ParseMember(file, "remote", &remote) && IdentityOf(&remote, out);
    json_decref(file);
    return ok ? 0 : -7;
}

// Returns 0 when written, 1 when put off and -2 on failure. Without force, a save inside the
// interval after the last one just sets dirty, and TarvoDevice_Work writes the file when the
// interval is over. The first save of a run is not held back, because saved is still 0.
int TarvoDevice_Save(TarvoDevice* device, int force) {
    wrintf("TarvoDevice_Save: %s > \r\n", device->path.text);
    const u64 now = SystemMonotonicMS();
    if (force == 0 && device->saved != 0 && now < device->lastSave + TarvoDevice_SaveIntervalMS) {
        wrintf("Save time not reached yet!\r\n");
        device->dirty = 1;
        return 1;
    }
    wrintf("Saving data to: %s\r\n", device->path.text);
    json_t* file = json_object();
    json_t* list = json_array();
    if (file == nullptr || list == nullptr) {
        json_decref(file);
        json_decref(list);
        return -2;
    }
    json_object_set_new(file, "version", json_integer(1));
    if (device->bind.type == TarvoDevice_Type_Master) {
        json_object_set_new(file, "type", json_string("master"));
        json_object_set_new(file, "function", ValueText(&device->bind.function));
        json_object_set_new(file, "channel", ValueText(&device->bind.channel));
        json_object_set_new(file, "power", json_integer(device->bind.power));
    } else if (device->bind.type == TarvoDevice_Type_Slave) {
        json_object_set_new(file, "type", json_string("slave"));
        json_object_set_new(file, "network", ValueText(&device->bind.network));
    }
    json_object_set_new(file, "remote", ValueText(&device->bind.remote));
    for (LinkedListNode* n = device->peripherals.head; n != nullptr; n = n->next) {
        auto* p = static_cast<TarvoPeripheral*>(n->item);
        json_t* entry = json_object();
        json_object_set_new(entry, "id", json_string(ComID_ToString(&p->id)));
        json_object_set_new(entry, "local", ValueText(&p->local));
        json_object_set_new(entry, "remote", ValueText(&p->remote));
        json_array_append_new(list, entry);
    }
    // The list now belongs to file, so the single json_decref below releases both.
    json_object_set_new(file, "peripherals", list);
    char* text = json_dumps(file, JSON_INDENT(1));
    json_decref(file);
    const int rc = text != nullptr ? File_WriteAtomic(device->path.text, text, strlen(text)) : -1;
    // json_dumps returns memory from malloc, which the caller has to free; free accepts the null
    // of a failed dump.
    free(text);
    if (rc != 0) {
        wrintf("Failed to save TarvoDevice data! Jansson dump Errorcode: %i\r\n", rc);
        return -2;
    }
    // Reached after a successful write alone. On failure dirty and saveNow keep their values, so a
    // pending change is not forgotten and is tried again from TarvoDevice_Work.
    device->saved = 1;
    device->lastSave = now;
    device->dirty = 0;
    device->saveNow = 0;
    if (device->network != nullptr) device->network->savedThisTurn = 1;
    return 0;
}

// A missing list or a bad entry is no error: entries without a readable id are skipped. Just a
// peripheral that cannot be allocated gives -1, which makes TarvoDevice_Initialize fail.
int TarvoDevice_LoadPeripherals(TarvoDevice* device, json_t* file) {
    const json_t* list = json_object_get(file, "peripherals");
    if (!json_is_array(list)) {
        wrintf("No peripherals found in device data\r\n");
        return 0;
    }
    size_t index;
    json_t* entry;
    json_array_foreach(list, index, entry) {
        const char* idText = json_string_value(json_object_get(entry, "id"));
        if (idText == nullptr) {
            wrintf("No id found!\r\n");
            continue;
        }
        ComID id;
        ComID_Clear(&id);
        if (ComID_Parse(idText, &id) != 1) {
            wrintf("Failed to parse peripheral id: %s\r\n", idText);
            continue;
        }
        // When an id appears twice in the file, the first entry wins.
        if (TarvoDevice_GetPeripheral(device, &id) != nullptr) continue;
        if (device->peripherals.count >= TarvoDevice_MaxPeripherals) {
            wrintf("TarvoDevice_LoadPeripherals: more than %i peripherals in %s, the rest ignored\r\n",
                   TarvoDevice_MaxPeripherals, device->path.text);
            device->limitLogged = 1;
            break;
        }
        TarvoPeripheral* peripheral = nullptr;
        if (TarvoPeripheral_InitializePtr(&peripheral, &id) != 0) return -1;
        ComValue value;
        // Only booleans are exchanged; anything else in the file reads as not yet known.
        if (ParseMember(entry, "local", &value) && value.type == ComValue_Type_BOOL) peripheral->local = value;
        if (ParseMember(entry, "remote", &value) && value.type == ComValue_Type_BOOL) peripheral->remote = value;
        if (TarvoDevice_RegisterPeripheral(device, peripheral) != 0) TarvoPeripheral_DisposePtr(&peripheral);
    }
    return 0;
}

// Returns 0 when the list has taken the peripheral, 1 when its id is already there, -2 when the
// device is full and -1 on other failures. After anything but 0 the caller still owns the
// peripheral and has to release it.
int TarvoDevice_RegisterPeripheral(TarvoDevice* device, TarvoPeripheral* peripheral) {
    if (device == nullptr || peripheral == nullptr) return -1;
    if (TarvoDevice_GetPeripheral(device, &peripheral->id) != nullptr) return 1;
    if (device->peripherals.count >= TarvoDevice_MaxPeripherals) return -2;
    TarvoPeripheral_SetDevice(peripheral, device);
    if (LinkedList_AddLast(&device->peripherals, peripheral) != 0) {
        // Undoes the link made just before, so a peripheral outside the list does not point at the
        // device.
        peripheral->device = nullptr;
        return -1;
    }
    // A newcomer queues behind those already waiting: the first three get turns 0, 1 and 2, and
    // TarvoDevice_Work serves the lowest due turn first.
    peripheral->turn = device->nextTurn++;
    return 0;
}

// Just takes the peripheral out of the list and does not release it; ownership passes back to the
// caller.
int TarvoDevice_UnregisterPeripheral(TarvoDevice* device, TarvoPeripheral* peripheral) {
    if (device == nullptr || peripheral == nullptr) return 0;
    return LinkedList_Remove(&device->peripherals, peripheral) != nullptr ? 1 : 0;
}

TarvoPeripheral* TarvoDevice_GetPeripheral(TarvoDevice* device, const ComID* id) {
    if (device == nullptr || id == nullptr) return nullptr;
    for (LinkedListNode* n = device->peripherals.head; n != nullptr; n = n->next) {
        auto* p = static_cast<TarvoPeripheral*>(n->item);
        if (ComID_Compare(&p->id, id) == 1) return p;
    }
    return nullptr;
}

// Marks each peripheral for sending as soon as its minimumInterval allows. They still go out one
// per call of TarvoDevice_Work, so a long list takes several turns.
void TarvoDevice_ResetPeripherals(TarvoDevice* device) {
    for (LinkedListNode* n = device->peripherals.head; n != nullptr; n = n->next) {
        auto* p = static_cast<TarvoPeripheral*>(n->item);
        p->lastSend = 0;
        p->resend = 1;
    }
}

// Returns 0 when the request is queued, -1 for a master or null, -2 when the session refused it,
// and 1 when a request is still pending or could not be built. The result of the binding itself
// arrives later in TarvoDevice_BindCallback.
int TarvoDevice_Bind(TarvoDevice* device) {
    if (device == nullptr || device->bind.type == TarvoDevice_Type_Master) return -1;
    if (device->bindPending != 0 || device->parentSession == nullptr) return 1;
    ComMessage* message = nullptr;
    if (wComSession_CreateMessage(device->parentSession, nullptr, ComMessage_Type_Request, "Bind", -1, &message) != 0)
        return 1;
    // The addressing values are emptied, and the device's own function and channel travel in the
    // body instead, where Tarvo_MessageReceived reads them after the version.
    ComValue_Clear(&message->network);
    ComValue_Clear(&message->function);
    ComValue_Clear(&message->channel);
    Buffer* body = &message->buffer;
    if (Buffer_AddUInt8(body, TarvoDevice_WireVersion) != 0 || Buffer_AddComValue(body, &device->bind.function) != 0 ||
        Buffer_AddComValue(body, &device->bind.channel) != 0) {
        wComSession_DestroyMessage(device->parentSession, message);
        return 1;
    }
    if (wComSession_SendMessage(device->parentSession, message, TarvoDevice_BindTimeoutMS, TarvoDevice_BindTries,
                                TarvoDevice_BindCallback, device) != 0) {
        wComSession_DestroyMessage(device->parentSession, message);
        return -2;
    }
    // Set after the request was accepted, so a failed send does not block the next attempt.
    device->bindPending = 1;
    return 0;
}

int TarvoDevice_BindCallback(void* context, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS) {
    (void)request;
    (void)nowMS;
    auto* device = static_cast<TarvoDevice*>(context);
    if (device == nullptr) return 0;
    // Clears the pending mark when the request leaves the queue, answered or not. Doing it at the
    // response alone would block further binding after a timeout.
    if (event == ComMessage_Event_REMOVED) {
        device->bindPending = 0;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr) return 0;
    u8 version = 0;
    i8 result = 0;
    int rc = Buffer_ReadUInt8(&answer->buffer, &version);
    if (rc == 0) rc = Buffer_ReadInt8(&answer->buffer, &result);
    if (rc != 0) {
        wrintf("Buffer_ReadUInt8: %i\r\n", rc);
        return 0;
    }
    // Both 0 (newly created) and 1 (already known) are accepted; a negative result counts as a
    // refusal and changes nothing.
    if (version != TarvoDevice_WireVersion || result < 0) return 0;
    ComValue network;
    ComValue_Clear(&network);
    rc = Buffer_ReadComValue(&answer->buffer, &network);
    if (rc != 0) {
        wrintf("Buffer_ReadComValue: %i\r\n", rc);
        return 0;
    }
    ComID master;
    // The last check before the first change. An answer refused here or earlier leaves the old
    // network, remote and identity fully in place.
    if (!IdentityOf(&answer->src, &master)) {
        wrintf("TarvoDevice_BindCallback: answer from %s refused: no device id\r\n", ComValue_ToString(&answer->src));
        return 0;
    }
    device->bind.network = network;
    if (Endpoint(device) != nullptr) wComDevice_SetNetworkID(Endpoint(device), &network);
    device->bind.remote = answer->src;
    device->bind.identity = master;
    // The running session has to follow the new remote, or its messages would still go to the old
    // one.
    if (device->session != nullptr) wComSession_SetRemoteID(device->session, &answer->src);
    // Not forced: within the save interval this just sets dirty, and the new binding reaches the
    // file in a later turn.
    TarvoDevice_Save(device, 0);
    // The new remote has none of the current values yet, so each peripheral is sent again.
    TarvoDevice_ResetPeripherals(device);
    return 1;
}

int TarvoDevice_HeartCallback(void* session, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS) {
    (void)session;
    (void)request;
    (void)answer;
    (void)nowMS;
    // Touches neither the context nor the messages, so it depends on no record that might be gone
    // when a late event arrives.
    return event == ComMessage_Event_RESPONSE ? 1 : 0;
}

// Offers nothing: the device hands its messages to wComSession_SendMessage itself when they are
// due.
int TarvoDevice_NextMessage(void* device, ComMessage* out, u64 nowMS) {
    (void)device;
    (void)out;
    (void)nowMS;
    return 0;
}

int TarvoDevice_MessageReceived(void* context, ComMessage* message, u64 nowMS) {
    auto* device = static_cast<TarvoDevice*>(context);
    if (device == nullptr || message == nullptr || message->method.type != ComValue_Type_STRING) return 0;
    if (wComSession_MethodIs(message, "Heartbeat") == 1) {
        // The time is noted for the bound remote alone, while a heartbeat request from another
        // source is still answered below.
        if (Same(&message->src, &device->bind.remote)) device->lastRemoteHeartbeat = nowMS;
        if (message->type != ComMessage_Type_Request) return 0;
        return AnswerHeartbeat(device, message);
    }
    if (wComSession_MethodIs(message, "Peripheral") == 1) return ReceivePeripheral(device, message, nowMS);
    return 0;
}

void TarvoDevice_Work(TarvoDevice* device, u64 nowMS) {
    if (device == nullptr) return;
    // At most one file is written from here per turn over all devices of the network, so many
    // pending changes do not stall a single turn. A device that is passed over keeps dirty and
    // tries again.
    const bool mayWrite = device->network == nullptr || device->network->savedThisTurn == 0;
    // A dirty device is written at once when saveNow is set or when nothing was saved in this run;
    // otherwise it waits for the interval after lastSave. Changes in between end up in one write.
    if (device->dirty != 0 && mayWrite &&
        (device->saveNow != 0 || device->saved == 0 || nowMS >= device->lastSave + TarvoDevice_SaveIntervalMS)) {
        TarvoDevice_Save(device, 1);
    }
    if (device->bind.type == TarvoDevice_Type_Slave && device->bind.power == TarvoDevice_Power_Constant &&
        nowMS >= device->nextHeartbeat) {
        // Moved on even when no heartbeat can be sent, so an endpoint without a network id is
        // looked at once per interval and not in each turn.
        device->nextHeartbeat = nowMS + TarvoDevice_HeartbeatMS;
        wComDevice* endpoint = Endpoint(device);
        if (endpoint != nullptr && endpoint->networkID.type != ComValue_Type_NONE && device->session != nullptr)
            SendHeartbeat(device);
    }
    TarvoPeripheral* picked = nullptr;
    for (LinkedListNode* n = device->peripherals.head; n != nullptr; n = n->next) {
        auto* p = static_cast<TarvoPeripheral*>(n->item);
        // Runs before the due test, so that a resend mark it sets is seen in this same pass.
        TarvoPeripheral_Work(p);
        const bool due = nowMS >= p->lastSend + p->maximumInterval ||
                         (p->resend != 0 && nowMS >= p->lastSend + p->minimumInterval);
        // The lowest turn among the due ones wins, which keeps a busy peripheral from starving the
        // rest. With turns 0, 1 and 2 all due, the first is sent and gets turn 3, so the other two
        // go before it comes round again.
        if (due && (picked == nullptr || p->turn < picked->turn)) picked = p;
    }
    if (picked == nullptr) return;
    // Set whether or not the send succeeds. A failed send thus waits at least minimumInterval and
    // does not repeat in each turn, while resend keeps its value and still asks for the retry.
    picked->lastSend = nowMS;
    if (device->session != nullptr && SendPeripheral(device, picked) == 0) picked->resend = 0;
    picked->turn = device->nextTurn++;
}

void TarvoDevice_Print(const TarvoDevice* device) {
    wrintf("----------------New TarvoDevice Loaded----------------\r\n");
    wrintf("type: %s\r\n", TarvoDevice_Type_String(device->bind.type));
    if (device->bind.type == TarvoDevice_Type_Slave) wrintf("network: %s\r\n", ComValue_ToString(&device->bind.network));
    wrintf("function: %s\r\n", ComValue_ToString(&device->bind.function));
    wrintf("channel: %s\r\n", ComValue_ToString(&device->bind.channel));
    wrintf("remote: %s\r\n", ComValue_ToString(&device->bind.remote));
    wrintf("power: %s\r\n", TarvoDevice_Power_String(device->bind.power));
    wrintf("------------------------------------------------------\r\n");
}

void TarvoDevice_Dispose(TarvoDevice* device) {
    if (device == nullptr) return;
    wrintf("TarvoDevice_Dispose(%p)\r\n", static_cast<void*>(device));
    // A "Bind" still queued must not call back into a freed record.
    if (Endpoint(device) != nullptr) wComDevice_RemoveCallbacks(Endpoint(device), device);
    // The parent session is still needed here, which is why Tarvo_Dispose releases the devices
    // before it destroys that session.
    if (device->session != nullptr) wComSession_Unspawn(device->parentSession, device->session);
    device->session = nullptr;
    // The list owns its peripherals, so each one is taken out and released before the list itself
    // goes.
    for (;;) {
        auto* p = static_cast<TarvoPeripheral*>(LinkedList_RemoveFirst(&device->peripherals));
        if (p == nullptr) break;
        TarvoPeripheral_DisposePtr(&p);
    }
    LinkedList_Dispose(&device->peripherals);
    wString_Dispose(&device->path);
}

void TarvoDevice_DisposePtr(TarvoDevice** device) {
    if (device == nullptr || *device == nullptr) return;
    TarvoDevice_Dispose(*device);
    WAllocator_Free(*device);
    *device = nullptr;
}
