/*
 * Sends local files to a remote store and fetches remote ones, with a queue entry that several
 * handles can share. Opening a file creates the client on first use, which connects a network and
 * session through the cloud client, and queues the entry. The worker task then steps the entry's
 * state: a send asks over the encrypted session for a URL and keys, then uploads by HTTP PUT; a
 * receive downloads straight from its URL. Message and HTTP callbacks record results in the entry,
 * and a later step acts on them. Entries left without handles are freed after a hold time.
 */
#include "VanuCore/cloud/dromClient.h"

#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/StringBuffer.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/EventHooks.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/net/yuarel.h"

// Indexed by the state value, so the names have to stand in the order of the state constants. The
// closing null makes the table one longer than the count.
const char* const dromClientFile_State_PRI[dromClientFile_State_Count + 1] = {
    "Init",    "NoLocalFile", "Send",  "SendTimeout", "SendRequested", "SendAccepted", "SendRejected",
    "SendNotNeeded", "Sending", "Sent", "Timeout", "Failed", "Restart", "Error", "Done", "Receive",
    "Receiving", "Received", nullptr,
};

// Set by dromClient_Initialize and cleared by dromClient_Dispose. The open and lookup functions
// reach it through Client(), so opening a file after a dispose builds a new client.
dromClient* g_DromClient = nullptr;

