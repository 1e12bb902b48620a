// 503 Converter: the first connected input (Boolean, Decimal, String) converted into
// all three outputs whenever it changes.
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/ConversionBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// The output fields double as the memory of the last input, so there is no separate copy to
// compare with.
struct Converter {
    LogicsBlock* block;
    u8* booleanIn;
    double* decimalIn;
    wString* stringIn;
    u8 boolean;
    double decimal;
    wString string;
    // Forces the first conversion. Without it a first input of 0 would equal the zeroed output and
    // String would stay empty instead of "false" or "0.0000".
    u8 initialised;
};

int Logics_Converter_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* c = static_cast<Converter*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Boolean")) *out = &c->boolean;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Decimal")) *out = &c->decimal;
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "String")) *out = &c->string;
    else return 0;
    return 1;
}

int Logics_Converter_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* c = static_cast<Converter*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Boolean")) *out = reinterpret_cast<void**>(&c->booleanIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Decimal")) *out = reinterpret_cast<void**>(&c->decimalIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "String")) *out = reinterpret_cast<void**>(&c->stringIn);
    else return 0;
    return 1;
}

// Picks one source in the order Boolean, Decimal, String and ignores the others. It returns early
// when the input equals the output of its own kind, which spares rewriting the text on each pass.
void Logics_Converter_Work(void* p, double, int) {
    auto* c = static_cast<Converter*>(p);
    if (c->booleanIn != nullptr) {
        const u8 b = *c->booleanIn;
        if (c->initialised && b == c->boolean) return;
        c->initialised = 1;
        c->boolean = b;
        // Boolean passes the byte on as it is, while Decimal and String count nothing but 1 as
        // true.
        c->decimal = b == 1 ? 1 : 0;
        wString_Set(&c->string, b == 1 ? "true" : "false");
    } else if (c->decimalIn != nullptr) {
        const double v = *c->decimalIn;
        // NaN never equals itself, so a NaN input is converted again on every pass.
        if (c->initialised && v == c->decimal) return;
        c->initialised = 1;
        // 1 or more is true: 0.5 gives 0 and 2 gives 1.
        c->boolean = v >= 1;
        c->decimal = v;
        wString_Clear(&c->string);
        // Four decimals: 2.5 becomes "2.5000".
        wString_sprintf(&c->string, "%2.4lf", v);
    } else if (c->stringIn != nullptr) {
        // A string without a buffer reads as empty, since strcmp and sscanf need a valid pointer.
        const char* x = c->stringIn->text != nullptr ? c->stringIn->text : "";
        if (c->initialised && strcmp(x, c->string.text) == 0) return;
        c->initialised = 1;
        c->boolean = strcmp(x, "True") == 0 || strcmp(x, "true") == 0 || strcmp(x, "TRUE") == 0;
        // A text that does not start with a number takes its value from Boolean: "true" gives 1
        // and "abc" gives 0, while "12" gives 12 with Boolean 0.
        if (sscanf(x, "%lf", &c->decimal) != 1) c->decimal = c->boolean;
        // If the pin is wired to this block's own String, source and target are one buffer that
        // already holds the text, so the copy is skipped.
        if (x != c->string.text) wString_Set(&c->string, x);
    }
}

void Logics_Converter_Dispose(void* p) {
    auto* c = static_cast<Converter*>(p);
    wString_Dispose(&c->string);
    WAllocator_Free(c);
}

}  // namespace

int Logics_Converter_Initialize(LogicsBlock* block, void** instance) {
    auto* c = static_cast<Converter*>(WAllocator_Alloc(sizeof(Converter)));
    if (c == nullptr) return -1;
    // Null pin pointers mark unconnected inputs, and initialised must start at 0 for the first
    // conversion.
    memset(c, 0, sizeof(Converter));
    c->block = block;
    if (wString_Initialize(&c->string, 16) != 0) {
        WAllocator_Free(c);
        return -1;
    }
    block->ops = {Logics_Converter_GetOutputPtr, Logics_Converter_GetInputPtr, Logics_Converter_Work,
                  Logics_Converter_Dispose};
    *instance = c;
    return 0;
}
