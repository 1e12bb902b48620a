// The session "STRING(ALARMS)". Methods that change alarms answer only messages
// from a validated peer; "list" and "read" answer any message that reaches them.
#include <cstring>
#include <string>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/Alarms.h"

namespace {

// A refusal pairs the reason, as a bare JSON string, with -1, so the caller has a text to show
// although the call failed.
int Error(json_t** out, const char* text) {
    *out = json_string(text);
    return -1;
}

int Ok(json_t** out) {
    *out = json_pack("{s:b}", "ok", 1);
    return 0;
}

int List(json_t** out) {
    json_t* list = json_array();
    for (LinkedListNode* n = g_Alarms->definitions.head; n != nullptr; n = n->next) {
        auto* d = static_cast<AlarmDefinition*>(n->item);
        json_t* form = AlarmDefinition_ToListJSON(d);
        // A definition that cannot be converted is logged and left out while the loop goes on, so
        // one bad entry does not cost the rest of the list. json_array_append_new takes over the
        // reference to form even when it fails, so nothing is released here.
        if (form == nullptr || json_array_append_new(list, form) != 0) {
            wrintf("Alarms_JSONMessageReceived: Failed to convert definition %s to JSON\r\n", d->id);
        }
    }
    *out = list;
    return 0;
}

}  // namespace

int Alarms_JSONMessageReceived(void*, ComMessage* request, json_t* body, json_t** out, u64) {
    if (request == nullptr || out == nullptr || g_Alarms == nullptr) return -1;
    if (request->method.type != ComValue_Type_STRING) return -1;
    const char* method = request->method.value.string;
    wrintf("Alarms_JSONMessageReceived: method = %s\r\n", method);
    if (strcmp(method, "list") == 0) return List(out);
    const bool read = strcmp(method, "read") == 0;
    const bool write = strcmp(method, "write") == 0;
    const bool remove = strcmp(method, "delete") == 0;
    const bool sign = strcmp(method, "sign") == 0;
    const bool unsign = strcmp(method, "unsign") == 0;
    const bool block = strcmp(method, "block") == 0;
    const bool unblock = strcmp(method, "unblock") == 0;
    // An unknown method ends here with -1 and *out untouched, unlike the refusals below, which go
    // through Error and carry a text.
    if (!read && !write && !remove && !sign && !unsign && !block && !unblock) return -1;
    if (!read && !wComSession_IsFromValidatedPeer(request)) {
        // Logged without the body: it holds what the peer wanted to set.
        wrintf("Alarms_JSONMessageReceived(%s): refused, not from a validated peer\r\n", method);
        return Error(out, "Not from a validated peer");
    }
    const char* id = js_getString(body, "id");
    if (id == nullptr) return Error(out, "Missing id");
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (d == nullptr) return Error(out, "Definition not found");
    if (read) {
        *out = AlarmDefinition_ToJSON(d);
        return 0;
    }
    if (write) {
        // Only write and delete turn dynamic definitions away; sign, unsign, block and unblock
        // work on them too.
        if (d->dynamic) return Error(out, "Dynamic definitions are read-only");
        if (AlarmDefinition_UpdateFromJSON(d, body) != 0) return Error(out, "Update failed");
        // Only raises the flag; no file is written during the request.
        g_Alarms->saveRequested = 1;
        *out = AlarmDefinition_ToJSON(d);
        return 0;
    }
    if (remove) {
        if (d->dynamic) return Error(out, "Dynamic definitions cannot be deleted");
        // The order matters: the path copies d->id while d still exists, and d leaves the list
        // before it is disposed, so the list never holds a pointer to a freed definition. No save
        // is requested, as the file is removed right here.
        const std::string path = std::string(Alarms_Folder) + "/" + d->id + ".alarm";
        File_Remove(path.c_str());
        LinkedList_Remove(&g_Alarms->definitions, d);
        AlarmDefinition_Dispose(d);
        return Ok(out);
    }
    if (sign) {
        // Signing is the one operation of these four that can be refused, and it then returns
        // before a save is requested.
        if (AlarmDefinition_Sign(d) != 0) return Error(out, "Cannot sign: alarm is not active");
    } else if (unsign) {
        AlarmDefinition_Unsign(d);
    } else if (block) {
        AlarmDefinition_Block(d);
    } else {
        AlarmDefinition_Unblock(d);
    }
    g_Alarms->saveRequested = 1;
    return Ok(out);
}