namespace {

// The range check keeps a value outside the table from being used as an index; such a value is
// logged as "?".
const char* StateName(int state) {
    return state >= 0 && state < dromClientFile_State_Count ? dromClientFile_State_PRI[state] : "?";
}

const char* OrNull(const char* text) { return text != nullptr ? text : "NULL"; }

bool FileExists(const char* path) {
    struct stat status;
    return stat(Folder_GetFullPath(path), &status) == 0;
}

// The size of a file, or 0 when it cannot be opened.
int SizeOf(const char* path) {
    FILE* file = nullptr;
    if (File_Open(&file, path, "rb") != 0) return 0;
    const int size = File_GetSize(file);
    File_Close(file);
    // A negative size becomes 0 too, so 0 cannot tell a missing file from an empty one;
    // dromClientFile_Initialize asks FileExists for that.
    return size > 0 ? size : 0;
}

// Case does not matter, so "HTTPS" passes; a null scheme or "ftp" does not.
bool IsWebScheme(const char* scheme) {
    return scheme != nullptr && (strcmpi(scheme, "http") == 0 || strcmpi(scheme, "https") == 0);
}

// The transfer URL split, checked: an http or https URL with a host. 0 with parts
// to release, or -1.
int SplitTransferURL(const char* text, yuarel* parts) {
    if (yuarel_init(parts, text) != 0) return -1;
    if (!IsWebScheme(parts->scheme) || parts->host == nullptr || parts->host[0] == '\0') {
        yuarel_dispose(parts);
        return -1;
    }
    return 0;
}

void LogURLParts(const yuarel* parts) {
    wrintf("----------yuarel-----------\r\n");
    wrintf("scheme: %s\r\n", OrNull(parts->scheme));
    wrintf("username: %s\r\n", OrNull(parts->username));
    // Shows that a password is present without writing it to the log.
    wrintf("password: %s\r\n", parts->password != nullptr ? "******" : "NULL");
    wrintf("host: %s\r\n", OrNull(parts->host));
    wrintf("port: %i\r\n", parts->port);
    wrintf("path: %s\r\n", OrNull(parts->path));
    wrintf("query: %s\r\n", OrNull(parts->query));
    wrintf("fragment: %s\r\n", OrNull(parts->fragment));
    wrintf("---------------------------\r\n");
}

// Creates the client on first use, so users need no set-up call before opening a file. Null means
// that it could not be made; a failed connection does not count as that, since the task repeats
// it.
dromClient* Client() {
    if (g_DromClient == nullptr && dromClient_Initialize() != 0) return nullptr;
    return g_DromClient;
}

// Gets the network and opens the session on it, each when missing: 0, or -1.
int Connect(dromClient* client, bool loud) {
    // The network is kept when opening the session fails below, so the next attempt starts at the
    // session.
    if (client->network == nullptr) {
        CloudClientNetwork* network = nullptr;
        const int rc = CloudClient_NewNetwork(nullptr, &client->networkID, &network);
        if (rc != 0 || network == nullptr) {
            if (loud) wrintf("dromClient_Start: CloudClient_NewNetwork: %i\r\n", rc);
            return -1;
        }
        client->network = network;
    }
    if (client->session != nullptr) return 0;
    ComValue function;
    ComValue channel;
    ComValue remote;
    ComValue_Parse("STRING(Core)", &function);
    ComValue_Parse("STRING(Drom)", &channel);
    ComValue_Parse(DROMCLIENT_SERVER_ID, &remote);
    CloudClientSession* session = nullptr;
    const int rc = CloudClientNetwork_OpenSession(client->network, &function, &channel, &remote, &session);
    // A wrapper can come back without a session inside. It is closed here, so that client->session
    // is set only to a wrapper whose session exists at that moment.
    if (rc != 0 || session == nullptr || session->session == nullptr) {
        if (loud) wrintf("dromClient_Start: CloudClientNetwork_OpenSession: %i\r\n", rc);
        if (session != nullptr) CloudClientNetwork_CloseSession(client->network, session);
        return -1;
    }
    client->session = session;
    wComSession* s = session->session;
    // The hook reports the session's end; without it client->session would keep pointing at a
    // wrapper whose session is gone.
    client->hook = EventHooks_Hook(&s->hooks, client, dromClient_SessionEvent);
    // The result is only logged. Whether encryption really stands is checked by EncryptedSession
    // before a request goes out.
    wrintf("wComSession_Encrypt: %i", wComSession_Encrypt(s));
    s->funcOut.context = client;
    s->funcOut.MessageReceived = dromClient_MessageReceived;
    s->funcOut.NextMessage = nullptr;
    s->funcOut.json = dromClient_JSONMessageReceived;
    return 0;
}

// The session wrapper, when its session stands encrypted.
CloudClientSession* EncryptedSession(const dromClient* client) {
    CloudClientSession* session = client->session;
    if (session == nullptr || session->session == nullptr) return nullptr;
    // Until the state is Established the entry stays in Send and asks again at its next step, so
    // the path and hash are not sent over a session that is still unencrypted.
    if (session->session->encryptionState != wComSession_EncryptionState_Established) return nullptr;
    return session;
}

// Asks the service for the transfer of the entry's file: the next state.
int RequestTransfer(dromClientFile* file, CloudClientSession* session) {
    const char* path = file->path.text;
    FILE* handle = nullptr;
    const int opened = File_Open(&handle, path, "rb");
    if (opened != 0) {
        wrintf("File_Open(\"%s\") failed! (%i)", path, opened);
        return dromClientFile_State_Error;
    }
    const int size = File_GetSize(handle);
    u8 md5[16];
    // A negative size skips the hash and takes the same error path, so the cast to u32 below sees
    // no negative value.
    const int hashed = size >= 0 ? File_Hash(handle, path, md5) : -1;
    File_Close(handle);
    if (hashed != 0) {
        wrintf("File_Hash: %i", hashed);
        return dromClientFile_State_Error;
    }
    // Measured again here because the file may have appeared or changed since the entry was made.
    file->size = size;
    ComMessage* m = nullptr;
    if (CloudClientSession_CreateMessage(session, ComMessage_Type_Request, "req", -1, &m) != 0) {
        return dromClientFile_State_Error;
    }
    // Body layout: a byte 1, the size as 32 bits, another byte 1, the 16 MD5 bytes, then the path.
    // That makes 1 + 4 + 1 + 16 = 22 bytes before the path. The order is part of the protocol with
    // the service.
    if (Buffer_AddUInt8(&m->buffer, 1) != 0 || Buffer_AddUInt32(&m->buffer, static_cast<u32>(size)) != 0 ||
        Buffer_AddUInt8(&m->buffer, 1) != 0 || Buffer_AddBuffer(&m->buffer, md5, 16) != 0 ||
        Buffer_AddString(&m->buffer, path) != 0) {
        wrintf("dromClientFile_Work: the request body cannot be built\r\n");
        wComSession_DestroyMessage(session->session, m);
        return dromClientFile_State_Error;
    }
    const int sent = CloudClientSession_SendMessage(session, m, dromClientFile_RequestTimeoutMS,
                                                    dromClientFile_RequestTries, dromClientFile_req_callback, file);
    // An unsent message still belongs to this function, so it is destroyed here; after a
    // successful send it must not be touched.
    if (sent != 0) {
        wrintf("wComSession_SendMessage: %i", sent);
        wComSession_DestroyMessage(session->session, m);
        return dromClientFile_State_Error;
    }
    return dromClientFile_State_SendRequested;
}

// Turns the answer's URL and write key into a running PUT and returns the next state. Failed leads
// to a pause and a fresh request, while Sending lasts until dromClientFile_UPLOAD_Callback reports
// the end.
int StartUpload(dromClientFile* file) {
    yuarel parts;
    if (SplitTransferURL(file->url.text, &parts) != 0) {
        wrintf("dromClientFile_Work: transfer URL refused: \"%s\"\r\n", file->url.text);
        return dromClientFile_State_Failed;
    }
    LogURLParts(&parts);
    yuarel_dispose(&parts);
    // The query adds 5 + 32 = 37 characters to the URL, which the 64 extra bytes hold together
    // with the terminator, a slash and a port.
    char url[dromClientFile_URLMax + 64];
    if (dromClientFile_UploadURL(file->url.text, file->writeKey, url, sizeof(url)) != 0) {
        wrintf("dromClientFile_Work: no upload URL for \"%s\"\r\n", file->url.text);
        return dromClientFile_State_Failed;
    }
    // The log line stops right after "?key=", so the write key is not printed. With "?key=" at
    // offset 30, 35 characters are shown.
    const char* key = strstr(url, "?key=");
    const int shown = key != nullptr ? static_cast<int>(key - url) + 5 : static_cast<int>(strlen(url));
    wrintf("dromClientFile_PostCallback: Uploading file \"%s\" to URL: \"%.*s\"\r\n", file->path.text, shown, url);
    file->progress = 0;
    const int rc = SimpleHTTPClient_PUT(url, file->path.text, dromClientFile_TransferTimeoutMS,
                                        dromClientFile_UPLOAD_Callback, file);
    return rc == 0 ? dromClientFile_State_Sending : dromClientFile_State_Failed;
}

// Needs no request to the service: the URL given at opening is fetched straight into the entry's
// path. The entry is the callback's user pointer and has to outlive the transfer.
int StartDownload(dromClientFile* file) {
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    // The lengths leave out the terminator, so a text as long as the array is refused too; the
    // copies below take length + 1 bytes.
    if (file->url.length >= sizeof(config.url) || file->path.length >= sizeof(config.file_path)) {
        return dromClientFile_State_Failed;
    }
    memcpy(config.url, file->url.text, file->url.length + 1);
    memcpy(config.file_path, file->path.text, file->path.length + 1);
    config.timeout_ms = dromClientFile_TransferTimeoutMS;
    config.callback = dromClientFile_DOWNLOAD_Callback;
    config.user = file;
    wrintf("dromClientFile_Receive: Downloading URL \"%s\" -> \"%s\"\r\n", file->url.text, file->path.text);
    file->progress = 0;
    return SimpleHTTPClient_DOWNLOAD(&config) == 0 ? dromClientFile_State_Receiving : dromClientFile_State_Failed;
}

// Shared end of both directions; doneState is Sent or Received. An event that is neither progress
// nor success counts as failure, which makes the entry start over after a pause.
void TransferEvent(dromClientFile* file, int event, SimpleHTTPClient* http, int doneState) {
    if (event == SimpleHTTPClient_Event_Progress) {
        // With an unknown length of 0 the last progress stays, which avoids a division by zero.
        // 256 of 1024 bytes give 25.0.
        if (http->content_length != 0) {
            file->progress = static_cast<float>(http->bytes_transferred) / static_cast<float>(http->content_length) *
                             100.0f;
        }
    } else if (event == SimpleHTTPClient_Event_Success) {
        file->progress = 100.0f;
        file->state = doneState;
    } else {
        file->state = dromClientFile_State_Failed;
    }
}

// Common start of send and receive entries: strings, place in the queue, owner, path. On -1 the
// caller runs ReleaseEntry, which undoes whatever part was done.
int InitializeEntry(dromClientFile* file, dromClient* client, const char* path) {
    memset(file, 0, sizeof(*file));
    if (wString_Initialize(&file->path, 64) != 0 || wString_Initialize(&file->url, 64) != 0) return -1;
    if (dromClient_QueueFile(file, client, path) != 0) return -1;
    file->client = client;
    wString_Set(&file->path, path);
    // Nothing after this can fail, which is why ReleaseEntry has no handle list to dispose.
    LinkedList_Initialize(&file->handles);
    return 0;
}

// Frees an entry that never made it into the list.
void ReleaseEntry(dromClientFile* file) {
    dromClient_DequeueFile(file);
    wString_Dispose(&file->path);
    wString_Dispose(&file->url);
}

// Allocates an entry and fills it with init: 0, -1 no memory, -2 init failed (logged
// with what; the record is freed).
template <typename Init>
int NewEntry(dromClientFile** out, const char* what, Init init) {
    if (out == nullptr) return -1;
    auto* file = static_cast<dromClientFile*>(WAllocator_Calloc(sizeof(dromClientFile)));
    if (file == nullptr) return -1;
    const int rc = init(file);
    if (rc != 0) {
        // Only the record is freed here, so init must have given back its strings and its place in
        // the queue before it returns an error.
        wrintf("%s: %i\r\n", what, rc);
        WAllocator_Free(file);
        return -2;
    }
    *out = file;
    return 0;
}

// Attaches the handle to the entry, leaving the one it held before.
int AttachHandle(dromClientFile* file, dromClientFileHandle* handle) {
    // handle->file is read first, so a new handle must hold null there before it is opened. A
    // handle moved to another entry leaves the old one, whose hold time then starts.
    if (handle->file != nullptr && handle->file != file) dromClientFile_Detach(handle->file, handle);
    return dromClientFile_Attach(file, handle);
}

}  // namespace

