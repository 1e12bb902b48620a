// DefinitionFolder: definition files "<folder>/<id>.json" of metrics and reports.
// A file's name is its id: saves are atomic, a file under another name is renamed
// to its id when that name is free, and an id is loaded once.
#pragma once
#include <jansson.h>

#include <cstring>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/wrintf.h"

// Builds and keeps one definition from its object (the reference passes on 0).
// 0 kept; any other result: not kept, the caller's line already logged.
typedef int (*DefinitionFolder_BuildFunc)(void* context, json_t* object, const char* path);

// Loads every "*.json" of folder in directory order, giving each object to build.
// caller prefixes the log lines ("MetricsEngine"). The number kept.
int DefinitionFolder_LoadAll(const char* folder, const char* caller, DefinitionFolder_BuildFunc build, void* context);
// "<folder>/<id>.json" with indent 2, written atomically: 0, or the writer's failure.
int DefinitionFolder_Save(const char* folder, const char* id, const json_t* object);
// Removes "<folder>/<id>.json"; a missing file is fine. 0 or -1.
int DefinitionFolder_Remove(const char* folder, const char* id);
// 1 when a metric's point name can be bound: not empty, no '>' (a stored connection)
// and no '.' (a destination's separator).
int DefinitionFolder_IsPointName(const char* name);

// The two reply shapes of the metric and report requests:
// {"ok": true, "message": text} and {"ok": false, "error": text}.
json_t* MakeOK(const char* message);
json_t* MakeError(const char* error);
// What a create keeps: a copy of the body's "definition" object, else of the body,
// under a new id. Null with *error the reply ("Missing request body", "Failed to copy definition").
struct uuid;
json_t* DefinitionFolder_NewDefinition(json_t* body, uuid* id, json_t** error);
// The request's method: the message's non-empty STRING method, else the body's "method"; null when none.
struct ComMessage;
const char* DefinitionFolder_Method(const ComMessage* message, const json_t* body);
// A deep copy of old (an empty object when null) with every top-level member of
// body but "id" and "method" copied over it whole, and "id" set to id.
json_t* DefinitionFolder_Merge(const json_t* old, const json_t* body, const char* id);

// The five requests of an engine; each builds its reply (list: the array).
struct DefinitionFolder_Requests {
    const char* caller;  // names refusals in the log
    json_t* (*list)(void* engine);
    json_t* (*get)(void* engine, json_t* body);
    json_t* (*create)(void* engine, json_t* body);
    json_t* (*update)(void* engine, json_t* body);
    json_t* (*remove)(void* engine, json_t* body);
};
// Routes a request by its method; changes only from a validated peer. 0 for every
// known method; -1 no engine, message or reply; -2 no method; -3 unknown method.
int DefinitionFolder_Dispatch(const DefinitionFolder_Requests* requests, void* engine, ComMessage* message, json_t* body,
                              json_t** reply);

// Registers an engine's app with its callbacks: 0 with *out; -2 not registered
// ("<logName>: Apps_Register failed: %i" logged).
int DefinitionFolder_RegisterApp(const char* id, const char* name, const char* logName, void* context, App_StartFunc start,
                                 App_StopFunc stop, App_WorkFunc work, App_ReceivedFunc received, App** out);
// Stops app and takes its callbacks off while the registry still holds it under id.
void DefinitionFolder_ReleaseApp(const char* id, App* app);

// An engine's definitions: a list of T* it owns, each with its uuid id. Null when list or id is.
template <class T>
T* DefinitionFolder_Find(const LinkedList* list, const char* id) {
    if (list == nullptr || id == nullptr) return nullptr;
    for (LinkedListNode* n = list->head; n != nullptr; n = n->next)
        if (strcmp(static_cast<T*>(n->item)->id.text, id) == 0) return static_cast<T*>(n->item);
    return nullptr;
}

// The definition a request's "id" names: null with *error the reply, "Missing request body"
// (a change needs an object, a get only a body that is not null), "Missing 'id'" or notFound.
template <class T>
T* DefinitionFolder_Requested(const LinkedList* list, const json_t* body, bool change, const char* notFound, json_t** error) {
    const char* id = json_string_value(json_object_get(body, "id"));
    T* d = DefinitionFolder_Find<T>(list, id);
    if (d != nullptr) return d;
    const bool missing = change ? !json_is_object(body) : body == nullptr;
    *error = MakeError(missing ? "Missing request body" : id == nullptr ? "Missing 'id'" : notFound);
    return nullptr;
}

// The list request's array of summaries, in list order.
template <class T>
json_t* DefinitionFolder_List(const LinkedList* list, json_t* (*summary)(T*)) {
    json_t* array = json_array();
    for (LinkedListNode* n = list->head; n != nullptr; n = n->next)
        json_array_append_new(array, summary(static_cast<T*>(n->item)));
    return array;
}

// Each definition once, the first one a place on from the last turn's, so that a long
// backlog cannot starve the others. each may not change the list.
template <class T, class F>
void DefinitionFolder_Turn(LinkedList* list, u32* cursor, F each) {
    const u32 count = static_cast<u32>(list->count);
    if (count == 0) return;
    const u32 first = *cursor % count;
    *cursor = first + 1;
    LinkedListNode* n = list->head;
    for (u32 i = 0; i < first; i++) n = n->next;
    for (u32 i = 0; i < count; i++) {
        T* d = static_cast<T*>(n->item);
        n = n->next != nullptr ? n->next : list->head;
        each(d);
    }
}

// Builds a loaded object into a definition and keeps it last ("<caller>: Failed to parse
// <path> (err=<rc>)" logged, the object released, when it does not build): 0 or init's failure.
template <class T>
int DefinitionFolder_Keep(LinkedList* list, json_t* object, const char* path, const char* caller, int (*init)(json_t*, T**)) {
    T* d = nullptr;
    const int rc = init(object, &d);
    if (rc != 0) {
        wrintf("%s: Failed to parse %s (err=%i)\r\n", caller, path, rc);
        json_decref(object);
        return rc;
    }
    LinkedList_AddLast(list, d);
    return 0;
}

template <class T>
void DefinitionFolder_DisposeAll(LinkedList* list, void (*disposePtr)(T**)) {
    while (list->count > 0) {
        auto* d = static_cast<T*>(LinkedList_RemoveFirst(list));
        disposePtr(&d);
    }
}
