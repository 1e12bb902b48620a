/*
 * Exercises the schedule service at two levels. The session tests send JSON requests from a client
 * on one stack to the service on another, signed or unsigned, and compare the answer's code and
 * data with the service's global registry and its files. The listing tests skip the link and call
 * the receiving function on a registry of their own, to measure how many events it returns and
 * when it stops scanning. The blocks of the session test build on each other: schedules created
 * early are written, read, listed and deleted later.
 */
#include "VanuCore/data/wSchedulesV2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/core/RequestKit.h"
#include "tests/data/ScheduleFixtures.h"
#include "tests/virtual/VirtualSessionFixtures.h"

namespace schedule_test {
namespace {

// The service's session on stack B beside the point model's; a client on stack A.
class SchedulesSessionTest : public VirtualSessionTest {
protected:
    // The spawn hooks are replaced before the service starts, because starting it is what creates
    // its session. The old hooks and the clock flag are globals shared with other tests, so they
    // are saved here and put back in TearDown.
    void SetUp() override {
        VirtualSessionTest::SetUp();
        wasSet_ = g_SystemTimeMS_IsSet;
        g_SystemTimeMS_IsSet = 1;
        spawn_ = g_wSchedulesV2_SpawnSession;
        unspawn_ = g_wSchedulesV2_UnspawnSession;
        g_wSchedulesV2_SpawnSession = ManagerSessionPlace::Spawn;
        g_wSchedulesV2_UnspawnSession = ManagerSessionPlace::Unspawn;
        ASSERT_EQ(wSchedulesV2_InitializeGlobal(), 0);
        // A repeated start reports 1 and leaves the running service alone; TearDown then expects
        // exactly one session to be given back.
        ASSERT_EQ(wSchedulesV2_InitializeGlobal(), 1);
        ASSERT_NE(g_wSchedulesV2->session, nullptr);
        ComValue function = StackValue("STRING(Core)");
        ComValue channel = StackValue(wSchedulesV2_Channel);
        // The client lives on stack A and names B's id as its remote end, so requests have to
        // cross the link.
        ComValue remote = b_.id;
        ASSERT_EQ(wComDevice_CreateSession(a_.device, nullptr, &function, &channel, &remote, &client_), 0);
    }
    // The service is disposed while the replacement hooks are still in place, since its session
    // must go back through them to be counted. The counter outlives the test and is reset for the
    // next one.
    void TearDown() override {
        wSchedulesV2_DisposeGlobal();
        EXPECT_EQ(ManagerSessionPlace::unspawned, 1);
        ManagerSessionPlace::unspawned = 0;
        g_wSchedulesV2_SpawnSession = spawn_;
        g_wSchedulesV2_UnspawnSession = unspawn_;
        wComDevice_DestroySession(a_.device, client_);
        g_SystemTimeMS_IsSet = wasSet_;
        VirtualSessionTest::TearDown();
    }
    // Sends one request and keeps the clock moving until the answer arrives or 40 advances of 100
    // ms, 4 s in all, have passed. A failed assertion here returns only from this helper, and a
    // missing answer is not reported, which is why callers look at the arrived flag or at the
    // answer's content. The answer object is handed over by address and must stay alive while the
    // request is pending.
    void Ask(const char* method, const std::string& body, bool sign, SessionAnswer* answer) {
        json_t* object = json_loads(body.c_str(), 0, nullptr);
        ASSERT_NE(object, nullptr) << body;
        ComMessage* m = nullptr;
        ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, method, object, &m), 0);
        // Drops this function's own reference once the message has been built from the object.
        json_decref(object);
        const int rc = sign ? wComSession_SendSignedMessage(client_, signer_->privateKey, m, 3000, 1,
                                                            SessionClient::Answered, answer)
                            : wComSession_SendMessage(client_, m, 3000, 1, SessionClient::Answered, answer);
        ASSERT_EQ(rc, 0);
        for (int i = 0; i < 40 && !answer->arrived; i++) Advance(100, 50);
    }
    ScopedTimeZone zone_{kZone};
    wComSession* client_ = nullptr;
    u8 wasSet_ = 0;
    wSchedulesV2_SpawnSessionFunc spawn_ = nullptr;
    wSchedulesV2_UnspawnSessionFunc unspawn_ = nullptr;
};

