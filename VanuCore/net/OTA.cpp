/*
 * Brings the firmware to the version named in the configuration. A periodic task compares that
 * target with the running version and, when they differ, requests the version list;
 * OTA_ChooseVersion picks an entry and its MD5 digest, and OTA_Start passes the image URL and
 * digest to the start slot. Peers reach the same actions through JSON messages, where start and
 * stop also rewrite the configured target. The slots in g_OTA are function pointers that may be
 * null, and its busy, downloading and listRequest flags decide what may begin.
 */
#include "VanuCore/net/OTA.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/EventHooks.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/HTTPSBaseURL.h"
#include "VanuCore/net/SimpleHTTPClient.h"

OTA* g_OTA = nullptr;

namespace {

// The setting's value; OTA_SetBaseURL admits only https URLs.
char s_BaseURL[OTA_BaseURLMax + 1] = {};

const char* BaseURL() { return s_BaseURL[0] != '\0' ? s_BaseURL : OTA_DefaultBaseURL; }

bool IsZero(const u8 md5[16]) {
    for (int i = 0; i < 16; i++) {
        if (md5[i] != 0) return false;
    }
    return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly 32 hexadecimal digits that do not spell the all-zero digest (which the
// download takes as "no check"): 1 with md5 filled, else 0.
int ParseDigest(const json_t* hash, u8 md5[16]) {
    if (!json_is_string(hash) || json_string_length(hash) != 32) return 0;
    const char* text = json_string_value(hash);
    for (int i = 0; i < 32; i++) {
        if (!IsHexDigit(text[i])) return 0;
    }
    // Parsed into a local first, so the caller's md5 stays untouched when the digest is refused.
    u8 digest[16];
    if (hex_parse(text, 32, digest, 16) != 16 || IsZero(digest)) return 0;
    memcpy(md5, digest, 16);
    return 1;
}

// The decimal number at the start of an entry's name (blanks before it allowed,
// what follows it does not matter): 0 with *version, 1 no number there, -1 a
// number beyond the range of a version.
int ParseVersionName(const char* name, int* version) {
    const char* p = name;
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') return 1;
    // " 42.bin" gives 42, "v42" returns 1 and "2147483648" returns -1. Testing after each digit
    // stops long before the 64-bit value could overflow, however many digits follow.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return -1;
    }
    *version = static_cast<int>(value);
    return 0;
}

// The channel from the configuration, checked: it becomes a path segment.
const char* ConfiguredChannel(const json_t* config) {
    const char* channel = JSON_getString(config, "firmware/channel", OTA_DefaultChannel);
    // On null, OTA_Start returns -7 and the periodic check sends no request.
    if (strIsPlainName(channel, OTA_ChannelMax) != 1) return nullptr;
    return channel;
}

// url[size] := base URL + path built from the hardware type, revision, channel and
// (for an image) version: 0, or -1 when it does not fit.
int BuildURL(char* url, size_t size, const char* channel, const int* version) {
    // For channel "stable" and version 12 the path ends in "/stable/12.bin"; without a version it
    // asks for the channel's list.
    const int n = version != nullptr
                      ? snprintf(url, size, "%s/devices/%s/hw%i/%s/%i.bin", BaseURL(), VanuCore_HardwareType,
                                 OTA_HardwareRevision, channel, *version)
                      : snprintf(url, size, "%s/devices/%s/hw%i/%s/?json=true", BaseURL(), VanuCore_HardwareType,
                                 OTA_HardwareRevision, channel);
    // snprintf returns the full length even when it cuts the text, so n equal to size already
    // means a lost character.
    return (n > 0 && static_cast<size_t>(n) < size) ? 0 : -1;
}

// The "firmware" object of the configuration gets this version: created as
// {"version", "channel": "stable"} when missing, written only on a change.
void StoreTargetVersion(int version) {
    json_t* config = nullptr;
    if (VanuCore_ReadConfig(&config) != 0 || config == nullptr) {
        wrintf("OTA_JSONMessageReceived: Failed to read config\r\n");
        return;
    }
    // Borrowed from config, so only config is released at the end.
    json_t* firmware = json_object_get(config, "firmware");
    bool changed = false;
    if (!json_is_object(firmware)) {
        json_object_set_new(config, "firmware",
                            json_pack("{s:i, s:s}", "version", version, "channel", OTA_DefaultChannel));
        changed = true;
    } else {
        const json_t* current = json_object_get(firmware, "version");
        // A version stored as text counts as different and is replaced by an integer. Other keys
        // of the object, such as the channel, stay as they are.
        if (!json_is_integer(current) || json_integer_value(current) != version) {
            json_object_set_new(firmware, "version", json_integer(version));
            changed = true;
        }
    }
    if (changed) {
        const int rc = VanuCore_WriteConfig(config);
        if (rc != 0) wrintf("OTA_JSONMessageReceived: VanuCore_WriteConfig: %i\r\n", rc);
    }
    json_decref(config);
}

// Methods that change what the controller runs answer only a validated peer.
bool ChangesState(const char* method) {
    // "status" is absent on purpose of the test below: it reads state only and needs no validated
    // peer.
    return strcmp(method, "start") == 0 || strcmp(method, "stop") == 0 || strcmp(method, "pause") == 0 ||
           strcmp(method, "resume") == 0;
}

int HandleStart(const json_t* body, json_t** outData) {
    const json_t* versionValue = json_object_get(body, "version");
    // -1 stands for a missing version and for one that is not an integer, so a single range test
    // refuses both. That test also keeps the later casts to int exact; 0 passes it.
    json_int_t version = -1;
    if (versionValue != nullptr) version = json_is_integer(versionValue) ? json_integer_value(versionValue) : -1;
    if (version < 0 || version > INT_MAX) {
        *outData = json_string("Invalid version");
        return -1;
    }
    u8 md5[16];
    if (ParseDigest(json_object_get(body, "hash"), md5) != 1) {
        *outData = json_string("Invalid hash");
        return -1;
    }
    if (version == OTA_RunningVersion) {
        *outData = json_string("Version is already installed");
        return -1;
    }
    const int rc = OTA_Start(static_cast<int>(version), md5);
    if (rc != 0) {
        *outData = json_string("OTA_Start failed");
        return rc;
    }
    // Stored only once the download has begun, so a refused start leaves the configured target
    // alone. If the download fails later, the periodic check finds this target and tries again.
    StoreTargetVersion(static_cast<int>(version));
    *outData = json_string("Unknown error");
    return 0;
}

int SessionEvent(EventHooks*, int eventId, EventHook* hook, void*) {
    if (eventId != wComSession_Event_Disposed) return 0;
    auto* ota = static_cast<OTA*>(hook->context);
    // The hook is freed with the session's list.
    ota->session = nullptr;
    // With both fields null, OTA_Dispose leaves the vanished session alone.
    ota->sessionHook = nullptr;
    return 0;
}

// Each failure in here leaves ota->session null; the module then works from its periodic check
// without receiving messages.
void OpenSession(OTA* ota, OTA_SpawnSessionFunc spawn) {
    ComValue channel;
    ComValue_Clear(&channel);
    static const char kChannel[] = "STRING(OTA)";
    const int parsed = ComValue_Parse(kChannel, &channel);
    if (parsed <= 0) {
        wrintf("ComValue_QuickParse: Failed to parse string: \"%s\" error: %i\r\n", kChannel, parsed);
        return;
    }
    if (spawn == nullptr) return;
    wComSession* session = nullptr;
    const int rc = spawn(&channel, OTA_SessionUUID, &session);
    if (rc != 0 || session == nullptr) {
        wrintf("OTA_Initialize: no session: %i\r\n", rc);
        return;
    }
    wComSession_SetJSONFunction(session, ota, OTA_JSONMessageReceived);
    ota->session = session;
    // The session can end before the module does; this event is how the pointer to it gets cleared
    // in time.
    ota->sessionHook = EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, ota, SessionEvent);
}

// Pause and resume: 0; -1 no module or no slot; -2 the slot failed.
int RunSlot(OTA_ActionFunc slot, const char* name) {
    if (slot == nullptr) return -1;
    const int rc = slot();
    if (rc != 0) {
        wrintf("g_OTA->%s failed: %i\r\n", name, rc);
        return -2;
    }
    return 0;
}

}  // namespace

