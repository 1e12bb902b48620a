// 801 AdvancedSchedule: binds the application to a calendar schedule of the
// schedule service and shows its state. The schedule is looked up by its uuid on
// every pulse, so one closed by the service is never touched and is bound again.
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/wSchedulesV2.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/WebBlocks.h"

namespace {

// Ties one block to one calendar schedule and copies that schedule's state to the output pins on
// each pulse. Initialize reads the constants; the first pulse of Work finds nothing bound and
// calls Bind, so values appear a pulse later at the earliest. The tie is kept as a uuid here plus
// a holder pointer in the schedule, and Bound checks both before Work or Dispose touches the
// schedule. A refused open or create sets failed, after which Work returns at once.
struct AdvancedSchedule {
    LogicsBlock* block;
    u8* disabled;
    u8 active;
    double value;
    double timeToNext;
    double timeToEnd;
    double nextStart;
    double nextEnd;
    wString nextTitle;
    double nextOutput;
    u8 output[8];
    char outputNames[8][33];
    wString uuidText;  // the "UUID" constant
    uuid bound;        // the schedule bound, by its uuid
    u8 hasBound;
    u8 failed;
    double retryAt;    // monotonic s: the service could not be made before then
};

// The order must match decs in GetOutputPtr, where the index of a name picks the field: index 3 is
// NextStart and gives nextStart.
const char* const kDecOutputs[] = {"Value", "TimeToNext", "TimeToEnd", "NextStart", "NextEnd", "NextOutput"};

// Hands out addresses inside the instance, so they hold only until Dispose frees it.
int Logics_AdvancedSchedule_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* a = static_cast<AdvancedSchedule*>(p);
    double* decs[] = {&a->value, &a->timeToNext, &a->timeToEnd, &a->nextStart, &a->nextEnd, &a->nextOutput};
    for (int i = 0; i < 6; i++) {
        if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, kDecOutputs[i])) {
            *out = decs[i];
            return 1;
        }
    }
    // Output1 to Output8 map to output[0] to output[7]. The test that the name ends after the
    // digit turns down "Output10".
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = &a->active;
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "NextTitle")) *out = &a->nextTitle;
    else if (kind != nullptr && strcmp(kind, LogicsPinKind_BOOL) == 0 && name != nullptr &&
             strncmp(name, "Output", 6) == 0 && name[6] >= '1' && name[6] <= '8' && name[7] == '\0')
        *out = &a->output[name[6] - '1'];
    else return 0;
    return 1;
}

// Gives the address of the pointer field itself, so that the caller can connect the pin by storing
// a pointer there; null means unconnected.
int Logics_AdvancedSchedule_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* a = static_cast<AdvancedSchedule*>(p);
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Disabled")) return 0;
    *out = reinterpret_cast<void**>(&a->disabled);
    return 1;
}

// The bound schedule when the service still has it open for this block, else null.
wScheduleV2* Bound(AdvancedSchedule* a) {
    if (!a->hasBound || g_wSchedulesV2 == nullptr) return nullptr;
    wScheduleV2* s = nullptr;
    // The uuid alone does not prove the tie: a schedule found under it whose holder is null or
    // another block is not used, and Work goes back to Bind.
    if (wSchedulesV2_GetSchedule(g_wSchedulesV2, a->bound.text, &s) != 0 || s->holder != a) return nullptr;
    return s;
}

// Takes one step per call: it either makes the service or opens the schedule, never both.
void Bind(AdvancedSchedule* a, double now) {
    if (g_wSchedulesV2 == nullptr) {
        // A service that cannot be made (no session yet) is tried again a minute later.
        if (now < a->retryAt) return;
        // A failure at 100 s blocks further tries until 160 s. On success the schedule is opened
        // on the next pulse.
        if (wSchedulesV2_InitializeGlobal() < 0) a->retryAt = now + 60.0;
        return;
    }
    const char* given = nullptr;
    LogicsBlock_GetConstant_STRING(a->block, "Name", &given);
    const char* name = given != nullptr ? given : "NoName";
    const char* full = a->block->app != nullptr ? LogicsApp_GetFullName(a->block->app) : "";
    // With the application "House", a Name of "Heat" gives "House/Heat", no Name gives
    // "House/NoName" and an empty Name gives "House". Longer names are cut to 1023 bytes.
    char scheduleName[1024];
    if (name[0] != '\0')
        snprintf(scheduleName, sizeof(scheduleName), "%s/%s", full != nullptr ? full : "", name);
    else
        snprintf(scheduleName, sizeof(scheduleName), "%s", full != nullptr ? full : "");
    // After a close the schedule is found again under the uuid it was bound by.
    const char* id = a->hasBound ? a->bound.text : a->uuidText.text;
    wScheduleV2* s = nullptr;
    int rc = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, id, scheduleName, a->outputNames, &s);
    // An open schedule no block holds (made through the session) may be bound.
    if (rc == 1 && s != nullptr && s->holder == nullptr) rc = 0;
    // An rc still at 1 with a schedule means that another holder has it: two blocks do not share
    // one schedule, and the second gives up here.
    if (rc != 0 || s == nullptr) {
        wrintf("Failed to initialize new wSchedulesV2! Errorcode: %i\r\n", rc);
        a->failed = 1;
        return;
    }
    // Without the holder mark Bound would refuse the schedule and Work would bind again on each
    // pulse.
    s->holder = a;
    a->bound = s->id;
    a->hasBound = 1;
}

