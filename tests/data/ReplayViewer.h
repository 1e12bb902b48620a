// A replay viewer's side of its session: the frames and end-of-frame messages it
// is sent, the last answer to a request, and the slot times read back from the
// frames by the message layout.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/data/Replay.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "VanuCore/values/ComValue.h"
#include "tests/data/ReplayFixtures.h"

struct Viewer {
    wComSession* session = nullptr;
    std::vector<std::vector<u8>> frames;
    std::vector<u64> frameTimes;
    int endFrames = 0;
    std::vector<u8> answer;
    bool answered = false;
    u64 clockNow = 0;

    static std::vector<u8> Body(ComMessage* m) {
        return std::vector<u8>(m->buffer.readPtr, m->buffer.readPtr + m->buffer.unread);
    }
    static int Received(void* context, ComMessage* m, u64 nowMS) {
        auto* v = static_cast<Viewer*>(context);
        if (wComSession_MethodIs(m, "Frame")) {
            v->frames.push_back(Body(m));
            v->frameTimes.push_back(nowMS);
        } else if (wComSession_MethodIs(m, "EndFrame")) {
            v->endFrames++;
        }
        return 1;
    }
    static int Heard(void* user, u32 event, ComMessage*, ComMessage* answer, u64) {
        if (event != ComMessage_Event_RESPONSE || answer == nullptr) return 0;
        auto* v = static_cast<Viewer*>(user);
        v->answer = Body(answer);
        v->answered = true;
        return 1;
    }
    // Every slot time sent, in order, and the count bytes.
    std::vector<u64> Times(std::vector<u32>* counts = nullptr) const {
        std::vector<u64> out;
        for (const auto& f : frames) {
            WireReader r{f};
            EXPECT_EQ(r.U8(), 1);
            const u8 count = r.U8();
            if (counts != nullptr) counts->push_back(count);
            while (r.Has(9)) {
                out.push_back(r.U64());
                const u8 type = r.U8();
                if (type == ComValue_Type_FLOAT) r.Float();
                else if (type == ComValue_Type_STRING) r.Text();
                else ADD_FAILURE() << "type " << int(type);
            }
        }
        return out;
    }
};


// The JSON answer to a request on the service session, dumped compact.
struct JSONAnswer {
    std::string text;
    static int Heard(void* user, u32 event, ComMessage*, ComMessage* answer, u64) {
        if (event != ComMessage_Event_RESPONSE || answer == nullptr) return 0;
        json_t* v = ComMessage_ReadJSON(answer);
        char* dump = v != nullptr ? json_dumps(v, JSON_COMPACT) : nullptr;
        static_cast<JSONAnswer*>(user)->text = dump != nullptr ? dump : "<none>";
        free(dump);
        json_decref(v);
        return 1;
    }
    // The "id" of a "NewSession" answer, "" without one.
    std::string Id() const {
        json_t* v = json_loads(text.c_str(), 0, nullptr);
        const char* id = json_string_value(json_object_get(json_object_get(v, "data"), "id"));
        std::string out = id != nullptr ? id : "";
        json_decref(v);
        return out;
    }
};

// The replay service on a device's Core session, held as the program holds it
// (g_VanuCore.coreSession): the service and the viewers' sessions are its children.
struct ReplayOnCore {
    wComDevice* device = nullptr;
    wComSession* core = nullptr;
    CloudClientSession holder{};

    int Start(wComDevice* on) {
        device = on;
        ComValue function;
        ComValue_Clear(&function);
        ComValue_Parse("STRING(Core)", &function);
        if (wComDevice_CreateSession(device, nullptr, &function, nullptr, nullptr, &core) != 0) return -10;
        holder = CloudClientSession{1, nullptr, core};
        g_VanuCore.coreSession = &holder;
        return Replay_Initialize();
    }
    void Stop() {
        Replay_Dispose();
        TimeSeriesRegistry_Dispose();
        if (core != nullptr) wComDevice_DestroySession(device, core);
        core = nullptr;
        g_VanuCore.coreSession = nullptr;
    }
};

// The captured log's end, for a failed test (its failure texts were captured too).
inline void PrintLogOnFailure(const std::string& log) {
    if (::testing::Test::HasFailure()) printf("%s\n", log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
}
