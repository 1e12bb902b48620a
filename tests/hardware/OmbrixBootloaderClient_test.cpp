/*
 * Checks the parsing of firmware images and heartbeats on their own, then drives the update client
 * through its states against a simulated board. A heartbeat moves an idle client to Starting; each
 * pass then lets it work, carries at most one command to the peer and the answer back, and moves a
 * hand-kept clock, so long timeouts cost no real time. The client and the tests share info_, which
 * heartbeats fill and some tests set directly. An image must be placed before the first pass, or
 * the client turns to downloading. Tests that loop over cases set the state back to Idle, since a
 * heartbeat is acted on only there.
 */
#include "VanuCore/hardware/OmbrixBootloaderClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "VanuCore/net/OTA.h"
#include "tests/hardware/BootloaderKit.h"
#include "tests/support/TestSupport.h"

using namespace bootkit;

namespace {

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// Must agree with FixedTarget, which asks for version 12, and with the image that a default
// ImageSpec builds.
constexpr const char* kLocalImage = "HW/IOB_v3_stable_develop_12.qfw";

// The client on a manual clock, its board info, and the bootloader peer; no HTTP
// (the image waits in the folder and the board asks for a fixed version).
class BootloaderTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The URL points at the machine itself, so a download started by mistake fails here and
        // does not go out to a server.
        ASSERT_EQ(OmbrixBootloaderClient_Initialize("HW", "https://127.0.0.1:1/VanuController/firmware2", nullptr,
                                                    nullptr, &info_, &client_),
                  0);
    }
    void TearDown() override {
        OmbrixBootloaderClient_Dispose(client_);
        TempFolderTest::TearDown();
    }
    // The path does not follow the spec: an image with another release or version still lands
    // under the expected name, which the mismatch test needs.
    void PlaceImage(const ImageSpec& spec, const char* path = kLocalImage) {
        const Bytes b = BuildImage(spec);
        ASSERT_TRUE(WriteWholeFile(path, std::string(b.begin(), b.end())));
    }
    void Beat(const Heartbeat& h) {
        BoardMessage m("Heartbeat", HeartbeatBody(h));
        OmbrixBootloaderClient_MessageReceived(client_, &m.m, now_);
    }
    // One pass of the link: work, then at most one command to the peer and its answer.
    void Pass(u64 stepMS = 10) {
        OmbrixBootloaderClient_Work(client_, now_);
        // Uses the same time as the work above; the clock moves only after the answer is in, so a
        // step never makes an answer late.
        Exchange(client_, &peer_, now_);
        now_ += stepMS;
    }
    // Passes until the state is reached (true) or the bound runs out.
    bool RunUntil(i32 state, u32 passes = 200000, u64 stepMS = 10) {
        // The state is tested before each pass, so nothing moves if it is already reached. The
        // default bound is 200000 passes of 10 ms, or 2000 s on the client's clock.
        for (u32 i = 0; i < passes; i++) {
            if (client_->state == state) return true;
            Pass(stepMS);
        }
        return client_->state == state;
    }
    // Running 11 with target 12 makes an update due, and a fixed target spares the client the
    // version list.
    Heartbeat FixedTarget() {
        Heartbeat h;
        h.fwVersion = 11;
        h.fwTarget = 12;
        return h;
    }

    OmbrixBootloader_HWInfo info_{};
    OmbrixBootloaderClient* client_ = nullptr;
    BootloaderPeer peer_;
    u64 now_ = 1000;
};

