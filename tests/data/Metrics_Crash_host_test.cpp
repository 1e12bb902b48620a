// A child creates, updates and deletes metrics and reports as fast as it can and is
// killed with SIGKILL at random moments; after each kill every definition and report
// output file parses whole under its own id, and no deleted definition is back.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/MetricsDefinition.h"
#include "VanuCore/data/MetricsEngine.h"
#include "VanuCore/data/ReportDefinition.h"
#include "VanuCore/data/ReportEngine.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "tests/core/RequestKit.h"
#include "tests/support/CrashKit.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKills = 200;

// The id is copied before json_decref, since the pointer aims into the parsed object. A reply that
// is no JSON or has no "id" gives "": jansson's getters and json_decref accept a null object.
std::string IdOf(const std::string& reply) {
    json_t* o = json_loads(reply.c_str(), 0, nullptr);
    const char* id = json_string_value(json_object_get(o, "id"));
    std::string out = id != nullptr ? id : "";
    json_decref(o);
    return out;
}

void Remember(const std::string& id) {
    // Append mode keeps the ids logged by earlier children. The id is logged after its delete was
    // handled, so a kill between the two leaves a deletion unlogged and merely unchecked; logging
    // first would accuse a definition whose delete had not run yet.
    const int fd = open("deleted.log", O_WRONLY | O_APPEND | O_CREAT, 0644);
    const std::string line = id + "\n";
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
    fsync(fd);
    close(fd);
}

template <typename Handle>
std::string Ask(Handle handle, const char* method, const std::string& body) {
    Request r(method, body.c_str(), Trust::Validated);
    handle(&r.m, r.body, &r.reply);
    return r.Reply();
}

[[noreturn]] void ChangeForever(int ready) {
    // Each step checked here leaves with its own exit code: 2 for the redirect, 3 for the
    // managers, 4 for the engines, 7 for the ready byte, and 5 in Remember.
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
    g_SystemTimeMS_IsSet = 1;
    g_VirtualManager_SpawnSession = nullptr;
    if (VirtualManager_Initialize() < 0 || TimeSeriesRegistry_Initialize() < 0) _exit(3);
    MetricsEngine* metrics = nullptr;
    ReportEngine* reports = nullptr;
    if (MetricsEngine_Initialize(&metrics) != 0 || ReportEngine_Initialize(&reports) != 0) _exit(4);
    auto m = [&](ComMessage* msg, json_t* body, json_t** reply) { MetricsEngine_HandleMessage(metrics, msg, body, reply); };
    auto r = [&](ComMessage* msg, json_t* body, json_t** reply) { ReportEngine_HandleMessage(reports, msg, body, reply); };
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(7);
    for (u32 n = 0;; n++) {
        // The pid separates the names of successive children, n those within one child.
        const std::string name = std::to_string(getpid()) + "-" + std::to_string(n);
        const std::string metric = IdOf(Ask(m, "create", R"J({"name":"m)J" + name +
                                                             R"J(","expression":"avg(x)","sources":[{"id":"x","source":"a.b"}],"pad":")J" +
                                                             std::string(200, 'p') + R"J("})J"));
        Ask(m, "update", R"J({"id":")J" + metric + R"J(","expression":"max(x)+1"})J");
        // A seventh definition brings the count to 7 and one delete brings it back to 6. The id is
        // copied into a string first, because the log needs it after the definition has been
        // deleted.
        while (metrics->definitions.count > 6) {
            const std::string first = static_cast<MetricsDefinition*>(LinkedList_GetFirst(&metrics->definitions))->id.text;
            Ask(m, "delete", R"J({"id":")J" + first + R"J("})J");
            Remember(first);
        }
        const std::string report = IdOf(Ask(r, "create", R"J({"name":"r)J" + name +
                                                             R"J(","interval":"daily","periods":30,"sources":[{"id":"e","ts":"11111111-2222-4333-8444-555555555555"}],"columns":[{"expression":"count(e)"}]})J"));
        Ask(r, "update", R"J({"id":")J" + report + R"J(","periods":40})J");
        // Runs while the new report is still listed, before the deletes below, so kills can also
        // land in the report engine's own work.
        ReportEngine_Work(reports);
        while (reports->definitions.count > 6) {
            const std::string first = static_cast<ReportDefinition*>(LinkedList_GetFirst(&reports->definitions))->id.text;
            Ask(r, "delete", R"J({"id":")J" + first + R"J("})J");
            Remember(first);
        }
    }
}

class MetricsCrash : public TempFolderTest {};

// Every ".json" of the folder parses and names the id its file name gives.
int CheckFolder(const char* folder, bool named) {
    int files = 0;
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Skips folders, such as output inside reports, and files with another extension, which
        // are not held to the parse check.
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        files++;
        const std::string text = ReadWholeFile(entry.path().string());
        json_t* o = json_loads(text.c_str(), 0, nullptr);
        // EXPECT lets the loop go on to the other files, and ASSERT would not compile in a
        // function that returns int.
        EXPECT_NE(o, nullptr) << entry.path() << " is torn: " << text.size() << " bytes";
        if (named) {
            EXPECT_EQ(std::string(json_string_value(json_object_get(o, "id")) ?: ""), entry.path().stem().string());
        }
        json_decref(o);
    }
    return files;
}

TEST_F(MetricsCrash, KilledWritersLeaveWholeFilesAndDeletedDefinitionsStayDeleted) {
    int kills = 0;
    int seen = 0;
    CrashKit_KillRepeatedly(
        kKills, 120, ChangeForever,
        [&](int) {
            seen += CheckFolder("metrics", true);
            seen += CheckFolder("reports", true);
            CheckFolder("reports/output", false);
            std::istringstream deleted(ReadWholeFile("deleted.log"));
            std::string id;
            // The log mixes metric and report ids without saying which is which, so each id is
            // looked for in both folders.
            while (std::getline(deleted, id)) {
                EXPECT_FALSE(fs::exists("metrics/" + id + ".json")) << id;
                EXPECT_FALSE(fs::exists("reports/" + id + ".json")) << id;
            }
        },
        &kills);
    EXPECT_GE(kills, kKills);
    // Without this a run that wrote no definition would pass, as CheckFolder gives 0 for a missing
    // or empty folder.
    EXPECT_GT(seen, 0);
}

}  // namespace