// Opens a file for sending. A path already in the list shares its entry, so two opens of one path
// cause one transfer; a null path gets a new entry each time. If attaching fails, a new entry
// stays queued without a handle and expires like any unheld one.
int dromClient_OpenFile(const char* path, dromClientFileHandle* handle) {
    dromClient* client = Client();
    if (client == nullptr || handle == nullptr) return -1;
    dromClientFile* file = nullptr;
    if (path == nullptr || dromClient_GetFile(path, &file) != 0) {
        const int rc = dromClientFile_InitializePtr(client, path, &file);
        if (rc != 0) {
            wrintf("dromClientFile_InitializePtr: %i", rc);
            return -1;
        }
    }
    return AttachHandle(file, handle);
}

// Opens a file to be downloaded from url into path: 0, -1 when no client, entry or attachment can
// be had, -2 for a null path or URL.
int dromClient_OpenFileForReceive(const char* path, const char* url, dromClientFileHandle* handle) {
    dromClient* client = Client();
    if (client == nullptr || handle == nullptr) return -1;
    if (path == nullptr || url == nullptr) return -2;
    dromClientFile* file = nullptr;
    if (dromClient_GetFile(path, &file) != 0) {
        const int rc = dromClientFile_InitializeReceivePtr(client, path, url, &file);
        if (rc != 0) {
            wrintf("dromClientFile_InitializeReceivePtr: %i", rc);
            return -1;
        }
    }
    return AttachHandle(file, handle);
}

