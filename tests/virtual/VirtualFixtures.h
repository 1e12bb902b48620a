// The point model in a fresh working folder on the manual clock: a manager without
// a session, a model "test" whose create slot builds the points listed in the
// device's "data"/"points", and a stand-in for the log series that records the
// slots a point writes.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "tests/support/TestSupport.h"

inline ComValue V(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

inline std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

inline std::string Dump(const json_t* value) {
    VirtualPoint_JSONText t(value, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    return t.c_str();
}

// The model "test": points from "data"/"points"; destroy counted, both slots may fail.
struct TestModel {
    VirtualModel* model = nullptr;
    int creates = 0;
    int destroys = 0;
    int failCreate = 0;   // the next calls fail while positive
    int failDestroy = 0;

    static int Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device) {
        auto* t = static_cast<TestModel*>(owner);
        (void)model;
        t->creates++;
        if (t->failCreate > 0) {
            t->failCreate--;
            return -7;
        }
        size_t i;
        json_t* p;
        json_array_foreach(json_object_get(data, "points"), i, p) {
            const char* name = json_string_value(json_object_get(p, "name"));
            if (name != nullptr && VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
            VirtualDevice_CreatePoint(device, json_deep_copy(p), nullptr);
        }
        return 0;
    }
    static int Destroy(void* owner, const char*) {
        auto* t = static_cast<TestModel*>(owner);
        t->destroys++;
        if (t->failDestroy > 0) {
            t->failDestroy--;
            return -3;
        }
        return 0;
    }
    static json_t* Get(void*) { return json_pack("{s:i}", "version", 3); }
    void Register() {
        model = VirtualManager_RegisterModel(this, "device", "test", "Test device");
        ASSERT_NE(model, nullptr);
        model->create = Create;
        model->destroy = Destroy;
        model->get = Get;
    }
};

// One recorded slot write: the wall time of the write and the value's text.
struct LogSlot {
    u64 wallMS;
    std::string value;
};

// Stand-in series: remembers its interval and the slots written into it.
struct TestSeries {
    std::string uuid;
    u64 start = 0;
    u64 interval = 0;
    u8 type = 0;
    std::vector<LogSlot> slots;
};

struct TestLog {
    static inline std::vector<TestSeries*> open;
    static inline int acquired = 0;
    static inline int released = 0;
    static TestSeries* Series(TimeSeries* s) { return reinterpret_cast<TestSeries*>(s); }
    static int Acquire(const char* uuidText, int, TimeSeries** out) {
        auto* s = new TestSeries();
        s->uuid = uuidText;
        open.push_back(s);
        acquired++;
        *out = reinterpret_cast<TimeSeries*>(s);
        return 1;
    }
    static int Release(const char* uuidText, int) {
        released++;
        for (size_t i = 0; i < open.size(); i++) {
            if (open[i]->uuid != uuidText) continue;
            delete open[i];
            open.erase(open.begin() + static_cast<long>(i));
            return 0;
        }
        return -1;
    }
    static int Create(TimeSeries* s, u64 start, u64 interval, u8 type) {
        if (start == 0) start = SystemTimeMS();
        Series(s)->start = start - start % interval;
        Series(s)->interval = interval;
        Series(s)->type = type;
        return 0;
    }
    static int SetUnit(TimeSeries*, const char*) { return 0; }
    static u64 NextMonTime(TimeSeries* s, u64 now) {
        const TestSeries* t = Series(s);
        const u64 wall = SystemTimeMS();
        return now + (t->start + ((wall - t->start) / t->interval + 1) * t->interval - wall);
    }
    static int SetValue(TimeSeries* s, u64*, const ComValue* value, u8) {
        Series(s)->slots.push_back({SystemTimeMS(), ComValue_ToString(value)});
        return 0;
    }
    static const VirtualPoint_LogFunctions* Functions() {
        static const VirtualPoint_LogFunctions f = {Acquire, Release, Create, SetUnit, NextMonTime, SetValue};
        return &f;
    }
};

class VirtualTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        SystemClock_UseManual(&clock_);
        realLog_ = g_VirtualPoint_Log;
        g_VirtualPoint_Log = TestLog::Functions();
        ASSERT_EQ(VirtualManager_Initialize(), 0);
        model_.Register();
    }
    void TearDown() override {
        VirtualManager_Dispose();
        g_VirtualPoint_Log = realLog_;
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // A device of the model "test" with the points given as a JSON array text.
    VirtualDevice* MakeDevice(const char* name, const char* points, const char* id = nullptr) {
        json_t* json = json_pack("{s:s, s:{s:o}}", "name", name, "data", "points", json_loads(points, 0, nullptr));
        if (id != nullptr) json_object_set_new(json, "id", json_string(id));
        VirtualDevice* device = nullptr;
        EXPECT_EQ(VirtualManager_CreateDevice("test", json, &device), 0) << name;
        json_decref(json);
        return device;
    }
    VirtualPoint* Point(VirtualDevice* device, const char* name) {
        VirtualPoint* p = nullptr;
        EXPECT_EQ(VirtualDevice_GetPoint(device, name, &p), 0) << name;
        return p;
    }
    static std::string Dest(VirtualDevice* device, const char* point) {
        return std::string(device->id.text) + "." + point;
    }
    // Runs the manager's pass every stepMS for ms, both clocks moving.
    void Run(u64 ms, u64 stepMS = 10) {
        for (u64 t = 0; t < ms; t += stepMS) {
            clock_.monotonicMS += stepMS;
            clock_.realtimeMS += stepMS;
            VirtualManager_Work(clock_.monotonicMS);
        }
    }
    u64 Now() const { return clock_.monotonicMS; }

    SystemClockManual clock_{1700000000000ull, 50000, 0};
    TestModel model_;
    const VirtualPoint_LogFunctions* realLog_ = nullptr;  // the series registry
};