int OTA_SetBaseURL(const char* url) {
    // As large as s_BaseURL, so an accepted text fits when it is copied. A refused URL leaves the
    // earlier setting in force.
    char text[OTA_BaseURLMax + 1];
    const int rc = HTTPSBaseURL_Check(url, text, sizeof text);
    if (rc == -1) {
        // The check returns -1 before it has written any text, so only the length can be logged
        // here.
        const size_t length = url != nullptr ? strlen(url) : 0;
        wrintf("OTA_SetBaseURL: refused a firmware service URL of %u characters\r\n", static_cast<unsigned>(length));
        return -1;
    }
    if (rc != 0) {
        wrintf("OTA_SetBaseURL: refused \"%s\": the firmware service must be an https URL\r\n", text);
        return -1;
    }
    memcpy(s_BaseURL, text, strlen(text) + 1);
    return 0;
}

const char* OTA_GetBaseURL() { return BaseURL(); }

int OTA_Initialize(OTA_SpawnSessionFunc spawn) {
    if (g_OTA != nullptr) return 1;
    // Zeroed memory means null slots: until a start slot is set, OTA_Start ends with -3.
    auto* ota = static_cast<OTA*>(WAllocator_Calloc(sizeof(OTA)));
    if (ota == nullptr) return -1;
    g_OTA = ota;

    json_t* config = nullptr;
    if (VanuCore_ReadConfig(&config) == 0 && config != nullptr) {
        const char* base = JSON_getString(config, "services/firmwareURL", nullptr);
        // The result is not needed: after a refusal BaseURL simply keeps giving the setting it
        // had, or the default.
        if (base != nullptr) OTA_SetBaseURL(base);
    }
    // json_decref accepts null, which covers a failed read.
    json_decref(config);

    OpenSession(ota, spawn);
    ota->task = StateMachineWorker_CreateTask(ota, OTA_TaskFunc, "OTA");
    // Not fatal: without the task there are no periodic checks, but OTA_Start and the message
    // handler still work.
    if (ota->task == nullptr) wrintf("OTA_Initialize: StateMachineWorker_CreateTask failed\r\n");
    // Makes the first turn of the task check at once instead of after a whole interval.
    ota->nextCheck = 0;
    ota->busy = 0;
    return 0;
}

