// The app "WebHook" over the point model on the manual clock: the app registry, the
// app started on a free loopback port with the given settings, devices of its model
// made from their "data" texts, and requests handed to its handler as a server
// would (the head parsed, the answer collected).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "VanuCore/core/Apps.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/data/WebHookVAPP.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/net/SimpleHTTPServer.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/virtual/VirtualFixtures.h"

class WebHookTest : public VirtualTest {
protected:
    void SetUp() override {
        g_StateMachineWorker_Sleep = [](u32) {};
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        VirtualTest::SetUp();
        mkdir("apps", 0755);
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
        ASSERT_EQ(WebHookVAPP_Initialize(), 0);
        vapp_ = g_WebHookVAPP;
        // The tests start, work and stop the app themselves; the registry's task leaves it be.
        registeredEnabled_ = vapp_->app->enabled;
        vapp_->app->enabled = 0;
    }
    void TearDown() override {
        SimpleHTTPClient_AbortAll();
        WebHookVAPP_Dispose();
        Apps_DisposeGlobal();
        VirtualTest::TearDown();
        StateMachineWorker_Dispose();
    }
    // Starts the app with the settings (a JSON object text) on a free port.
    int Start(const std::string& settings = "{}") {
        json_t* s = json_loads(settings.c_str(), 0, nullptr);
        EXPECT_NE(s, nullptr) << settings;
        if (json_object_get(s, "port") == nullptr) {
            port_ = FreeLoopbackPort();
            json_object_set_new(s, "port", json_integer(port_));
        } else {
            port_ = static_cast<u16>(json_integer_value(json_object_get(s, "port")));
        }
        if (vapp_->app->config == nullptr) vapp_->app->config = json_object();
        json_object_set_new(vapp_->app->config, "app", s);
        return WebHookVAPP_Start(vapp_);
    }
    // A device of the model "webhook" named name with the "data" object text.
    VirtualDevice* Device(const char* name, const std::string& data) {
        json_t* d = json_loads(data.c_str(), 0, nullptr);
        EXPECT_NE(d, nullptr) << data;
        json_t* json = json_pack("{s:s, s:o}", "name", name, "data", d);
        VirtualDevice* device = nullptr;
        EXPECT_EQ(VirtualManager_CreateDevice("webhook", json, &device), 0) << name;
        json_decref(json);
        return device;
    }
    // The answer (status line and body, without the other head lines) to a request
    // head such as "GET /api/webhook/list" with extra header lines and a body.
    std::string Ask(const std::string& line, const std::string& body = "", const std::string& headers = "") {
        std::string head = line + " HTTP/1.1\r\nHost: x\r\n" + headers;
        if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "\r\n";
        SimpleHTTPServerRequest request{};
        std::string text = head;
        if (SimpleHTTPServer_ParseHead(text.data(), &request) != 0) return "unparsed";
        memcpy(request.body, body.data(), body.size());
        request.body_length = static_cast<int>(body.size());
        Buffer out;
        Buffer_Allocate(&out, 512, 1);
        Buffer_SetExandSize(&out, 4096);
        SimpleHTTPServerConnection conn{};
        conn.pending = &out;
        WebHook_HTTPHandler(&request, &conn, vapp_);
        const std::string answer(reinterpret_cast<const char*>(out.readPtr), out.unread);
        Buffer_Free(&out);
        const size_t lineEnd = answer.find("\r\n");
        const size_t bodyStart = answer.find("\r\n\r\n");
        if (lineEnd == std::string::npos || bodyStart == std::string::npos) return answer;
        return answer.substr(9, lineEnd - 9) + " " + answer.substr(bodyStart + 4);
    }
    // Work turns of the app and the manager, the clock moving stepMS each.
    void Turn(int turns = 1, u64 stepMS = 10) {
        for (int i = 0; i < turns; ++i) {
            clock_.monotonicMS += stepMS;
            clock_.realtimeMS += stepMS;
            StateMachineWorker_Work();
            WebHookVAPP_Work(vapp_, clock_.monotonicMS);
            VirtualManager_Work(clock_.monotonicMS);
        }
    }
    WebHookClientHook* Hook(VirtualDevice* device, int i) {
        auto* wd = static_cast<WebHookDevice*>(device->modelContext);
        return wd != nullptr && wd->hooks != nullptr && i < wd->count ? &wd->hooks[i] : nullptr;
    }
    WebHookVAPP* vapp_ = nullptr;
    u16 port_ = 0;
    u8 registeredEnabled_ = 0;
};