// Ends the handle's hold but not the transfer: the entry stays queued, and the task frees it once
// the hold time has passed and nothing is under way. Closing twice is harmless, as the first close
// clears handle->file.
void dromClient_CloseFile(dromClientFileHandle* handle) {
    if (handle == nullptr || handle->file == nullptr) return;
    dromClientFile_Detach(handle->file, handle);
}

int dromClient_GetFile(const char* path, dromClientFile** out) {
    dromClient* client = Client();
    if (client == nullptr || path == nullptr) return 1;
    for (LinkedListNode* n = client->files.head; n != nullptr; n = n->next) {
        auto* file = static_cast<dromClientFile*>(n->item);
        // Entries made without a path store "" and are skipped, so a search for "" cannot find
        // them.
        if (file->noPath == 0 && strcmp(file->path.text, path) == 0) {
            if (out != nullptr) *out = file;
            return 0;
        }
    }
    return 1;
}

// Puts an entry into the client's list: 0 also when it is there already, -1 for a null argument or
// a failed add, -2 when the list is full.
int dromClient_QueueFile(dromClientFile* file, dromClient* client, const char* path) {
    (void)path;
    if (file == nullptr || client == nullptr) return -1;
    if (LinkedList_IndexOf(&client->files, file) >= 0) return 0;
    if (client->files.count >= dromClient_MaxFiles) {
        wrintf("dromClient_QueueFile: %i entries are queued already\r\n", dromClient_MaxFiles);
        return -2;
    }
    if (LinkedList_AddLast(&client->files, file) != 0) return -1;
    // The task sleeps while the list is empty, so without this the new entry would not be worked.
    StateMachineWorker_ResumeTask(client->task);
    return 0;
}

// Takes the entry out of the list without freeing it; that remains with the caller.
void dromClient_DequeueFile(dromClientFile* file) {
    if (file == nullptr || g_DromClient == nullptr) return;
    LinkedList_Remove(&g_DromClient->files, file);
}

int dromClient_Initialize() {
    if (g_DromClient != nullptr) return 0;
    auto* client = static_cast<dromClient*>(WAllocator_Calloc(sizeof(dromClient)));
    if (client == nullptr) return -1;
    ComValue_Parse(DROMCLIENT_NETWORK_ID, &client->networkID);
    LinkedList_Initialize(&client->files);
    // Has to be set before dromClient_Start, which reads the global and not a parameter.
    g_DromClient = client;
    client->task = StateMachineWorker_CreateTask(client, dromClient_Work, "dromClient", "");
    // The result is not needed: on failure Start notes the time of the next attempt, and
    // dromClient_Work makes it.
    dromClient_Start();
    return 0;
}

// 0 connected, 1 when network and session both stood already, -1 without a client or when the
// connection failed.
int dromClient_Start() {
    dromClient* client = g_DromClient;
    if (client == nullptr) return -1;
    wrintf("dromClient_Start()");
    if (client->network != nullptr && client->session != nullptr) return 1;
    if (Connect(client, true) != 0) {
        // The cloud client may come later: the task asks again.
        client->startFailed = 1;
        client->nextStart = SystemMonotonicMS() + dromClient_StartRetryMS;
        return -1;
    }
    client->startFailed = 0;
    return 0;
}

// Closes the session and removes the network but keeps the queue, so entries continue once a
// connection is opened again. The session goes first because it lives on the network.
void dromClient_Stop() {
    dromClient* client = g_DromClient;
    if (client == nullptr || client->network == nullptr) return;
    if (client->session != nullptr) {
        if (client->session->session != nullptr) {
            wComSession* s = client->session->session;
            // Requests under way will not report back: their entries ask again later.
            for (LinkedListNode* n = client->files.head; n != nullptr; n = n->next) {
                auto* file = static_cast<dromClientFile*>(n->item);
                wComSession_RemoveCallbacks(s, file);
                if (file->state == dromClientFile_State_SendRequested) file->state = dromClientFile_State_Send;
            }
            // Unhooked before the close, so the session's Disposed event does not run
            // dromClient_SessionEvent while this function is taking the same pointers down.
            EventHooks_Unhook(&s->hooks, client->hook);
        }
        CloudClientNetwork_CloseSession(client->network, client->session);
    }
    CloudClient_RemoveNetwork(nullptr, &client->network);
    client->network = nullptr;
    client->hook = nullptr;
    client->session = nullptr;
}

void dromClient_Dispose() {
    dromClient* client = g_DromClient;
    if (client == nullptr) return;
    // The task goes first, so dromClient_Work is not scheduled again on a client being taken
    // apart.
    if (client->task != nullptr) StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
    dromClient_Stop();
    // The entries belong to their users' handles; they only lose their owner.
    for (LinkedListNode* n = client->files.head; n != nullptr; n = n->next) {
        static_cast<dromClientFile*>(n->item)->client = nullptr;
    }
    LinkedList_Dispose(&client->files);
    WAllocator_Free(client);
    // Cleared last, because dromClient_Stop finds the client through this pointer.
    g_DromClient = nullptr;
}