TEST(OmbrixBootloaderImage, ParsesTheLayoutAndRefusesWhatBreaksIt) {
    ImageSpec good;
    good.lines = NumberedLines(5, 16);
    // As the cases below rebuild it: bytes 0 to 15 are an MD5, 16 to 19 hold N, the number of
    // bytes after it, and the hash covers everything from byte 20 on.
    const Bytes valid = BuildImage(good);
    struct Case {
        const char* what;
        Bytes bytes;
        // The codes follow the order of the checks: -1 too short, -2 size against N, -3 hash, -4
        // fields, -5 a line past the end, -6 line count. A case for a later code must therefore
        // pass the earlier checks.
        int rc;
    };
    std::vector<Case> cases;
    cases.push_back({"valid", valid, 0});
    Bytes flipped = valid;
    flipped[40] ^= 0x01;
    cases.push_back({"a byte changed after the hash", flipped, -3});
    Bytes badHash = valid;
    badHash[0] ^= 0x80;
    cases.push_back({"the hash itself changed", badHash, -3});
    // 23 bytes are one short of hash, N and compile time together (16 + 4 + 4).
    cases.push_back({"shorter than the fixed fields", Bytes(valid.begin(), valid.begin() + 23), -1});
    cases.push_back({"cut short (N says more)", Bytes(valid.begin(), valid.end() - 1), -2});
    Bytes longer = valid;
    longer.push_back(0);
    cases.push_back({"bytes after the end (N says less)", longer, -2});
    cases.push_back({"empty", Bytes{}, -1});
    {
        ImageSpec s = good;
        // Only the header's count changes. BuildImage hashes the result, so the hash check passes
        // and the count is what fails.
        s.lineCountDelta = 1;
        cases.push_back({"header counts a line more than the file holds", BuildImage(s), -6});
        s.lineCountDelta = -1;
        cases.push_back({"header counts a line less", BuildImage(s), -6});
    }
    {
        ImageSpec s = good;
        s.modelID = 0;
        cases.push_back({"model id 0", BuildImage(s), -4});
        s = good;
        s.fwVersion = 0;
        cases.push_back({"version 0", BuildImage(s), -4});
        s = good;
        // A header that counts no lines is refused with the fields, before any line is walked.
        s.lines.clear();
        cases.push_back({"no lines", BuildImage(s), -4});
    }
    {
        // A line whose length runs into the last ten bytes: rebuilt with a valid hash.
        ImageSpec s = good;
        s.lines.back().resize(20);
        Bytes b = BuildImage(s);
        // The last line is one length byte and 20 data bytes, followed by the ten-byte trailer, so
        // its length byte sits 21 bytes before the trailer.
        const size_t lastLength = b.size() - 10 - 21;
        // A length of 25 instead of 20 reaches 5 bytes into the trailer but still ends inside the
        // file, so a check against the file's end alone would miss it.
        b[lastLength] = 25;
        // Skips the 16 bytes of hash and 4 of N. N stays right, as the size has not changed;
        // without a new hash the case would stop at -3.
        Bytes body(b.begin() + 20, b.end());
        MD5Context md5;
        MD5_Init(&md5);
        MD5_Update(&md5, body.data(), static_cast<u32>(body.size()));
        MD5_Final(b.data(), &md5);
        cases.push_back({"last line overruns the trailer", b, -5});
    }
    {
        // Texts without their terminator: everything after compileTime is one long text.
        Bytes body;
        AddU32(body, 1);
        // Holds no zero byte, so the search for the first text's end has to stop at the end of the
        // data.
        body.insert(body.end(), 40, 'a');
        // Room for the hash, which MD5_Final fills before N and the body are appended behind it.
        Bytes b(16);
        MD5Context md5;
        MD5_Init(&md5);
        MD5_Update(&md5, body.data(), static_cast<u32>(body.size()));
        MD5_Final(b.data(), &md5);
        AddU32(b, static_cast<u32>(body.size()));
        b.insert(b.end(), body.begin(), body.end());
        cases.push_back({"unterminated texts", b, -4});
    }
    for (const Case& c : cases) {
        OmbrixBootloader_Image img{};
        EXPECT_EQ(OmbrixBootloader_Image_Parse(c.bytes.data(), static_cast<u32>(c.bytes.size()), &img), c.rc)
            << c.what;
    }
    OmbrixBootloader_Image img{};
    ASSERT_EQ(OmbrixBootloader_Image_Parse(valid.data(), static_cast<u32>(valid.size()), &img), 0);
    EXPECT_STREQ(img.release, "develop");
    EXPECT_STREQ(img.modelName, "IOB");
    EXPECT_STREQ(img.swName, "iob-app");
    EXPECT_STREQ(img.build, "production");
    EXPECT_EQ(img.modelID, 3);
    EXPECT_EQ(img.fwVersion, 12u);
    EXPECT_EQ(img.compileTime, 1700000000u);
    EXPECT_EQ(img.lineCount, 5u);
    // lineCount is what the header says and linesCounted what walking the lines found; a valid
    // image has both equal.
    EXPECT_EQ(img.linesCounted, 5u);
    EXPECT_EQ(img.startAddress, 0x08004000u);
    EXPECT_EQ(img.imageLength, 0x1234u);
    EXPECT_EQ(img.crc, 0xBEEF);
    // An offset from the start of the file: the lines end where the ten-byte trailer begins.
    EXPECT_EQ(img.linesEnd, valid.size() - 10);
}

