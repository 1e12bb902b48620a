/*
 * Keeps JSON definitions as one file per id in a folder and answers the requests that list, read
 * and change them. At start the folder is read once and each accepted object is handed to a build
 * callback; later changes go through save and remove, which derive the path from the folder and
 * the id. A request enters through the dispatcher, which picks a handler from the caller's table
 * and lets changes through only from a validated peer. The new-definition and merge helpers give
 * such handlers independent copies with the id forced in. The last two functions tie an engine to
 * an app entry and untie it again.
 */
#include "VanuCore/data/DefinitionFolder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/wrintf.h"

namespace {

std::string PathOf(const char* folder, const std::string& name) { return std::string(folder) + "/" + name; }

bool Exists(const std::string& path) {
    // Any failure of stat counts as absent, not only a missing file.
    struct stat st;
    return stat(Folder_GetFullPath(path.c_str()), &st) == 0;
}

// The canonical id text of an object, or "" when it has none.
std::string IdOf(const json_t* object) {
    const char* text = json_string_value(json_object_get(object, "id"));
    uuid u;
    if (text == nullptr || strlen(text) != 36 || uuid_Parse(&u, text) != 0) return "";
    return u.text;
}

}  // namespace

int DefinitionFolder_LoadAll(const char* folder, const char* caller, DefinitionFolder_BuildFunc build, void* context) {
    Folder dir;
    // A folder that cannot be opened gives 0, the same result as an empty one; only the log tells
    // them apart.
    if (Folder_Open(&dir, folder) != 0) {
        wrintf("%s: Failed to open folder '%s'\r\n", caller, folder);
        return 0;
    }
    // Names first: renames below must not disturb the iteration.
    std::set<std::string> names;
    FolderItem item;
    for (; Folder_HasNext(&dir); Folder_Next(&dir)) {
        if (Folder_ReadItem(&dir, &item) != 0 || item.isDir) continue;
        // The last dot decides: "a.b.json" is taken, "a.json.bak" is not.
        const char* dot = strrchr(item.name, '.');
        if (dot == nullptr || strcmp(dot, ".json") != 0) continue;
        names.insert(item.name);
    }
    Folder_Close(&dir);

    // Files already named by their id load before the others, so that a stray
    // copy never replaces the file its id names.
    std::set<std::string> loaded;
    int kept = 0;
    for (int pass = 0; pass < 2; pass++) {
        for (const std::string& name : names) {
            std::string path = PathOf(folder, name);
            json_error_t error;
            json_t* object = nullptr;
            if (pass == 0) {
                // The 5 is the length of ".json", which every collected name ends in. A
                // 41-character name thus leaves a 36-character stem, and the stem must equal the
                // parsed id's own text; another spelling of the same id waits for the second pass.
                const std::string stem = name.substr(0, name.size() - 5);
                uuid u;
                const bool named = stem.size() == 36 && uuid_Parse(&u, stem.c_str()) == 0 && stem == u.text;
                if (!named) continue;
            } else {
                const std::string stem = name.substr(0, name.size() - 5);
                // Skips what the first pass loaded, and files that have gone since the names were
                // collected.
                if (loaded.count(stem) != 0 || !Exists(path)) continue;
            }
            object = jansson_load_file(path.c_str(), 0, &error);
            if (object == nullptr) {
                wrintf("%s: Failed to load %s \xe2\x80\x94 %s\r\n", caller, path.c_str(), error.text);
                continue;
            }
            std::string id = IdOf(object);
            const std::string stem = name.substr(0, name.size() - 5);
            // Only an object can take the key. Other JSON values keep an empty id and go on to
            // build under their file name.
            if (id.empty() && pass == 0 && json_is_object(object)) {
                // Named by its id: the name gives the id the document lacks.
                json_object_set_new(object, "id", json_string(stem.c_str()));
                id = stem;
            }
            if (!id.empty() && id != stem) {
                if (pass == 0) {
                    // Named like an id but holding another: the name wins.
                    wrintf("%s: %s holds the id %s; the file name is used\r\n", caller, path.c_str(), id.c_str());
                    // The correction is made in memory only; the file keeps its old id until the
                    // definition is saved.
                    json_object_set_new(object, "id", json_string(stem.c_str()));
                } else if (loaded.count(id) != 0 || Exists(PathOf(folder, id + ".json"))) {
                    wrintf("%s: %s repeats the id %s; not loaded\r\n", caller, path.c_str(), id.c_str());
                    json_decref(object);
                    continue;
                } else {
                    const std::string to = PathOf(folder, id + ".json");
                    // If the rename fails, the definition still loads under its id, and build gets
                    // the old path.
                    if (File_Rename(path.c_str(), to.c_str()) == 0) {
                        wrintf("%s: Renamed %s to %s\r\n", caller, path.c_str(), to.c_str());
                        path = to;
                    }
                }
            }
            // In the first pass the file name is the key; in the second it is the id, or the file
            // name when there is no id.
            const std::string key = id.empty() ? stem : (pass == 0 ? stem : id);
            if (loaded.count(key) != 0) {
                wrintf("%s: %s repeats the id %s; not loaded\r\n", caller, path.c_str(), key.c_str());
                json_decref(object);
                continue;
            }
            loaded.insert(key);
            // The reference to object passes to build: nothing here releases it afterwards,
            // whatever build returns. The key was recorded before the call, so a later file with
            // the same id is refused even if build failed.
            if (build(context, object, path.c_str()) == 0) kept++;
        }
    }
    return kept;
}

