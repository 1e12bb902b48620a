// Step sequences through the runtime on the manual clock: one application per block,
// inputs tied to test variables (or left unconnected), each step a pass at monotonic
// seconds t with the wall clock following (plus a settable offset).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "VanuCore/core/SystemTime.h"
#include "tests/logics/LogicsFixtures.h"

namespace logics_test {

class BlockStepsTest : public LogicsRuntimeTest {
protected:
    static constexpr u64 kWallStartMS = 1800000000000ull;  // 2027-01-15

    void SetUp() override {
        LogicsRuntimeTest::SetUp();
        clock_ = {kWallStartMS, 0, 0};
        SystemClock_UseManual(&clock_);
    }
    void TearDown() override {
        SystemClock_SetSource(nullptr);
        LogicsRuntimeTest::TearDown();
    }
    // An application holding one block of the type (id 1) with the constants' JSON text.
    LogicsApp* MakeApp(u32 type, const std::string& constants = "{}", const std::string& fileExtra = "") {
        LogicsApp* app = nullptr;
        EXPECT_EQ(Build(Doc("[" + Block(1, type, ",\"constant\":" + constants) + "]", fileExtra), &app), 0);
        return app;
    }
    LogicsBlock* Make(u32 type, const std::string& constants = "{}", const std::string& fileExtra = "") {
        app_ = MakeApp(type, constants, fileExtra);
        return app_ != nullptr ? LogicsApp_GetBlock(app_, 1) : nullptr;
    }
    // Ties the input to var, or leaves it unconnected for null.
    static void Connect(LogicsBlock* b, const char* kind, const char* name, void* var) {
        ConnectInput(b, kind, name, var);
    }
    template <typename T>
    static T Out(LogicsBlock* b, const char* kind, const char* name) { return OutputOf<T>(b, kind, name); }
    static u8 Bool(LogicsBlock* b, const char* name = "Output") { return Out<u8>(b, "BOOL", name); }
    static double Dec(LogicsBlock* b, const char* name) { return Out<double>(b, "DEC", name); }
    // Both clocks to monotonic t seconds (wall: start + t + offset), then one pass of app.
    void SetClock(double t) {
        clock_.monotonicMS = static_cast<u64>(t * 1000.0 + 0.5);
        clock_.realtimeMS = static_cast<u64>(static_cast<i64>(kWallStartMS) + wallOffsetMS_ +
                                             static_cast<i64>(clock_.monotonicMS));
    }
    void Pass(double t, LogicsApp* app = nullptr) {
        SetClock(t);
        LogicsApp_Pass(app != nullptr ? app : app_, clock_.monotonicMS);
    }
    // Ends the block's application (pending storage lost) and builds it again.
    LogicsBlock* Rebuild(u32 type, const std::string& constants = "{}", const std::string& fileExtra = "") {
        for (auto it = apps_.begin(); it != apps_.end(); ++it) {
            if (*it == app_) {
                apps_.erase(it);
                break;
            }
        }
        LogicsApp_Dispose(app_);
        return Make(type, constants, fileExtra);
    }
    double Stored(LogicsBlock* b, const char* key) {
        json_t* v = nullptr;
        return LogicsBlock_GetStorageValue(b, key, &v) == 0 && json_is_number(v) ? json_number_value(v) : -12345.0;
    }

    SystemClockManual clock_{};
    i64 wallOffsetMS_ = 0;
    LogicsApp* app_ = nullptr;
};

// A BOOL input of a step: -1 unconnected, else its byte.
inline void SetBool(LogicsBlock* b, const char* name, int value, u8* var) {
    *var = static_cast<u8>(value < 0 ? 0 : value);
    void** slot = nullptr;
    ASSERT_EQ(LogicsBlock_GetInput(b, "BOOL", name, &slot), 1) << name;
    *slot = value < 0 ? nullptr : var;
}

}  // namespace logics_test