TEST(OmbrixBootloaderHWInfo, ReadsHeartbeatsAndRefusesUnsafeNames) {
    struct Case {
        const char* what;
        // The initializers below run: version, mode, model ID, model name, hardware version, beta
        // flag, firmware version, target, release.
        Heartbeat h;
        int cut;  // bytes removed from the end
        // -1 means the body has another version, is cut short or holds a text that is too long. -2
        // means a text was read but cannot serve as a part of a path: a slash, "..", a question
        // mark or an empty release.
        int rc;
        u8 mode;
        const char* release;
    } cases[] = {
        {"firmware mode", Heartbeat{}, 0, 0, 2, "develop"},
        {"bootloader mode takes no target or release", Heartbeat{1, 1, 3, "IOB", 1, 0, 5, 0, ""}, 0, 0, 1, "stable"},
        {"mode 7 is stored as 0", Heartbeat{1, 7, 3, "IOB", 1, 0, 5, 0, ""}, 0, 0, 0, "stable"},
        {"version 2", Heartbeat{2, 2, 3, "IOB", 1, 0, 5, 0, "develop"}, 0, -1, 9, ""},
        {"release cut short", Heartbeat{}, 1, -1, 9, ""},
        {"fwVersion cut short", Heartbeat{1, 1, 3, "IOB", 1, 0, 5, 0, ""}, 1, -1, 9, ""},
        {"model name of 33 characters", Heartbeat{1, 2, 3, std::string(33, 'M'), 1, 0, 5, 0, "develop"}, 0, -1, 9,
         ""},
        {"release of 17 characters", Heartbeat{1, 2, 3, "IOB", 1, 0, 5, 0, std::string(17, 'r')}, 0, -1, 9, ""},
        {"model name with a slash", Heartbeat{1, 2, 3, "a/b", 1, 0, 5, 0, "develop"}, 0, -2, 9, ""},
        {"release climbing up", Heartbeat{1, 2, 3, "IOB", 1, 0, 5, 0, ".."}, 0, -2, 9, ""},
        {"release with a query", Heartbeat{1, 2, 3, "IOB", 1, 0, 5, 0, "x?y"}, 0, -2, 9, ""},
        {"empty release", Heartbeat{1, 2, 3, "IOB", 1, 0, 5, 0, ""}, 0, -2, 9, ""},
    };
    for (const Case& c : cases) {
        OmbrixBootloader_HWInfo info{};
        info.mode = 9;  // untouched on refusal
        Bytes body = HeartbeatBody(c.h);
        // Cuts whatever field comes last: the release in firmware mode, the firmware version in
        // bootloader mode, which sends nothing after it.
        body.resize(body.size() - static_cast<size_t>(c.cut));
        EXPECT_EQ(OmbrixBootloader_HWInfo_Read(&info, body.data(), static_cast<u32>(body.size())), c.rc) << c.what;
        EXPECT_EQ(info.mode, c.mode) << c.what;
        EXPECT_STREQ(info.fwRelease, c.release) << c.what;
    }
    OmbrixBootloader_HWInfo info{};
    // 32 and 16 characters are the longest names accepted; the table above refuses 33 and 17. The
    // numbers have four different bytes each, so a wrong byte order would show.
    Heartbeat h{1, 2, 7, std::string(32, 'M'), 4, 1, 0x01020304, 0x0A0B0C0D, std::string(16, 'r')};
    const Bytes body = HeartbeatBody(h);
    ASSERT_EQ(OmbrixBootloader_HWInfo_Read(&info, body.data(), static_cast<u32>(body.size())), 0);
    EXPECT_EQ(info.modelID, 7);
    EXPECT_EQ(std::string(info.modelName), h.modelName);
    EXPECT_EQ(info.hwVersion, 4);
    EXPECT_EQ(info.hwBeta, 1);
    EXPECT_EQ(info.fwVersion, 0x01020304u);
    EXPECT_EQ(info.fwTarget, 0x0A0B0C0Du);
    EXPECT_EQ(std::string(info.fwRelease), h.fwRelease);
}

