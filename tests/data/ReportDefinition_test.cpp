// Reports over series files written from their layout: period boundaries across
// clock changes, the per-period rules, one generation per boundary and after a
// jump, sources that are absent, failed writes, the read budget, the requests.
#include "VanuCore/data/ReportDefinition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "VanuCore/data/ReportEngine.h"
#include "tests/core/RequestKit.h"
#include "tests/data/DefinitionRequests.h"
#include "tests/data/MetricsFixtures.h"

namespace {

// POSIX zone rule: UTC+1, and UTC+2 from the last Sunday of March at 02:00 to the last Sunday of
// October at 03:00. In 2024 those are 31 March, a day of 23 hours, and 27 October, a day of 25.
constexpr char kCET[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char kSeries[] = "11111111-2222-4333-8444-555555555555";
constexpr char kReport[] = "00000000-0000-4000-8000-0000000000r1";  // not a UUID: for load tests only
constexpr char kId[] = "00000000-0000-4000-8000-0000000000c1";

// A meter counter rising 0.25 per 15-minute slot, from 0 at from.
std::map<u64, float> Counter(u64 from, u64 to) {
    // The end is exclusive, so a plain day holds 96 readings and its delta is 96 * 0.25 = 24. A
    // quarter is exact in binary and the sums stay small, which lets the tests compare counts and
    // deltas with EXPECT_EQ and no tolerance.
    std::map<u64, float> m;
    float v = 0;
    for (u64 t = from; t < to; t += 15 * kMin, v += 0.25f) m[t] = v;
    return m;
}

// extra is spliced in behind the columns array, so it must be empty or begin with a comma. The J
// delimiter is needed because count(e) followed by a quote would end a plain raw string. Column
// "d" has no label or unit, which the monthly test relies on to see the defaults.
std::string ReportText(const char* id, const std::string& extra, const char* ts = kSeries) {
    return std::string(R"({"id":")") + id + R"(","name":"r","sources":[{"id":"e","ts":")" + ts +
           R"J("}],"columns":[{"id":"n","label":"Count","unit":"","expression":"count(e)"},{"id":"d","expression":"delta(e)"}])J" +
           extra + "}";
}

// Drives reports in two ways. Most tests build a ReportDefinition from text with Report, step it
// with Turn and read back the JSON it wrote; the others start engine_ and go through
// ReportEngine_Work and Ask. Both run on the fixture's clock, whose wall and monotonic times are
// set separately, so a test can let a retry delay pass while the date stands still.
class ReportTest : public MetricsTest {
protected:
    void SetUp() override {
        MetricsTest::SetUp();
        // mkdir fails on a directory that exists, so each test must start without a reports
        // directory. The parent has to be made before output.
        ASSERT_EQ(mkdir("reports", 0755), 0);
        ASSERT_EQ(mkdir("reports/output", 0755), 0);
    }
    void TearDown() override {
        // Taken by reference, so that DisposePtr works on the vector's own slot and not on a copy
        // of the pointer. Reports and engine go before the base fixture is torn down.
        for (ReportDefinition*& r : reports_) ReportDefinition_DisposePtr(&r);
        ReportEngine_Dispose(engine_);
        MetricsTest::TearDown();
    }
    ReportDefinition* Report(const std::string& text) {
        json_t* o = json_loads(text.c_str(), 0, nullptr);
        EXPECT_NE(o, nullptr) << text;
        ReportDefinition* r = nullptr;
        EXPECT_EQ(ReportDefinition_InitializePtr(o, &r), 0) << text;
        if (r == nullptr) {
            // On failure the parsed object still belongs to the caller and is released here. On
            // success it is not, because the definition goes on using it.
            json_decref(o);
            return nullptr;
        }
        // Registered for TearDown, so tests must not dispose what Report returns.
        reports_.push_back(r);
        return r;
    }
    // One turn at this wall time, the monotonic clock a step on.
    void Turn(ReportDefinition* r, u64 wall, u64 step = 1000) {
        clock_.realtimeMS = wall;
        clock_.monotonicMS += step;
        ReportDefinition_Work(r);
    }
    // Returns a new reference that the caller must release, or null when the text does not parse.
    // The rows and values taken from it below are borrowed and end with it.
    json_t* Output(const ReportDefinition* r) {
        return json_loads(ReadWholeFile(std::string("reports/output/") + r->id.text + ".json").c_str(), 0, nullptr);
    }
    static json_t* Row(json_t* output, size_t k) { return json_array_get(json_object_get(output, "rows"), k); }
    static u64 Start(json_t* row) { return static_cast<u64>(json_integer_value(json_object_get(json_object_get(row, "period"), "start"))); }
    static u64 End(json_t* row) { return static_cast<u64>(json_integer_value(json_object_get(json_object_get(row, "period"), "end"))); }
    // json_real_value gives 0.0 for anything that is not a JSON real, including an absent row, so
    // the nonzero expectations also show that values are written as reals.
    static double Value(json_t* row, size_t c) { return json_real_value(json_array_get(json_object_get(row, "values"), c)); }
    // The row whose period starts at start, or null.
    static json_t* RowAt(json_t* output, u64 start) {
        size_t i;
        json_t* row;
        json_array_foreach(json_object_get(output, "rows"), i, row) if (Start(row) == start) return row;
        return nullptr;
    }
    // Returns the reply text; the handler's return code goes to rc when the caller wants it.
    // engine_ must have been initialized first.
    std::string Ask(const char* method, const std::string& body, int* rc = nullptr) {
        Request r(method, body.c_str(), Trust::Validated);
        const int result = ReportEngine_HandleMessage(engine_, &r.m, r.body, &r.reply);
        if (rc != nullptr) *rc = result;
        return r.Reply();
    }
    std::vector<ReportDefinition*> reports_;
    ReportEngine* engine_ = nullptr;
};