// One pass of the worker task: reconnects when due, steps each queued entry once, frees the
// expired ones and goes to sleep when the list is empty. Entries are stepped without a connection
// too, since downloads and uploads already granted do not need the session.
void dromClient_Work(StateMachineTask* task, u64 nowMS) {
    auto* client = static_cast<dromClient*>(task->context);
    if ((client->network == nullptr || client->session == nullptr) && nowMS >= client->nextStart) {
        // Only the first failure in a row is logged in detail; later attempts stay quiet until one
        // succeeds.
        const bool loud = client->startFailed == 0;
        if (Connect(client, loud) == 0) {
            if (client->startFailed) wrintf("dromClient_Work: network and session opened\r\n");
            client->startFailed = 0;
        } else {
            client->startFailed = 1;
            client->nextStart = nowMS + dromClient_StartRetryMS;
        }
    }
    LinkedListNode* next = nullptr;
    for (LinkedListNode* n = client->files.head; n != nullptr; n = next) {
        // Taken before the step, because disposing an expired entry removes its node from the
        // list.
        next = n->next;
        auto* file = static_cast<dromClientFile*>(n->item);
        dromClientFile_Work(file, nowMS);
        if (file->state == dromClientFile_State_Timeout) dromClientFile_DisposePtr(&file);
    }
    if (client->files.count == 0) {
        // Nothing to move: asleep until a file is queued or the next attempt to connect.
        const bool connected = client->network != nullptr && client->session != nullptr;
        // 0 sleeps until resumed, so an overdue attempt asks for 1 ms instead. With nextStart
        // 12000 and nowMS 11400 the sleep is 600 ms; the comparison also keeps the unsigned
        // subtraction from wrapping.
        StateMachineWorker_SuspendTask(task, connected ? 0 : (client->nextStart > nowMS ? client->nextStart - nowMS : 1));
    }
}

// Hook on the session made in Connect. Its Disposed event clears the client's pointers and
// schedules a new connection; other events are just logged.
int dromClient_SessionEvent(EventHooks* hooks, int eventId, EventHook* hook, void* data) {
    (void)hooks;
    wrintf("dromClient_SessionEvent: %s",
           eventId >= 0 && eventId < wComSession_Event_Count ? wComSession_Event_PRI[eventId] : "?");
    if (eventId != wComSession_Event_Disposed) return 0;
    auto* client = static_cast<dromClient*>(hook->context);
    CloudClientSession* wrapper = client->session;
    // The hook goes with the session's list.
    client->hook = nullptr;
    client->session = nullptr;
    if (wrapper == nullptr) return 0;
    // Requests under way stay with the transport and still end with their events.
    if (wrapper->session == data) {
        // Disposed under the wrapper: only the wrapper is left to free.
        CloudClientSession_Forget(wrapper);
        // The network is kept in this case, so the next Connect opens just a session on it.
        CloudClientNetwork_CloseSession(client->network, wrapper);
    } else {
        // The wrapper is being closed by its network, which goes away with it.
        client->network = nullptr;
    }
    // The task may be asleep without a wake-up time, as it is when connected with an empty list.
    // Resuming it lets it see the lost session and plan its sleep by nextStart.
    client->nextStart = SystemMonotonicMS() + dromClient_StartRetryMS;
    StateMachineWorker_ResumeTask(client->task);
    return 0;
}

// Incoming messages are only logged; entries change through the callback given with their request.
int dromClient_MessageReceived(void* context, ComMessage* message, u64 nowMS) {
    (void)context;
    (void)nowMS;
    wComSession_PrintHeader("dromClient_MessageReceived", message);
    wrintf("\r\n");
    return 0;
}

int dromClient_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** outData, u64 nowMS) {
    (void)context;
    (void)outData;
    (void)nowMS;
    if (message->method.type == ComValue_Type_STRING) {
        char* text = json_dumps(body, JSON_COMPACT);
        wrintf("dromClient_JSONMessageReceived(%s): %s\r\n", message->method.value.string, text != nullptr ? text : "");
        if (text != nullptr) {
            // json_dumps allocates with jansson's current allocator, which a program can replace,
            // so the text is released with the matching function and not with a plain free.
            json_free_t release = nullptr;
            json_malloc_t allocate = nullptr;
            json_get_alloc_funcs(&allocate, &release);
            release(text);
        }
    } else {
        wComSession_PrintHeader("dromClient_JSONMessageReceived", message);
    }
    return 0;
}