TEST_F(SchedulesSessionTest, EachMethodOverTheLink) {
    const char upper[] = "5C1E0D2A-7B3F-4E61-9A0C-1D2E3F405060";
    {
        SessionAnswer a;
        Ask("discover", "{}", false, &a);
        ASSERT_TRUE(a.arrived);
        // Members are expected in alphabetical order here and in the comparisons below, whatever
        // order the service adds them in.
        EXPECT_EQ(DataText(a), R"({"name":"wSchedulesV2","version":2})");
    }
    {
        // Changes need a validated signer.
        SessionAnswer a;
        Ask("create", R"({"name":"Plan"})", false, &a);
        ASSERT_TRUE(a.arrived);
        EXPECT_NE(a.code, 0);
        // A refusal must also have no effect, so the registry is checked as well as the code.
        EXPECT_EQ(g_wSchedulesV2->schedules.count, 0);
    }
    {
        SessionAnswer a;
        // The upper-case uuid comes back, and names the file, in the spelling of kSchedule. The
        // number among the outputs does not make the request fail, and the read below still finds
        // "fan" at index 1.
        Ask("create", std::string(R"({"name":"Plan","uuid":")") + upper + R"(","outputs":["heat","fan",3]})", true,
            &a);
        ASSERT_TRUE(a.arrived);
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(DataText(a), std::string(R"({"name":"Plan","uuid":")") + kSchedule + R"("})");
        EXPECT_EQ(access((std::string("Schedules/") + kSchedule + ".json").c_str(), F_OK), 0);
    }
    {
        // The open one again, by either spelling; an invalid uuid makes a new one.
        SessionAnswer same, fresh;
        Ask("create", std::string(R"({"name":"Other","uuid":")") + kSchedule + "\"}", true, &same);
        // Creating a schedule that is already open returns it unchanged: the name is still "Plan",
        // not "Other".
        EXPECT_EQ(DataText(same), std::string(R"({"name":"Plan","uuid":")") + kSchedule + R"("})");
        Ask("create", R"({"uuid":"not-a-uuid"})", true, &fresh);
        EXPECT_EQ(fresh.code, 0);
        // Only the invalid uuid added a schedule; without a name it is called "Unnamed".
        EXPECT_EQ(g_wSchedulesV2->schedules.count, 2);
        EXPECT_STREQ(json_string_value(json_object_get(fresh.data, "name")), "Unnamed");
    }
    const std::string items = OnceItem(kItemB, "2024-05-07", "08:00:00", "09:00:00");
    {
        // Both refused writes answer -3, but the text tells them apart: a wrong version is refused
        // as a whole, while a bad item is reported by its zero-based position. The good write
        // comes last, so the name and item read below can only come from it.
        SessionAnswer v1, bad, good, unsigned_;
        Ask("write", std::string(R"({"uuid":")") + kSchedule + R"(","version":1,"items":[]})", true, &v1);
        EXPECT_EQ(v1.code, -3);
        EXPECT_EQ(DataText(v1), "\"Failed to write schedule\"");
        Ask("write", std::string(R"({"uuid":")") + kSchedule + R"(","version":2,"items":[)" + items +
                         R"(,{"title":"no start"}]})",
            true, &bad);
        EXPECT_EQ(bad.code, -3);
        EXPECT_EQ(DataText(bad), "\"Failed to write schedule; failed items: 1\"");
        Ask("write", std::string(R"({"uuid":")") + kSchedule + R"(","version":2,"items":[)" + items + "]}", false,
            &unsigned_);
        EXPECT_NE(unsigned_.code, 0);
        Ask("write", std::string(R"({"uuid":")") + kSchedule + R"(","version":2,"name":"New","items":[)" + items + "]}",
            true, &good);
        EXPECT_EQ(good.code, 0);
        EXPECT_EQ(DataText(good), "{}");
    }
    {
        SessionAnswer with, without, missing, unknown;
        // Reading needs no signature and takes either spelling of the uuid.
        Ask("read", std::string(R"({"uuid":")") + upper + "\"}", false, &with);
        ASSERT_TRUE(with.arrived);
        EXPECT_EQ(with.code, 0);
        EXPECT_STREQ(json_string_value(json_object_get(with.data, "name")), "New");
        EXPECT_EQ(json_array_size(json_object_get(with.data, "items")), 1u);
        EXPECT_STREQ(json_string_value(json_array_get(json_object_get(with.data, "outputs"), 1)), "fan");
        // Setting items to false leaves the member out entirely instead of sending an empty array.
        Ask("read", std::string(R"({"uuid":")") + kSchedule + R"(","items":false})", false, &without);
        EXPECT_EQ(json_object_get(without.data, "items"), nullptr);
        Ask("read", "{}", false, &missing);
        EXPECT_EQ(missing.code, -1);
        EXPECT_EQ(DataText(missing), "\"Missing uuid\"");
        // A well-formed uuid that is not registered gives -2, distinct from the -1 for no uuid at
        // all.
        Ask("read", R"({"uuid":"99999999-0000-4000-8000-000000000000"})", false, &unknown);
        EXPECT_EQ(unknown.code, -2);
        EXPECT_EQ(DataText(unknown), "\"Schedule not found\"");
    }
    {
        SessionAnswer events, noFrom;
        // The range covers the single occurrence of the once item written above, so one entry with
        // one event is expected.
        Ask("item.events",
            std::string(R"({"uuid":")") + kSchedule + R"(","from":"2024-05-01 00:00:00","to":"2024-06-01 00:00:00"})",
            false, &events);
        EXPECT_EQ(events.code, 0);
        EXPECT_EQ(DataText(events),
                  std::string(R"([{"events":[{"end":"2024-05-07 09:00:00","start":"2024-05-07 08:00:00"}],)") +
                      R"("title":"once","uuid":")" + kItemB + "\"}]");
        // The start of the range is required; leaving it out is an error, not an open range.
        Ask("item.events", std::string(R"({"uuid":")") + kSchedule + "\"}", false, &noFrom);
        EXPECT_EQ(noFrom.code, -3);
    }
    {
        SessionAnswer list, refused, removed;
        // The unsigned attempt goes first, so the signed one still has a schedule to remove.
        Ask("delete", std::string(R"({"uuid":")") + kSchedule + "\"}", false, &refused);
        EXPECT_NE(refused.code, 0);
        Ask("delete", std::string(R"({"uuid":")") + kSchedule + "\"}", true, &removed);
        EXPECT_EQ(removed.code, 0);
        Ask("list", "{}", false, &list);
        // What remains is the "Unnamed" schedule made from the invalid uuid.
        EXPECT_EQ(json_array_size(list.data), 1u);
        EXPECT_EQ(access((std::string("Schedules/") + kSchedule + ".json").c_str(), F_OK), 0);  // closing keeps the file
    }
}

// The listing limits, called on the service's function directly.
class ItemEventsTest : public ScheduleTest {
protected:
    // A zeroed registry with an initialised list is all these calls need; no session is set up.
    void SetUp() override {
        ScheduleTest::SetUp();
        memset(&registry_, 0, sizeof(registry_));
        LinkedList_Initialize(&registry_.schedules);
    }
    // The registry owns the schedules opened in it, so they are taken out and disposed one by one
    // before the base fixture goes.
    void TearDown() override {
        while (registry_.schedules.count > 0)
            wScheduleV2_Dispose(static_cast<wScheduleV2*>(LinkedList_RemoveFirst(&registry_.schedules)));
        ScheduleTest::TearDown();
    }
    // Writes a file of week items that differ only in uuid, then opens it, so the items arrive
    // through the normal loading path. The registry keeps the schedule; the local pointer is only
    // needed for the call.
    void Items(int count, const std::string& days, const std::string& times, const std::string& range = "[]") {
        std::string items;
        for (int i = 0; i < count; i++) {
            char id[40];
            snprintf(id, sizeof(id), "0a1b2c3d-0000-4000-8000-%012d", i + 1);
            std::string item = WeekItem(id, days, times);
            // The empty range member is 10 characters long and is searched from the end, so the
            // item must have been built with an empty range.
            item.replace(item.rfind("\"range\":[]"), 10, "\"range\":" + range);
            items += (i > 0 ? "," : "") + item;
        }
        ASSERT_TRUE(WriteWholeFile(Path(kSchedule), ScheduleFile(kSchedule, items)));
        wScheduleV2* s = nullptr;
        ASSERT_EQ(wSchedulesV2_OpenOrCreate(&registry_, kSchedule, "Plan", nullptr, &s), 0);
    }
    // The request releases its reply when it goes out of scope, so an extra reference is taken for
    // the caller, who must drop it.
    json_t* List(const std::string& body, std::string* log = nullptr) {
        Request r("item.events", body.c_str(), Trust::Plain);
        std::string out = CapturedOutput([&] { EXPECT_EQ(wSchedulesV2_JSON_Received(&registry_, &r.m, r.body, &r.reply, 0), 0); });
        if (log != nullptr) *log = out;
        return json_incref(r.reply);
    }
    wSchedulesV2 registry_;
};

TEST_F(ItemEventsTest, ListingLimits) {
    Items(1, R"(["all"])", R"([{"start":"08:00:00","end":"09:00:00"},{"start":"18:00:00","end":"19:00:00"}])");
    struct Case {
        const char* from;
        const char* to;
        const char* max;  // the member's JSON, or null
        // With two events a day, one day gives 2 and ten years run into the cap of 200 after about
        // 100 days. A max of 0, or none, means the cap itself, and 1000 is lowered to it. From
        // 12:00 to 18:30 only the 18:00 event counts: it is listed although it ends after the
        // range.
        size_t expected;
    } cases[] = {
        {"2024-05-06 00:00:00", "2024-05-07 00:00:00", "0", 2},
        {"2024-05-06 00:00:00", "2024-05-07 00:00:00", nullptr, 2},
        {"2024-05-06 00:00:00", "2034-05-06 00:00:00", "0", 200},
        {"2024-05-06 00:00:00", "2034-05-06 00:00:00", "1000", 200},
        {"2024-05-06 00:00:00", "2034-05-06 00:00:00", "2", 2},
        {"2024-05-06 12:00:00", "2024-05-06 18:30:00", "0", 1},
        {"nonsense", "2024-05-07 00:00:00", "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " > " + c.to);
        std::string body = std::string(R"({"uuid":")") + kSchedule + R"(","from":")" + c.from + R"(","to":")" + c.to + "\"";
        if (c.max != nullptr) body += std::string(",\"max\":") + c.max;
        json_t* reply = List(body + "}");
        if (c.expected == 0) {
            // The array size is also 0 for a null or non-array reply, so an error text passes here
            // too.
            EXPECT_EQ(json_array_size(reply), 0u);
        } else {
            ASSERT_EQ(json_array_size(reply), 1u);
            EXPECT_EQ(json_array_size(json_object_get(json_array_get(reply, 0), "events")), c.expected);
        }
        json_decref(reply);
    }
}

// 400 days from 2024-01-01 are the 366 of that leap year plus 34, which ends at 2025-02-04. The 58
// Mondays stay below the max of 200, so it is the span that ends the list.
TEST_F(ItemEventsTest, SpanIsCutToFourHundredDays) {
    Items(1, R"(["mon"])", R"([{"start":"08:00:00","end":"09:00:00"}])");
    json_t* reply = List(std::string(R"({"uuid":")") + kSchedule +
                         R"(","from":"2024-01-01 00:00:00","to":"2034-01-01 00:00:00","max":200})");
    json_t* events = json_object_get(json_array_get(reply, 0), "events");
    // Mondays from 2024-01-01 up to 2025-02-04: 53 in 2024 and 5 in 2025.
    ASSERT_EQ(json_array_size(events), 58u);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(events, 57), "start")), "2025-02-03 08:00:00");
    json_decref(reply);
}

TEST_F(ItemEventsTest, TwentyItemsOverTenYearsStayWithinTheBudget) {
    // Two events a day fill each item's 200 after about 100 days, so 20 items need only some 2000
    // days of scanning.
    Items(20, R"(["all"])", R"([{"start":"08:00:00","end":"09:00:00"},{"start":"18:00:00","end":"19:00:00"}])");
    std::string log;
    json_t* reply = List(std::string(R"({"uuid":")") + kSchedule +
                             R"(","from":"2024-01-01 00:00:00","to":"2034-01-01 00:00:00","max":0})",
                         &log);
    ASSERT_EQ(json_array_size(reply), 20u);
    for (size_t i = 0; i < 20; i++) EXPECT_EQ(json_array_size(json_object_get(json_array_get(reply, i), "events")), 200u);
    EXPECT_EQ(log.find("scan budget spent"), std::string::npos);
    json_decref(reply);
}

TEST_F(ItemEventsTest, ScanBudgetEndsTheListing) {
    // 23 days a year: each item scans about two years of days.
    Items(40, R"(["all"])", R"([{"start":"08:00:00","end":"09:00:00"}])", R"([{"start":"dec,1","end":"dec,24"}])");
    std::string log;
    json_t* reply = List(std::string(R"({"uuid":")") + kSchedule +
                             R"(","from":"2024-01-01 00:00:00","to":"2034-01-01 00:00:00","max":0})",
                         &log);
    EXPECT_GT(json_array_size(reply), 0u);
    // Running out of budget shortens the list but keeps the items already found, so the reply
    // holds some of the 40 and not all.
    EXPECT_LT(json_array_size(reply), 40u);
    EXPECT_NE(log.find("scan budget spent"), std::string::npos);
    json_decref(reply);
}

}  // namespace
}  // namespace schedule_test
