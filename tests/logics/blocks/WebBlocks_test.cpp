// The schedule block with the real schedule service, and the weather and booking
// blocks' handling of replies (the transport is in WebBlocks_host_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/wSchedulesV2.h"
#include "VanuCore/logics/blocks/WebBlocks.h"
#include "VanuCore/logics/blocks/ZLKBokningReply.h"
#include "tests/core/RequestKit.h"
#include "tests/data/ScheduleFixtures.h"
#include "tests/logics/blocks/BlockSteps.h"

namespace logics_test {
namespace {

using schedule_test::kItemA;
using schedule_test::kMorning;
using schedule_test::kSchedule;
using schedule_test::kWeekdays;
using schedule_test::Local;

// Drives the three blocks without any network, through their inputs, their reply functions and the
// clock. Schedule tests use the real service, whose session opens on a local device through the
// two replaced hooks, and they move time with Second, which lets the service evaluate before the
// applications get their pass. Booking and weather tests hand reply texts straight to the blocks.
// Bookings and stale weather data follow the wall clock, so those tests write realtimeMS directly
// to jump ahead.
constexpr u32 kWeather = 1601, kBooking = 608, kSchedule_ = 801;

// The service's session opens on a device of a transport of the test's own.
struct SessionPlace {
    static inline wComTransport transport;
    static inline wComDevice* device = nullptr;
    static int Spawn(const ComValue* channel, const char* kind, wComSession** out) {
        ComValue function, remote;
        ComValue_Parse("STRING(Core)", &function);
        ComValue_Parse("UUID(11111111-2222-4333-8444-555555555555)", &remote);
        return wComDevice_CreateSession(device, kind, &function, channel, &remote, out);
    }
    static void Unspawn(wComSession* session) { wComDevice_DestroySession(session->device, session); }
};

class WebBlocksTest : public BlockStepsTest {
protected:
    void SetUp() override {
        BlockStepsTest::SetUp();
        // Monday 6 May 2024, 09:00 local time, which lies inside the weekday morning item the
        // schedule test writes to its file.
        clock_ = {Local(2024, 5, 6, 9, 0, 0) * 1000u, 1000, 0};
        SystemClock_UseManual(&clock_);
        wasSet_ = g_SystemTimeMS_IsSet;
        g_SystemTimeMS_IsSet = 1;
        ASSERT_EQ(wComTransport_Initialize(&SessionPlace::transport), 0);
        ComValue id, network;
        ComValue_Parse("UUID(22222222-2222-4333-8444-555555555555)", &id);
        ComValue_Clear(&network);
        ASSERT_EQ(wComTransport_CreateDevice(&SessionPlace::transport, &id, &network, &SessionPlace::device), 0);
        // The hooks are process-wide. The earlier ones are kept here and put back in TearDown, so
        // that other tests do not open sessions on a transport that has been disposed.
        spawn_ = g_wSchedulesV2_SpawnSession;
        unspawn_ = g_wSchedulesV2_UnspawnSession;
        zoneWasSet_ = g_DateTimeMS_TimezoneSet;
        DateTimeMS_SetTimezoneSet(1);
        g_wSchedulesV2_SpawnSession = SessionPlace::Spawn;
        g_wSchedulesV2_UnspawnSession = SessionPlace::Unspawn;
    }
    void TearDown() override {
        // Order matters here: the blocks let go of their schedules while the service exists, the
        // service goes while the device under its session exists, and the transport comes after
        // both. The replaced hooks stay in place until then.
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        apps_.clear();
        wSchedulesV2_DisposeGlobal();
        wComTransport_Dispose(&SessionPlace::transport);
        g_wSchedulesV2_SpawnSession = spawn_;
        g_wSchedulesV2_UnspawnSession = unspawn_;
        DateTimeMS_SetTimezoneSet(zoneWasSet_);
        g_SystemTimeMS_IsSet = wasSet_;
        SystemClock_SetSource(nullptr);
        BlockStepsTest::TearDown();
    }
    static LogicsBlock* B(LogicsApp* app) { return LogicsApp_GetBlock(app, 1); }
    static std::string Text(LogicsApp* app, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(B(app), "STRING", name, &p), 1);
        return p != nullptr ? static_cast<wString*>(p)->text : "";
    }
    // One second: the schedule service's evaluation, then a pulse of each application.
    void Second(std::initializer_list<LogicsApp*> apps) {
        clock_.realtimeMS += 1000;
        clock_.monotonicMS += 1000;
        // The service is null until a schedule block's pulse has made it, so the first second
        // skips this step. Because it comes before the passes, blocks see what was evaluated in
        // the same second.
        if (g_wSchedulesV2 != nullptr) wSchedulesV2_Work(g_wSchedulesV2, clock_.monotonicMS);
        for (LogicsApp* app : apps) LogicsApp_Pass(app, clock_.monotonicMS);
    }
    void Forget(LogicsApp* app) {
        // Taken off the list before disposal, because TearDown would otherwise dispose the
        // application a second time. The loop has to stop after erase, which invalidates the
        // iterator.
        for (auto it = apps_.begin(); it != apps_.end(); ++it)
            if (*it == app) {
                apps_.erase(it);
                break;
            }
        LogicsApp_Dispose(app);
    }
    static void Apply(void* instance, const std::string& text) {
        Logics_ZLKBokning_ApplyReply(instance, text.c_str(), text.size());
    }
    wSchedulesV2_SpawnSessionFunc spawn_ = nullptr;
    wSchedulesV2_UnspawnSessionFunc unspawn_ = nullptr;
    u8 zoneWasSet_ = 0;
    // As a member it is constructed before SetUp and destroyed after TearDown, so the time zone
    // holds for both.
    ScopedTimeZone zone_{schedule_test::kZone};
    u8 wasSet_ = 0;
};

// Output1 and Output2 name the tags the block looks for in the current item. An item tagged only
// "heat" turns on Output1 and leaves Output2 off. The id is also the name of the schedule's file.
std::string ScheduleConstants(const char* id = kSchedule) {
    return std::string(R"({"UUID":")") + id + R"(","Name":"Room","Output1":"heat","Output2":"fan"})";
}

TEST_F(WebBlocksTest, AdvancedScheduleBindsAndShowsTheSchedule) {
    ASSERT_EQ(mkdir("Schedules", 0755), 0);
    ASSERT_TRUE(WriteWholeFile(std::string("Schedules/") + kSchedule + ".json",
                               schedule_test::ScheduleFile(kSchedule, schedule_test::WeekItem(
                                                                          kItemA, kWeekdays, kMorning, R"(["heat"])"))));
    LogicsApp* app = MakeApp(kSchedule_, ScheduleConstants());
    Second({app});  // makes the service
    ASSERT_NE(g_wSchedulesV2, nullptr);
    Second({app});  // binds
    ASSERT_EQ(g_wSchedulesV2->schedules.count, 1);
    wScheduleV2* s = static_cast<wScheduleV2*>(g_wSchedulesV2->schedules.head->item);
    EXPECT_STREQ(s->name.text, "Plan");  // the file's name
    // Leaves time for the bound schedule to be evaluated and for the result to reach the outputs.
    // Five seconds have then passed since 09:00.
    for (int i = 0; i < 3; i++) Second({app});
    EXPECT_EQ(Bool(B(app), "Active"), 1);
    EXPECT_EQ(Bool(B(app), "Output1"), 1);
    EXPECT_EQ(Bool(B(app), "Output2"), 0);
    // NextStart tells the start of the running item, 08:00, although it is already past. With the
    // clock at 09:00:05 and the end at 12:00, TimeToEnd is 10800 - 5 = 10795.
    EXPECT_EQ(Dec(B(app), "NextStart"), (double)Local(2024, 5, 6, 8, 0, 0));
    EXPECT_EQ(Dec(B(app), "NextEnd"), (double)Local(2024, 5, 6, 12, 0, 0));
    EXPECT_EQ(Dec(B(app), "TimeToEnd"), Dec(B(app), "NextEnd") - (double)(clock_.realtimeMS / 1000));
    EXPECT_EQ(Text(app, "NextTitle"), "week");

    // Disabled: no current item.
    u8 disabled = 1;
    void** slot = nullptr;
    // Writing an address into the slot plugs the input in without a source block. The value is
    // read through that pointer.
    ASSERT_EQ(LogicsBlock_GetInput(B(app), "BOOL", "Disabled", &slot), 1);
    *slot = &disabled;
    Second({app});
    Second({app});
    EXPECT_EQ(Bool(B(app), "Active"), 0);
    // -1 stands for no time at all, both for a duration and for a point in time.
    EXPECT_EQ(Dec(B(app), "TimeToNext"), -1.0);
    EXPECT_EQ(Dec(B(app), "NextStart"), -1.0);
    EXPECT_EQ(Text(app, "NextTitle"), "");
    EXPECT_EQ(Bool(B(app), "Output1"), 0);

    // Disposal closes the schedule; its file stays.
    Forget(app);
    EXPECT_EQ(g_wSchedulesV2->schedules.count, 0);
}

TEST_F(WebBlocksTest, AdvancedScheduleSharingAndRebinding) {
    LogicsApp* first = MakeApp(kSchedule_, ScheduleConstants());
    LogicsApp* second = MakeApp(kSchedule_, ScheduleConstants());
    std::string log = schedule_test::CapturedOutput([&] {
        // The applications are passed in list order. In the first second the first one finds no
        // service and makes it, and the second one, whose turn comes after that, already finds it
        // there. The remaining seconds give the other block its failing attempt.
        for (int i = 0; i < 3; i++) Second({first, second});
    });
    EXPECT_NE(log.find("Failed to initialize new wSchedulesV2! Errorcode: 1"), std::string::npos);
    ASSERT_EQ(g_wSchedulesV2->schedules.count, 1);
    wScheduleV2* s = static_cast<wScheduleV2*>(g_wSchedulesV2->schedules.head->item);
    // The first to get there holds it (the second application, which ran after the
    // first one made the service); the other failed and stays inert, also once it is free.
    const bool firstHolds = s->holder == LogicsApp_GetBlock(first, 1)->instance;
    // Either block may hold the schedule. The test only needs to know which one, so that it can
    // dispose the holder and watch the other.
    ASSERT_TRUE(firstHolds || s->holder == LogicsApp_GetBlock(second, 1)->instance);
    LogicsApp* inert = firstHolds ? second : first;
    Forget(firstHolds ? first : second);
    EXPECT_EQ(g_wSchedulesV2->schedules.count, 0);
    // The schedule is free now, but a block whose binding failed does not try again, so the count
    // stays at zero.
    for (int i = 0; i < 3; i++) Second({inert});
    EXPECT_EQ(g_wSchedulesV2->schedules.count, 0);

    // A schedule made through the session, held by no block, can be bound.
    const char made[] = "77777777-0000-4000-8000-000000000000";
    {
        Request r("create", (std::string(R"({"uuid":")") + made + R"(","name":"Made"})").c_str());
        // The service creates the schedule with no holder, which sets this case apart from the one
        // above, where a block already held it.
        ASSERT_EQ(wSchedulesV2_JSON_Received(g_wSchedulesV2, &r.m, r.body, &r.reply, 0), 0);
    }
    LogicsApp* third = MakeApp(kSchedule_, ScheduleConstants(made));
    // These pulses must take over the schedule that is already loaded. A count of one below shows
    // that no second copy was made.
    Second({third});
    Second({third});
    ASSERT_EQ(g_wSchedulesV2->schedules.count, 1);
    s = static_cast<wScheduleV2*>(g_wSchedulesV2->schedules.head->item);
    EXPECT_EQ(s->holder, LogicsApp_GetBlock(third, 1)->instance);
    // "delete" while bound: the block lets go and binds again from the file.
    {
        Request r("delete", (std::string(R"({"uuid":")") + made + "\"}").c_str());
        ASSERT_EQ(wSchedulesV2_JSON_Received(g_wSchedulesV2, &r.m, r.body, &r.reply, 0), 0);
    }
    EXPECT_EQ(g_wSchedulesV2->schedules.count, 0);
    // Two seconds are enough for the block to notice the loss and bind again. The name "Made"
    // coming back shows that the content was loaded and not made anew from the block's constants,
    // where the name is "Room".
    Second({third});
    Second({third});
    ASSERT_EQ(g_wSchedulesV2->schedules.count, 1);
    s = static_cast<wScheduleV2*>(g_wSchedulesV2->schedules.head->item);
    EXPECT_STREQ(s->id.text, made);
    EXPECT_STREQ(s->name.text, "Made");
    // The schedule has no items, so there is nothing to count down to.
    EXPECT_EQ(Dec(B(third), "TimeToNext"), -1.0);
}

// Without a session the service cannot be made: asked again a minute later, not every pulse.
TEST_F(WebBlocksTest, AdvancedScheduleRetriesTheServiceAfterAMinute) {
    // A lambda without captures converts to the plain function pointer the hook needs. Any result
    // other than 0 counts as failure.
    g_wSchedulesV2_SpawnSession = [](const ComValue*, const char*, wComSession**) { return -7; };
    LogicsApp* app = MakeApp(kSchedule_, ScheduleConstants());
    auto failures = [&](int seconds) {
        const std::string log = schedule_test::CapturedOutput([&] {
            for (int i = 0; i < seconds; i++) Second({app});
        });
        int n = 0;
        for (size_t at = log.find("VanuCore_SpawnSession failed"); at != std::string::npos;
             at = log.find("VanuCore_SpawnSession failed", at + 1))
            n++;
        return n;
    };
    // The first pulse fails at second 1, and seconds 2 to 59 stay silent. The next attempt is due
    // 60 s after the first, at second 61, which falls in the two seconds that follow.
    EXPECT_EQ(failures(59), 1);
    EXPECT_EQ(failures(2), 1);
    g_wSchedulesV2_SpawnSession = SessionPlace::Spawn;
    // The attempt after that is due at second 121. The loop covers seconds 62 to 123 and stops as
    // soon as the service exists.
    for (int i = 0; i < 62 && g_wSchedulesV2 == nullptr; i++) Second({app});
    EXPECT_NE(g_wSchedulesV2, nullptr);
}

TEST_F(WebBlocksTest, BookingRepliesDriveTheOutputs) {
    // Port 0 sends nothing: the replies are handed in directly.
    LogicsApp* app = MakeApp(kBooking, R"({"Address":"127.0.0.1","Port":0,"URL":"/next","UUID":"room-1"})");
    // The values differ from each other, so NextSetpoint tells which input the block chose.
    double high = 21, low = 17, clean = 15, s1 = 19, max = 22;
    const std::pair<const char*, double*> inputs[] = {
        {"SetpHigh", &high}, {"SetpLow", &low}, {"SetpClean", &clean}, {"Setpoint1", &s1}, {"SetpMax", &max}};
    for (const auto& [name, var] : inputs) {
        void** slot = nullptr;
        ASSERT_EQ(LogicsBlock_GetInput(B(app), "DEC", name, &slot), 1) << name;
        *slot = var;
    }
    void* instance = B(app)->instance;
    const u64 now = clock_.realtimeMS / 1000;
    const std::string S = std::to_string(now + 3600), E = std::to_string(now + 7200);
    // A heat of -4 picks Setpoint1, hence the 19 below. The booking starts 3600 s from now, and
    // Second moves the clock by one, which leaves 3599 s, shown as 59m 59s.
    Apply(instance, "{\"success\":0,\"title\":\"Meeting\",\"start\":" + S + ",\"end\":" + E +
                                               ",\"heat\":-4}");
    Second({app});
    EXPECT_EQ(Bool(B(app), "HasBooking"), 1);
    EXPECT_EQ(Bool(B(app), "Active"), 0);
    EXPECT_EQ(Dec(B(app), "TimeToStart"), 3599);
    EXPECT_EQ(Text(app, "NextTitle"), "Meeting");
    EXPECT_EQ(Dec(B(app), "NextSetpoint"), 19);
    EXPECT_EQ(Text(app, "InfoText"), "Bokad om: 59m 59s");
    // Only the wall clock jumps, because a booking starts and ends by it. Together with the second
    // from Second it stands at now + 3601, one second into the booking and 3599 s before its end.
    clock_.realtimeMS += 3599 * 1000;
    Second({app});
    EXPECT_EQ(Bool(B(app), "Active"), 1);
    EXPECT_EQ(Text(app, "InfoText"), "Avslutas om 59m 59s");
    // Now at now + 7202, past the end at now + 7200. The booking lapses without a new reply, and
    // the setpoint falls back to SetpHigh.
    clock_.realtimeMS += 3600 * 1000;
    Second({app});
    EXPECT_EQ(Bool(B(app), "HasBooking"), 0);
    EXPECT_EQ(Text(app, "NextTitle"), "Ingen bokning");
    EXPECT_EQ(Dec(B(app), "NextSetpoint"), 21);
    // 4294967295 is the largest unsigned 32-bit number, shown when there is no start to count down
    // to.
    EXPECT_EQ(Dec(B(app), "TimeToStart"), 4294967295.0);

    // A positive heat is a setpoint of its own, limited by SetpMax, so 25 becomes 22. The codes -1
    // and -3 pick SetpLow and SetpClean, while 0, -2 and the codes without a meaning of their own
    // give SetpHigh.
    struct Heat {
        int heat;
        double setpoint;
    } heats[] = {{25, 22}, {21, 21}, {-1, 17}, {-3, 15}, {-2, 21}, {0, 21}, {-9, 21}, {-5, 21}};
    for (const Heat& h : heats) {
        SCOPED_TRACE(h.heat);
        // Read anew for each reply, since every Second moves the clock and the booking must still
        // lie ahead.
        const u64 t = clock_.realtimeMS / 1000;
        Apply(instance, "{\"success\":0,\"start\":" + std::to_string(t + 100) + ",\"end\":" +
                                                   std::to_string(t + 200) + ",\"heat\":" + std::to_string(h.heat) + "}");
        Second({app});
        EXPECT_EQ(Dec(B(app), "NextSetpoint"), h.setpoint);
        EXPECT_EQ(Text(app, "NextTitle"), "Meeting");  // a title stays until a reply names another
    }
    // End before start is no booking; success 1 clears; 2 changes nothing.
    const u64 t = clock_.realtimeMS / 1000;
    Apply(instance, "{\"success\":0,\"start\":" + std::to_string(t + 200) + ",\"end\":" +
                                               std::to_string(t + 100) + "}");
    Second({app});
    EXPECT_EQ(Bool(B(app), "HasBooking"), 0);
    Apply(instance, "{\"success\":0,\"start\":" + std::to_string(t + 100) + ",\"end\":" +
                                               std::to_string(t + 200) + "}");
    // Applied right after a valid booking and before any pulse, so the booking seen below has
    // survived this reply.
    Apply(instance, "{\"success\":2}");
    Second({app});
    EXPECT_EQ(Bool(B(app), "HasBooking"), 1);
    Apply(instance, "{\"success\":1}");
    Second({app});
    EXPECT_EQ(Bool(B(app), "HasBooking"), 0);
    EXPECT_EQ(Dec(B(app), "TimeToStart"), 4294967295.0);
    const std::string log = schedule_test::CapturedOutput([&] {
        // Polling follows the monotonic clock, which the jumps above left alone. Five minutes make
        // a poll due, and with port 0 it ends in the message instead of a request.
        clock_.monotonicMS += 300000;
        Second({app});
    });
    EXPECT_NE(log.find("Logics_ZLKBokning: Address, Port or URL not usable: no request"), std::string::npos);
}

TEST_F(WebBlocksTest, BookingReplyFields) {
    Logics_ZLKBokning_Reply r;
    // A title longer than 32 bytes is cut before a character, not inside one.
    const std::string title = std::string(31, 'a') + "\xc3\xa5" + "bc";
    ASSERT_EQ(Logics_ZLKBokning_ParseReply(("{\"success\":0,\"title\":\"" + title + "\"}").c_str(), title.size() + 26, &r), 0);
    EXPECT_EQ(std::string(r.title), std::string(31, 'a'));
    EXPECT_EQ(r.hasStartEnd, 0);
    // A success given as a string is still valid JSON, so parsing returns 0, but the field counts
    // as absent. Only text that is not complete JSON gives -1.
    EXPECT_EQ(Logics_ZLKBokning_ParseReply("{\"success\":\"0\"}", 15, &r), 0);
    EXPECT_EQ(r.hasSuccess, 0);
    EXPECT_EQ(Logics_ZLKBokning_ParseReply("{\"succ", 6, &r), -1);
    struct Check {
        const char* text;
        int host, path;
    } checks[] = {{"booking.example", 1, 0}, {"10.0.0.1", 1, 0}, {"::1", 1, 0}, {"a b", 0, 0},
                  {"", 0, 0},                {"/next", 0, 1},   {"/a b", 0, 0}, {"/a\r\nX: y", 0, 0}};
    // Both checks run on every text, which also shows that a path is no host and a host is no
    // path. A space would end the path early in the request line, and a line break would begin a
    // new header.
    for (const Check& c : checks) {
        EXPECT_EQ(Logics_ZLKBokning_ValidHost(c.text), c.host) << c.text;
        EXPECT_EQ(Logics_ZLKBokning_ValidPath(c.text), c.path) << c.text;
    }
}

TEST_F(WebBlocksTest, WeatherRepliesAndStaleness) {
    LogicsApp* app = MakeApp(kWeather, "{}");
    void* w = B(app)->instance;
    // 2024-01-01 12:05 UTC on the wall clock.
    clock_.realtimeMS = 1704110700000ull;
    // The reply sets the outputs at once, with no pulse in between. The next fetch is Time +
    // Interval, 1704110400 + 900 = 1704111300, which is later than a minute from now.
    EXPECT_EQ(Logics_Weather_ApplyReply(
                  w, R"({"current":{"time":"2024-01-01T12:00","interval":900,"temperature_2m":-3.5}})", 0),
              0);
    EXPECT_EQ(Dec(B(app), "Time"), 1704110400);
    EXPECT_EQ(Dec(B(app), "Output"), -3.5);
    EXPECT_EQ(Bool(B(app), "Valid"), 1);
    EXPECT_EQ(Bool(B(app), "Error"), 0);
    EXPECT_EQ(Logics_Weather_NextFetchWall(w), 1704111300);
    // Late: no earlier than a minute from now.
    clock_.realtimeMS = 1704111290000ull;
    // Ten seconds remain until 1704111300, so the minimum of one minute decides: 1704111290 + 60 =
    // 1704111350.
    Logics_Weather_ApplyReply(w, R"({"current":{"time":"2024-01-01T12:00","interval":900,"temperature_2m":-3.5}})", 0);
    EXPECT_EQ(Logics_Weather_NextFetchWall(w), 1704111350);
    // An interval below 60 s is raised to 60.
    Logics_Weather_ApplyReply(w, R"({"current":{"time":"2024-01-01T12:00","interval":30,"temperature_2m":1}})", 0);
    EXPECT_EQ(Dec(B(app), "Interval"), 60);
    // The temperature is missing. A failed reply sets Error and leaves the last good Output, 1, in
    // place.
    EXPECT_EQ(Logics_Weather_ApplyReply(w, R"({"current":{"time":"2024-01-01T12:00"}})", 0), -1);
    EXPECT_EQ(Bool(B(app), "Error"), 1);
    EXPECT_EQ(Dec(B(app), "Output"), 1);
    EXPECT_EQ(Logics_Weather_ApplyReply(w, "not json", 0), -1);
    EXPECT_EQ(Logics_Weather_ApplyReply(w, R"({"hourly":{}})", 0), -1);
    // Staleness: once Time + Interval has passed on the wall clock.
    Logics_Weather_ApplyReply(w, R"({"current":{"time":"2024-01-01T12:00","interval":900,"temperature_2m":2}})", 0);
    ASSERT_EQ(Bool(B(app), "Valid"), 1);
    // Second adds one more, so the check runs at exactly Time + Interval, and the data still
    // counts as valid there. The second case lands on 902 s, past the limit.
    clock_.realtimeMS = (1704110400ull + 899) * 1000;
    Second({app});
    EXPECT_EQ(Bool(B(app), "Valid"), 1);
    clock_.realtimeMS = (1704110400ull + 901) * 1000;
    std::string log = schedule_test::CapturedOutput([&] { Second({app}); });
    EXPECT_EQ(Bool(B(app), "Valid"), 0);
    EXPECT_NE(log.find("Data is stale"), std::string::npos);
}

}  // namespace
}  // namespace logics_test