int OTA_Start(int version, const u8 md5[16]) {
    OTA* ota = g_OTA;
    if (ota == nullptr) return -1;
    // Tested before OTA_Stop, so a request without a digest does not cancel a download that is
    // under way.
    if (md5 == nullptr || IsZero(md5)) {
        wrintf("OTA_Start: refused version %i without an image digest\r\n", version);
        return -6;
    }
    // Without a stop slot the running download cannot be ended, so a second one has to wait until
    // OTA_DownloadFinished clears the flag.
    if (ota->downloading && ota->stop == nullptr) {
        wrintf("OTA_Start: refused version %i: the download of version %i is still running\r\n", version,
               ota->targetVersion);
        return -5;
    }
    const int stopped = OTA_Stop();
    // OTA_Stop returns 1 when there was nothing to stop; only negative results prevent the start.
    if (stopped < 0) {
        wrintf("OTA_Stop failed: %i\r\n", stopped);
        return -2;
    }
    // Set before the remaining checks, so "status" reports this version even if the start then
    // fails.
    ota->targetVersion = version;
    if (ota->start == nullptr) return -3;

    json_t* config = nullptr;
    VanuCore_ReadConfig(&config);
    const char* channel = ConfiguredChannel(config);
    char url[1024];
    // The result -7 below covers both a refused channel and a URL that does not fit in the buffer.
    const int built = channel != nullptr ? BuildURL(url, sizeof(url), channel, &version) : -1;
    // Released only after BuildURL has copied the channel, which may point into config.
    json_decref(config);
    if (built != 0) {
        wrintf("OTA_Start: refused version %i: \"firmware/channel\" is not a plain name\r\n", version);
        return -7;
    }
    wrintf("OTA_Start: Starting OTA for version %i, URL: %s\r\n", version, url);
    const int rc = ota->start(url, md5);
    if (rc != 0) {
        wrintf("g_OTA->Start failed: %i\r\n", rc);
        return -4;
    }
    // busy holds back the periodic checks, while downloading says that the slot is at work. They
    // are separate because a stop without a slot clears only the first.
    ota->busy = 1;
    ota->downloading = 1;
    return 0;
}

