/*
 * Holds the state machine of one alarm and its JSON form. AlarmDefinition_Evaluate drives it: it
 * refreshes the condition state, starts or cancels the delay, activates the alarm once the delay
 * has passed, and ends it when it is both acknowledged and gone. Signing, blocking and their
 * opposites only set flags that a later evaluation acts on. Changes worth saving raise dirty,
 * which stays set until the caller clears it. No clock is read here: the time comes in as an
 * argument and must be from the same clock on each call.
 */
#include "VanuCore/data/AlarmDefinition.h"

#include <cstring>

#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"

namespace {

// Each member reads only with its own JSON type; any other type reads as the default.
bool ReadBool(const json_t* object, const char* key, bool def) {
    const json_t* v = json_object_get(object, key);
    return json_is_boolean(v) ? json_is_true(v) : def;
}

json_int_t ReadInt(const json_t* object, const char* key, json_int_t def) {
    const json_t* v = json_object_get(object, key);
    return json_is_integer(v) ? json_integer_value(v) : def;
}

const char* ReadText(const json_t* object, const char* key, const char* def) {
    const char* text = json_string_value(json_object_get(object, key));
    return text != nullptr ? text : def;
}

// Elapsed time is not carried over: when the condition returns, the whole delay has to pass again.
void StopDelay(AlarmDefinition* d) {
    d->delayRunning = 0;
    d->delayStart = 0;
}

}  // namespace

int AlarmDefinition_Create(const json_t* object, AlarmDefinition** out) {
    if (object == nullptr || out == nullptr) return -1;
    AlarmConditionGroup* tree = nullptr;
    const json_t* conditions = json_object_get(object, "conditions");
    // Only a tree nested too deep stops the creation, and its -5 becomes -4 here. After any other
    // failure tree is still null and the definition is made without conditions.
    if (json_is_object(conditions) && AlarmConditionGroup_Create(conditions, &tree) == -5) return -4;
    // Zeroed memory supplies the fields that are not read below: no delay running, not dirty, and
    // nextEvaluation 0, which makes the definition due at once.
    auto* d = static_cast<AlarmDefinition*>(WAllocator_Calloc(sizeof(AlarmDefinition)));
    if (d == nullptr) {
        AlarmConditionGroup_Dispose(tree);
        return -2;
    }
    // From here on the definition owns the tree, so disposing it on the error path below frees the
    // tree as well.
    d->conditions = tree;
    const char* id = json_string_value(json_object_get(object, "id"));
    d->id = id != nullptr ? strdup_(id) : nullptr;
    d->title = strdup_(ReadText(object, "title", ""));
    d->description = strdup_(ReadText(object, "description", ""));
    if (d->id == nullptr || d->title == nullptr || d->description == nullptr) {
        const int rc = d->id == nullptr ? -3 : -2;
        AlarmDefinition_Dispose(d);
        return rc;
    }
    d->dynamic = ReadBool(object, "dynamic", false) ? 1 : 0;
    // Numbers are cut to their low bits, not clamped: a priority of 300 is stored as 44.
    d->priority = static_cast<u8>(ReadInt(object, "priority", 0) & 0xFF);
    d->aid = static_cast<u16>(ReadInt(object, "aid", 0) & 0xFF);
    d->delay = static_cast<u32>(ReadInt(object, "delay", 0) & 0xFFFFFFFF);
    d->evalInterval = static_cast<u32>(ReadInt(object, "eval_interval", AlarmDefinition_DefaultEvalInterval) & 0xFFFFFFFF);
    d->state = ReadBool(object, "state", false) ? 1 : 0;
    // The flags come back from the object, so an active or acknowledged alarm carries on after a
    // restart. A running delay is not part of the object and starts anew.
    d->alarming = ReadBool(object, "alarming", false) ? 1 : 0;
    d->isSigned = ReadBool(object, "signed", false) ? 1 : 0;
    d->blocked = ReadBool(object, "blocked", false) ? 1 : 0;
    d->counter = static_cast<u32>(ReadInt(object, "counter", 0) & 0xFFFFFFFF);
    *out = d;
    return 0;
}

void AlarmDefinition_Dispose(AlarmDefinition* d) {
    if (d == nullptr) return;
    AlarmConditionGroup_Dispose(d->conditions);
    WAllocator_Free(d->id);
    WAllocator_Free(d->title);
    WAllocator_Free(d->description);
    WAllocator_Free(d);
}

