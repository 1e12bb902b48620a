/*
 * Checks how the controller downloads and installs an update and which serial port it picks, by
 * calling its functions directly. The install tests work on small files in a temporary folder and
 * read them back to see which program ended up in place. Download tests bring up the state machine
 * worker first and dispose of it last, with the update module or the transfer ended in between.
 * The port test fills and disposes of the global arguments once per case, so no case sees the
 * words of another.
 */
#include "VanuController.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Args.h"
#include "VanuController_Services.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/net/OTA.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "tests/support/TestSupport.h"

namespace {

class ControllerInstall : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_TRUE(WriteWholeFile("VanuController", "old program"));
        ASSERT_TRUE(WriteWholeFile("download.bin", "new program"));
        // The digest covers the same 11 bytes that were written to download.bin, so the two texts
        // and the length must change together.
        MD5Context md5;
        MD5_Init(&md5);
        MD5_Update(&md5, "new program", 11);
        MD5_Final(digest_, &md5);
    }
    u8 digest_[16];
};

TEST_F(ControllerInstall, VerifiedCopyBecomesTheExecutableProgram) {
    EXPECT_EQ(VanuController_Install("download.bin", "VanuController", digest_), 0);
    EXPECT_EQ(ReadWholeFile("VanuController"), "new program");
    struct stat st;
    ASSERT_EQ(stat("VanuController", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(ReadWholeFile("VanuController.tmp"), "old program") << "the old one is kept beside it";
}

// An install that cannot be verified leaves the running program's file in place
// and arms no restart.
TEST_F(ControllerInstall, CopyThatDoesNotVerifyPutsTheOldProgramBack) {
    u8 other[16];
    memcpy(other, digest_, 16);
    // One flipped bit is enough: the file copies well and only the comparison fails, which gives
    // -2, whereas a source that cannot be read gives -1.
    other[0] ^= 1;
    EXPECT_EQ(VanuController_Install("download.bin", "VanuController", other), -2);
    EXPECT_EQ(ReadWholeFile("VanuController"), "old program");
    EXPECT_EQ(VanuController_Install("missing.bin", "VanuController", digest_), -1);
    EXPECT_EQ(ReadWholeFile("VanuController"), "old program");
}

TEST_F(ControllerInstall, DownloadStartRefusesLongURLsAndAFailureFreesTheUpdateModule) {
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(OTA_Initialize(nullptr), 0);
    // 25 characters and 1000 more make 1025.
    const std::string longURL = "https://firmware.example/" + std::string(1000, 'a');
    EXPECT_EQ(VanuController_OTAStart(longURL.c_str(), digest_), -1) << "refused, not cut";
    EXPECT_EQ(access("tmp/software.bin.part", F_OK), -1);

    // Set by hand as if a download were running, so the callback has something to release; left
    // set, they would keep the module marked as busy.
    g_OTA->busy = 1;
    g_OTA->downloading = 1;
    testing::internal::CaptureStdout();
    VanuController_OTAStartCallback(nullptr, SimpleHTTPClient_Event_Error, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("OTA_CheckLatestCallback: HTTP error"), std::string::npos);
    EXPECT_EQ(g_OTA->busy, 0);
    EXPECT_EQ(g_OTA->downloading, 0);
    EXPECT_EQ(g_VanuCore.restartDeadline, 0u);
    OTA_Dispose();
    StateMachineWorker_Dispose();
}

// The image goes into the working folder's tmp/, into a file made there: a link
// planted under the name is removed, never written through.
TEST_F(ControllerInstall, DownloadFileIsMadeAfreshAndNeverThroughALink) {
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(mkdir("tmp", 0755), 0);
    ASSERT_TRUE(WriteWholeFile("victim", "keep me"));
    // A link's target is read from the folder the link is in, so "../victim" inside tmp is the
    // victim file beside it.
    ASSERT_EQ(symlink("../victim", "tmp/software.bin.part"), 0);
    ASSERT_EQ(symlink("../victim", "tmp/software.bin"), 0);
    EXPECT_EQ(VanuController_OTAStart("https://firmware.example/image.bin", digest_), 0);
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat("tmp/software.bin.part", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(lstat("tmp/software.bin", &st), 0);
    EXPECT_EQ(ReadWholeFile("victim"), "keep me");
    // The transfer has only been started, so it is aborted before the worker is disposed of.
    SimpleHTTPClient_AbortAll();
    StateMachineWorker_Dispose();
}

TEST(ControllerTarvoPort, ArgumentPortElseTheDefault) {
    const struct {
        std::vector<std::string> words;
        const char* port;
    } cases[] = {
        {{"VanuController"}, "/dev/ttyUSB0"},
        {{"VanuController", "port=/dev/ttyS1"}, "/dev/ttyS1"},
        {{"VanuController", "port="}, "/dev/ttyUSB0"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        // The pointers lead into c.words, which outlives the Args_Dispose at the end of the round.
        for (const auto& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
        Args_Init(static_cast<int>(argv.size()), argv.data());
        EXPECT_STREQ(VanuController_TarvoPort(), c.port);
        Args_Dispose();
    }
}

}  // namespace
