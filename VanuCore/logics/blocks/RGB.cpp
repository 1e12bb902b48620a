// 105 RGB: the pattern of the two RGB light outputs ("INT/Logo" on Channel 0,
// "INT/Knob" on Channel 1): effect, speed, brightness and four LED colours in one
// 16-byte BUFFER value.
#include <cstdlib>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/hardware/Hardware.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/IOBlocks.h"

namespace {

// Each pass acquires one light output by name, packs the settings into a buffer and writes it to
// the peripheral. Initialize loads the settings from block constants, and RGB_GetInputPtr exposes
// the pointer slots that RGB_Work reads, where null means unconnected. A connected numeric input
// overwrites its stored setting, while a connected colour input merely takes precedence over the
// stored text. The hold lives in the instance across passes and is released in RGB_Dispose.
constexpr int kLEDs = 4;
// Byte 0 is the effect, 1-2 the speed, 3 the brightness, then three colour bytes per LED: 4 + 3 *
// 4 = 16. Changing kLEDs changes this size too.
constexpr u32 kPatternSize = 16;
const char* const kColorPins[kLEDs] = {"Color_LED1", "Color_LED2", "Color_LED3", "Color_LED4"};

// Returns -1 for a non-digit so that the caller can tell it from a real 0.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct RGB {
    LogicsBlock* block;
    u8* activate;
    double* effectIn;
    double* speedIn;
    double* brightnessIn;
    wString* colorIn[kLEDs];
    u32 channel;
    u32 effect;
    double speed;
    double brightness;
    wString color[kLEDs];
    IOBlock_Hold hold;
};

int RGB_GetOutputPtr(void*, const char*, const char*, void**) { return 0; }

int RGB_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* r = static_cast<RGB*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Activate")) *out = reinterpret_cast<void**>(&r->activate);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Effect")) *out = reinterpret_cast<void**>(&r->effectIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Speed")) *out = reinterpret_cast<void**>(&r->speedIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Brightness"))
        *out = reinterpret_cast<void**>(&r->brightnessIn);
    else {
        for (int i = 0; i < kLEDs; i++) {
            if (!LogicsPin_Is(kind, LogicsPinKind_STRING, name, kColorPins[i])) continue;
            *out = reinterpret_cast<void**>(&r->colorIn[i]);
            return 1;
        }
        return 0;
    }
    return 1;
}

double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

void RGB_Work(void* p, double, int) {
    auto* r = static_cast<RGB*>(p);
    if (g_Hardware == nullptr) return;
    const char* name = r->channel == 0 ? "INT/Logo" : r->channel == 1 ? "INT/Knob" : nullptr;
    // A Channel other than 0 or 1 has no output name, so the block does nothing. A failed acquire
    // also ends the pass and is tried again on the next one.
    if (name == nullptr || IOBlock_AcquireByName(&r->hold, name) <= 0) return;
    const bool active = r->activate == nullptr || *r->activate == 1;
    if (r->effectIn != nullptr) r->effect = FloatConvert_ToUInt32(*r->effectIn);
    if (r->speedIn != nullptr) r->speed = *r->speedIn;
    if (r->brightnessIn != nullptr) r->brightness = *r->brightnessIn;
    // The limit of 60 keeps the speed in milliseconds at 60000 or less, which fits the two bytes
    // it is packed into below.
    r->speed = Clamp(r->speed, 0.0, 60.0);
    r->brightness = Clamp(r->brightness, 0.0, 100.0);
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BUFFER;
    v.size = kPatternSize;
    // An inactive block still writes to the peripheral, with the buffer as ComValue_Clear left it.
    if (active) {
        u8* b = v.value.buffer;
        b[0] = static_cast<u8>(r->effect & 0xFF);
        // High byte first: a speed of 1.0 gives 1000, stored as 0x03 then 0xE8.
        const u32 ms = FloatConvert_ToUInt32(r->speed * 1000.0);
        b[1] = static_cast<u8>(ms >> 8);
        b[2] = static_cast<u8>(ms);
        b[3] = static_cast<u8>(FloatConvert_ToUInt32(r->brightness / 100.0 * 255.0));
        for (int i = 0; i < kLEDs; i++) {
            const wString* text = r->colorIn[i] != nullptr ? r->colorIn[i] : &r->color[i];
            Logics_RGB_SetColor(b + 4 + 3 * i, text->text);
        }
    }
    Peripheral_SetValue(r->hold.peripheral, &v);
}

void RGB_Dispose(void* p) {
    auto* r = static_cast<RGB*>(p);
    IOBlock_Release(&r->hold);
    for (wString& c : r->color) wString_Dispose(&c);
    WAllocator_Free(r);
}

}  // namespace

// Accepts "#RRGGBB" and "#RR:GG:BB". Text that is null, too short or without the '#' gives black,
// and a pair with a bad digit zeroes just its own channel. "#FF:80:00" becomes 255, 128, 0.
void Logics_RGB_SetColor(u8 out[3], const char* text) {
    out[0] = out[1] = out[2] = 0;
    if (text == nullptr || strlen(text) < 7 || text[0] != '#') return;
    const char* c = text + 1;
    for (int k = 0; k < 3; k++) {
        if (k > 0 && *c == ':') c++;
        // The length check does not cover the separators: "#FF:80:" has 7 characters but ends
        // before the third pair, which then stays 0.
        if (c[0] == 0) return;
        const int hi = HexDigit(c[0]);
        const int lo = c[1] != 0 ? HexDigit(c[1]) : -1;
        out[k] = hi >= 0 && lo >= 0 ? static_cast<u8>(hi * 16 + lo) : 0;
        // A lone last digit advances by one, so that the pointer stops on the terminator instead
        // of passing it.
        c += c[1] != 0 ? 2 : 1;
    }
}

int Logics_RGB_Initialize(LogicsBlock* block, void** instance) {
    auto* r = static_cast<RGB*>(WAllocator_Alloc(sizeof(RGB)));
    if (r == nullptr) return -1;
    memset(static_cast<void*>(r), 0, sizeof(*r));
    r->block = block;
    // Defaults are set before the constants are read into the same fields.
    r->effect = 1;
    r->speed = 1.0;
    r->brightness = 100.0;
    LogicsBlock_GetConstant_ENUM(block, "Channel", &r->channel);
    LogicsBlock_GetConstant_ENUM(block, "Effect", &r->effect);
    LogicsBlock_GetConstant_WLDEC(block, "Speed", &r->speed);
    LogicsBlock_GetConstant_WLDEC(block, "Brightness", &r->brightness);
    for (int i = 0; i < kLEDs; i++) {
        wString_Initialize(&r->color[i], 0);
        const char* text = nullptr;
        if (LogicsBlock_GetConstant_STRING(block, kColorPins[i], &text) != 0 && text != nullptr)
            wString_Set(&r->color[i], text);
    }
    block->ops = {RGB_GetOutputPtr, RGB_GetInputPtr, RGB_Work, RGB_Dispose};
    *instance = r;
    return 0;
}