TEST_F(ReportTest, DailyRowsFollowTheLocalDaysAcrossBothChanges) {
    ScopedTimeZone zone(kCET);
    const char* autumn = "11111111-2222-4333-8444-666666666666";
    ASSERT_TRUE(layout::WriteFloatSeries(kSeries, Local(2024, 3, 29), 15 * kMin, Counter(Local(2024, 3, 29), Local(2024, 4, 3))));
    ASSERT_TRUE(layout::WriteFloatSeries(autumn, Local(2024, 10, 25), 15 * kMin, Counter(Local(2024, 10, 25), Local(2024, 10, 30))));
    ReportDefinition* spring = Report(ReportText(kId, R"(,"interval":"daily","periods":5)"));
    // Noon on 2 April with five periods gives the rows 29, 30 and 31 March, 1 April and the
    // unfinished 2 April, in that order.
    Turn(spring, Local(2024, 4, 2, 12));
    json_t* out = Output(spring);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(json_array_size(json_object_get(out, "rows")), 5u);
    json_t* row = RowAt(out, Local(2024, 3, 31));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(End(row), Local(2024, 4, 1));
    // The clock skips an hour on this day: 23 hours * 4 slots = 92 readings, and 92 * 0.25 = 23
    // for the delta. Days cut at a fixed 24 hours would give 96 and 24 and end an hour into 1
    // April.
    EXPECT_EQ(Value(row, 0), 92.0);
    EXPECT_EQ(Value(row, 1), 23.0);
    EXPECT_EQ(Value(RowAt(out, Local(2024, 3, 30)), 0), 96.0);
    EXPECT_EQ(Value(RowAt(out, Local(2024, 4, 1)), 1), 24.0);
    EXPECT_EQ(Value(Row(out, 4), 1), 0.0);  // the current day has no delta yet
    json_decref(out);

    // A second id gives this report an output file of its own, and its source is the autumn
    // series.
    ReportDefinition* fall = Report(ReportText("00000000-0000-4000-8000-0000000000c2", R"(,"interval":"daily","periods":4)", autumn));
    Turn(fall, Local(2024, 10, 29, 12));
    out = Output(fall);
    row = RowAt(out, Local(2024, 10, 27));
    ASSERT_NE(row, nullptr);
    // The repeated hour makes the day 25 hours long, hence 100 readings and a delta of 25.
    EXPECT_EQ(End(row) - Start(row), 25u * 3600000u);
    EXPECT_EQ(Value(row, 0), 100.0);
    EXPECT_EQ(Value(row, 1), 25.0);
    json_decref(out);
}

