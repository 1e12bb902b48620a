#include "VanuCore/data/ReportEngine.h"

#include <cstring>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/DefinitionFolder.h"
#include "VanuCore/data/ReportDefinition.h"

namespace {

ReportDefinition* At(LinkedListNode* n) { return static_cast<ReportDefinition*>(n->item); }

int Build(void* context, json_t* object, const char* path) {
    auto* engine = static_cast<ReportEngine*>(context);
    ReportDefinition* r = nullptr;
    const int rc = ReportDefinition_InitializePtr(object, &r);
    if (rc != 0) {
        wrintf("ReportEngine: Failed to parse %s (err=%i)\r\n", path, rc);
        json_decref(object);
        return rc;
    }
    LinkedList_AddLast(&engine->definitions, r);
    return 0;
}

json_t* Get(ReportEngine* engine, json_t* body) {
    if (body == nullptr) return MakeError("Missing request body");
    const char* id = json_string_value(json_object_get(body, "id"));
    if (id == nullptr) return MakeError("Missing 'id'");
    ReportDefinition* r = ReportEngine_FindByID(engine, id);
    if (r == nullptr) return MakeError("Report not found");
    return ReportDefinition_ToDetailsJSON(r);
}

json_t* Create(ReportEngine* engine, json_t* body) {
    if (!json_is_object(body)) return MakeError("Missing request body");
    json_t* given = json_object_get(body, "definition");
    json_t* copy = json_deep_copy(json_is_object(given) ? given : body);
    if (copy == nullptr) return MakeError("Failed to copy definition");
    uuid id;
    uuid_Generate(&id);
    json_object_set_new(copy, "id", json_string(id.text));
    ReportDefinition* r = nullptr;
    if (ReportDefinition_InitializePtr(copy, &r) != 0) {
        json_decref(copy);
        return MakeError("Failed to initialize report");
    }
    if (ReportDefinition_Save(r) != 0) {
        ReportDefinition_DisposePtr(&r);
        return MakeError("Failed to save report file");
    }
    LinkedList_AddLast(&engine->definitions, r);
    return json_pack("{s:b, s:s}", "ok", 1, "id", id.text);
}

json_t* Update(ReportEngine* engine, json_t* body) {
    if (!json_is_object(body)) return MakeError("Missing request body");
    const char* id = json_string_value(json_object_get(body, "id"));
    if (id == nullptr) return MakeError("Missing 'id'");
    ReportDefinition* old = ReportEngine_FindByID(engine, id);
    if (old == nullptr) return MakeError("Report not found");
    json_t* merged = DefinitionFolder_Merge(old->json, body, old->id.text);
    if (merged == nullptr) return MakeError("Failed to copy old definition");
    ReportDefinition* r = nullptr;
    if (ReportDefinition_InitializePtr(merged, &r) != 0) {
        json_decref(merged);
        return MakeError("Failed to initialize updated report");
    }
    if (ReportDefinition_Save(r) != 0) {
        ReportDefinition_DisposePtr(&r);
        return MakeError("Failed to save report file");
    }
    LinkedList_Remove(&engine->definitions, old);
    ReportDefinition_DisposePtr(&old);
    LinkedList_AddLast(&engine->definitions, r);
    return MakeOK("Updated");
}

}  // namespace

int ReportEngine_Initialize(ReportEngine** out) {
    if (out == nullptr) return -1;
    auto* engine = static_cast<ReportEngine*>(WAllocator_Calloc(sizeof(ReportEngine)));
    if (engine == nullptr) return -2;
    LinkedList_Initialize(&engine->definitions);
    if (Folder_Create(ReportDefinition_Folder) < 0) {
        wrintf("ReportEngine: Failed to create folder '%s'\r\n", ReportDefinition_Folder);
        WAllocator_Free(engine);
        return -3;
    }
    if (Folder_Create(ReportDefinition_OutputFolder) < 0)
        wrintf("ReportEngine: Failed to create folder '%s'\r\n", ReportDefinition_OutputFolder);
    const int loaded = ReportEngine_LoadAll(engine);
    wrintf("ReportEngine: Loaded %i report(s)\r\n", loaded);
    *out = engine;
    return 0;
}

int ReportEngine_LoadAll(ReportEngine* engine) {
    if (engine == nullptr) return 0;
    return DefinitionFolder_LoadAll(ReportDefinition_Folder, "ReportEngine", Build, engine);
}

void ReportEngine_Work(ReportEngine* engine) {
    if (engine == nullptr || engine->definitions.count == 0) return;
    const u32 count = engine->definitions.count;
    i64 budget = ReportEngine_ReadBudget;
    const u32 first = engine->cursor % count;
    engine->cursor = first + 1;
    LinkedListNode* n = engine->definitions.head;
    for (u32 i = 0; i < first; i++) n = n->next;
    for (u32 i = 0; i < count; i++) {
        ReportDefinition* r = At(n);
        n = n->next != nullptr ? n->next : engine->definitions.head;
        ReportDefinition_Work(r, &budget);
    }
}

void ReportEngine_Dispose(ReportEngine* engine) {
    if (engine == nullptr) return;
    while (engine->definitions.count > 0) {
        auto* r = static_cast<ReportDefinition*>(LinkedList_RemoveFirst(&engine->definitions));
        ReportDefinition_DisposePtr(&r);
    }
    WAllocator_Free(engine);
}

int ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** reply) {
    static const DefinitionFolder_Requests requests = {
        "ReportEngine_HandleMessage",
        [](void* e) {
            json_t* list = json_array();
            for (LinkedListNode* n = static_cast<ReportEngine*>(e)->definitions.head; n != nullptr; n = n->next)
                json_array_append_new(list, ReportDefinition_ToSummaryJSON(At(n)));
            return list;
        },
        [](void* e, json_t* body) { return Get(static_cast<ReportEngine*>(e), body); },
        [](void* e, json_t* body) { return Create(static_cast<ReportEngine*>(e), body); },
        [](void* e, json_t* body) { return Update(static_cast<ReportEngine*>(e), body); },
        [](void* e, json_t* body) { return ReportEngine_HandleDelete(static_cast<ReportEngine*>(e), body); },
    };
    return DefinitionFolder_Dispatch(&requests, engine, message, body, reply);
}

json_t* ReportEngine_HandleDelete(ReportEngine* engine, json_t* body) {
    if (!json_is_object(body)) return MakeError("Missing request body");
    const char* id = json_string_value(json_object_get(body, "id"));
    if (id == nullptr) return MakeError("Missing 'id'");
    ReportDefinition* r = ReportEngine_FindByID(engine, id);
    if (r == nullptr) return MakeError("Report not found");
    DefinitionFolder_Remove(ReportDefinition_Folder, r->id.text);
    ReportDefinition_DeleteOutput(r);
    LinkedList_Remove(&engine->definitions, r);
    ReportDefinition_DisposePtr(&r);
    return MakeOK("Deleted");
}

ReportDefinition* ReportEngine_FindByID(ReportEngine* engine, const char* id) {
    if (engine == nullptr || id == nullptr) return nullptr;
    for (LinkedListNode* n = engine->definitions.head; n != nullptr; n = n->next)
        if (strcmp(At(n)->id.text, id) == 0) return At(n);
    return nullptr;
}
