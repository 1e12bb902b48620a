/*
 * Runs a nested logic application inside one block of a parent application and joins its inputs
 * and outputs to the parent's wiring. While enabled, the work function builds the page from the
 * block's "pageData" when there is none yet, then passes the cycle on to it; when disabled, it
 * disposes of the page. The parent is reconnected after each of these changes, because the pin
 * functions find page pins only while the page exists. They hand out addresses inside the page's
 * own blocks, so such an address must not be used after the page is gone.
 */
#include <jansson.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/PointBlocks.h"

namespace {

// A null on either side is no match, not even with another null, so callers can pass kind and name
// unchecked.
bool Is(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// The page's input block of that kind (a page slot) or output block (its Value).
void** PageInputSlot(LogicsApp* page, const char* kind, const char* name) {
    // The kind selects both the block type looked up and the template type cast to. The cast is
    // unchecked, so the two must stay paired in each branch.
    if (Is(kind, LogicsPinKind_BOOL)) {
        auto* r = static_cast<LogicsPointInput<u8>*>(LogicsApp_GetBlockByTypeAndName(page, LogicsBlock_BooleanInput, name));
        // The address of the slot is returned, not its content: the parent's connection is written
        // straight into the page's input block.
        return r != nullptr ? reinterpret_cast<void**>(&r->pageSlot) : nullptr;
    }
    if (Is(kind, LogicsPinKind_DEC)) {
        auto* r = static_cast<LogicsPointInput<double>*>(LogicsApp_GetBlockByTypeAndName(page, LogicsBlock_DecimalInput, name));
        return r != nullptr ? reinterpret_cast<void**>(&r->pageSlot) : nullptr;
    }
    if (Is(kind, LogicsPinKind_STRING)) {
        auto* r = static_cast<LogicsPointInput<wString>*>(LogicsApp_GetBlockByTypeAndName(page, LogicsBlock_StringInput, name));
        return r != nullptr ? reinterpret_cast<void**>(&r->pageSlot) : nullptr;
    }
    return nullptr;
}

// Uses the same pairing of kind and type as PageInputSlot, but returns the address of the value
// that the output block holds. An unknown kind or name gives null.
void* PageOutput(LogicsApp* page, const char* kind, const char* name) {
    if (Is(kind, LogicsPinKind_BOOL)) {
        auto* r = static_cast<LogicsPointOutput<u8>*>(LogicsApp_GetBlockByTypeAndName(page, LogicsBlock_BooleanOutput, name));
        return r != nullptr ? &r->value : nullptr;
    }
    if (Is(kind, LogicsPinKind_DEC)) {
        auto* r = static_cast<LogicsPointOutput<double>*>(LogicsApp_GetBlockByTypeAndName(page, LogicsBlock_DecimalOutput, name));
        return r != nullptr ? &r->value : nullptr;
    }
    if (Is(kind, LogicsPinKind_STRING)) {
        auto* r = static_cast<LogicsPointOutput<wString>*>(LogicsApp_GetBlockByTypeAndName(page, LogicsBlock_StringOutput, name));
        return r != nullptr ? &r->value : nullptr;
    }
    return nullptr;
}

}  // namespace

int Logics_InlinePage_GetOutputPtr(void* instance, const char* kind, const char* name, void** out) {
    auto* r = static_cast<LogicsInlinePage*>(instance);
    wrintf("Logics_InlinePage_GetOutputPtr(%p, %s, %s)\r\n", instance, kind != nullptr ? kind : "",
           name != nullptr ? name : "");
    // The block's own pins come first, so they resolve without a page and hide page outputs of the
    // same kind and name.
    if (Is(kind, LogicsPinKind_BOOL) && Is(name, "PageEnabled")) *out = &r->pageEnabled;
    else if (Is(kind, LogicsPinKind_BOOL) && Is(name, "PageError")) *out = &r->pageError;
    else if (r->page == nullptr) return 0;
    else if (void* address = PageOutput(r->page, kind, name); address != nullptr) *out = address;
    else return 0;
    return 1;
}

int Logics_InlinePage_GetInputPtr(void* instance, const char* kind, const char* name, void*** out) {
    auto* r = static_cast<LogicsInlinePage*>(instance);
    wrintf("Logics_InlinePage_GetInputPtr(%p, %s, %s)\r\n", instance, kind != nullptr ? kind : "",
           name != nullptr ? name : "");
    if (Is(kind, LogicsPinKind_BOOL) && Is(name, "PageEnable")) {
        *out = reinterpret_cast<void**>(&r->pageEnable);
        return 1;
    }
    // Page inputs cannot be resolved before the page is built; the reconnect in the work function
    // gives them another chance.
    if (r->page == nullptr) {
        wrintf("Logics_InlinePage_GetInputPtr: App is NULL\r\n");
        return 0;
    }
    if (Is(kind, LogicsPinKind_BOOL)) wrintf("Searching for BooleanInput %s\r\n", name != nullptr ? name : "");
    void** slot = PageInputSlot(r->page, kind, name);
    if (slot == nullptr) return 0;
    *out = slot;
    return 1;
}

void Logics_InlinePage_Work(void* instance, double nowS, int cycle) {
    auto* r = static_cast<LogicsInlinePage*>(instance);
    LogicsApp* parent = r->block->app;
    // While unconnected, pageEnabled keeps its last value, at first the one set at initialization.
    if (r->pageEnable != nullptr) r->pageEnabled = *r->pageEnable;
    // Only exactly 1 enables the page; any other value turns it off.
    if (r->pageEnabled != 1) {
        if (r->page != nullptr) {
            LogicsApp_Dispose(r->page);
            // Cleared before the reconnect, so that the output lookup reports no page instead of
            // searching a freed one.
            r->page = nullptr;
            // Inputs of the parent that read the page's outputs become unconnected.
            LogicsApp_ConnectBlocks(parent);
        }
        return;
    }
    if (r->page == nullptr) {
        json_t* data = json_object_get(r->block->json, "pageData");
        const char* name = nullptr;
        LogicsBlock_GetConstant_STRING(r->block, "Name", &name);
        LogicsApp* page = nullptr;
        // The object test comes first, so absent or wrongly typed page data never reaches the
        // initializer. On failure r->page stays null, which is what causes the next attempt.
        if (!json_is_object(data) || LogicsApp_Initialize(parent->module, nullptr, data, parent, name, &page) != 0) {
            r->pageError = 1;  // tried again on the next pass
            return;
        }
        // Must be stored before the reconnect, since the pin functions search r->page.
        r->page = page;
        r->pageError = 0;
        LogicsApp_ConnectBlocks(parent);
    }
    // A page built in this pass also runs in this pass, after its inputs have been connected.
    LogicsApp_Work(r->page, nowS, cycle);
}

void Logics_InlinePage_Dispose(void* instance) {
    auto* r = static_cast<LogicsInlinePage*>(instance);
    // The page goes before the record, which holds the pointer to it.
    LogicsApp_Dispose(r->page);
    WAllocator_Free(r);
}

// Builds no page: that waits for the first enabled pass, so bad page data shows as PageError and
// does not make this function fail.
int Logics_InlinePage_Initialize(LogicsBlock* block, void** instance) {
    auto* r = static_cast<LogicsInlinePage*>(WAllocator_Alloc(sizeof(LogicsInlinePage)));
    if (r == nullptr) return -1;
    *r = {block, nullptr, 1, 0, nullptr};
    block->ops = {Logics_InlinePage_GetOutputPtr, Logics_InlinePage_GetInputPtr, Logics_InlinePage_Work,
                  Logics_InlinePage_Dispose};
    LogicsBlock_GetConstant_BOOL(block, "Enabled", &r->pageEnabled);
    *instance = r;
    return 0;
}