TEST_F(ReportTest, AMonthlyReportEndsWithTheCurrentMonth) {
    ScopedTimeZone zone(kCET);
    ASSERT_TRUE(layout::WriteFloatSeries(kSeries, Local(2024, 2, 1), 15 * kMin, Counter(Local(2024, 2, 1), Local(2024, 3, 15, 12))));
    // With neither "interval" nor "periods" given, the report is monthly with 12 periods.
    ReportDefinition* r = Report(ReportText(kId, ""));
    EXPECT_EQ(r->periods, 12);
    Turn(r, Local(2024, 3, 15, 12));
    json_t* out = Output(r);
    ASSERT_NE(out, nullptr);
    json_t* rows = json_object_get(out, "rows");
    ASSERT_EQ(json_array_size(rows), 12u);
    // Row 0 is April 2023, whose local midnight is 22:00 UTC in summer time. Row 11 is March 2024:
    // it starts at 23:00 UTC in winter time and ends at 22:00 UTC, since the clocks change within
    // it.
    EXPECT_EQ(Start(Row(out, 0)), UTC(2023, 3, 31, 22));
    EXPECT_EQ(End(Row(out, 11)), UTC(2024, 3, 31, 22));
    EXPECT_EQ(Start(Row(out, 11)), UTC(2024, 2, 29, 23));
    // Each period ends exactly where the next starts, so no reading is counted twice or falls
    // between two rows.
    for (size_t k = 0; k + 1 < 12; k++) EXPECT_EQ(End(Row(out, k)), Start(Row(out, k + 1)));
    EXPECT_EQ(Value(Row(out, 10), 0), 29.0 * 96);
    EXPECT_EQ(Value(Row(out, 10), 1), 29.0 * 24);  // February's delta: March's first reading less February's
    EXPECT_EQ(Value(Row(out, 11), 1), 0.0);
    EXPECT_EQ(Value(Row(out, 0), 0), 0.0);     // no data: 0
    EXPECT_STREQ(json_string_value(json_object_get(out, "interval")), "monthly");
    // The wall time of the turn that generated the report, not a period boundary.
    EXPECT_EQ(json_integer_value(json_object_get(out, "generated")), static_cast<json_int_t>(Local(2024, 3, 15, 12)));
    // The output lists columns without their expressions, and a missing label or unit comes out as
    // an empty string.
    EXPECT_EQ(Dump(json_object_get(out, "columns")),
              R"([{"id":"n","label":"Count","unit":""},{"id":"d","label":"","unit":""}])");
    json_decref(out);
}

TEST_F(ReportTest, OneGenerationPerBoundaryAndOneAfterAJump) {
    ScopedTimeZone zone("UTC0");
    ASSERT_TRUE(layout::WriteFloatSeries(kSeries, UTC(2024, 5, 1), 15 * kMin, Counter(UTC(2024, 5, 1), UTC(2024, 5, 3))));
    ReportDefinition* r = Report(ReportText(kId, R"(,"interval":"daily","periods":3)"));
    testing::internal::CaptureStdout();
    // The first turn generates at once. The five at 23:59 lie before the next boundary, midnight
    // on 3 May generates again, and a minute later nothing is due: two generations in eight turns.
    Turn(r, UTC(2024, 5, 2, 10));
    for (int i = 0; i < 5; i++) Turn(r, UTC(2024, 5, 2, 23, 59));
    Turn(r, UTC(2024, 5, 3, 0, 0));
    Turn(r, UTC(2024, 5, 3, 0, 1));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Generated 3 periods"), 2u);
    EXPECT_EQ(r->nextGeneration, UTC(2024, 5, 4));
    testing::internal::CaptureStdout();
    // The clock leaps a year over some 360 boundaries. The missed days are not made up one by one;
    // a single generation covers the jump and the other nine turns find nothing due.
    for (int i = 0; i < 10; i++) Turn(r, UTC(2025, 5, 3, 8));
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Generated 3 periods"), 1u);
    EXPECT_EQ(r->bytesWritten > 0, true);
    // Backwards: the next generation is the end of the day the clock shows.
    testing::internal::CaptureStdout();
    // The boundary left from 2025 lies ahead of both turns, so keeping it would stop generation
    // for months. The first turn only moves it to midnight on 2 July, and the second generates
    // there.
    Turn(r, UTC(2024, 7, 1, 8));
    Turn(r, UTC(2024, 7, 2, 0, 0));
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Generated 3 periods"), 1u);
}