// Makes a send entry and starts it at once: 0, -1 for a null argument or a failed set-up, -2 when
// the file is larger than dromClientFile_MaxSize. The size is checked before the record is
// touched, so that refusal has nothing to release.
int dromClientFile_Initialize(dromClientFile* file, dromClient* client, const char* path) {
    if (file == nullptr || client == nullptr) return -1;
    const int size = path != nullptr ? SizeOf(path) : 0;
    if (size > dromClientFile_MaxSize) {
        wrintf("dromClientFile_Initialize: \"%s\" has %i bytes, more than %i\r\n", path, size, dromClientFile_MaxSize);
        return -2;
    }
    if (InitializeEntry(file, client, path != nullptr ? path : "") != 0) {
        ReleaseEntry(file);
        return -1;
    }
    file->noPath = path == nullptr ? 1 : 0;
    file->receive = 0;
    file->size = size;
    // Without a local file the entry waits: given a path, dromClientFile_Work looks for the file
    // at each step and begins sending when it appears.
    file->state = (path == nullptr || !FileExists(path)) ? dromClientFile_State_NoLocalFile : dromClientFile_State_Init;
    // Moves Init on to Send. For NoLocalFile it returns -2, which is logged and is no failure of
    // the initialization.
    wrintf("dromClientFile_Send: %i", dromClientFile_Send(file));
    wrintf("dromClientFile_Initialize(%p): \"%s\" > %s", static_cast<void*>(file), file->path.text,
           StateName(file->state));
    return 0;
}

int dromClientFile_InitializePtr(dromClient* client, const char* path, dromClientFile** out) {
    return NewEntry(out, "dromClientFile_Initialize",
                    [&](dromClientFile* file) { return dromClientFile_Initialize(file, client, path); });
}

// Makes an entry that downloads url into path; the first step of the task starts the transfer. 0,
// -1 for a null record or client or a failed set-up, -3 for a null path or URL.
int dromClientFile_InitializeReceive(dromClientFile* file, dromClient* client, const char* path, const char* url) {
    if (file == nullptr || client == nullptr) return -1;
    if (path == nullptr || url == nullptr) return -3;
    if (InitializeEntry(file, client, path) != 0) {
        ReleaseEntry(file);
        return -1;
    }
    wString_Set(&file->url, url);
    file->receive = 1;
    file->state = dromClientFile_State_Receive;
    wrintf("dromClientFile_InitializeReceive(%p): \"%s\" <- \"%s\" > %s", static_cast<void*>(file), path, url,
           StateName(file->state));
    return 0;
}

int dromClientFile_InitializeReceivePtr(dromClient* client, const char* path, const char* url, dromClientFile** out) {
    return NewEntry(out, "dromClientFile_InitializeReceive",
                    [&](dromClientFile* file) { return dromClientFile_InitializeReceive(file, client, path, url); });
}

int dromClientFile_Attach(dromClientFile* file, dromClientFileHandle* handle) {
    if (file == nullptr || handle == nullptr) return -1;
    // A handle attached twice is listed once, so a single detach removes it.
    if (LinkedList_IndexOf(&file->handles, handle) < 0 && LinkedList_AddLast(&file->handles, handle) != 0) return -1;
    handle->file = file;
    // Zero means that the hold time has not started; dromClientFile_Work sets it anew at its next
    // step.
    file->deadline = 0;
    return 0;
}

// Does not free the entry, even when the last handle leaves; dromClientFile_Work decides that.
void dromClientFile_Detach(dromClientFile* file, dromClientFileHandle* handle) {
    if (file == nullptr || handle == nullptr) return;
    LinkedList_Remove(&file->handles, handle);
    handle->file = nullptr;
    // The ten seconds of an unheld entry count from its last close.
    file->deadline = 0;
}

// Asks for a new send: 0 set, 1 when one is waiting or under way, -2 without a local file. A
// finished or failed entry starts over with a new request. A retry pause is not cut short, since
// dromClientFile_Work checks retryAt before the state.
int dromClientFile_Send(dromClientFile* file) {
    if (file->state == dromClientFile_State_Send || file->state == dromClientFile_State_SendRequested ||
        file->state == dromClientFile_State_Sending) {
        return 1;
    }
    if (file->state == dromClientFile_State_NoLocalFile) return -2;
    file->state = dromClientFile_State_Send;
    return 0;
}

// Starts the download again: 0 set, 1 when it is waiting or running, -1 for an entry not made for
// receiving.
int dromClientFile_Receive(dromClientFile* file) {
    if (file->receive == 0) return -1;
    if (file->state == dromClientFile_State_Receive || file->state == dromClientFile_State_Receiving) return 1;
    file->state = dromClientFile_State_Receive;
    return 0;
}

// Builds the entry's URL with the write key for mode 1 and the read key for any other mode. The
// text lies in the shared g_StringBuffer, so the caller has to use or copy it before the buffer is
// written again.
const char* dromClientFile_GetURL(dromClientFile* file, int mode) {
    if (file == nullptr) return nullptr;
    char key[33];
    const u8* bytes = mode == 1 ? file->writeKey : file->readKey;
    // Each byte gives two digits, 0x0a becoming "0a", so 16 bytes fill 32 characters plus the
    // terminator.
    for (int i = 0; i < 16; i++) snprintf(key + 2 * i, 3, "%02x", bytes[i]);
    const int n = snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s?key=%s", file->url.text, key);
    return (n > 0 && static_cast<size_t>(n) < sizeof(g_StringBuffer)) ? g_StringBuffer : nullptr;
}