TEST_F(BootloaderTest, HeartbeatsStartAnUpdateOnlyWhenOneIsDue) {
    struct Case {
        const char* what;
        u8 mode;
        // A target of 0 asks for the newest version, 1 turns updates off, and other values name
        // the version wanted.
        u32 fwVersion, fwTarget;
        bool starts;
    } cases[] = {
        {"firmware, target equal to the running version", 2, 12, 12, false},
        {"firmware, target differs", 2, 11, 12, true},
        {"firmware, newest wanted", 2, 12, 0, true},
        {"firmware, updates off", 2, 11, 1, false},
        {"bootloader, whatever the version", 1, 12, 12, true},
    };
    for (const Case& c : cases) {
        client_->state = OmbrixBootloaderClient_State_Idle;
        // A bootloader heartbeat carries no target, so the one known before stays in force and has
        // to be set here.
        info_.fwTarget = c.fwTarget;
        Heartbeat h;
        h.mode = c.mode;
        h.fwVersion = c.fwVersion;
        h.fwTarget = c.fwTarget;
        Beat(h);
        EXPECT_EQ(client_->state, c.starts ? OmbrixBootloaderClient_State_Starting : OmbrixBootloaderClient_State_Idle)
            << c.what;
    }
    // Only while idle.
    client_->state = OmbrixBootloaderClient_State_Programing;
    Beat(Heartbeat{1, 1, 3, "IOB", 1, 0, 5, 0, ""});
    EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_Programing);
}

TEST_F(BootloaderTest, StreamsALocalImageLineByLineAndEndsIdle) {
    ImageSpec spec;
    spec.lines = NumberedLines(8, 32);
    spec.lines[3].resize(1);  // lines differ in length
    PlaceImage(spec);
    Beat(FixedTarget());
    ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Restarting));
    EXPECT_EQ(client_->latest, 12u);
    EXPECT_TRUE(peer_.wellFormed);
    EXPECT_EQ(peer_.eraseCount, 1u);
    EXPECT_EQ(peer_.flash, spec.lines);
    // One erase, eight lines and one verify make ten commands. The check also guards the indexing
    // below, which goes up to 9.
    ASSERT_GE(peer_.received.size(), 10u);
    // Progress sent with each line: lines acknowledged before it, of the file's lines.
    for (size_t i = 0; i < spec.lines.size(); i++) {
        // Eight lines give steps of 12.5: the first line is sent with 0, the third with 25 and the
        // last with 87.5, so 100 is never sent with a line.
        EXPECT_FLOAT_EQ(peer_.received[1 + i].percent, static_cast<float>(i * 100.0 / 8)) << i;
    }
    const auto& verify = peer_.received[1 + spec.lines.size()];
    EXPECT_EQ(verify.method, "Verify");
    EXPECT_EQ(verify.start, spec.startAddress);
    EXPECT_EQ(verify.length, spec.length);
    EXPECT_EQ(verify.crc, spec.crc);
    // A verified image clears the count of attempts, so earlier failures do not add up towards the
    // halt.
    EXPECT_EQ(client_->programAttempts, 0u);
    // "Reboot" repeats every 500 ms until 15 s after the state began, then Idle.
    const u64 began = now_;
    ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Idle));
    // 15 s give or take ten passes of 10 ms.
    EXPECT_GE(now_ - began, 14900u);
    EXPECT_LE(now_ - began, 15100u);
    // 15000 / 500 makes 30 sendings; one more or less depends on how the ends of the period fall.
    EXPECT_GE(peer_.rebootCount, 29u);
    EXPECT_LE(peer_.rebootCount, 31u);
    EXPECT_TRUE(Exists(kLocalImage)) << "the image stays for the next install of the same version";
}