TEST_F(ReportTest, AnAbsentSourceReadsAsZeroIsRetriedOnceAMinuteAndNeverCreated) {
    ScopedTimeZone zone("UTC0");
    ReportDefinition* r = Report(ReportText(kId, R"(,"interval":"daily","periods":2)"));
    testing::internal::CaptureStdout();
    // The wall time stands still, so the retry delay can only be measured on the monotonic clock.
    // Twenty turns make 20 seconds: one attempt to open the source, one log line and one report.
    for (int i = 0; i < 20; i++) Turn(r, UTC(2024, 5, 2, 10), 1000);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Source[0] '" + std::string(kSeries) + "' acquire failed (-4)"), 1u);
    EXPECT_EQ(Count(log, "Generated 2 periods"), 1u);
    struct stat st;
    // A report only reads its sources. Creating the missing file here would leave an empty series
    // in the place of its real writer.
    EXPECT_NE(stat((std::string("TS/") + kSeries + ".ts").c_str(), &st), 0);
    json_t* out = Output(r);
    EXPECT_EQ(Value(Row(out, 0), 0), 0.0);
    json_decref(out);
    // It appears: opened within a minute, and the report is made again.
    ASSERT_TRUE(layout::WriteFloatSeries(kSeries, UTC(2024, 5, 1), 15 * kMin, Counter(UTC(2024, 5, 1), UTC(2024, 5, 2))));
    testing::internal::CaptureStdout();
    // These are turns 21 to 50. The file now exists, but the next attempt comes a minute after the
    // first, so nothing is generated yet.
    for (int i = 0; i < 30; i++) Turn(r, UTC(2024, 5, 2, 10), 1000);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Generated"), 0u);
    testing::internal::CaptureStdout();
    // Turns 51 to 70 include that attempt. Opening the source makes the report again although no
    // period boundary has passed.
    for (int i = 0; i < 20; i++) Turn(r, UTC(2024, 5, 2, 10), 1000);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Generated 2 periods"), 1u);
    out = Output(r);
    EXPECT_EQ(Value(Row(out, 0), 0), 96.0);
    json_decref(out);
}

TEST_F(ReportTest, AFailedWriteIsTriedAgainAfterAMinute) {
    ScopedTimeZone zone("UTC0");
    ASSERT_TRUE(layout::WriteFloatSeries(kSeries, UTC(2024, 5, 1), 15 * kMin, Counter(UTC(2024, 5, 1), UTC(2024, 5, 2))));
    ReportDefinition* r = Report(ReportText(kId, R"(,"interval":"daily","periods":2)"));
    const std::string path = std::string("reports/output/") + kId + ".json";
    // A directory standing at the output path makes the write fail until it is removed.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    // The first turn fails and the 59th comes 58 seconds after it, so one failure is logged and no
    // second attempt is made.
    for (int i = 0; i < 59; i++) Turn(r, UTC(2024, 5, 2, 10), 1000);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Failed to write " + path), 1u);
    // A failed write must not count as a generation, or the report would wait for the next month
    // or day to be written.
    EXPECT_EQ(r->lastGenerated, 0u);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    testing::internal::CaptureStdout();
    // The second of these turns is 60 seconds after the failure, which is when the retry falls
    // due.
    for (int i = 0; i < 2; i++) Turn(r, UTC(2024, 5, 2, 10), 1000);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Generated 2 periods"), 1u);
    EXPECT_EQ(r->lastGenerated, UTC(2024, 5, 2, 10));
}

