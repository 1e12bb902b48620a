// The board link with its bootloader client: messages of function "OMB-BTL" go to
// the client, the client sends first, and while it streams an image (Erase to
// Restarting) nothing else leaves the link. The board's bootloader is played from
// the message table: a heartbeat, then an answer to each command. The image is
// built from the firmware file layout and put where the client looks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/MD5.h"
#include "tests/hardware/BoardFixture.h"

namespace board_test {
namespace {

// A firmware file: MD5 of what follows the length field, N, the header, the lines,
// then start address, length and crc.
Bytes Image(const std::vector<Bytes>& lines, const std::string& release, const std::string& model, u8 modelID,
            u32 version, const std::string& build) {
    Bytes rest;
    AddU32(rest, 1700000000);
    for (const std::string& text : {release, model, std::string("sw")}) {
        rest.insert(rest.end(), text.begin(), text.end());
        rest.push_back(0);
    }
    rest.push_back(modelID);
    AddU32(rest, version);
    rest.insert(rest.end(), build.begin(), build.end());
    rest.push_back(0);
    AddU32(rest, static_cast<u32>(lines.size()));
    for (const Bytes& l : lines) {
        rest.push_back(static_cast<u8>(l.size()));
        rest.insert(rest.end(), l.begin(), l.end());
    }
    AddU32(rest, 0x08004000);
    AddU32(rest, 0x1234);
    AddU16(rest, 0xBEEF);
    MD5Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, rest.data(), static_cast<u32>(rest.size()));
    u8 digest[16];
    MD5_Final(digest, &md5);
    Bytes file(digest, digest + 16);
    AddU32(file, static_cast<u32>(rest.size()));
    file.insert(file.end(), rest.begin(), rest.end());
    return file;
}

class HardwareBootloaderTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        HWFS_MakeDir(&fs_, "/PIO");
        WriteFile("/PIO/0.pio", PioRecord(100, 3, 0, 2, "DO0", TypePart(3)));
        // A fixed firmware target: no list request, the image in the folder is used.
        WriteFile("/device", Settings(5000, 1, 7, "develop"));
        Open();
        if (hw_->bootloader == nullptr) GTEST_SKIP() << "the bootloader client is not built in";
        lines_ = {Bytes(16, 0x11), Bytes(16, 0x22), Bytes(5, 0x33)};
        Folder_Create("HW");
        // The board in its bootloader reports release "stable": the file's name and its release follow.
        ASSERT_TRUE(WriteWholeFile("HW/IOB-1_v3_stable_stable_7.qfw",
                                   ToString(Image(lines_, "stable", "IOB-1", 3, 7, "production"))));
        out_ = Hardware_GetPeripheral(hw_, 0);
        ASSERT_EQ(Peripheral_TakeOwnership(out_, nullptr, this), 0);
    }
    void TearDown() override {
        if (out_ != nullptr) Peripheral_ReleaseOwnership(out_, nullptr, this);
        BoardTest::TearDown();
    }
    static std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }
    void Boot(const char* method, const Bytes& body = {}) {
        Deliver(ComMessage_Type_NONE, method, body, nullptr, "OMB-BTL");
    }
    void Heartbeat() {
        Bytes b{1, 1, 3};  // version 1, bootloader mode, model 3
        for (char c : std::string("IOB-1")) b.push_back(static_cast<u8>(c));
        b.insert(b.end(), {0, 2, 0});  // hardware 2, not beta
        AddU32(b, 5);
        Boot("Heartbeat", b);
    }
    void SetOutput(u8 v) {
        const ComValue c = V(v ? "BOOL(True)" : "BOOL(False)");
        Peripheral_SetValue(out_, &c);
    }
    // What left the link: bootloader commands, and value pushes and requests (the
    // session's own keep-alive services are neither).
    void Sort(const std::vector<Sent>& sent, std::vector<Sent>* boot, std::vector<Sent>* other) {
        for (const Sent& s : sent) {
            if (s.function == "OMB-BTL") boot->push_back(s);
            else if (s.type == ComMessage_Type_NONE || s.type == ComMessage_Type_Request) other->push_back(s);
        }
    }

    std::vector<Bytes> lines_;
    Peripheral* out_ = nullptr;
};

TEST_F(HardwareBootloaderTest, StreamsTheImageAndSendsNothingElseMeanwhile) {
    Heartbeat();
    Step(100);
    std::vector<Sent> boot;
    std::vector<Sent> other;
    SetOutput(1);  // a value due for the board, and no "Device" exchange yet
    Step(2000);
    Sort(Pull(), &boot, &other);
    ASSERT_FALSE(boot.empty());
    EXPECT_EQ(boot.front().method, "Erase");
    for (const Sent& s : other) ADD_FAILURE() << "sent during the transfer: " << s.method << " type " << s.type;
    Boot("Erased");
    for (size_t i = 0; i < lines_.size(); i++) {
        Step(10);
        boot.clear();
        other.clear();
        Sort(Pull(), &boot, &other);
        EXPECT_TRUE(other.empty()) << i;
        ASSERT_FALSE(boot.empty()) << i;
        EXPECT_EQ(boot.back().method, "Program") << i;
        // float percent, u8 length, the line as it stands in the image.
        ASSERT_EQ(boot.back().body.size(), 5 + lines_[i].size()) << i;
        EXPECT_EQ(Bytes(boot.back().body.begin() + 5, boot.back().body.end()), lines_[i]) << i;
        Boot("Programmed");
    }
    Step(10);
    boot.clear();
    Sort(Pull(), &boot, &other);
    Step(10);
    Sort(Pull(), &boot, &other);
    ASSERT_FALSE(boot.empty());
    EXPECT_EQ(boot.back().method, "Verify");
    Bytes verify;
    AddU32(verify, 0x08004000);
    AddU32(verify, 0x1234);
    AddU16(verify, 0xBEEF);
    EXPECT_EQ(boot.back().body, verify);
    Boot("Verified");
    Step(20);
    boot.clear();
    other.clear();
    Sort(Pull(), &boot, &other);
    ASSERT_FALSE(boot.empty());
    EXPECT_EQ(boot.back().method, "Reboot");
    EXPECT_TRUE(other.empty());
    // Restarting ends after its 15 s; then the link works as before.
    Step(16000);
    other.clear();
    Sort(Pull(), &boot, &other);
    EXPECT_FALSE(Only(other, ComMessage_Type_Request, "Device").empty());
}

TEST_F(HardwareBootloaderTest, ABootloaderThatStopsAnsweringFreesTheLinkAfterItsDeadline) {
    Heartbeat();
    Step(2000);
    std::vector<Sent> boot;
    std::vector<Sent> other;
    Sort(Pull(), &boot, &other);
    ASSERT_FALSE(boot.empty());
    Boot("Erased");
    Step(10);
    Pull();
    // No "Programmed" comes: the line is repeated, then the step times out.
    Step(14000);
    EXPECT_EQ(Hardware_BootloaderBusy(hw_), 1);
    Step(2000);
    EXPECT_EQ(Hardware_BootloaderBusy(hw_), 0);
    SetOutput(1);
    Step(1000);
    boot.clear();
    other.clear();
    Sort(Pull(), &boot, &other);
    EXPECT_FALSE(Only(other, ComMessage_Type_Request, "Device").empty());
    EXPECT_FALSE(Only(other, ComMessage_Type_NONE).empty());  // the value push
}

}  // namespace
}  // namespace board_test
