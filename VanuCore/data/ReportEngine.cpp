/*
 * Owns the list of reports, gives them working time and answers the requests that list, read,
 * create, change or delete them. At start it loads the stored definitions; after that each work
 * turn hands one read budget to the reports in the list. Creating and updating save the definition
 * to disk before the list changes, so a failed save leaves the running reports as they were. The
 * handlers share one lookup, which supplies either the record or a ready error reply.
 */
#include "VanuCore/data/ReportEngine.h"


#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/DefinitionFolder.h"
#include "VanuCore/data/ReportDefinition.h"

namespace {

// Callback for LoadAll, which passes the engine through as the untyped context; the record is
// built by the same function that Create and Update use.
int Build(void* context, json_t* object, const char* path) {
    return DefinitionFolder_Keep(&static_cast<ReportEngine*>(context)->definitions, object, path, "ReportEngine",
                                 ReportDefinition_InitializePtr);
}

// Maps a null engine to a null list, since taking a member's address through a null pointer is
// undefined.
LinkedList* List(ReportEngine* engine) { return engine != nullptr ? &engine->definitions : nullptr; }

// The report a request names, or null with *error its reply.
ReportDefinition* Requested(ReportEngine* engine, json_t* body, bool change, json_t** error) {
    // Reading passes false for change, while updating and deleting pass true.
    return DefinitionFolder_Requested<ReportDefinition>(List(engine), body, change, "Report not found", error);
}

json_t* Get(ReportEngine* engine, json_t* body) {
    json_t* error = nullptr;
    ReportDefinition* r = Requested(engine, body, false, &error);
    return r != nullptr ? ReportDefinition_ToDetailsJSON(r) : error;
}

// The copy belongs to this function until the record is initialized, and to the record afterwards.
// That is why the first failure releases the JSON directly and the second disposes of the record.
json_t* Create(ReportEngine* engine, json_t* body) {
    uuid id;
    json_t* error = nullptr;
    json_t* copy = DefinitionFolder_NewDefinition(body, &id, &error);
    if (copy == nullptr) return error;
    ReportDefinition* r = nullptr;
    if (ReportDefinition_InitializePtr(copy, &r) != 0) {
        json_decref(copy);
        return MakeError("Failed to initialize report");
    }
    if (ReportDefinition_Save(r) != 0) {
        ReportDefinition_DisposePtr(&r);
        return MakeError("Failed to save report file");
    }
    // Added only once the file is saved. The record starts as not ready, so its first table is due
    // in a later work turn and does not delay this reply.
    LinkedList_AddLast(&engine->definitions, r);
    return json_pack("{s:b, s:s}", "ok", 1, "id", id.text);
}

// Builds and saves a complete replacement while the old record stays in the list, so an invalid
// change leaves the report running unaltered. The merge receives the old id's text along with the
// request.
json_t* Update(ReportEngine* engine, json_t* body) {
    json_t* error = nullptr;
    ReportDefinition* old = Requested(engine, body, true, &error);
    if (old == nullptr) return error;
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
    // The old record leaves the list before it is freed, so the list never holds a dangling
    // pointer. The new one goes to the end, starts with no generation time and is due again at
    // once; a generation under way in the old one is lost.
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
    // Without the definitions folder the engine cannot start, whereas a missing output folder is
    // only logged below. The caller's pointer is set only on success.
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
    if (engine == nullptr) return;
    // One budget for the whole turn: the lambda captures it by reference, so reads spent by one
    // report are gone for the next, and a report that finds it used up returns at once. The cursor
    // is kept in the engine and outlasts the turn.
    i64 budget = ReportEngine_ReadBudget;
    DefinitionFolder_Turn<ReportDefinition>(&engine->definitions, &engine->cursor,
                                            [&](ReportDefinition* r) { ReportDefinition_Work(r, &budget); });
}

// Frees the records and the engine, but leaves the definition and output files for the next start.
void ReportEngine_Dispose(ReportEngine* engine) {
    if (engine == nullptr) return;
    DefinitionFolder_DisposeAll(&engine->definitions, ReportDefinition_DisposePtr);
    WAllocator_Free(engine);
}

int ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** reply) {
    // The handlers are listed by position: list, get, create, update, delete. The lambdas capture
    // nothing, so they convert to plain function pointers and the table can be static; the engine
    // arrives as their first argument.
    static const DefinitionFolder_Requests requests = {
        "ReportEngine_HandleMessage",
        [](void* e) {
            return DefinitionFolder_List(&static_cast<ReportEngine*>(e)->definitions, ReportDefinition_ToSummaryJSON);
        },
        [](void* e, json_t* body) { return Get(static_cast<ReportEngine*>(e), body); },
        [](void* e, json_t* body) { return Create(static_cast<ReportEngine*>(e), body); },
        [](void* e, json_t* body) { return Update(static_cast<ReportEngine*>(e), body); },
        [](void* e, json_t* body) { return ReportEngine_HandleDelete(static_cast<ReportEngine*>(e), body); },
    };
    return DefinitionFolder_Dispatch(&requests, engine, message, body, reply);
}

json_t* ReportEngine_HandleDelete(ReportEngine* engine, json_t* body) {
    json_t* error = nullptr;
    ReportDefinition* r = Requested(engine, body, true, &error);
    if (r == nullptr) return error;
    // Both files are removed while the record still exists, because their paths come from its id.
    DefinitionFolder_Remove(ReportDefinition_Folder, r->id.text);
    ReportDefinition_DeleteOutput(r);
    LinkedList_Remove(&engine->definitions, r);
    ReportDefinition_DisposePtr(&r);
    return MakeOK("Deleted");
}

ReportDefinition* ReportEngine_FindByID(ReportEngine* engine, const char* id) {
    return DefinitionFolder_Find<ReportDefinition>(List(engine), id);
}