TEST_F(BootloaderTest, RepeatedLinesAdvanceByOneEach) {
    ImageSpec spec;
    spec.lines = NumberedLines(4, 8);
    PlaceImage(spec);
    peer_.ignoreProgramPerLine = 3;  // three "RETRY" repetitions before each answer
    Beat(FixedTarget());
    testing::internal::CaptureStdout();
    // Stops on entering Verify, so the log holds only what was written up to the last line's
    // acknowledgement.
    ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Verify));
    const std::string log = testing::internal::GetCapturedStdout();
    // The index counts acknowledged lines, so after four lines it stands one past the last.
    EXPECT_EQ(client_->lineIndex, 4u);
    EXPECT_EQ(peer_.flash, spec.lines);
    size_t retries = 0;
    for (size_t at = log.find("RETRY"); at != std::string::npos; at = log.find("RETRY", at + 1)) retries++;
    // Four lines with three repetitions each make 12; with the four first sendings, the peer has
    // received 16 programs.
    EXPECT_EQ(retries, 12u);
    u32 programs = 0;
    for (const auto& c : peer_.received) programs += c.method == "Program";
    EXPECT_EQ(programs, 16u);
}

TEST_F(BootloaderTest, AcknowledgementOutsideItsStateIsIgnored) {
    ImageSpec spec;
    spec.lines = NumberedLines(3, 8);
    PlaceImage(spec);
    peer_.ignoreProgramPerLine = 1000000;  // the client answers for the peer below
    Beat(FixedTarget());
    ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Programing));
    // Given by hand in place of the peer's answer. No pass follows, so the client stays in Program
    // while the messages below arrive.
    BoardMessage ack("Programmed");
    OmbrixBootloaderClient_MessageReceived(client_, &ack.m, now_);
    ASSERT_EQ(client_->state, OmbrixBootloaderClient_State_Program);
    ASSERT_EQ(client_->lineIndex, 1u);
    // The list includes a second "Programmed": counting a late or doubled acknowledgement would
    // skip a line that was never written.
    for (const char* method : {"Programmed", "Verified", "Erased", "Bogus"}) {
        BoardMessage m(method);
        OmbrixBootloaderClient_MessageReceived(client_, &m.m, now_);
        EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_Program) << method;
    }
    EXPECT_EQ(client_->lineIndex, 1u);
}

TEST_F(BootloaderTest, EveryWaitingStepTimesOutAfterFifteenSecondsWithoutProgress) {
    struct Case {
        const char* what;
        void (*arrange)(BootloaderPeer&);
        i32 stalled;
    } cases[] = {
        {"erase never answered", [](BootloaderPeer& p) { p.ignoreErase = 1000000; },
         OmbrixBootloaderClient_State_Erasing},
        {"board stops answering mid-stream", [](BootloaderPeer& p) { p.silentAfterLines = 3; },
         OmbrixBootloaderClient_State_Programing},
        {"verify never answered", [](BootloaderPeer& p) { p.neverVerify = true; },
         OmbrixBootloaderClient_State_Veryfing},
    };
    for (const Case& c : cases) {
        ImageSpec spec;
        spec.lines = NumberedLines(6, 8);
        PlaceImage(spec);
        client_->state = OmbrixBootloaderClient_State_Idle;
        client_->error = 0;
        // Only the peer is replaced. The client and its count of attempts carry over, but just two
        // of the three cases get past the erase, which is below the limit of four.
        peer_ = BootloaderPeer{};
        c.arrange(peer_);
        Beat(FixedTarget());
        ASSERT_TRUE(RunUntil(c.stalled)) << c.what;
        // Taken when the waiting state is first seen, which may be a pass after it began; the
        // bounds of 100 ms either way allow for that.
        const u64 since = now_;
        ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_ERRORWAIT)) << c.what;
        EXPECT_EQ(client_->error, OmbrixBootloaderClient_Error_Timeout) << c.what;
        EXPECT_GE(now_ - since, 14900u) << c.what;
        EXPECT_LE(now_ - since, 15100u) << c.what;
        const u64 waiting = now_;
        ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Idle)) << c.what;
        // ERRORWAIT holds for another 15 s before the client is idle again and takes a new
        // heartbeat.
        EXPECT_GE(now_ - waiting, 14900u) << c.what;
        if (c.stalled == OmbrixBootloaderClient_State_Programing) {
            // Three lines were acknowledged before the silence and the index keeps that count: a
            // timeout does not advance it.
            EXPECT_EQ(client_->lineIndex, 3u) << c.what;
        }
    }
}

