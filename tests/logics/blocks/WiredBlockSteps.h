// One block under test inside a real application: block 1 of the type, with a source
// block (type 9301, outputs "Value" of every kind) wired to each named input through the
// document. Steps set the sources, plug or unplug inputs and run the application's pass
// at a monotonic time (the wall clock following, as in BlockSteps.h), so that wiring,
// pulses, dividers and storage are the runtime's own.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "tests/logics/blocks/BlockSteps.h"

namespace logics_test {

constexpr u32 kSource = 9301;
constexpr double kNaN = NAN;
constexpr double kInf = INFINITY;

struct Source {
    LogicsBlock* block;
    double dec;
    u8 flag;
    wString text;
    static int GetOutput(void* p, const char* kind, const char* name, void** out) {
        auto* s = static_cast<Source*>(p);
        if (!Is(name, "Value")) return 0;
        if (Is(kind, "DEC")) *out = &s->dec;
        else if (Is(kind, "BOOL")) *out = &s->flag;
        else if (Is(kind, "STRING")) *out = &s->text;
        else return 0;
        return 1;
    }
    static int GetInput(void*, const char*, const char*, void***) { return 0; }
    static void Dispose(void* p) {
        wString_Dispose(&static_cast<Source*>(p)->text);
        WAllocator_Free(p);
    }
    static int Initialize(LogicsBlock* block, void** instance) {
        auto* s = static_cast<Source*>(WAllocator_Calloc(sizeof(Source)));
        if (s == nullptr || wString_Initialize(&s->text, 8) != 0) {
            WAllocator_Free(s);
            return -1;
        }
        s->block = block;
        block->ops = {GetOutput, GetInput, nullptr, Dispose};
        *instance = s;
        return 0;
    }
};

struct Pin {
    const char* kind;
    const char* name;
};

class WiredBlockSteps : public BlockStepsTest {
protected:
    void SetUp() override {
        BlockStepsTest::SetUp();
        LogicsBlockType_Register(kSource, "TestSource", Source::Initialize, 0);
    }

    // Builds the application afresh (no storage file): block 1 of type with the constants, the inputs wired.
    // fileExtra goes into the document's "file" (",\"storageInterval\":1").
    LogicsBlock* Make(u32 type, const std::string& constants, const std::vector<Pin>& inputs,
                      const std::string& fileExtra = "") {
        type_ = type;
        constants_ = constants;
        inputs_ = inputs;
        fileExtra_ = fileExtra;
        for (LogicsApp* a : apps_) LogicsApp_Dispose(a);
        apps_.clear();
        unlink(("Logics/storage/" + BlockUUID(1) + ".json").c_str());
        return Rebuild();
    }
    // Disposes the application and builds it again from the same document (storage stays).
    LogicsBlock* Rebuild() {
        for (LogicsApp* a : apps_) LogicsApp_Dispose(a);
        apps_.clear();
        sources_.clear();
        std::string wires, blocks;
        for (size_t i = 0; i < inputs_.size(); i++) {
            const int id = 101 + static_cast<int>(i);
            wires += (i > 0 ? "," : "") + Wire(inputs_[i].kind, inputs_[i].name, id, "Value");
            blocks += "," + Block(id, kSource);
        }
        const std::string extra = ",\"constant\":" + constants_ + (wires.empty() ? "" : ",\"input\":[" + wires + "]");
        app_ = nullptr;
        EXPECT_EQ(Build(Doc("[" + Block(1, type_, extra) + blocks + "]", fileExtra_), &app_), 0);
        if (app_ == nullptr) return nullptr;
        for (size_t i = 0; i < inputs_.size(); i++) {
            sources_[inputs_[i].name] = Instance<Source>(app_, 101 + static_cast<u32>(i));
        }
        block_ = LogicsApp_GetBlock(app_, 1);
        EXPECT_NE(block_, nullptr) << "type " << type_ << " did not load";
        return block_;
    }

    Source* Src(const char* name) {
        Source* s = sources_[name];
        EXPECT_NE(s, nullptr) << name;
        return s;
    }
    void Set(const char* name, double v) { Src(name)->dec = v; }
    void SetBool(const char* name, int v) { Src(name)->flag = static_cast<u8>(v); }
    void SetText(const char* name, const char* text) { wString_Set(&Src(name)->text, text); }
    // A value below -1e300 unplugs a DEC input (kUnplug), -1 a BOOL one; others plug and set.
    void Dec(const char* name, double v) {
        if (v == kUnplug) return Plug("DEC", name, false);
        Plug("DEC", name, true);
        Set(name, v);
    }
    void Flag(const char* name, int v) {
        if (v < 0) return Plug("BOOL", name, false);
        Plug("BOOL", name, true);
        SetBool(name, v);
    }
    void Plug(const char* kind, const char* name, bool connected) {
        void** slot = nullptr;
        ASSERT_EQ(LogicsBlock_GetInput(block_, kind, name, &slot), 1) << kind << " " << name;
        void* address = nullptr;
        if (connected) {
            ASSERT_EQ(LogicsBlock_GetOutput(Src(name)->block, kind, "Value", &address), 1);
        }
        *slot = address;
    }

    // One pass of the application at t seconds of the monotonic clock.
    void PassAt(double seconds) { Pass(seconds); }

    template <typename T>
    T Out(const char* kind, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(block_, kind, name, &p), 1) << kind << " " << name;
        return p != nullptr ? *static_cast<T*>(p) : T{};
    }
    double OutDec(const char* name = "Output") { return Out<double>("DEC", name); }
    int OutBool(const char* name = "Output") { return Out<u8>("BOOL", name); }
    std::string OutText(const char* name = "Output") {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(block_, "STRING", name, &p), 1) << name;
        return p != nullptr ? static_cast<wString*>(p)->text : "";
    }
    // The stored key in the block's storage object (NaN when it holds no number).
    double Stored(const char* key) {
        json_t* v = nullptr;
        if (LogicsBlock_GetStorageValue(block_, key, &v) != 0 || !json_is_number(v)) return kNaN;
        return json_number_value(v);
    }
    // The key as written in the block's storage file (NaN when absent).
    double StoredInFile(const char* key) {
        JsonDoc doc(ReadWholeFile("Logics/storage/" + BlockUUID(1) + ".json").c_str());
        const json_t* v = json_object_get(doc.v, key);
        return json_is_number(v) ? json_number_value(v) : kNaN;
    }

    static constexpr double kUnplug = -1e308;
    LogicsBlock* block_ = nullptr;
    u32 type_ = 0;
    std::string constants_, fileExtra_;
    std::vector<Pin> inputs_;
    std::map<std::string, Source*> sources_;
};

// Same value, NaN equal to NaN.
inline bool Same(double a, double b, double tolerance = 0) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= tolerance;
}

}  // namespace logics_test
