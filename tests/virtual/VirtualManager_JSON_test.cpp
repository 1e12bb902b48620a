/*
 * Sends JSON requests to the virtual manager over the fixture's session and compares the code and
 * data of each answer with the manager's own state. The tests start from one device, "room", and
 * build their request bodies from its id. The boolean passed to Request says whether the peer
 * counts as validated: reading methods are asked without it, while changing methods are tried both
 * ways, once to be refused and once to take effect. Where an effect comes later, as with value
 * reports, the test runs the manager's loop for a while before it looks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/virtual/VirtualSessionFixtures.h"

namespace {


class VirtualManagerJSONTest : public VirtualSessionTest {
protected:
    // The base set-up has to run first, because MakeDevice needs a running manager with the model
    // "test" registered. The device gets one point of each kind the tests need: "in" without a
    // direction, "out" with direction 1, and "bell" with a pulse value that differs from its
    // default, so a pulse can be seen.
    void SetUp() override {
        VirtualSessionTest::SetUp();
        device_ = MakeDevice("room", R"J([{"name":"in","type":10},{"name":"out","type":10,"direction":1},)J"
                                     R"J({"name":"bell","type":1,"pulse":"UI8(1)","default":"UI8(0)"}])J");
        // A fatal failure in SetUp keeps the test body from running, and it returns before the
        // next line would read the id through a null pointer.
        ASSERT_NE(device_, nullptr);
        id_ = device_->id.text;
    }
    // Joins the device id and a point name with a dot, the address form used by point requests,
    // connections and value reports.
    std::string Dest(const char* point) const { return id_ + "." + point; }
    VirtualDevice* device_ = nullptr;
    std::string id_;
};

TEST_F(VirtualManagerJSONTest, ListsAndReadsAnswerAnyMessage) {
    SessionAnswer list;
    Request("list", "{}", false, &list);
    ASSERT_TRUE(list.arrived);
    EXPECT_EQ(list.code, 0);
    // The answer carries the hash as bare hexadecimal text, so it is compared as text. A 32-bit
    // value needs at most 8 digits and a terminator, which fits in 16 bytes.
    char hash[16];
    snprintf(hash, sizeof(hash), "%x", VirtualManager_GetHash());
    EXPECT_STREQ(json_string_value(json_object_get(list.data, "hash")), hash);
    // The array and object getters of jansson return borrowed references and accept null, so a
    // missing device fails the comparisons below instead of crashing.
    json_t* first = json_array_get(json_object_get(list.data, "devices"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(first, "id")), id_.c_str());
    EXPECT_STREQ(json_string_value(json_object_get(first, "model")), "test");
    EXPECT_STREQ(json_string_value(json_object_get(first, "type")), "device");

    SessionAnswer points;
    // For "list" the id is that of a device; for "get" below it is the full address of a point.
    Request("point", (R"J({"cmd":"list","id":")J" + id_ + R"J("})J").c_str(), false, &points);
    EXPECT_EQ(points.code, 0);
    EXPECT_EQ(json_array_size(json_object_get(points.data, "points")), 3u);

    SessionAnswer get;
    Request("point", (R"J({"cmd":"get","id":")J" + Dest("out") + R"J("})J").c_str(), false, &get);
    EXPECT_EQ(get.code, 0);
    // Nothing has set "out" yet, so a point of type 10 reads as FLOAT(0.00) with empty settings.
    EXPECT_EQ(DataText(get), R"J({"settings":{},"value":"FLOAT(0.00)"})J");

    SessionAnswer all;
    // Without an id, "get" on "points" returns the points of the whole manager, as a bare array
    // rather than under a key. With "room" as the only device that makes 3.
    Request("points", R"J({"cmd":"get"})J", false, &all);
    EXPECT_EQ(json_array_size(all.data), 3u);

    SessionAnswer models;
    // The whole list is compared as one text, so another model registered at start or a changed
    // order fails here.
    Request("model", R"J({"cmd":"list"})J", false, &models);
    EXPECT_EQ(DataText(models), R"J([{"model":"process","name":"Process controller","type":"process"},)J"
                                R"J({"model":"test","name":"Test device","type":"device"}])J");
    SessionAnswer model;
    Request("model", R"J({"cmd":"get","model":"test"})J", false, &model);
    // The "data" part is what TestModel::Get returns, wrapped by the manager with the model's own
    // fields.
    EXPECT_EQ(DataText(model), R"J({"data":{"version":3},"model":"test","name":"Test device","type":"device"})J");

    SessionAnswer info;
    // With "type":"device" the answer describes the device; the request below leaves the type out
    // and gets the data together with its "commited" flag.
    Request("get", (R"J({"id":")J" + id_ + R"J(","type":"device"})J").c_str(), false, &info);
    EXPECT_EQ(info.code, 0);
    EXPECT_STREQ(json_string_value(json_object_get(info.data, "name")), "room");
    SessionAnswer data;
    Request("get", (R"J({"id":")J" + id_ + R"J("})J").c_str(), false, &data);
    // A missing key fails here too, because json_is_true is false for null.
    EXPECT_EQ(json_is_true(json_object_get(data.data, "commited")), 1);
}

// In this table -1 stands for a missing or malformed field, -2 for something well formed that does
// not exist, and -3 for an unknown command. For example, "nope" has no dot and gives -1, while an
// address on "room" with an unknown point name gives -2.
TEST_F(VirtualManagerJSONTest, FailuresAnswerTheirCodes) {
    struct Case {
        const char* method;
        std::string body;
        int code;
        const char* data;
    } cases[] = {
        {"point", R"J({"id":"x"})J", -1, "{}"},
        {"point", R"J({"cmd":"list"})J", -1, R"J("Device id missing!")J"},
        {"point", R"J({"cmd":"list","id":"0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20"})J", -2, R"J("Device not found!")J"},
        {"point", R"J({"cmd":"get","id":"nope"})J", -1, "{}"},
        {"point", R"J({"cmd":"get","id":")J" + Dest("missing") + R"J("})J", -2, R"J("Point not found!")J"},
        {"point", R"J({"cmd":"jump","id":"x"})J", -3, R"J("Unknown command!")J"},
        {"points", "{}", -1, "{}"},
        {"model", "{}", -1, "{}"},
        {"model", R"J({"cmd":"get","model":"none"})J", -2, "<none>"},
        {"get", "{}", -1, "<none>"},
        {"get", R"J({"id":"0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20"})J", -2, "<none>"},
    };
    for (const Case& c : cases) {
        // A fresh answer for each case, so one left from the previous case cannot pass for this
        // one.
        SessionAnswer a;
        Request(c.method, c.body.c_str(), false, &a);
        ASSERT_TRUE(a.arrived) << c.method << " " << c.body;
        EXPECT_EQ(a.code, c.code) << c.method << " " << c.body;
        EXPECT_EQ(DataText(a), c.data) << c.method << " " << c.body;
    }
}

// The first heartbeat carries no hashes and so cannot match, but it already makes the sender a
// client. Sending back both hashes from that answer, with nothing changed in between, has to
// match.
TEST_F(VirtualManagerJSONTest, HeartbeatTellsWhetherTheClientIsCurrent) {
    SessionAnswer first;
    Request("heartbeat", "{}", false, &first);
    EXPECT_EQ(json_is_false(json_object_get(first.data, "match")), 1);
    EXPECT_EQ(VirtualManager_HasClient(), 1);
    const std::string again = R"J({"hash":")J" + std::string(json_string_value(json_object_get(first.data, "hash"))) +
                              R"J(","pointsHash":")J" +
                              json_string_value(json_object_get(first.data, "pointsHash")) + R"J("})J";
    SessionAnswer second;
    Request("heartbeat", again.c_str(), false, &second);
    EXPECT_EQ(json_is_true(json_object_get(second.data, "match")), 1);
}

TEST_F(VirtualManagerJSONTest, WatchingClientGetsValueReports) {
    SessionAnswer beat;
    Request("heartbeat", "{}", false, &beat);
    // Lets reports that are already due go out before the list is cleared, so only what follows
    // the new value is searched.
    RunManager(500);
    client_.reports.clear();
    ComValue v = V("FLOAT(7.25)");
    VirtualPoint* out = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(device_, "out", &out), 0);
    VirtualPoint_SetValue(out, &v);
    RunManager(1500);
    const std::string expected = "value {\"src\":\"" + Dest("out") + "\",\"value\":\"FLOAT(7.25)\"}";
    bool seen = false;
    // Other reports may arrive in the same time, so one exact match anywhere in the list is
    // enough.
    for (const std::string& r : client_.reports) seen = seen || r == expected;
    EXPECT_TRUE(seen);
}

// Methods that change the model need a peer whose signature the key store verified.
TEST_F(VirtualManagerJSONTest, ChangesAreRefusedWithoutAValidatedPeer) {
    // The commit row shows that the refusal comes before the method looks at the device: nothing
    // is pending here, which would give a validated peer -4, yet the answer is -9.
    const std::string cases[][2] = {
        {"point", R"J({"cmd":"write","id":")J" + Dest("in") + R"J(","value":"FLOAT(1.00)"})J"},
        {"point", R"J({"cmd":"set","id":")J" + Dest("in") + R"J(","value":"FLOAT(1.00)"})J"},
        {"point", R"J({"cmd":"pulse","id":")J" + Dest("bell") + R"J("})J"},
        {"connect", R"J({"src":")J" + Dest("out") + R"J(","dst":")J" + Dest("in") + R"J("})J"},
        {"disconnect", R"J({"src":")J" + Dest("out") + R"J(","dst":")J" + Dest("in") + R"J("})J"},
        {"create", R"J({"model":"test","name":"new","data":{}})J"},
        {"set", R"J({"id":")J" + id_ + R"J(","data":{"points":[]}})J"},
        {"commit", R"J({"id":")J" + id_ + R"J("})J"},
        {"delete", R"J({"id":")J" + id_ + R"J("})J"},
    };
    for (const auto& c : cases) {
        SessionAnswer a;
        Request(c[0].c_str(), c[1].c_str(), false, &a);
        ASSERT_TRUE(a.arrived) << c[0] << " " << c[1];
        EXPECT_EQ(a.code, -9) << c[0] << " " << c[1];
    }
    // The codes alone do not prove that nothing happened. The device is still there, none was
    // added, "in" keeps its default, and no .save file holds pending data from the refused "set".
    ASSERT_EQ(VirtualManager_GetDeviceByID(id_.c_str(), nullptr), 0);
    EXPECT_EQ(g_VirtualManager->devices.count, 1);
    VirtualPoint* in = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(device_, "in", &in), 0);
    EXPECT_EQ(Text(in->received), "FLOAT(0.00)");
    EXPECT_FALSE(std::filesystem::exists("virtual/" + id_ + ".save"));
}

// The steps build on each other: the pending 3.50 from the first write is what makes the second
// write fail and the set succeed, and the connection made later is what blocks the last set.
TEST_F(VirtualManagerJSONTest, ValidatedPeerWritesPulsesAndConnects) {
    SessionAnswer write;
    Request("point", (R"J({"cmd":"write","id":")J" + Dest("in") + R"J(","value":"FLOAT(3.50)"})J").c_str(), true,
            &write);
    EXPECT_EQ(write.code, 0);
    EXPECT_EQ(DataText(write), R"J({"value":"FLOAT(3.50)"})J");
    SessionAnswer same;  // the value already pending
    Request("point", (R"J({"cmd":"write","id":")J" + Dest("in") + R"J(","value":"FLOAT(3.50)"})J").c_str(), true,
            &same);
    EXPECT_EQ(same.code, 1);
    EXPECT_EQ(DataText(same), R"J("Failed to write value!")J");
    SessionAnswer set;  // a set of the pending value is fine
    Request("point", (R"J({"cmd":"set","id":")J" + Dest("in") + R"J(","value":"FLOAT(3.50)","settings":{"k":1}})J").c_str(),
            true, &set);
    EXPECT_EQ(set.code, 0);
    EXPECT_EQ(DataText(set), R"J({"settings":{"k":1},"value":"FLOAT(3.50)"})J");

    SessionAnswer pulse;
    Request("point", (R"J({"cmd":"pulse","id":")J" + Dest("bell") + R"J("})J").c_str(), true, &pulse);
    EXPECT_EQ(pulse.code, 0);
    // The answer already shows the point's "pulse" value UI8(1), not its default UI8(0).
    EXPECT_EQ(DataText(pulse), R"J({"settings":{},"value":"UI8(1)"})J");

    // Taken just before connecting, to show that a device's connections count towards its hash.
    const u32 before = VirtualDevice_GetHash(device_);
    SessionAnswer connect;
    Request("connect", (R"J({"src":")J" + Dest("in") + R"J(","dst":")J" + Dest("out") + R"J("})J").c_str(), true,
            &connect);
    EXPECT_EQ(connect.code, 0);
    EXPECT_NE(VirtualDevice_GetHash(device_), before);
    SessionAnswer refused;  // a connected direction 0 point takes values only from its connection
    Request("point", (R"J({"cmd":"set","id":")J" + Dest("in") + R"J(","value":"FLOAT(9.00)"})J").c_str(), true,
            &refused);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(DataText(refused), R"J("Failed to set value!")J");
    // Connecting the same pair again answers 1, and the connection survives it, since the
    // disconnect below still succeeds.
    SessionAnswer twice;
    Request("connect", (R"J({"src":")J" + Dest("in") + R"J(","dst":")J" + Dest("out") + R"J("})J").c_str(), true,
            &twice);
    EXPECT_EQ(twice.code, 1);
    SessionAnswer disconnect;
    Request("disconnect", (R"J({"src":")J" + Dest("in") + R"J(","dst":")J" + Dest("out") + R"J("})J").c_str(), true,
            &disconnect);
    EXPECT_EQ(disconnect.code, 0);
}

TEST_F(VirtualManagerJSONTest, ValidatedPeerCreatesChangesCommitsAndDeletes) {
    SessionAnswer created;
    Request("create", R"J({"model":"test","name":"new","data":{"points":[{"name":"p","type":10}]}})J", true,
            &created);
    // Stops the test on failure, because the later requests are addressed with the id from this
    // answer.
    ASSERT_EQ(created.code, 0);
    const std::string id = json_string_value(json_object_get(created.data, "id"));
    EXPECT_EQ(json_array_size(json_object_get(created.data, "points")), 1u);
    SessionAnswer again;
    // Creating with an id that is already in use gives -5; leaving out "data" gives -4.
    Request("create", (R"J({"model":"test","id":")J" + id + R"J(","name":"x","data":{}})J").c_str(), true, &again);
    EXPECT_EQ(again.code, -5);
    SessionAnswer noData;
    Request("create", R"J({"model":"test","name":"y"})J", true, &noData);
    EXPECT_EQ(noData.code, -4);

    // A "set" only stores the new data as pending, which the flag in the next answer shows; the
    // commit then applies it.
    SessionAnswer set;
    Request("set", (R"J({"id":")J" + id + R"J(","data":{"points":[{"name":"p","type":10},{"name":"q","type":10}]}})J").c_str(),
            true, &set);
    EXPECT_EQ(set.code, 0);
    SessionAnswer pending;
    Request("get", (R"J({"id":")J" + id + R"J("})J").c_str(), false, &pending);
    EXPECT_EQ(json_is_false(json_object_get(pending.data, "commited")), 1);
    SessionAnswer commit;
    Request("commit", (R"J({"id":")J" + id + R"J("})J").c_str(), true, &commit);
    EXPECT_EQ(commit.code, 0);
    VirtualDevice* device = nullptr;
    ASSERT_EQ(VirtualManager_GetDeviceByID(id.c_str(), &device), 0);
    // Both data sets list "p", and TestModel::Create skips a name the device already has, so the
    // result is "p" and "q", 2 points and not 3.
    EXPECT_EQ(device->points.count, 2);
    SessionAnswer commitAgain;
    // The first commit used up the pending data, so a second one has nothing to apply and gives
    // -4.
    Request("commit", (R"J({"id":")J" + id + R"J("})J").c_str(), true, &commitAgain);
    EXPECT_EQ(commitAgain.code, -4);

    // The count is compared with its value at this point, as earlier steps may have called the
    // destroy slot too.
    const int destroysBefore = model_.destroys;
    SessionAnswer deleted;
    Request("delete", (R"J({"id":")J" + id + R"J("})J").c_str(), true, &deleted);
    EXPECT_EQ(deleted.code, 0);
    EXPECT_EQ(model_.destroys, destroysBefore + 1);
    EXPECT_EQ(VirtualManager_GetDeviceByID(id.c_str(), nullptr), 1);
    EXPECT_FALSE(std::filesystem::exists("virtual/" + id + ".test"));
}

// These requests come from a validated peer, so the silence is not a refusal. An address on a
// device this manager does not have goes unanswered, unlike a missing point on its own device,
// which gets -2. An empty point name after the dot and an unknown method are also passed over.
TEST_F(VirtualManagerJSONTest, SomeRequestsGetNoAnswer) {
    struct Case {
        const char* method;
        std::string body;
    } cases[] = {
        {"point", R"J({"cmd":"get","id":"6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b.x"})J"},  // another controller's
        {"connect", R"J({"src":"6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b.x","dst":"a.b"})J"},
        {"connect", R"J({"src":")J" + id_ + R"J(.","dst":")J" + Dest("in") + R"J("})J"},
        {"unknown", "{}"},
    };
    for (const Case& c : cases) {
        SessionAnswer a;
        Request(c.method, c.body.c_str(), true, &a);
        EXPECT_FALSE(a.arrived) << c.method << " " << c.body;
    }
    // A method that is a number is ignored as well.
    ComMessage request;
    // Calls the receiver directly with a hand-built message. It returns 0 and leaves the output
    // null, and the body still belongs to the caller, who releases it.
    ComMessage_Initialize(&request, ComMessage_Type_Request, -1);
    request.method = StackValue("UI8(3)");
    json_t* out = nullptr;
    json_t* body = json_object();
    EXPECT_EQ(VirtualManager_JSON_Received(nullptr, &request, body, &out, Now()), 0);
    EXPECT_EQ(out, nullptr);
    json_decref(body);
    ComMessage_Dispose(&request);
}

}  // namespace