TEST_F(ReportTest, ALongGenerationIsSpreadOverTurnsAndWrittenOnce) {
    ScopedTimeZone zone(kCET);
    ASSERT_TRUE(layout::WriteFloatSeries(kSeries, Local(2023, 3, 1), 15 * kMin, Counter(Local(2023, 3, 1), Local(2024, 3, 15))));
    // The definition must be on disk before the engine is initialized, since that is when it is
    // loaded.
    ASSERT_TRUE(WriteWholeFile(std::string("reports/") + kId + ".json", ReportText(kId, "")));
    ASSERT_EQ(ReportEngine_Initialize(&engine_), 0);
    clock_.realtimeMS = Local(2024, 3, 15, 12);
    const std::string path = std::string("reports/output/") + kId + ".json";
    struct stat st;
    int turns = 0;
    testing::internal::CaptureStdout();
    // The output file appears only once all periods are done, so its presence ends the loop. The
    // limit of 100 keeps a report that never finishes from hanging the test.
    while (stat(path.c_str(), &st) != 0 && turns < 100) {
        clock_.monotonicMS += 20;
        ReportEngine_Work(engine_);
        turns++;
    }
    // Further turns at the same time show that the finished generation is not started again.
    for (int i = 0; i < 10; i++) ReportEngine_Work(engine_);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_GE(turns, 7);  // about 35 000 slots at 5 000 reads a turn
    EXPECT_LT(turns, 100);
    EXPECT_EQ(Count(log, "Generated 12 periods"), 1u);
    json_t* out = json_loads(ReadWholeFile(path).c_str(), 0, nullptr);
    EXPECT_EQ(Value(Row(out, 10), 0), 29.0 * 96);
    json_decref(out);
}

TEST(ReportDefinitionLoad, CodesAndLines) {
    const std::string src = R"("sources":[{"id":"e","ts":"x"}])";
    const std::string col = R"J("columns":[{"expression":"count(e)"}])J";
    const std::string ok = R"("id":"00000000-0000-4000-8000-000000000001","name":"n",)";
    std::string manySources = R"("sources":[)", manyColumns = R"("columns":[)";
    // 17 sources and 33 columns are each one above the limit.
    for (int i = 0; i < 17; i++) manySources += std::string(i ? "," : "") + R"({"id":"e"})";
    for (int i = 0; i < 33; i++) manyColumns += std::string(i ? "," : "") + R"({"expression":"1"})";
    manySources += "]";
    manyColumns += "]";
    // Each case gives the definition, the expected code and a part of the log line. An empty line
    // is found in any log, so the "[]" case checks the code alone.
    struct Case {
        std::string text;
        int rc;
        const char* line;
    } cases[] = {
        {"[]", -1, ""},
        {R"({"name":"n"})", -2, "ReportDefinition: Missing 'id' field"},
        {R"({"id":")" + std::string(kReport) + R"("})", -3, "ReportDefinition: Invalid id '"},
        {"{" + ok + R"("interval":"hourly",)" + src + "," + col + "}", -4, "'n': Failed to parse interval"},
        {"{" + ok + R"("interval":0,)" + src + "," + col + "}", -5, "'n': Fixed interval must be > 0"},
        {"{" + ok + R"("interval":59999,)" + src + "," + col + "}", -5, "'n': Fixed interval must be at least 60000 ms"},
        {"{" + ok + col + "}", -6, "'n': Missing or invalid 'sources' array"},
        {"{" + ok + manySources + "," + col + "}", -6, "'n': 17 sources, at most 16"},
        {"{" + ok + R"("sources":[],)" + col + "}", -7, "'n': sources array is empty"},
        {"{" + ok + src + "}", -9, "'n': Missing or invalid 'columns' array"},
        {"{" + ok + src + "," + manyColumns + "}", -9, "'n': 33 columns, at most 32"},
        {"{" + ok + src + R"(,"columns":[]})", -10, "'n': columns array is empty"},
        {"{" + ok + src + R"(,"columns":[{"expression":"1"},{"id":"x"}]})", -12, "'n': Column[1] missing expression"},
        {"{" + ok + src + R"J(,"columns":[{"expression":"avg(q)"}]})J", -12, "'n': Failed to parse column[0] expression \"avg(q)\""},
    };
    for (const Case& c : cases) {
        json_t* o = json_loads(c.text.c_str(), 0, nullptr);
        ASSERT_NE(o, nullptr) << c.text;
        ReportDefinition r;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReportDefinition_Initialize(&r, o), c.rc) << c.text;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.text << "\n" << log;
        // Every case here fails to load, so the object is still the test's to release and r is not
        // disposed.
        json_decref(o);
    }
    // Periods clamp to 1..1000; "ts" is kept in its canonical lower-case form, a bad one as missing.
    struct Periods {
        const char* given;
        int periods;
    } periods[] = {{"0", 1}, {"-3", 1}, {"5000", 1000}, {"7", 7}};
    for (const Periods& p : periods) {
        // p.given is spliced in unquoted, as a JSON number. The source with the bad "ts" does not
        // fail the load; it is kept with an empty id.
        const std::string text = "{" + ok + R"("periods":)" + p.given + R"(,"sources":[{"id":"e","ts":"11111111-2222-4333-8444-5555555555AA"},{"id":"f","ts":"nope"}],)" + col + "}";
        json_t* o = json_loads(text.c_str(), 0, nullptr);
        ReportDefinition* r = nullptr;
        ASSERT_EQ(ReportDefinition_InitializePtr(o, &r), 0) << text;
        EXPECT_EQ(r->periods, p.periods);
        EXPECT_STREQ(r->sources[0].ts, "11111111-2222-4333-8444-5555555555aa");
        EXPECT_STREQ(r->sources[1].ts, "");
        // The load succeeded, so there is no json_decref for o as there is after the failures
        // above.
        ReportDefinition_DisposePtr(&r);
    }
}

