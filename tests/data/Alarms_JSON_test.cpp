/*
 * Drives the alarm service through JSON requests and compares the answer's code and data text,
 * then looks at the definition or its file to see what really changed. SetUp prepares one static
 * alarm, "hot", whose tree compares a point with 25, and one dynamic alarm, "logic". Ask sends a
 * request from the client session and pumps both stacks until the answer is in, while Heat sets
 * the point and runs the alarm task. The last test calls the receiving function directly, without
 * a session.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "VanuCore/data/Alarms.h"
#include "tests/core/RequestKit.h"
#include "tests/virtual/VirtualSessionFixtures.h"

namespace {

// The service's session on stack B beside the point model's; a client on stack A.
class AlarmsSessionTest : public VirtualSessionTest {
protected:
    void SetUp() override {
        VirtualSessionTest::SetUp();
        // The device comes first because the alarm file below names its point by the generated
        // device id, as "<id>.t".
        point_ = MakeDevice("room", R"J([{"name":"t","type":10}])J");
        ASSERT_NE(point_, nullptr);
        ASSERT_EQ(mkdir("alarms", 0755), 0);
        // Static definitions are read from the folder at start, so this file has to be in place
        // before Alarms_Initialize.
        ASSERT_TRUE(WriteWholeFile("alarms/hot.alarm",
                                   R"J({"title":"Hot","conditions":{"logic":"AND","conditions":[{"point":")J" +
                                       std::string(point_->id.text) +
                                       R"J(.t","operator":">","value":"FLOAT(25.00)"}]}})J"));
        // Both hooks are global, so the old ones are kept for TearDown. The replacements must be
        // set before Alarms_Initialize, which spawns the session.
        spawn_ = g_Alarms_SpawnSession;
        unspawn_ = g_Alarms_UnspawnSession;
        g_Alarms_SpawnSession = ManagerSessionPlace::Spawn;
        g_Alarms_UnspawnSession = ManagerSessionPlace::Unspawn;
        ASSERT_EQ(Alarms_Initialize(), 0);
        ASSERT_NE(g_Alarms->session, nullptr);
        // Created by call and marked dynamic, this one gives the tests a definition that the
        // session may list but neither write nor delete.
        JsonDoc dynamic(R"J({"id":"logic","dynamic":true,"title":"From logic"})J");
        ASSERT_EQ(Alarms_CreateDefinition(dynamic.v), 0);
        ComValue function = StackValue("STRING(Core)");
        ComValue channel = StackValue(Alarms_Channel);
        ComValue remote = b_.id;
        ASSERT_EQ(wComDevice_CreateSession(a_.device, nullptr, &function, &channel, &remote, &alarmsClient_), 0);
    }
    // Dispose runs while the replaced hooks are still set, so the unspawn is counted. The counter
    // is static and goes back to 0, otherwise the next test would expect 1 and find 2. The client
    // session is destroyed before the base class takes the stacks down.
    void TearDown() override {
        Alarms_Dispose();
        EXPECT_EQ(ManagerSessionPlace::unspawned, 1);
        ManagerSessionPlace::unspawned = 0;
        g_Alarms_SpawnSession = spawn_;
        g_Alarms_UnspawnSession = unspawn_;
        wComDevice_DestroySession(a_.device, alarmsClient_);
        VirtualSessionTest::TearDown();
    }
    // Sends one request, signed with the signer's key or plain, and waits at most 40 rounds for
    // the answer. A missing answer is no failure here: callers check arrived themselves where it
    // matters.
    void Ask(const char* method, const std::string& body, bool sign, SessionAnswer* answer) {
        json_t* object = json_loads(body.c_str(), 0, nullptr);
        ASSERT_NE(object, nullptr) << body;
        ComMessage* m = nullptr;
        ASSERT_EQ(wComSession_CreateJSONMessage(alarmsClient_, nullptr, ComMessage_Type_Request, method, object, &m), 0);
        json_decref(object);
        const int rc = sign ? wComSession_SendSignedMessage(alarmsClient_, signer_->privateKey, m, 3000, 1,
                                                            SessionClient::Answered, answer)
                            : wComSession_SendMessage(alarmsClient_, m, 3000, 1, SessionClient::Answered, answer);
        ASSERT_EQ(rc, 0);
        for (int i = 0; i < 40 && !answer->arrived; i++) Advance(100, 50);
    }
    // Sets the point and runs the alarm task for ms.
    void Heat(const char* value, u64 ms) {
        // Only the manual clock and the alarm task advance here, in steps of 100 ms, so 2000 ms
        // make 20 runs.
        ComValue v = V(value);
        VirtualPoint* p = nullptr;
        ASSERT_EQ(VirtualDevice_GetPoint(point_, "t", &p), 0);
        VirtualPoint_SetValue(p, &v);
        for (u64 t = 0; t < ms; t += 100) {
            clock_.monotonicMS += 100;
            Alarms_Work(Now());
        }
    }
    VirtualDevice* point_ = nullptr;
    wComSession* alarmsClient_ = nullptr;
    Alarms_SpawnSessionFunc spawn_ = nullptr;
    Alarms_UnspawnSessionFunc unspawn_ = nullptr;
};

// Both requests go out unsigned, since reading needs no validated signer. The list gives a short
// form without the condition tree; read returns the tree too.
TEST_F(AlarmsSessionTest, ListAndReadAnswerAnyMessage) {
    SessionAnswer list;
    Ask("list", "{}", false, &list);
    ASSERT_TRUE(list.arrived);
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(DataText(list),
              R"J([{"aid":0,"alarming":false,"blocked":false,"counter":0,"id":"hot","priority":0,"signed":false,)J"
              R"J("title":"Hot"},{"aid":0,"alarming":false,"blocked":false,"counter":0,"id":"logic","priority":0,)J"
              R"J("signed":false,"title":"From logic"}])J");
    SessionAnswer read;
    Ask("read", R"J({"id":"hot"})J", false, &read);
    EXPECT_EQ(read.code, 0);
    EXPECT_STREQ(json_string_value(json_object_get(read.data, "title")), "Hot");
    EXPECT_TRUE(json_is_object(json_object_get(read.data, "conditions")));
}

TEST_F(AlarmsSessionTest, EveryMethodAnswersItsErrorTexts) {
    // 20 is below the limit of 25, so "hot" stays inactive and the sign request below meets its
    // "not active" answer.
    Heat("FLOAT(20.00)", 200);
    struct Case {
        const char* method;
        const char* body;
        int code;
        const char* data;
    } cases[] = {
        {"read", "{}", -1, R"J("Missing id")J"},
        {"read", R"J({"id":"none"})J", -1, R"J("Definition not found")J"},
        {"write", "{}", -1, R"J("Missing id")J"},
        {"write", R"J({"id":"none"})J", -1, R"J("Definition not found")J"},
        {"write", R"J({"id":"logic","title":"x"})J", -1, R"J("Dynamic definitions are read-only")J"},
        {"write", R"J({"id":"hot","conditions":{"logic":"AND"}})J", -1, R"J("Update failed")J"},
        {"delete", "{}", -1, R"J("Missing id")J"},
        {"delete", R"J({"id":"none"})J", -1, R"J("Definition not found")J"},
        {"delete", R"J({"id":"logic"})J", -1, R"J("Dynamic definitions cannot be deleted")J"},
        {"sign", "{}", -1, R"J("Missing id")J"},
        {"sign", R"J({"id":"none"})J", -1, R"J("Definition not found")J"},
        {"sign", R"J({"id":"hot"})J", -1, R"J("Cannot sign: alarm is not active")J"},
        {"unsign", "{}", -1, R"J("Missing id")J"},
        {"unsign", R"J({"id":"none"})J", -1, R"J("Definition not found")J"},
        {"block", "{}", -1, R"J("Missing id")J"},
        {"block", R"J({"id":"none"})J", -1, R"J("Definition not found")J"},
        {"unblock", "{}", -1, R"J("Missing id")J"},
        {"unblock", R"J({"id":"none"})J", -1, R"J("Definition not found")J"},
        {"jump", R"J({"id":"hot"})J", -1, "<none>"},
    };
    // Each request is signed, so a refusal comes from the method's own checks and not from the
    // missing signature. The "write" whose tree has no conditions array passes the id and dynamic
    // checks and fails only when the tree is built.
    for (const Case& c : cases) {
        SessionAnswer a;
        Ask(c.method, c.body, true, &a);
        ASSERT_TRUE(a.arrived) << c.method << " " << c.body;
        EXPECT_EQ(a.code, c.code) << c.method << " " << c.body;
        EXPECT_EQ(DataText(a), c.data) << c.method << " " << c.body;
    }
    AlarmDefinition* hot = Alarms_FindDefinition("hot");
    ASSERT_NE(hot, nullptr);
    EXPECT_NE(hot->conditions, nullptr) << "a failed write keeps the old tree";
    EXPECT_EQ(hot->isSigned, 0);
}

TEST_F(AlarmsSessionTest, ValidatedChangesTakeEffectAndAreSaved) {
    // The first run sees 30 > 25 and starts the delay of 0; the next evaluation, 1000 ms later,
    // activates the alarm. 2000 ms cover both.
    Heat("FLOAT(30.00)", 2000);
    ASSERT_EQ(AlarmDefinition_IsAlarming(Alarms_FindDefinition("hot")), 1);
    struct Case {
        const char* method;
        const char* flags;  // alarming, signed, blocked after the call
    } cases[] = {{"sign", "AS-"}, {"unsign", "A--"}, {"block", "A-B"}, {"unblock", "A--"}};
    // The cases build on each other: each starts from the flags the one before left, so their
    // order matters. Signing does not end the alarm because the point is still above 25.
    for (const Case& c : cases) {
        SessionAnswer a;
        Ask(c.method, R"J({"id":"hot"})J", true, &a);
        EXPECT_EQ(a.code, 0) << c.method;
        EXPECT_EQ(DataText(a), R"J({"ok":true})J") << c.method;
        const AlarmDefinition* d = Alarms_FindDefinition("hot");
        const std::string flags = std::string(d->alarming ? "A" : "-") + (d->isSigned ? "S" : "-") +
                                  (d->blocked ? "B" : "-");
        EXPECT_EQ(flags, c.flags) << c.method;
    }
    SessionAnswer write;
    // The delay has the wrong type and is passed over, while the title and the priority of the
    // same request are applied.
    Ask("write", R"J({"id":"hot","title":"Very hot","delay":"x","priority":3})J", true, &write);
    EXPECT_EQ(write.code, 0);
    EXPECT_STREQ(json_string_value(json_object_get(write.data, "title")), "Very hot");
    EXPECT_EQ(json_integer_value(json_object_get(write.data, "priority")), 3);
    // Longer than the 5 s save window, so the change must have reached the file whatever was
    // written shortly before.
    Heat("FLOAT(30.00)", 5100);
    const std::string file = ReadWholeFile("alarms/hot.alarm");
    EXPECT_NE(file.find("\"title\": \"Very hot\""), std::string::npos) << file;

    // Deleting over the session is for static definitions and takes the file along, unlike
    // Alarms_RemoveDefinition, which takes dynamic ones and keeps their file.
    SessionAnswer remove;
    Ask("delete", R"J({"id":"hot"})J", true, &remove);
    EXPECT_EQ(DataText(remove), R"J({"ok":true})J");
    EXPECT_EQ(Alarms_FindDefinition("hot"), nullptr);
    EXPECT_EQ(access("alarms/hot.alarm", F_OK), -1);
}

TEST_F(AlarmsSessionTest, ChangesWithoutAValidatedSignerAreRefused) {
    // The alarm is made active first, so a sign request that got through would succeed and show in
    // isSigned.
    Heat("FLOAT(30.00)", 2000);
    // Read after Heat has run, so the comparison at the end covers only what the refused requests
    // did.
    const std::string before = ReadWholeFile("alarms/hot.alarm");
    for (const char* method : {"write", "delete", "sign", "unsign", "block", "unblock"}) {
        // Captured anew for each method, so the refusal found in the log belongs to this request
        // and not to an earlier one.
        testing::internal::CaptureStdout();
        SessionAnswer a;
        Ask(method, R"J({"id":"hot","title":"changed","blocked":true})J", false, &a);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(a.arrived) << method;
        EXPECT_EQ(a.code, -1) << method;
        EXPECT_EQ(DataText(a), R"J("Not from a validated peer")J") << method;
        EXPECT_NE(log.find("refused, not from a validated peer"), std::string::npos) << method;
    }
    const AlarmDefinition* d = Alarms_FindDefinition("hot");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->title, "Hot");
    EXPECT_EQ(d->isSigned, 0);
    EXPECT_EQ(d->blocked, 0);
    EXPECT_EQ(ReadWholeFile("alarms/hot.alarm"), before);
}

// The JSON function alone, with requests of each trust and a method that is no text.
TEST_F(AlarmsSessionTest, MethodsThatAreNoTextOrUnknownGiveMinusOneWithoutData) {
    ::Request plain("list", "{}", Trust::Plain);
    // Plain trust is enough for list, and the two entries are the definitions made in SetUp.
    EXPECT_EQ(Alarms_JSONMessageReceived(nullptr, &plain.m, plain.body, &plain.reply, 0), 0);
    EXPECT_EQ(json_array_size(plain.reply), 2u);
    ::Request decrypted("block", R"J({"id":"hot"})J", Trust::Decrypted);
    EXPECT_EQ(Alarms_JSONMessageReceived(nullptr, &decrypted.m, decrypted.body, &decrypted.reply, 0), -1);
    EXPECT_EQ(decrypted.Reply(), R"J("Not from a validated peer")J") << "decryption alone proves nothing";
    ::Request none("", "{}", Trust::Validated);
    // This request is refused before the method name is logged and leaves no reply object.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Alarms_JSONMessageReceived(nullptr, &none.m, none.body, &none.reply, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("method ="), std::string::npos);
    EXPECT_EQ(none.reply, nullptr);
    ::Request unknown("explode", "{}", Trust::Validated);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Alarms_JSONMessageReceived(nullptr, &unknown.m, unknown.body, &unknown.reply, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Alarms_JSONMessageReceived: method = explode"),
              std::string::npos);
    EXPECT_EQ(unknown.reply, nullptr);
}

}  // namespace