void AlarmDefinition_Evaluate(AlarmDefinition* d, u64 now) {
    if (d == nullptr) return;
    // A dynamic definition, or one without a tree, keeps the state it was last given or read with.
    if (!d->dynamic && d->conditions != nullptr) d->state = static_cast<u8>(AlarmConditionGroup_Evaluate(d->conditions));
    if (d->alarming) {
        // An active alarm whose condition has gone stays active until it is acknowledged; while
        // the condition holds, nothing changes here even if it is signed.
        if (!d->state) {
            StopDelay(d);
            if (d->isSigned) {
                // Acknowledged and gone: the alarm has ended.
                d->alarming = 0;
                d->isSigned = 0;
                d->dirty = 1;
            }
        }
    } else if (!d->state || d->blocked) {
        // Blocking keeps an idle alarm from activating and cancels its running delay. An alarm
        // that is already active is handled by the branch above and is not ended by a block.
        StopDelay(d);
    } else if (!d->delayRunning) {
        // The first true evaluation only starts the delay, so even a delay of 0 activates at the
        // next evaluation. With a delay of 5000 and a start at 1000, evaluations before 6000
        // change nothing, and the first one at 6000 or later activates the alarm.
        d->delayStart = now;
        d->delayRunning = 1;
    } else if (now >= d->delayStart + d->delay) {
        d->alarming = 1;
        StopDelay(d);
        d->counter++;
        d->dirty = 1;
    }
    // Counted from now and not from the planned time, so a late run moves the following ones and
    // causes no burst of catching up.
    d->nextEvaluation = now + d->evalInterval;
}

// Stores the state without marking the definition dirty. On a static definition with a tree the
// next evaluation overwrites it.
void AlarmDefinition_SetState(AlarmDefinition* d, u8 state) {
    if (d != nullptr) d->state = state != 0 ? 1 : 0;
}

// Acknowledging does not end the alarm by itself: that happens in the next evaluation that finds
// the condition gone. The activation counter starts again from 0.
int AlarmDefinition_Sign(AlarmDefinition* d) {
    if (d == nullptr) return -1;
    if (!d->alarming) return -2;
    d->isSigned = 1;
    d->counter = 0;
    d->dirty = 1;
    return 0;
}

// Works on an idle alarm too, and the counter that signing cleared is not brought back.
void AlarmDefinition_Unsign(AlarmDefinition* d) {
    if (d == nullptr) return;
    d->isSigned = 0;
    d->dirty = 1;
}

void AlarmDefinition_Block(AlarmDefinition* d) {
    if (d == nullptr) return;
    d->blocked = 1;
    d->dirty = 1;
}

void AlarmDefinition_Unblock(AlarmDefinition* d) {
    if (d == nullptr) return;
    d->blocked = 0;
    d->dirty = 1;
}

// Steps that can fail come first and work on new copies; the stored fields are replaced only after
// them. Neither "id" nor "dynamic" is read, so an update cannot rename a definition or change its
// kind.
int AlarmDefinition_UpdateFromJSON(AlarmDefinition* d, const json_t* object) {
    if (d == nullptr || object == nullptr) return -1;
    if (d->dynamic) return -2;
    // The new tree is built first: when it fails, the definition stays as it was.
    AlarmConditionGroup* tree = nullptr;
    const json_t* conditions = json_object_get(object, "conditions");
    const bool newTree = json_is_object(conditions);
    // Stricter than creation: any error code refuses the update. Single elements that were dropped
    // are no error, so a tree may come out smaller than the object.
    if (newTree && AlarmConditionGroup_Create(conditions, &tree) != 0) return -3;
    // The null default tells an absent title from an empty one: absent keeps the old text, ""
    // replaces it.
    const char* title = ReadText(object, "title", nullptr);
    const char* description = ReadText(object, "description", nullptr);
    char* newTitle = title != nullptr ? strdup_(title) : nullptr;
    char* newDescription = description != nullptr ? strdup_(description) : nullptr;
    // A text that is present without a copy means no memory. The definition is still untouched, so
    // releasing the new parts is enough.
    if ((title != nullptr && newTitle == nullptr) || (description != nullptr && newDescription == nullptr)) {
        WAllocator_Free(newTitle);
        WAllocator_Free(newDescription);
        AlarmConditionGroup_Dispose(tree);
        return -1;
    }
    if (newTitle != nullptr) {
        WAllocator_Free(d->title);
        d->title = newTitle;
    }
    if (newDescription != nullptr) {
        WAllocator_Free(d->description);
        d->description = newDescription;
    }
    // The stored value serves as the default, which is how absent or mistyped members keep it. The
    // masks cut as they do at creation.
    d->priority = static_cast<u8>(ReadInt(object, "priority", d->priority) & 0xFF);
    d->aid = static_cast<u16>(ReadInt(object, "aid", d->aid) & 0xFF);
    d->delay = static_cast<u32>(ReadInt(object, "delay", d->delay) & 0xFFFFFFFF);
    d->evalInterval = static_cast<u32>(ReadInt(object, "eval_interval", d->evalInterval) & 0xFFFFFFFF);
    d->counter = static_cast<u32>(ReadInt(object, "counter", d->counter) & 0xFFFFFFFF);
    d->state = ReadBool(object, "state", d->state) ? 1 : 0;
    d->alarming = ReadBool(object, "alarming", d->alarming) ? 1 : 0;
    d->isSigned = ReadBool(object, "signed", d->isSigned) ? 1 : 0;
    d->blocked = ReadBool(object, "blocked", d->blocked) ? 1 : 0;
    if (newTree) {
        // The old tree goes only now, when nothing after it can fail; without a new "conditions"
        // object it stays.
        AlarmConditionGroup_Dispose(d->conditions);
        d->conditions = tree;
    }
    d->dirty = 1;
    return 0;
}