TEST_F(ReportTest, RequestsAnswerEveryFailureText) {
    ASSERT_EQ(ReportEngine_Initialize(&engine_), 0);
    // The id "x" is not a UUID, so the test takes the report's id from the reply. The definition
    // is nested under "definition" here; a later test sends the same fields at the top level,
    // which create also accepts.
    json_t* created = json_loads(Ask("create", R"({"definition":)" + ReportText("x", "") + "}").c_str(), 0, nullptr);
    const std::string id = json_string_value(json_object_get(created, "id"));
    json_decref(created);
    std::vector<DefinitionCase> cases = DefinitionRequestFailures("Report not found");
    cases.insert(cases.end(), {
        {"create", R"({"name":"b"})", 0, R"({"ok":false,"error":"Failed to initialize report"})"},
        {"update", R"({"id":")" + id + R"(","columns":[]})", 0, R"({"ok":false,"error":"Failed to initialize updated report"})"},
        {"update", R"({"id":")" + id + R"(","periods":3,"method":"update"})", 0, R"({"ok":true,"message":"Updated"})"},
    });
    // The order matters: the update with empty columns is refused first, and the accepted one must
    // still find the report. Replies are compared as whole strings, so key order and spacing count
    // too.
    for (const DefinitionCase& c : cases) {
        int rc = 99;
        EXPECT_EQ(Ask(c.method, c.body, &rc), c.reply) << c.method << " " << c.body;
        EXPECT_EQ(rc, c.rc) << c.method << " " << c.body;
    }
    JsonDoc stored(ReadWholeFile("reports/" + id + ".json").c_str());
    // The update names only the fields it changes, and the stored definition takes them over.
    // "method" belongs to the request and must not end up in the file.
    EXPECT_EQ(json_integer_value(json_object_get(stored.v, "periods")), 3);
    EXPECT_EQ(json_object_get(stored.v, "method"), nullptr);
    // The update is generated on the next turn; "get" then carries the output.
    clock_.realtimeMS = UTC(2024, 5, 2);
    ReportEngine_Work(engine_);
    const std::string details = Ask("get", R"({"id":")" + id + R"("})");
    EXPECT_NE(details.find(R"("output":{)"), std::string::npos) << details;
    const std::string list = Ask("list", "{}");
    // lastGenerated equals the time set just before the turn, so it was this turn that made the
    // report.
    EXPECT_NE(list.find(R"("periods":3,"lastGenerated":)" + std::to_string(UTC(2024, 5, 2))), std::string::npos) << list;
    EXPECT_EQ(Ask("delete", R"({"id":")" + id + R"("})"), R"({"ok":true,"message":"Deleted"})");
    struct stat st;
    // Deleting removes both the definition and its output.
    EXPECT_NE(stat(("reports/" + id + ".json").c_str(), &st), 0);
    EXPECT_NE(stat(("reports/output/" + id + ".json").c_str(), &st), 0);
    EXPECT_EQ(Ask("list", "{}"), "[]");
}