TEST_F(BootloaderTest, EachAnswerRenewsTheDeadline) {
    ImageSpec spec;
    spec.lines = NumberedLines(5, 8);
    PlaceImage(spec);
    // Every command answered only at its 28th sending, 13.5 s into its step.
    peer_.ignoreErase = 27;
    peer_.ignoreProgramPerLine = 27;
    peer_.ignoreVerify = 27;
    Beat(FixedTarget());
    const u64 began = now_;
    ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Restarting, 400000));
    EXPECT_EQ(peer_.flash, spec.lines);
    EXPECT_EQ(client_->error, 0u);
    // Erase, five lines and verify are seven steps of about 13.5 s each. The total is far beyond
    // 15 s, so the limit must apply to a step and not to the whole update.
    EXPECT_GT(now_ - began, 7 * 13000u);
}

TEST_F(BootloaderTest, FourFailedAttemptsHaltProgramming) {
    ImageSpec spec;
    spec.lines = NumberedLines(2, 8);
    PlaceImage(spec);
    // The erase and each line succeed and only the verify fails, so every round counts as a full
    // attempt.
    peer_.neverVerify = true;
    for (int attempt = 1; attempt <= 4; attempt++) {
        Beat(FixedTarget());
        ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Veryfing)) << attempt;
        // The count grows across rounds: passing through the error wait and Idle does not clear
        // it.
        EXPECT_EQ(client_->programAttempts, static_cast<u32>(attempt));
        ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Idle)) << attempt;
    }
    // The fifth round begins like the others; the limit is applied only after the erase has been
    // answered.
    Beat(FixedTarget());
    ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_SPRCHALT));
    EXPECT_EQ(peer_.eraseCount, 5u) << "the fifth erase was answered, then programming halted";
    EXPECT_EQ(OmbrixBootloaderClient_IsTransferring(client_), 0) << "the link pushes values again";
    // 2000 passes of 100 ms are 200 s, well past the 15 s after which the other waiting states
    // end.
    for (int i = 0; i < 2000; i++) Pass(100);
    Beat(FixedTarget());
    Pass();
    EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_SPRCHALT) << "nothing leaves it";
}

TEST_F(BootloaderTest, ALocalImageThatDoesNotFitTheBoardIsRemovedAndFetchedAgain) {
    struct Case {
        const char* what;
        // Each change makes the image disagree with the board or with itself while the file keeps
        // the expected name, so the client has to look inside.
        void (*change)(ImageSpec&);
        const char* log;
    } cases[] = {
        {"release", [](ImageSpec& s) { s.release = "stable"; }, "Release mismatch! stable != develop"},
        {"model name", [](ImageSpec& s) { s.modelName = "IOC"; }, "Model name mismatch! IOC != IOB"},
        {"model id", [](ImageSpec& s) { s.modelID = 4; }, "Model ID mismatch! 4 != 3"},
        {"build", [](ImageSpec& s) { s.build = "beta"; }, "Build mismatch! beta != production"},
        {"version", [](ImageSpec& s) { s.fwVersion = 13; }, "Version mismatch! 13 != 12"},
        {"hash", [](ImageSpec&) {}, "OmbrixBootloaderClient: Hash error!"},
        {"line count", [](ImageSpec& s) { s.lineCountDelta = 2; }, "Failed to read data from update file!"},
    };
    for (const Case& c : cases) {
        ImageSpec spec;
        spec.lines = NumberedLines(3, 8);
        c.change(spec);
        PlaceImage(spec);
        // BuildImage gives a hash that fits, so this case has to damage the file after it is
        // written. Byte 30 lies in the hashed part.
        if (std::string(c.what) == "hash") {
            std::string bytes = ReadWholeFile(kLocalImage);
            bytes[30] ^= 1;
            ASSERT_TRUE(WriteWholeFile(kLocalImage, bytes));
        }
        client_->state = OmbrixBootloaderClient_State_Idle;
        Beat(FixedTarget());
        testing::internal::CaptureStdout();
        // Works the client without the peer and stops on reaching DownloadFirmware, before that
        // state is worked and could start a request.
        for (int i = 0; i < 3 && client_->state != OmbrixBootloaderClient_State_DownloadFirmware; i++) {
            OmbrixBootloaderClient_Work(client_, now_);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_DownloadFirmware) << c.what;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        EXPECT_NE(log.find("Removing file and downloading it again."), std::string::npos) << c.what;
        // The file must be gone, or the next attempt would find the same image and refuse it
        // again.
        EXPECT_FALSE(Exists(kLocalImage)) << c.what;
        EXPECT_EQ(peer_.eraseCount, 0u) << c.what;
    }
}