void AlarmDefinition_SetDelay(AlarmDefinition* d, u32 delayMS) {
    if (d != nullptr) d->delay = delayMS;
}

u64 AlarmDefinition_GetRemainingDelay(const AlarmDefinition* d, u64 now) {
    if (d == nullptr || !d->delayRunning) return 0;
    const u64 end = d->delayStart + d->delay;
    // With delayStart 1000 and delay 5000, a now of 4000 gives 2000. The comparison keeps the
    // unsigned subtraction from wrapping once the end has passed.
    return now < end ? end - now : 0;
}

json_t* AlarmDefinition_ToJSON(const AlarmDefinition* d) {
    if (d == nullptr) return nullptr;
    // The format and the arguments pair up by position, so a new member needs a change in both.
    // "I" reads a json_int_t from the variable arguments, where nothing converts a narrower type,
    // hence the casts.
    json_t* o = json_pack("{s:s, s:b, s:I, s:I, s:s, s:s, s:I, s:I, s:b, s:b, s:b, s:b, s:I}", "id", d->id, "dynamic",
                          d->dynamic, "priority", static_cast<json_int_t>(d->priority), "aid",
                          static_cast<json_int_t>(d->aid), "title", d->title, "description", d->description, "delay",
                          static_cast<json_int_t>(d->delay), "eval_interval", static_cast<json_int_t>(d->evalInterval),
                          "state", d->state, "alarming", d->alarming, "signed", d->isSigned, "blocked", d->blocked,
                          "counter", static_cast<json_int_t>(d->counter));
    if (o == nullptr || d->conditions == nullptr) return o;
    json_t* tree = AlarmConditionGroup_ToJSON(d->conditions);
    // json_object_set_new takes over the tree even when it fails, so only the outer object is
    // released.
    if (tree == nullptr || json_object_set_new(o, "conditions", tree) != 0) {
        json_decref(o);
        return nullptr;
    }
    return o;
}

json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* d) {
    if (d == nullptr) return nullptr;
    // The short form leaves out the description, the timing, the condition state and the tree.
    return json_pack("{s:s, s:I, s:I, s:s, s:b, s:b, s:b, s:I}", "id", d->id, "priority",
                     static_cast<json_int_t>(d->priority), "aid", static_cast<json_int_t>(d->aid), "title", d->title,
                     "alarming", d->alarming, "signed", d->isSigned, "blocked", d->blocked, "counter",
                     static_cast<json_int_t>(d->counter));
}

// The text belongs to the definition and must not be used after its disposal.
const char* AlarmDefinition_GetID(const AlarmDefinition* d) { return d != nullptr ? d->id : nullptr; }
u8 AlarmDefinition_IsDynamic(const AlarmDefinition* d) { return d != nullptr ? d->dynamic : 0; }
u64 AlarmDefinition_GetNextEvalTime(const AlarmDefinition* d) { return d != nullptr ? d->nextEvaluation : 0; }
u8 AlarmDefinition_IsDirty(const AlarmDefinition* d) { return d != nullptr ? d->dirty : 0; }
void AlarmDefinition_ClearDirty(AlarmDefinition* d) {
    if (d != nullptr) d->dirty = 0;
}
u8 AlarmDefinition_IsAlarming(const AlarmDefinition* d) { return d != nullptr ? d->alarming : 0; }
u8 AlarmDefinition_IsSigned(const AlarmDefinition* d) { return d != nullptr ? d->isSigned : 0; }
u8 AlarmDefinition_IsBlocked(const AlarmDefinition* d) { return d != nullptr ? d->blocked : 0; }
u32 AlarmDefinition_GetCounter(const AlarmDefinition* d) { return d != nullptr ? d->counter : 0; }