int OTA_Stop() {
    OTA* ota = g_OTA;
    if (ota == nullptr) return -1;
    // busy can be 0 while a download still runs, after an earlier stop without a slot. If a stop
    // slot exists by now, it is still called.
    if (ota->busy == 0 && (ota->downloading == 0 || ota->stop == nullptr)) return 1;
    if (ota->stop != nullptr) {
        const int rc = ota->stop();
        // A failed stop leaves both flags set, so the caller can try again.
        if (rc != 0) {
            wrintf("g_OTA->Stop failed: %i\r\n", rc);
            return -2;
        }
        ota->downloading = 0;
    } else if (ota->downloading) {
        wrintf("OTA_Stop: the running download cannot be cancelled; it ends by itself\r\n");
    }
    // Where no stop slot exists, downloading stays 1: the periodic check may ask for the list
    // again, but OTA_Start answers -5 until the download has ended.
    ota->busy = 0;
    return 0;
}

int OTA_Pause() { return RunSlot(g_OTA != nullptr ? g_OTA->pause : nullptr, "Pause"); }

int OTA_Resume() { return RunSlot(g_OTA != nullptr ? g_OTA->resume : nullptr, "Resume"); }

int OTA_Status(int* progress) {
    if (g_OTA == nullptr || g_OTA->status == nullptr) return -1;
    // Gives the slot a valid address even when the caller does not want the progress.
    int scratch = 0;
    return g_OTA->status(progress != nullptr ? progress : &scratch);
}

void OTA_DownloadFinished(int result) {
    OTA* ota = g_OTA;
    if (ota == nullptr) return;
    ota->downloading = 0;
    // After a success busy stays 1, so the periodic check does not fetch the same image again
    // while the old version is still running. After a failure it drops to 0 and the next check may
    // retry.
    if (result == 0) return;
    wrintf("OTA_DownloadFinished: the download of version %i failed (%i)\r\n", ota->targetVersion, result);
    ota->busy = 0;
}

void OTA_Dispose() {
    OTA* ota = g_OTA;
    if (ota == nullptr) return;
    // Comes first because the stop slot is reached through g_OTA, which is cleared at the end.
    OTA_Stop();
    if (ota->task != nullptr) StateMachineWorker_DeleteTask(ota->task);
    if (ota->session != nullptr) {
        // The session outlives the module: without the unhooking and the two cleared fields, its
        // events and messages would arrive with a pointer to freed memory.
        EventHooks_Unhook(&ota->session->hooks, ota->sessionHook);
        ota->session->funcOut.context = nullptr;
        ota->session->funcOut.json = nullptr;
    }
    WAllocator_Free(ota);
    g_OTA = nullptr;
}

void OTA_TaskFunc(StateMachineTask* task, u64 nowMS) {
    OTA* ota = static_cast<OTA*>(task->context);
    if (nowMS >= ota->nextCheck) {
        // Moved on before the work, so a failed check also waits a full interval instead of
        // repeating every turn.
        ota->nextCheck = nowMS + OTA_CheckIntervalMS;
        if (ota->busy == 0) {
            json_t* config = nullptr;
            const int rc = VanuCore_ReadConfig(&config);
            if (rc != 0 || config == nullptr) {
                wrintf("OTA_TaskFunc: Failed to read config: %i\r\n", rc);
                json_decref(config);
                // Leaves without ticking or suspending; the next turn does that, as the check is
                // no longer due.
                return;
            }
            const int target = JSON_getInt(config, "firmware/version", OTA_RunningVersion);
            // A configured 0 also differs from a nonzero running version and leads to a request;
            // OTA_ChooseVersion then takes it as "the newest".
            if (target != OTA_RunningVersion) {
                const char* channel = ConfiguredChannel(config);
                SimpleHTTPClient_Config request;
                memset(&request, 0, sizeof(request));
                if (channel == nullptr || BuildURL(request.url, sizeof(request.url), channel, nullptr) != 0) {
                    wrintf("OTA_TaskFunc: \"firmware/channel\" is not a plain name; no check\r\n");
                } else if (ota->listRequest) {
                    wrintf("OTA_TaskFunc: the previous version list request is still running\r\n");
                } else {
                    wrintf("OTA_TaskFunc: Checking for firmware at %s\n", request.url);
                    request.timeout_ms = OTA_ListTimeoutMS;
                    request.callback = OTA_CheckLatestCallback;
                    request.user = ota;
                    const int started = SimpleHTTPClient_GET(&request);
                    if (started != 0) {
                        wrintf("OTA_TaskFunc: SimpleHTTPClient_GET: %i\r\n", started);
                    } else {
                        // Set only when the request was accepted, because it is
                        // OTA_CheckLatestCallback that clears it; after a refused request no check
                        // would ever run again.
                        ota->listRequest = 1;
                    }
                }
            }
            json_decref(config);
        }
    }
    // A tick slot needs every turn, so the task does not sleep while one is set. Otherwise, with
    // the next check at 90000 and now 30000, it sleeps for 60000 ms.
    if (ota->tick != nullptr) {
        ota->tick(nowMS);
        return;
    }
    // Nothing to do before the next check: the task sleeps until then.
    StateMachineWorker_SuspendTask(task, ota->nextCheck > nowMS ? ota->nextCheck - nowMS : 1);
}