// One step of the entry. Callbacks leave a state such as SendAccepted or Sent, and the step here
// acts on it. SendRequested, Sending and Receiving have no case because they wait for a callback;
// Done and Error rest until a new send or receive is asked for or the entry expires.
void dromClientFile_Work(dromClientFile* file, u64 nowMS) {
    // With the ten-second hold, a last close followed by a step at 50000 gives a deadline of
    // 60000.
    if (file->deadline == 0) file->deadline = nowMS + dromClientFile_HoldMS;
    // During the pause the whole step is skipped, the expiry check included, so an unheld entry
    // waiting for a retry is kept until the pause ends.
    if (file->retryAt != 0) {
        if (nowMS < file->retryAt) return;
        file->retryAt = 0;
    }
    switch (file->state) {
        // A pathless entry has nothing to look for and stays in this state.
        case dromClientFile_State_NoLocalFile:
            if (file->noPath == 0 && FileExists(file->path.text)) file->state = dromClientFile_State_Send;
            break;
        case dromClientFile_State_Send: {
            // The owner is null after dromClient_Dispose; the entry then stays in Send.
            CloudClientSession* session = file->client != nullptr ? EncryptedSession(file->client) : nullptr;
            if (session != nullptr) file->state = RequestTransfer(file, session);
            break;
        }
        case dromClientFile_State_SendTimeout:
            wrintf("dromClient failed to send file! Timeout occured when requesting to send file!");
            file->state = dromClientFile_State_Send;
            break;
        case dromClientFile_State_SendAccepted:
            file->state = StartUpload(file);
            break;
        case dromClientFile_State_SendRejected:
            file->state = dromClientFile_State_Error;
            break;
        case dromClientFile_State_SendNotNeeded:
        case dromClientFile_State_Sent:
        case dromClientFile_State_Received:
            file->state = dromClientFile_State_Done;
            break;
        // Restart takes effect only after the pause, because retryAt holds back the next step. A
        // send then asks for a new URL and keys and does not reuse the old ones.
        case dromClientFile_State_Failed:
            file->retryAt = nowMS + dromClientFile_RetryMS;
            file->state = dromClientFile_State_Restart;
            break;
        case dromClientFile_State_Restart:
            file->state = file->receive ? dromClientFile_State_Receive : dromClientFile_State_Send;
            break;
        case dromClientFile_State_Receive:
            file->state = StartDownload(file);
            break;
        default:
            break;
    }
    // While a handle is attached the entry does not expire, however old its deadline is.
    if (file->handles.count != 0 || nowMS < file->deadline) return;
    // The request or transfer under way has this entry as its callback's user pointer, so freeing
    // it now would leave that pointer dangling. The hold is extended until the state changes.
    if (file->state == dromClientFile_State_SendRequested || file->state == dromClientFile_State_Sending ||
        file->state == dromClientFile_State_Receiving) {
        file->deadline = nowMS + dromClientFile_HoldMS;
        wrintf("Pushed dromFile timeout 10 seconds forward!");
        return;
    }
    // dromClient_Work frees the entry right after this step, in the same pass.
    file->state = dromClientFile_State_Timeout;
}

// Reports the outcome of a "req" to its entry. A time-out leads to another request, an error event
// to the resting Error state, and an answer to upload, completion or a retry.
int dromClientFile_req_callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS) {
    (void)request;
    (void)nowMS;
    auto* file = static_cast<dromClientFile*>(user);
    if (event == ComMessage_Event_TIMEOUT) {
        // The state is checked first, so a late event cannot disturb an entry that has moved on.
        if (file->state == dromClientFile_State_SendRequested) file->state = dromClientFile_State_SendTimeout;
        return 0;
    }
    if (event == ComMessage_Event_ERROR) {
        if (file->state == dromClientFile_State_SendRequested) file->state = dromClientFile_State_Error;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr) return 0;
    // An answer that comes after the entry moved on (a time-out, a later request) changes nothing.
    if (file->state != dromClientFile_State_SendRequested) return 1;
    // Cleared first, so keys from an earlier answer do not survive one that cannot be read.
    memset(file->readKey, 0, sizeof(file->readKey));
    memset(file->writeKey, 0, sizeof(file->writeKey));
    char url[dromClientFile_URLMax + 1];
    int code = 0;
    const int rc = dromClientFile_ParseAnswer(Buffer_GetReadPtr(&answer->buffer), answer->buffer.unread, url,
                                              file->readKey, file->writeKey, &code);
    // The old URL stays in the entry, because the parsed one is copied only after success; the
    // request is repeated after the pause.
    if (rc < 0) {
        file->state = dromClientFile_State_Failed;
        return 1;
    }
    wString_Set(&file->url, url);
    // 1 means that the service needs no upload; the URL and read key are still stored, so
    // dromClientFile_GetURL can give the read address.
    file->state = rc == 1 ? dromClientFile_State_SendNotNeeded : dromClientFile_State_SendAccepted;
    return 1;
}