// Returns -1 for a null argument, -2 when the object cannot be turned into text, otherwise the
// result of the atomic write.
int DefinitionFolder_Save(const char* folder, const char* id, const json_t* object) {
    if (folder == nullptr || id == nullptr || object == nullptr) return -1;
    char* text = json_dumps(object, JSON_INDENT(2));
    if (text == nullptr) return -2;
    const int rc = File_WriteAtomic(PathOf(folder, std::string(id) + ".json").c_str(), text, strlen(text));
    free(text);
    return rc;
}

int DefinitionFolder_Remove(const char* folder, const char* id) {
    const std::string path = PathOf(folder, std::string(id) + ".json");
    // A file that is already gone counts as removed, so deleting twice succeeds.
    if (!Exists(path)) return 0;
    return File_Remove(path.c_str()) == 0 ? 0 : -1;
}

int DefinitionFolder_IsPointName(const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;
    // "pump1" passes; "a.b" and "a>b" do not.
    return strpbrk(name, ">.") == nullptr ? 1 : 0;
}

json_t* MakeOK(const char* message) { return json_pack("{s:b, s:s}", "ok", 1, "message", message); }
json_t* MakeError(const char* error) { return json_pack("{s:b, s:s}", "ok", 0, "error", error); }

json_t* DefinitionFolder_NewDefinition(json_t* body, uuid* id, json_t** error) {
    json_t* given = json_object_get(body, "definition");
    // The body may wrap the definition, as {"definition": {...}}, or be the definition itself. The
    // deep copy leaves the request unchanged, and the caller owns the result.
    json_t* copy = json_is_object(body) ? json_deep_copy(json_is_object(given) ? given : body) : nullptr;
    if (copy == nullptr) {
        *error = MakeError(json_is_object(body) ? "Failed to copy definition" : "Missing request body");
        return nullptr;
    }
    uuid_Generate(id);
    // Replaces any id the peer sent, so a create request cannot choose its own. *error is written
    // only when null is returned.
    json_object_set_new(copy, "id", json_string(id->text));
    return copy;
}

// The message's own method wins over a "method" text in the body, and an empty text counts as
// none. The pointer belongs to the message or the body and is valid only as long as they are.
const char* DefinitionFolder_Method(const ComMessage* message, const json_t* body) {
    if (message != nullptr && message->method.type == ComValue_Type_STRING && message->method.value.string[0] != '\0')
        return message->method.value.string;
    const char* method = json_string_value(json_object_get(body, "method"));
    return method != nullptr && method[0] != '\0' ? method : nullptr;
}

