// The point-model session on stack B of a stack pair, a client session on stack A
// that sends requests (signed by A's own key when asked) and collects the answers
// and the value reports the manager sends.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "tests/com/SessionStacks.h"
#include "tests/virtual/VirtualFixtures.h"

struct SessionAnswer {
    bool arrived = false;
    int code = 0;
    json_t* data = nullptr;  // owned
    ~SessionAnswer() { json_decref(data); }
};

struct SessionClient {
    wComSession* session = nullptr;
    std::vector<std::string> reports;  // bodies of unanswered messages the manager sent

    static int Reports(void* context, ComMessage* request, json_t* body, json_t**, u64) {
        auto* c = static_cast<SessionClient*>(context);
        const char* method = request->method.type == ComValue_Type_STRING ? request->method.value.string : "";
        c->reports.push_back(std::string(method) + " " + Dump(body));
        return 0;
    }
    static int Answered(void* userData, u32 event, ComMessage*, ComMessage* answer, u64) {
        if (event != ComMessage_Event_RESPONSE) return 0;
        auto* a = static_cast<SessionAnswer*>(userData);
        json_t* body = ComMessage_ReadJSON(answer);
        a->arrived = true;
        a->code = static_cast<int>(json_integer_value(json_object_get(body, "code")));
        json_t* data = json_object_get(body, "data");
        a->data = data != nullptr ? json_incref(data) : nullptr;
        json_decref(body);
        return 0;
    }
};

// Where the manager's session is opened: on device, facing remote (the core's cloud
// session in the field).
struct ManagerSessionPlace {
    static inline wComDevice* device = nullptr;
    static inline ComValue remote;
    static inline int unspawned = 0;
    static int Spawn(const ComValue* channel, const char* kind, wComSession** out) {
        ComValue function = StackValue("STRING(Core)");
        return wComDevice_CreateSession(device, kind, &function, channel, &remote, out);
    }
    static void Unspawn(wComSession* session) {
        unspawned++;
        wComDevice_DestroySession(session->device, session);
    }
    // The manager with its session here; the seams are put back afterwards.
    static int Initialize() {
        g_VirtualManager_SpawnSession = Spawn;
        g_VirtualManager_UnspawnSession = Unspawn;
        const int rc = VirtualManager_Initialize();
        g_VirtualManager_SpawnSession = nullptr;
        g_VirtualManager_UnspawnSession = nullptr;
        return rc;
    }
};

// The manager's session lives on stack B, facing A.
class VirtualSessionTest : public StackPairTest {
protected:

    void SetUp() override {
        ASSERT_TRUE(EnterWithStackIdentities(&folder_));
        StackPairTest::SetUp();
        realLog_ = g_VirtualPoint_Log;
        g_VirtualPoint_Log = TestLog::Functions();
        ManagerSessionPlace::device = b_.device;
        ManagerSessionPlace::remote = a_.id;
        ManagerSessionPlace::unspawned = 0;
        ASSERT_EQ(ManagerSessionPlace::Initialize(), 0);
        ASSERT_NE(g_VirtualManager->session, nullptr);
        model_.Register();
        ComValue function = StackValue("STRING(Core)");
        ComValue channel = StackValue(VirtualManager_Channel);
        ComValue remote = b_.id;
        ASSERT_EQ(wComDevice_CreateSession(a_.device, nullptr, &function, &channel, &remote, &client_.session), 0);
        client_.session->funcOut.context = &client_;
        client_.session->funcOut.json = SessionClient::Reports;
        ASSERT_EQ(Auth_Client_AddKey(kStackIdA, 1, &signer_), 0);
    }
    void TearDown() override {
        VirtualManager_Dispose();
        EXPECT_EQ(ManagerSessionPlace::unspawned, 1);  // the session goes back the way it came
        if (client_.session != nullptr) wComDevice_DestroySession(a_.device, client_.session);
        StackPairTest::TearDown();
        Auth_Client_DisposeGlobal();
        g_VirtualPoint_Log = realLog_;
        folder_.Leave();
    }
    // Sends one request and pumps until its answer (or its time-out).
    void Request(const char* method, const char* body, bool sign, SessionAnswer* answer) {
        json_t* object = json_loads(body, 0, nullptr);
        ASSERT_NE(object, nullptr) << body;
        ComMessage* m = nullptr;
        ASSERT_EQ(wComSession_CreateJSONMessage(client_.session, nullptr, ComMessage_Type_Request, method, object, &m),
                  0);
        json_decref(object);
        const int rc = sign ? wComSession_SendSignedMessage(client_.session, signer_->privateKey, m, 3000, 1,
                                                            SessionClient::Answered, answer)
                            : wComSession_SendMessage(client_.session, m, 3000, 1, SessionClient::Answered, answer);
        ASSERT_EQ(rc, 0);
        for (int i = 0; i < 40 && !answer->arrived; i++) Advance(100, 50);
    }
    std::string DataText(const SessionAnswer& a) { return a.data != nullptr ? Dump(a.data) : "<none>"; }
    // Runs the manager's pass along with the stacks.
    void RunManager(u64 ms, u64 stepMS = 50) {
        for (u64 t = 0; t < ms; t += stepMS) {
            clock_.monotonicMS += stepMS;
            clock_.realtimeMS += stepMS;
            VirtualManager_Work(Now());
            Pump(20);
        }
    }
    VirtualDevice* MakeDevice(const char* name, const char* points) {
        json_t* json = json_pack("{s:s, s:{s:o}}", "name", name, "data", "points", json_loads(points, 0, nullptr));
        VirtualDevice* device = nullptr;
        EXPECT_EQ(VirtualManager_CreateDevice("test", json, &device), 0);
        json_decref(json);
        return device;
    }

    TempWorkingFolder folder_;
    TestModel model_;
    SessionClient client_;
    Auth_ClientKey* signer_ = nullptr;
    const VirtualPoint_LogFunctions* realLog_ = nullptr;
};
