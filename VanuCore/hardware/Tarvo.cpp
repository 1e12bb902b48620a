/*
 * Runs a device network over a serial port: bytes pass through DataLink, wComNetwork and
 * wComTransport to a session, and each known device works on a further session spawned from that
 * one. Tarvo_Initialize wires the layers, loads devices from the JSON files of a folder and
 * registers the task whose turns call Tarvo_Work. While the listening window is open,
 * Tarvo_MessageReceived turns a "Bind" request into a new device and answers it. The devices share
 * the parent session, its endpoint, the print limit and the mark that spreads file writes over
 * several turns.
 */
#include "VanuCore/hardware/Tarvo.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/TarvoPeripheral.h"

namespace {

// The bottom of the size chain: the transport's lower slot asks the network layer, whose lower
// slot asks here, so the limit is the same 500 for every message.
int LinkMaxSize(void* context, ComMessage* message) {
    (void)context;
    (void)message;
    return Tarvo_MaxBodySize;
}

void TaskBody(StateMachineTask* task, u64 nowMS) { Tarvo_Work(static_cast<Tarvo*>(task->context), nowMS); }

bool EndsWith(const char* name, const char* tail) {
    const size_t n = strlen(name);
    const size_t t = strlen(tail);
    // The name must be longer than the tail: "a.json" matches, a file named just ".json" does not.
    return n > t && strcmp(name + n - t, tail) == 0;
}

// The body is version, result, network id, in the order TarvoDevice_BindCallback reads them. The
// result is 0 for a device just created and 1 for one already known. An answer that cannot be
// filled or sent is destroyed here, and 0 tells the caller that nothing was answered.
int AnswerBind(Tarvo* network, ComMessage* request, i8 result) {
    ComMessage* answer = nullptr;
    if (wComSession_CreateResponseMessage(network->session, -1, request, &answer) != 0) return 0;
    Buffer* body = &answer->buffer;
    if (Buffer_AddUInt8(body, TarvoDevice_WireVersion) != 0 || Buffer_AddInt8(body, result) != 0 ||
        Buffer_AddComValue(body, &g_VanuCore.networkId) != 0 ||
        wComSession_SendMessage(network->session, answer, TarvoDevice_AnswerTimeoutMS, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(network->session, answer);
        return 0;
    }
    return 1;
}

}  // namespace

// An error return leaves the parts set up so far in place; Tarvo_InitializePtr releases them with
// Tarvo_Dispose.
int Tarvo_Initialize(Tarvo* network, const char* folder, const char* defaultPort) {
    if (network == nullptr || folder == nullptr || defaultPort == nullptr) return -1;
    memset(static_cast<void*>(network), 0, sizeof(*network));
    network->serial.descriptor = -1;
    LinkedList_Initialize(&network->devices);
    wString_Initialize(&network->folder, 16);
    // An existing folder gives EEXIST, but so does a plain file of that name, which is why stat
    // checks the kind afterwards. Missing parent folders are not created.
    if (mkdir(folder, 0755) != 0 && errno != EEXIST) return -1;
    struct stat status;
    if (stat(folder, &status) != 0 || !S_ISDIR(status.st_mode)) return -1;
    wString_Set(&network->folder, folder);

    const char* port = defaultPort;
    // The board line belongs to the board link: two users would corrupt each other's frames.
    if (strcmp(port, Serial_GetBoardPath()) == 0) {
        wrintf("Tarvo_Initialize: %s is the board line, refused\r\n", port);
        return -3;
    }
    Serial_Initialize(&network->serial, port, Tarvo_BaudRate, 'n', 8, 1);

    DataLink_Initialize(&network->dataLink);
    ComCarrier carrier;
    Serial_ComCarrier(&network->serial, &carrier);
    carrier.work = nullptr;
    DataLink_Setup(&network->dataLink, &carrier);
    wComNetwork_Initialize(&network->network);
    wComTransport_Initialize(&network->transport);
    // funcOut points upward: each layer fetches its next outgoing message from the layer above and
    // delivers received ones to it. The lower slots point the other way and serve the size
    // question.
    network->dataLink.funcOut = {nullptr, &network->network, wComNetwork_NextMessage, wComNetwork_MessageReceived,
                                 nullptr};
    network->network.funcOut = {nullptr, &network->transport, wComTransport_NextMessage,
                                wComTransport_MessageReceived, nullptr};
    network->network.lower = {nullptr, network, LinkMaxSize};
    network->transport.lower = {nullptr, &network->network, wComNetwork_GetMaxSize};

    ComValue own;
    ComValue_Clear(&own);
    ComID_ToComValue(&g_VanuCore.identity, &own);
    if (wComTransport_CreateDevice(&network->transport, &own, &g_VanuCore.networkId, &network->endpoint) != 0)
        network->endpoint = nullptr;
    ComValue none;
    ComValue_Clear(&none);
    if (network->endpoint != nullptr &&
        wComDevice_CreateSession(network->endpoint, Tarvo_SessionUUID, &none, &none, &none, &network->session) == 0) {
        network->session->funcOut.context = network;
        network->session->funcOut.NextMessage = nullptr;
        network->session->funcOut.MessageReceived = Tarvo_MessageReceived;
        network->session->funcOut.json = nullptr;
    } else {
        // Start-up goes on without the session, but no device can be created then, because
        // TarvoDevice_Initialize fails with -4 when it has no parent.
        network->session = nullptr;
        wrintf("Tarvo_Initialize: no session on the network\r\n");
    }
    network->listenUntil = 0;
    // Must follow the session, from which the devices spawn their own, and precede the task, so
    // that the first turn finds the list filled. An empty folder is no error.
    Tarvo_Load(network, folder);
    network->task = StateMachineWorker_CreatePrio(network, TaskBody);
    if (network->task == nullptr) return -2;
    return 0;
}

int Tarvo_InitializePtr(Tarvo** out, const char* folder, const char* defaultPort) {
    if (out == nullptr) return -1;
    auto* network = static_cast<Tarvo*>(WAllocator_Alloc(sizeof(Tarvo)));
    if (network == nullptr) return -1;
    const int rc = Tarvo_Initialize(network, folder, defaultPort);
    if (rc != 0) {
        // The caller gets -2 for each of these failures; the real code, such as -3 for the board
        // line, appears in the log alone.
        wrintf("Tarvo_Initialize failed: %i\r\n", rc);
        Tarvo_Dispose(network);
        WAllocator_Free(network);
        return -2;
    }
    *out = network;
    return 0;
}

void Tarvo_Work(Tarvo* network, u64 nowMS) {
    if (network == nullptr) return;
    // Cleared before the layers run, so that a file saved while a message is handled in this turn
    // also counts, and the devices below then put off their own writes.
    network->savedThisTurn = 0;
    DataLink_Work(&network->dataLink, nowMS);
    wComTransport_Work(&network->transport, nowMS);
    for (LinkedListNode* n = network->devices.head; n != nullptr; n = n->next)
        TarvoDevice_Work(static_cast<TarvoDevice*>(n->item), nowMS);
}

int Tarvo_Load(Tarvo* network, const char* folder) {
    wrintf("Tarvo_Load: \"%s\"\r\n", folder);
    DIR* dir = opendir(folder);
    if (dir == nullptr) return 0;
    int created = 0;
    // One flat folder: sub-folders and links are no device files.
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !EndsWith(name, ".json")) continue;
        const std::string path = std::string(folder) + "/" + name;
        if (path.size() >= Tarvo_PathMax) continue;
        struct stat status;
        // The check is made relative to the open folder and does not follow links, so a link shows
        // up as a link and fails S_ISREG even when it points at a regular file.
        if (fstatat(dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        wrintf("Tarvo: \"%s\"\r\n", path.c_str());
        TarvoBindRecord record;
        memset(static_cast<void*>(&record), 0, sizeof(record));
        record.type = TarvoDevice_Type_Unknown;  // the file's "type" holds; master when it names none
        // Reads just the identity, so that Tarvo_CreateDevice can spot a duplicate before it
        // builds a record. TarvoDevice_Load reads the whole file later.
        const int rc = TarvoDevice_ReadIdentity(path.c_str(), &record.identity);
        if (rc != 0) {
            wrintf("Tarvo_Load: \"%s\" %s\r\n", path.c_str(),
                   rc == -1 ? "does not read as JSON" : "names no device in \"remote\"");
            File_RenameAside(path.c_str());
            continue;
        }
        if (Tarvo_CreateDevice(network, path.c_str(), &record) == nullptr) {
            wrintf("Tarvo_CreateDevice failed!\r\n");
            continue;
        }
        created++;
    }
    closedir(dir);
    return created;
}

// An identity that is already known returns the existing device unchanged, and path and record are
// then not used. A new device belongs to the list; the returned pointer is borrowed.
TarvoDevice* Tarvo_CreateDevice(Tarvo* network, const char* path, const TarvoBindRecord* record) {
    if (network == nullptr || record == nullptr) return nullptr;
    TarvoDevice* device = Tarvo_GetDevice(network, &record->identity);
    if (device != nullptr) {
        wrintf("Tarvo_CreateDevice: %s names a known device\r\n", path);
        return device;
    }
    const int rc = TarvoDevice_InitializePtr(&device, network, network->session, path, record);
    if (rc != 0) {
        wrintf("TarvoDevice_InitializePtr failed: %i\r\n", rc);
        return nullptr;
    }
    if (LinkedList_AddLast(&network->devices, device) != 0) {
        // The list did not take the device, so it has no other owner and is released here.
        TarvoDevice_DisposePtr(&device);
        return nullptr;
    }
    return device;
}

TarvoDevice* Tarvo_GetDevice(Tarvo* network, const ComID* id) {
    if (network == nullptr || id == nullptr) return nullptr;
    for (LinkedListNode* n = network->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<TarvoDevice*>(n->item);
        // ComID_Compare reports a match as 1, not as 0 in the manner of strcmp.
        if (ComID_Compare(&device->bind.identity, id) == 1) return device;
    }
    return nullptr;
}

TarvoPeripheral* Tarvo_GetPeripheral(Tarvo* network, const ComID* id) {
    return TarvoDevice_GetPeripheral(Tarvo_GetDevice(network, id), id);
}

void Tarvo_ListenForDevices(Tarvo* network, u64 durationMS) {
    // Each call sets the end anew from the present time: 60000 at time 5000 gives 65000, and a
    // shorter later call can bring the end forward.
    if (network != nullptr) network->listenUntil = SystemMonotonicMS() + durationMS;
}

void Tarvo_StopListeningForDevices(Tarvo* network) {
    if (network != nullptr) network->listenUntil = 0;
}

int Tarvo_MessageReceived(void* context, ComMessage* message, u64 nowMS) {
    auto* network = static_cast<Tarvo*>(context);
    if (network == nullptr || message == nullptr) return 0;
    if (Tarvo_MayPrint(network, nowMS) == 1) ComMessage_Print("Tarvo_MessageReceived", message);
    if (wComSession_MethodIs(message, "Bind") != 1 || message->type != ComMessage_Type_Request) return 0;
    // The last millisecond still counts: with listenUntil 65000 a "Bind" at 65000 is taken and one
    // at 65001 is ignored.
    if (network->listenUntil == 0 || nowMS > network->listenUntil) return 0;
    // Reads go through a copy, so the message keeps its own read position while the body is
    // checked.
    Buffer probe = message->buffer;
    u8 version = 0;
    ComValue function;
    ComValue channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    if (Buffer_ReadUInt8(&probe, &version) != 0 || version != TarvoDevice_WireVersion ||
        Buffer_ReadComValue(&probe, &function) != 0 || Buffer_ReadComValue(&probe, &channel) != 0)
        return 0;
    // The source becomes the device's identity and its file name: only a device id will do.
    uuid source;
    TarvoBindRecord record;
    memset(static_cast<void*>(&record), 0, sizeof(record));
    if (message->src.type != ComValue_Type_UUID || ComID_FromComValue(&record.identity, &message->src) != 0 ||
        ComValue_ToUUID(&message->src, &source) != 0) {
        wrintf("Tarvo_MessageReceived: Bind from %s refused: no device id\r\n", ComValue_ToString(&message->src));
        return 0;
    }
    i8 result = 1;
    // A device that missed the first answer may ask again. It is then already known, so nothing is
    // created or changed and it gets result 1, which its callback accepts just like 0.
    if (Tarvo_GetDevice(network, &record.identity) == nullptr) {
        record.type = TarvoDevice_Type_Master;
        record.network = g_VanuCore.networkId;
        record.function = function;
        record.channel = channel;
        record.remote = message->src;
        record.power = TarvoDevice_Power_Unknown;
        const std::string path = std::string(network->folder.text) + "/" + source.text + ".json";
        // Nothing is answered when the device could not be created, so the sender does not take
        // itself for bound.
        if (Tarvo_CreateDevice(network, path.c_str(), &record) == nullptr) return 0;
        result = 0;
    }
    return AnswerBind(network, message, result);
}

// Counts in windows of 1000 ms. Of 10 requests in one window 4 return 1 and 6 are counted; the
// first call after the window ends logs the 6 and opens a new one. Without a further call the
// summary does not appear.
int Tarvo_MayPrint(Tarvo* network, u64 nowMS) {
    Tarvo_PrintLimit* limit = &network->prints;
    if (nowMS >= limit->windowEnd) {
        if (limit->suppressed > 0) wrintf("Tarvo: %u message prints left out\r\n", limit->suppressed);
        limit->windowEnd = nowMS + 1000;
        limit->shown = 0;
        limit->suppressed = 0;
    }
    if (limit->shown < Tarvo_PrintsPerSecond) {
        limit->shown++;
        return 1;
    }
    limit->suppressed++;
    return 0;
}

// Takes things down from the top. The task goes first so that no turn runs on half-released parts,
// and the devices go before the session, since their disposal still uses the parent session and
// its endpoint. The session then goes before the transport that created the endpoint, and the port
// goes after the layers that use it.
void Tarvo_Dispose(Tarvo* network) {
    if (network == nullptr) return;
    if (network->task != nullptr) StateMachineWorker_DeleteTask(network->task);
    network->task = nullptr;
    for (;;) {
        auto* device = static_cast<TarvoDevice*>(LinkedList_RemoveFirst(&network->devices));
        if (device == nullptr) break;
        TarvoDevice_DisposePtr(&device);
    }
    LinkedList_Dispose(&network->devices);
    if (network->session != nullptr) wComDevice_DestroySession(network->endpoint, network->session);
    network->session = nullptr;
    wComTransport_Dispose(&network->transport);
    network->endpoint = nullptr;
    wComNetwork_Dispose(&network->network);
    DataLink_Dispose(&network->dataLink);
    Serial_Dispose(&network->serial);
    wString_Dispose(&network->folder);
}

void Tarvo_DisposePtr(Tarvo** network) {
    if (network == nullptr || *network == nullptr) return;
    Tarvo_Dispose(*network);
    WAllocator_Free(*network);
    *network = nullptr;
}