// Layout: a byte 1, a signed status, the URL with its terminator, the read key and, for status 0
// only, the write key. An 11-character URL makes 2 + 12 + 16 + 16 = 46 bytes, or 30 with status 1.
// Returns 0 to upload, 1 when not needed, -1 for a wrong first byte, -2 for a bad status, -3 URL,
// -4 read key, -5 write key.
int dromClientFile_ParseAnswer(const u8* body, u32 length, char url[dromClientFile_URLMax + 1], u8 readKey[16],
                               u8 writeKey[16], int* code) {
    u32 at = 0;
    if (body == nullptr || length < 1 || body[at++] != 1) return -1;
    if (at >= length) return -2;
    // Read as signed, so a byte 0xFE is the error code -2 and not 254.
    const int answered = static_cast<i8>(body[at++]);
    if (code != nullptr) *code = answered;
    if (answered != 0 && answered != 1) {
        wrintf("Failed to request a dromTransfer! Server returned errorcode: %i", answered);
        return -2;
    }
    // The search stops at the end of the body, so a URL without a terminator is refused and
    // nothing past the buffer is read.
    const u8* end = static_cast<const u8*>(memchr(body + at, 0, length - at));
    const u32 urlLength = end != nullptr ? static_cast<u32>(end - (body + at)) : 0;
    if (end == nullptr || urlLength > dromClientFile_URLMax) {
        wrintf("Failed to read url from dromServer response!");
        return -3;
    }
    memcpy(url, body + at, urlLength + 1);
    at += urlLength + 1;
    yuarel parts;
    if (SplitTransferURL(url, &parts) != 0) {
        wrintf("Failed to read url from dromServer response!");
        return -3;
    }
    yuarel_dispose(&parts);
    wrintf("URL: \"%s\"", url);
    // at never passes length here, so the unsigned difference cannot wrap.
    if (length - at < 16) {
        wrintf("Failed to read readKey from dromServer response!");
        return -4;
    }
    memcpy(readKey, body + at, 16);
    at += 16;
    if (answered == 1) {
        wrintf("dromTransfer not neccessary!");
        return 1;
    }
    if (length - at < 16) {
        wrintf("Failed to read writeKey from dromServer response!");
        return -5;
    }
    memcpy(writeKey, body + at, 16);
    return 0;
}

// Rebuilds the URL from scheme, host, port and path and adds the key as the query; user name,
// password, old query and fragment are dropped. 0, or -1 for a null argument, a refused URL or a
// buffer that is too small.
int dromClientFile_UploadURL(const char* transferURL, const u8 writeKey[16], char* out, size_t size) {
    if (transferURL == nullptr || writeKey == nullptr || out == nullptr) return -1;
    yuarel parts;
    if (SplitTransferURL(transferURL, &parts) != 0) return -1;
    // The scheme's usual port is left out: https with 443 gets no port, with 8443 it gets ":8443".
    const int defaultPort = strcmpi(parts.scheme, "https") == 0 ? 443 : 80;
    char port[8] = "";
    if (parts.port != defaultPort) snprintf(port, sizeof(port), ":%i", parts.port);
    char key[33];
    for (int i = 0; i < 16; i++) snprintf(key + 2 * i, 3, "%02x", writeKey[i]);
    const int n = snprintf(out, size, "%s://%s%s/%s?key=%s", parts.scheme, parts.host, port,
                           parts.path != nullptr ? parts.path : "", key);
    yuarel_dispose(&parts);
    // snprintf returns the length the full text would need, so a value of size or more means that
    // the text was cut.
    return (n > 0 && static_cast<size_t>(n) < size) ? 0 : -1;
}

void dromClientFile_UPLOAD_Callback(void* user, int event, SimpleHTTPClient* client) {
    TransferEvent(static_cast<dromClientFile*>(user), event, client, dromClientFile_State_Sent);
}

void dromClientFile_DOWNLOAD_Callback(void* user, int event, SimpleHTTPClient* client) {
    TransferEvent(static_cast<dromClientFile*>(user), event, client, dromClientFile_State_Received);
}

// Releases what the entry holds but not the record itself, which dromClientFile_DisposePtr frees.
// No HTTP transfer may be running on it, since its callback would still use the entry.
void dromClientFile_Dispose(dromClientFile* file) {
    if (file == nullptr) return;
    wrintf("dromClientFile_Dispose(%p)", static_cast<void*>(file));
    // A "req" still on its way must not call back into the freed entry.
    dromClient* client = file->client;
    if (client != nullptr && client->session != nullptr && client->session->session != nullptr) {
        wComSession_RemoveCallbacks(client->session->session, file);
    }
    // The handles belong to their users and may live longer; with a null file a later
    // dromClient_CloseFile returns at once.
    for (LinkedListNode* n = file->handles.head; n != nullptr; n = n->next) {
        static_cast<dromClientFileHandle*>(n->item)->file = nullptr;
    }
    LinkedList_Dispose(&file->handles);
    // An entry whose client was disposed has no owner, and the list it stood in is gone already.
    if (client != nullptr) LinkedList_Remove(&client->files, file);
    wString_Dispose(&file->path);
    wString_Dispose(&file->url);
    memset(file, 0, sizeof(*file));
}

void dromClientFile_DisposePtr(dromClientFile** file) {
    if (file == nullptr || *file == nullptr) return;
    dromClientFile_Dispose(*file);
    WAllocator_Free(*file);
    *file = nullptr;
}