TEST_F(BootloaderTest, BetaBoardsTakeBetaBuildsUnderTheirOwnName) {
    // Filled by hand because the path is asked for before any heartbeat has arrived.
    info_.hwBeta = 1;
    info_.modelID = 3;
    snprintf(info_.modelName, sizeof(info_.modelName), "IOB");
    snprintf(info_.fwRelease, sizeof(info_.fwRelease), "develop");
    // The path takes its version from the client and the rest from the board info.
    client_->latest = 12;
    EXPECT_STREQ(OmbrixBootloaderClient_GetQWFPath(client_, &info_), "HW/IOB_v3_beta_develop_12.qfw");
    ImageSpec spec;
    spec.lines = NumberedLines(2, 4);
    spec.build = "beta";
    // A beta board has "beta" in both the file name and the image's build, unlike other boards,
    // whose "stable" file holds a "production" build.
    PlaceImage(spec, "HW/IOB_v3_beta_develop_12.qfw");
    Heartbeat h = FixedTarget();
    h.hwBeta = 1;
    Beat(h);
    ASSERT_TRUE(RunUntil(OmbrixBootloaderClient_State_Restarting));
    EXPECT_EQ(peer_.flash, spec.lines);
}

TEST_F(BootloaderTest, NoUpdateWithoutAModelOrWithUpdatesOff) {
    struct Case {
        const char* what;
        Heartbeat h;
        const char* log;
    } cases[] = {
        {"no model name", Heartbeat{1, 2, 3, "", 1, 0, 11, 0, "develop"}, "Cannot update firmware! No model name set!"},
        {"bootloader with updates off", Heartbeat{1, 1, 3, "IOB", 1, 0, 11, 0, ""}, "Firmware update disabled."},
    };
    for (const Case& c : cases) {
        client_->state = OmbrixBootloaderClient_State_Idle;
        // The bootloader heartbeat carries no target, so the 1 that turns updates off must already
        // be in the board info.
        info_.fwTarget = std::string(c.what) == "no model name" ? 0 : 1;
        Beat(c.h);
        testing::internal::CaptureStdout();
        // An empty model name passes the heartbeat's own checks, so both refusals come only once
        // the client works in Starting. A few passes bring it back to Idle without a request.
        for (int i = 0; i < 4; i++) OmbrixBootloaderClient_Work(client_, now_);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_Idle) << c.what;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << log;
        EXPECT_EQ(client_->pending, nullptr) << c.what;
    }
}

TEST(OmbrixBootloaderBaseURL, FollowsTheFirmwareServiceSetting) {
    char url[256];
    // The setting ends in a slash; the joined address below must not have two in a row.
    ASSERT_EQ(OTA_SetBaseURL("https://fw.example.org:8443/base/"), 0);
    ASSERT_EQ(OmbrixBootloaderClient_BaseURL(url, sizeof(url)), 0);
    EXPECT_STREQ(url, "https://fw.example.org:8443/base/VanuController/firmware2");
    // A buffer that is too small gives an error, not a shortened address.
    EXPECT_EQ(OmbrixBootloaderClient_BaseURL(url, 10), -1);
    // The setting belongs to the whole process, so the default is put back for later tests.
    OTA_SetBaseURL(OTA_DefaultBaseURL);
}

TEST_F(BootloaderTest, UnknownTargetVersionIsAnError) {
    client_->latest = 0;
    // Entered directly, since a heartbeat with a fixed target would set the version. With 0 there
    // is no file to ask for.
    client_->state = OmbrixBootloaderClient_State_DownloadFirmware;
    OmbrixBootloaderClient_Work(client_, now_);
    EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_ERROR);
    EXPECT_EQ(client_->error, OmbrixBootloaderClient_Error_NoTarget);
}

}  // namespace