void Logics_AdvancedSchedule_Work(void* p, double now, int) {
    auto* a = static_cast<AdvancedSchedule*>(p);
    if (a->failed) return;
    wScheduleV2* s = Bound(a);
    if (s == nullptr) {
        Bind(a, now);
        return;
    }
    // An unconnected pin leaves the schedule's own disabled flag as it is.
    if (a->disabled != nullptr) s->disabled = *a->disabled ? 1 : 0;
    a->active = s->active;
    a->timeToNext = static_cast<double>(s->secondsToStart);
    a->timeToEnd = static_cast<double>(s->secondsToEnd);
    if (s->hasCurrent && s->current != nullptr) {
        a->nextStart = static_cast<double>(s->current->currentStart.epoch);
        a->nextEnd = static_cast<double>(s->current->currentEnd.epoch);
        // The compare avoids rewriting the string on each pulse while the title stays the same.
        if (wString_Compare(&a->nextTitle, s->current->title.text) != 0) wString_Set(&a->nextTitle, s->current->title.text);
        // Bit 0 is Output1: a mask of 5 turns on Output1 and Output3.
        for (int i = 0; i < 8; i++) a->output[i] = (s->outputsMask >> i) & 1u;
    } else {
        // Overrides the state copied above: without a current entry the block is not active,
        // whatever the schedule says.
        a->active = 0;
        a->value = 0;
        // -1 stands for no entry, since 0 would read as a start or end right now.
        a->timeToNext = a->timeToEnd = a->nextStart = a->nextEnd = -1.0;
        wString_Clear(&a->nextTitle);
        a->nextOutput = 0;
        memset(a->output, 0, sizeof(a->output));
    }
}

void Logics_AdvancedSchedule_Dispose(void* p) {
    auto* a = static_cast<AdvancedSchedule*>(p);
    // Looked up before the instance is freed, and removed only while this block still holds it.
    wScheduleV2* s = Bound(a);
    if (s != nullptr) wSchedulesV2_RemoveSchedule(g_wSchedulesV2, s);
    wString_Dispose(&a->nextTitle);
    wString_Dispose(&a->uuidText);
    WAllocator_Free(a);
}

}  // namespace

int Logics_AdvancedSchedule_Initialize(LogicsBlock* block, void** instance) {
    auto* a = static_cast<AdvancedSchedule*>(WAllocator_Alloc(sizeof(AdvancedSchedule)));
    if (a == nullptr) return -1;
    // The zeroes matter: hasBound 0 makes the first pulse bind, and retryAt 0 lets it try the
    // service at once.
    memset(a, 0, sizeof(*a));
    a->block = block;
    if (wString_Initialize(&a->nextTitle, 16) != 0 || wString_Initialize(&a->uuidText, 40) != 0) {
        wString_Dispose(&a->nextTitle);
        WAllocator_Free(a);
        return -1;
    }
    block->ops = {Logics_AdvancedSchedule_GetOutputPtr, Logics_AdvancedSchedule_GetInputPtr,
                  Logics_AdvancedSchedule_Work, Logics_AdvancedSchedule_Dispose};
    block->cycleDivider = 1;
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "UUID", &text) != 0) wString_Set(&a->uuidText, text);
    // The names are handed to the service when the schedule is opened; an output without a
    // constant keeps an empty name.
    for (int i = 0; i < 8; i++) {
        char key[16];
        snprintf(key, sizeof(key), "Output%i", i + 1);
        text = nullptr;
        if (LogicsBlock_GetConstant_STRING(block, key, &text) == 0 || text == nullptr) continue;
        strcpyUtf8(a->outputNames[i], 32, text);
        wrintf(">Output%i = \"%s\"\r\n", i + 1, a->outputNames[i]);
    }
    *instance = a;
    return 0;
}