// One walk over the list collects the digest of the target and that of the highest version. With
// version 9 running and 7, 9 and 12 listed, target 7 yields a downgrade to 7, target 8 yields 0,
// and target 0 yields 12. version and md5 are written only when the result is 1.
int OTA_ChooseVersion(const char* reply, size_t length, int target, int* version, u8 md5[16]) {
    json_error_t error;
    json_t* doc = reply != nullptr ? json_loadb(reply, length, 0, &error) : nullptr;
    if (doc == nullptr) {
        wrintf("OTA_CheckLatestCallback: Failed to parse JSON\r\n");
        return -1;
    }
    // A negative target becomes a number above INT_MAX, which no parsed name can equal, so it ends
    // as not found.
    const u32 wanted = static_cast<u32>(target);
    u32 latest = 0;
    bool found = false;
    u8 targetMD5[16] = {0};
    u8 latestMD5[16] = {0};
    const json_t* list = json_object_get(doc, "list");
    const size_t count = json_is_array(list) ? json_array_size(list) : 0;
    for (size_t i = 0; i < count; i++) {
        const json_t* entry = json_array_get(list, i);
        const json_t* name = json_object_get(entry, "name");
        if (!json_is_string(name)) continue;
        int parsedVersion = 0;
        const int parsed = ParseVersionName(json_string_value(name), &parsedVersion);
        if (parsed < 0) wrintf("OTA_CheckLatestCallback: Invalid version in name \"%.64s\"\r\n", json_string_value(name));
        if (parsed != 0) continue;
        const u32 v = static_cast<u32>(parsedVersion);
        const json_t* hash = json_object_get(entry, "hash");
        // Skips entries that can be neither the target nor a new highest. Among duplicates, the
        // last valid entry counts for the target and the first for the highest version.
        if (hash == nullptr || (v != wanted && v <= latest)) continue;
        u8 digest[16];
        // Comes before latest is raised, so an entry with a bad digest cannot hide an older good
        // one: with 12 bad and 11 good, latest is 11.
        if (ParseDigest(hash, digest) != 1) {
            wrintf("OTA_CheckLatestCallback: Invalid hash for version %u\r\n", v);
            continue;
        }
        if (v == wanted) {
            memcpy(targetMD5, digest, 16);
            found = true;
        }
        if (v > latest) {
            latest = v;
            memcpy(latestMD5, digest, 16);
        }
    }
    json_decref(doc);

    wrintf("OTA_CheckLatestCallback: latest: %u, target: %u (found: %s)\r\n", latest, wanted, found ? "true" : "false");
    const u32 running = static_cast<u32>(OTA_RunningVersion);
    // A fixed target is taken exactly, even when it is older than the running version; a newer
    // entry in the list does not replace it.
    if (wanted != 0) {
        if (!found) {
            wrintf("OTA_CheckLatestCallback: Target firmware version %u not found on server.\r\n", wanted);
            return 0;
        }
        if (wanted == running) {
            wrintf("OTA_CheckLatestCallback: Target firmware version %u already installed.\r\n", wanted);
            return 0;
        }
        if (wanted < running) {
            wrintf("OTA_CheckLatestCallback: Target firmware version %u available for downgrade.\r\n", wanted);
        } else {
            wrintf("OTA_CheckLatestCallback: Target firmware version %u available for update.\r\n", wanted);
        }
        *version = target;
        memcpy(md5, targetMD5, 16);
        return 1;
    }
    // Without a fixed target there is no downgrade. An empty list leaves latest at 0 and ends here
    // too.
    if (latest <= running) {
        wrintf("OTA_CheckLatestCallback: No new firmware available.\r\n");
        return 0;
    }
    wrintf("OTA_CheckLatestCallback: New firmware version available: %u\r\n", latest);
    *version = static_cast<int>(latest);
    memcpy(md5, latestMD5, 16);
    return 1;
}