json_t* DefinitionFolder_Merge(const json_t* old, const json_t* body, const char* id) {
    json_t* merged = old != nullptr ? json_deep_copy(old) : json_object();
    if (merged == nullptr) return nullptr;
    const char* key;
    json_t* value;
    // Merges top-level keys only: {"b": {"x": 1}} updated with {"b": {"y": 2}} gives {"b": {"y":
    // 2}}. A JSON null is stored as a value and does not remove the key.
    json_object_foreach(const_cast<json_t*>(body), key, value) {
        if (strcmp(key, "id") == 0 || strcmp(key, "method") == 0) continue;
        json_object_set_new(merged, key, json_deep_copy(value));
    }
    // Set last and from the argument, so the result has the right id even when old is null or
    // holds another.
    json_object_set_new(merged, "id", json_string(id));
    return merged;
}

int DefinitionFolder_Dispatch(const DefinitionFolder_Requests* requests, void* engine, ComMessage* message, json_t* body,
                              json_t** reply) {
    if (requests == nullptr || engine == nullptr || message == nullptr || reply == nullptr) return -1;
    const char* method = DefinitionFolder_Method(message, body);
    if (method == nullptr) {
        *reply = MakeError("Missing 'method'");
        return -2;
    }
    if (strcmp(method, "list") == 0) {
        *reply = requests->list(engine);
        return 0;
    }
    if (strcmp(method, "get") == 0) {
        *reply = requests->get(engine, body);
        return 0;
    }
    // Choosing the handler first lets a single peer check guard all three changes. A null table
    // entry is answered like an unknown method.
    json_t* (*change)(void*, json_t*) = strcmp(method, "create") == 0   ? requests->create
                                        : strcmp(method, "update") == 0 ? requests->update
                                        : strcmp(method, "delete") == 0 ? requests->remove
                                                                        : nullptr;
    if (change == nullptr) {
        *reply = MakeError("Unknown method");
        return -3;
    }
    if (!wComSession_IsFromValidatedPeer(message)) {
        wrintf("%s(%s): refused, not from a validated peer\r\n", requests->caller, method);
        *reply = MakeError("Not from a validated peer");
        // A refusal returns 0 because it has been answered; only the reply shows that nothing was
        // changed.
        return 0;
    }
    *reply = change(engine, body);
    return 0;
}

int DefinitionFolder_RegisterApp(const char* id, const char* name, const char* logName, void* context, App_StartFunc start,
                                 App_StopFunc stop, App_WorkFunc work, App_ReceivedFunc received, App** out) {
    App* app = nullptr;
    const int rc = Apps_Register(id, name, "0000000", 1, &app);
    if (rc != 0 || app == nullptr) {
        wrintf("%s: Apps_Register failed: %i\r\n", logName, rc);
        return -2;
    }
    // The context is stored as a bare pointer, so it must outlive the app's use of it, until
    // DefinitionFolder_ReleaseApp clears it. *out is written only on success.
    app->Start = start;
    app->Stop = stop;
    app->Work = work;
    app->Received = received;
    app->context = context;
    *out = app;
    return 0;
}

void DefinitionFolder_ReleaseApp(const char* id, App* app) {
    App* held = nullptr;
    // Acts only while the registry still holds this very app under the id; otherwise the pointer
    // is compared but never followed.
    if (app == nullptr || Apps_Get(id, &held) != 0 || held != app) return;
    // Stops the app while its callbacks and context are still in place, then clears them so that
    // the entry no longer points into the engine. The entry itself is not unregistered here.
    App_Stop(app);
    app->Start = nullptr;
    app->Stop = nullptr;
    app->Work = nullptr;
    app->Received = nullptr;
    app->context = nullptr;
}