TEST_F(ReportTest, UpdatesWithAnUpperCaseSeriesIdKeepOneOpenFile) {
    ScopedTimeZone zone("UTC0");
    ASSERT_TRUE(layout::WriteFloatSeries(kSeries, UTC(2024, 5, 1), 15 * kMin, Counter(UTC(2024, 5, 1), UTC(2024, 5, 2))));
    ASSERT_EQ(ReportEngine_Initialize(&engine_), 0);
    std::string upper = kSeries;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    json_t* created = json_loads(Ask("create", ReportText("x", R"(,"interval":"daily","periods":2)", upper.c_str())).c_str(), 0, nullptr);
    const std::string id = json_string_value(json_object_get(created, "id"));
    json_decref(created);
    clock_.realtimeMS = UTC(2024, 5, 2, 10);
    ReportEngine_Work(engine_);
    // Measured after the first generation, so that the series file the report holds open is
    // already in both numbers.
    const int before = OpenDescriptorCount();
    const u32 entries = g_TimeSeriesRegistry->count;
    for (int i = 0; i < 100; i++) {
        // Periods run through 2, 3 and 4, so the definition keeps changing. An update that left
        // the old source open would add to these numbers each time, and a hundred rounds make that
        // plain.
        Ask("update", R"({"id":")" + id + R"(","periods":)" + std::to_string(2 + i % 3) + "}");
        ReportEngine_Work(engine_);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(g_TimeSeriesRegistry->count, entries);
}

TEST_F(ReportTest, AReportMadeBeforeItsMetricLeavesTheMetricsSeriesToIt) {
    ScopedTimeZone zone("UTC0");
    const u64 t0 = UTC(2024, 3, 4, 10);
    Sources({{"x", t0, 5 * kMin, {{t0, 1}, {t0 + 5 * kMin, 3}}}});
    const char* metricId = "00000000-0000-4000-8000-0000000000d1";
    uuid series;
    // The metric's output series has an id hashed from "metric:" and the metric's id, so the
    // report can name that series before the metric exists.
    uuid_GenerateHash(&series, (std::string("metric:") + metricId).c_str());
    ReportDefinition* r = Report(ReportText(kId, R"(,"interval":"daily","periods":1)", series.text));
    Turn(r, t0);
    struct stat st;
    // Had the report created the file, the metric would find a series it had not laid out itself.
    EXPECT_NE(stat((std::string("TS/") + series.text + ".ts").c_str(), &st), 0);
    MetricsDefinition* d = Metric(MetricText(metricId, "900000", "avg(x)", {{"x", "x"}}));
    Poll(t0 + kMin, {d});
    // The 15-minute slot from t0 is complete at this poll. It holds the readings 1 and 3, so
    // avg(x) stores 2.0 at t0.
    Poll(t0 + 15 * kMin, {d});
    layout::Series out = Out(d);
    ASSERT_TRUE(out.ok);
    // The metric's own 900000 ms interval shows that the metric laid out the file.
    EXPECT_EQ(out.interval, 900000u);
    EXPECT_EQ(out.values, (std::map<u64, double>{{t0, 2.0}}));
    // Seventy seconds take the report past its next attempt to open the source. It then counts the
    // one value the metric has stored that day.
    for (int i = 0; i < 70; i++) Turn(r, t0 + 16 * kMin, 1000);
    json_t* o = Output(r);
    EXPECT_EQ(Value(Row(o, 0), 0), 1.0);
    json_decref(o);
}

}  // namespace