void OTA_CheckLatestCallback(void* user, int event, SimpleHTTPClient* client) {
    if (event == SimpleHTTPClient_Event_Progress) return;
    // The module may have gone while the request ran.
    OTA* ota = g_OTA;
    // user is only compared, not dereferenced, since it may point to a module already freed.
    if (ota == nullptr || user != ota) return;
    // Cleared on success and on error alike, so that the next check can send a request.
    ota->listRequest = 0;
    if (event != SimpleHTTPClient_Event_Success) {
        wrintf("OTA_CheckLatestCallback: HTTP error\r\n");
        return;
    }
    const char* reply = reinterpret_cast<const char*>(Buffer_GetReadPtr(&client->response));
    const size_t length = client->response.unread;
    // Printed with an explicit length, as the response is counted bytes rather than
    // zero-terminated text; the log gets at most 1024 of them.
    wrintf("OTA_CheckLatestCallback: %.*s\r\n", static_cast<int>(length < 1024 ? length : 1024), reply);

    json_t* config = nullptr;
    // Read again because the target may have changed while the request was running.
    VanuCore_ReadConfig(&config);
    const int target = JSON_getInt(config, "firmware/version", OTA_RunningVersion);
    json_decref(config);

    int version = 0;
    u8 md5[16];
    // md5 is filled only on 1, so no other result may reach OTA_Start.
    if (OTA_ChooseVersion(reply, length, target, &version, md5) != 1) return;
    const int rc = OTA_Start(version, md5);
    if (rc != 0) {
        wrintf("OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i\r\n",
               static_cast<unsigned>(version), rc);
    }
}

int OTA_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** outData, u64 nowMS) {
    (void)context;
    (void)nowMS;
    if (message == nullptr) return -1;
    // Either kind of decryption is enough to be heard; the state-changing methods have to pass the
    // peer test below as well.
    if (message->cryptography.RSA_Decrypted != 1 && message->cryptography.AES_Decrypted != 1) {
        ComMessage_Print("OTA_JSONMessageReceived: Message not decrypted!", message);
        return -1;
    }
    if (message->method.type != ComValue_Type_STRING) return -1;
    const char* method = message->method.value.string;
    if (g_OTA == nullptr) {
        *outData = json_string("Unknown error");
        return -1;
    }
    if (ChangesState(method) && wComSession_IsFromValidatedPeer(message) != 1) {
        wrintf("OTA_JSONMessageReceived: \"%s\" refused: the message is not from a validated peer\r\n", method);
        *outData = json_string("Not permitted");
        return -1;
    }
    if (strcmp(method, "start") == 0) return HandleStart(body, outData);
    if (strcmp(method, "stop") == 0) {
        // With nothing to stop this is 1, which takes the same path as an error and leaves the
        // configured target unchanged.
        const int rc = OTA_Stop();
        if (rc != 0) {
            *outData = json_string("OTA_Stop failed");
            return rc;
        }
        // Makes the running version the target; otherwise the next periodic check would begin the
        // stopped update again.
        StoreTargetVersion(OTA_RunningVersion);
        *outData = json_string("Unknown error");
        return 0;
    }
    if (strcmp(method, "pause") == 0 || strcmp(method, "resume") == 0) {
        // The first letter is enough, because only "pause" and "resume" get here.
        const bool pause = method[0] == 'p';
        const int rc = pause ? OTA_Pause() : OTA_Resume();
        *outData = json_string(rc != 0 ? (pause ? "OTA_Pause failed" : "OTA_Resume failed") : "Unknown error");
        return rc;
    }
    if (strcmp(method, "status") == 0) {
        int progress = 0;
        // Without a status slot the reply carries state -1 and progress 0, and the call still
        // counts as answered.
        const int state = OTA_Status(&progress);
        *outData = json_pack("{s:i, s:i, s:i}", "state", state, "progress", progress, "version", g_OTA->targetVersion);
        return 0;
    }
    *outData = json_string("Unknown method");
    return -1;
}
