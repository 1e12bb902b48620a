/*
 * Checks a byte store kept in a single file, reading the file back separately to see what really
 * reached the disk. The record holds the stream, the path and a known size, and that size may
 * differ from the real one: reads are cut at it, writes past it and Format move it, and a read
 * starting at or beyond it looks at the file again. Initialize returns 1 for a new or empty file
 * and 0 for one with content; reads and writes return a byte count or a negative code.
 */
#include "VanuCore/Libs/FileEEPROM.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

// Runs from 1 to 251 and never yields 0, so a zero found in a file or buffer was written by the
// store. The period of 251 also exposes data read from an offset that is wrong by a power of two.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(i % 251 + 1);
    return s;
}

class FileEEPROMTest : public TempFolderTest {
protected:
    // Closes the store before the base class does its own clean-up. Some tests have disposed of
    // the record already, so disposing twice has to work.
    void TearDown() override {
        FileEEPROM_Dispose(&e_);
        TempFolderTest::TearDown();
    }
    // Captures what opening prints, so log_ holds the text of the latest call only. A test that
    // opens by other means has to capture the output itself.
    int Open(const char* path = "store.dat") {
        testing::internal::CaptureStdout();
        const int rc = FileEEPROM_Initialize(&e_, path);
        log_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // Zeroed, because TearDown disposes of it even in a test that never opens it.
    FileEEPROM e_ = {};
    std::string log_;
};

TEST_F(FileEEPROMTest, InitializeReportsNewEmptyOrFilledFile) {
    struct Case {
        const char* content;  // null: no file
        int result;
    };
    const Case cases[] = {{nullptr, 1}, {"", 1}, {"abc", 0}};
    for (const auto& c : cases) {
        // Each case starts without the file, so nothing is left from the one before.
        unlink("store.dat");
        if (c.content != nullptr) {
            ASSERT_TRUE(WriteWholeFile("store.dat", c.content));
        }
        EXPECT_EQ(Open(), c.result) << (c.content ? c.content : "(missing)");
        EXPECT_EQ(access("store.dat", F_OK), 0);
        // Opening creates a missing file but must not change existing content.
        EXPECT_EQ(ReadWholeFile("store.dat"), c.content ? c.content : "");
        FileEEPROM_Dispose(&e_);
    }
}

TEST_F(FileEEPROMTest, OpenLogsTheNormalisedPathAndSize) {
    ASSERT_TRUE(WriteWholeFile("store.dat", Pattern(300)));
    // The doubled slash is reduced to one while the leading "./" stays, as the expected log lines
    // show.
    ASSERT_EQ(Open(".//store.dat"), 0);
    EXPECT_NE(log_.find("FileEEPROM_Open: ./store.dat\r\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("FileEEPROM_Open(./store.dat): Size 300 bytes\r\n"), std::string::npos) << log_;
    EXPECT_EQ(FileEEPROM_Open(&e_), 0);  // already open
}

TEST_F(FileEEPROMTest, DescriptorIsCloseOnExec) {
    ASSERT_EQ(Open(), 1);
    // Without this flag a program started through exec would inherit the open store.
    const int flags = fcntl(fileno(e_.file), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST_F(FileEEPROMTest, OpenNeverTruncatesAnExistingFile) {
    // A file the process may not write: the open fails (or, for root, succeeds)
    // but the content stays whole either way.
    const std::string content = Pattern(64);
    ASSERT_TRUE(WriteWholeFile("store.dat", content));
    ASSERT_EQ(chmod("store.dat", 0444), 0);
    const int rc = Open();
    // Permission bits don't stop root, whose open succeeds and finds content (0). Any other user
    // gets -2.
    EXPECT_EQ(rc, getuid() == 0 ? 0 : -2);
    FileEEPROM_Dispose(&e_);
    EXPECT_EQ(ReadWholeFile("store.dat"), content);
}

TEST_F(FileEEPROMTest, InitializeFailsInMissingFolder) {
    EXPECT_EQ(Open("no/such/folder/store.dat"), -2);
    EXPECT_NE(log_.find("Failed to open no/such/folder/store.dat"), std::string::npos) << log_;
    // A failed Initialize leaves no path in the record.
    EXPECT_EQ(e_.path, nullptr);

    // A marker address that is never dereferenced: finding it unchanged shows that a failure does
    // not touch the caller's pointer.
    FileEEPROM* p = reinterpret_cast<FileEEPROM*>(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FileEEPROM_InitializePtr("no/such/folder/store.dat", &p), -2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, reinterpret_cast<FileEEPROM*>(1));
}

TEST_F(FileEEPROMTest, InitializePtrHandsOutRecordAndDisposePtrClearsIt) {
    FileEEPROM* p = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(FileEEPROM_InitializePtr("store.dat", &p), 1);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(FileEEPROM_Write(p, 0, "x", 1), 1);
    FileEEPROM_DisposePtr(&p);
    EXPECT_EQ(p, nullptr);
    FileEEPROM_DisposePtr(&p);  // null allowed
    EXPECT_EQ(ReadWholeFile("store.dat"), "x");
}

TEST_F(FileEEPROMTest, WritePastTheEndFillsTheGapWithZeros) {
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(FileEEPROM_Write(&e_, 100, "ABCD", 4), 4);
    // 100 bytes of gap plus 4 written.
    EXPECT_EQ(e_.size, 104u);
    EXPECT_EQ(ReadWholeFile("store.dat"), std::string(100, '\0') + "ABCD");
}

TEST_F(FileEEPROMTest, WriteWithNullDataWritesZeros) {
    ASSERT_TRUE(WriteWholeFile("store.dat", std::string(50, '\xff')));
    ASSERT_EQ(Open(), 0);
    // Null data is a request for zeros, not an error. The five 0xff bytes on either side show that
    // exactly 40 bytes were changed.
    EXPECT_EQ(FileEEPROM_Write(&e_, 5, nullptr, 40), 40);
    EXPECT_EQ(ReadWholeFile("store.dat"), std::string(5, '\xff') + std::string(40, '\0') + std::string(5, '\xff'));
}

TEST_F(FileEEPROMTest, ReadIsCutAtTheKnownEndAndZeroFilled) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(FileEEPROM_Write(&e_, 100, "ABCD", 4), 4);
    u8 buffer[8];
    // A non-zero fill, so the zeros expected behind the data must come from the read.
    memset(buffer, 0xAA, sizeof(buffer));
    // The known size is 104, so of the 8 bytes asked for from 100 only 4 exist. The count covers
    // these, and the rest of the buffer is zeroed.
    EXPECT_EQ(FileEEPROM_Read(&e_, 100, buffer, 8), 4);
    const u8 expected[8] = {'A', 'B', 'C', 'D', 0, 0, 0, 0};
    EXPECT_EQ(memcmp(buffer, expected, 8), 0);
}

TEST_F(FileEEPROMTest, ReadAtTheEndRefreshesSizeAfterAnotherWriterAppends) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(FileEEPROM_Write(&e_, 100, "ABCD", 4), 4);
    u8 buffer[8];
    memset(buffer, 0xAA, sizeof(buffer));
    // Offset 104 is the end itself: no byte can be read, yet the buffer is still cleared.
    EXPECT_EQ(FileEEPROM_Read(&e_, 104, buffer, 8), -2);
    for (u8 b : buffer) EXPECT_EQ(b, 0);
    {
        // Appends through a second stream that the store knows nothing of. The block closes it,
        // which flushes the bytes before the next read.
        std::ofstream out("store.dat", std::ios::binary | std::ios::app);
        out << "wxyz";
    }
    // Starting at the known end makes the store look up the real size, which is now 104 + 4 = 108.
    EXPECT_EQ(FileEEPROM_Read(&e_, 104, buffer, 8), 4);
    EXPECT_EQ(std::string((const char*)buffer, 8), std::string("wxyz\0\0\0\0", 8));
    EXPECT_EQ(e_.size, 108u);
}

TEST_F(FileEEPROMTest, FormatShortensKnownSizeUntilAReadPastIt) {
    const std::string content = Pattern(1000);
    ASSERT_TRUE(WriteWholeFile("store.dat", content));
    ASSERT_EQ(Open(), 0);
    // Zeroes the first 52 bytes and lowers the known size to 52, but the file keeps its 1000
    // bytes.
    EXPECT_EQ(FileEEPROM_Format(&e_, 0, 52), 0);
    EXPECT_EQ(e_.size, 52u);

    u8 buffer[20];
    // Cut at the known size: 52 - 40 = 12, although the file has more bytes there.
    EXPECT_EQ(FileEEPROM_Read(&e_, 40, buffer, 20), 12);
    for (int i = 0; i < 20; i++) EXPECT_EQ(buffer[i], 0) << i;

    // Offset 60 lies beyond 52, so the size is looked up again and goes back to 1000. The old
    // bytes past the formatted part are readable once more.
    EXPECT_EQ(FileEEPROM_Read(&e_, 60, buffer, 20), 20);
    EXPECT_EQ(e_.size, 1000u);
    EXPECT_EQ(std::string((const char*)buffer, 20), content.substr(60, 20));
    EXPECT_EQ(ReadWholeFile("store.dat"), std::string(52, '\0') + content.substr(52));
}

TEST_F(FileEEPROMTest, WriteInsideALongerFileKeepsTheKnownSize) {
    std::string content = Pattern(1000);
    ASSERT_TRUE(WriteWholeFile("store.dat", content));
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(FileEEPROM_Write(&e_, 10, "ABCD", 4), 4);
    // The write ends at 14, well inside the file, so it must not pull the known size down.
    EXPECT_EQ(e_.size, 1000u);
    content.replace(10, 4, "ABCD");
    u8 buffer[100];
    EXPECT_EQ(FileEEPROM_Read(&e_, 0, buffer, 100), 100);
    EXPECT_EQ(std::string((const char*)buffer, 100), content.substr(0, 100));
}

TEST_F(FileEEPROMTest, WritesAndReadsSurviveReopening) {
    ASSERT_EQ(Open(), 1);
    const std::string a = Pattern(300);
    ASSERT_EQ(FileEEPROM_Write(&e_, 0, a.data(), (u32)a.size()), 300);
    // Overwrites bytes 250 to 253 without changing the length.
    ASSERT_EQ(FileEEPROM_Write(&e_, 250, "tail", 4), 4);
    FileEEPROM_Close(&e_);
    EXPECT_EQ(e_.file, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FileEEPROM_Open(&e_), 0);
    testing::internal::GetCapturedStdout();
    // Opening again takes the size from the file.
    EXPECT_EQ(e_.size, 300u);
    char buffer[300];
    ASSERT_EQ(FileEEPROM_Read(&e_, 0, buffer, 300), 300);
    std::string expected = a;
    expected.replace(250, 4, "tail");
    EXPECT_EQ(std::string(buffer, 300), expected);
}

// A full device takes every fwrite into the stream buffer and refuses the bytes
// only when they are flushed: that refusal is the write's failure.
TEST_F(FileEEPROMTest, WritesThatCannotBeFlushedFail) {
    if (access("/dev/full", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ASSERT_EQ(Open("/dev/full"), 1);
    EXPECT_EQ(FileEEPROM_Write(&e_, 0, "abcd", 4), -2);
    // Writing zeros has to report the refused flush just as writing data does.
    EXPECT_EQ(FileEEPROM_Write(&e_, 0, nullptr, 40), -2);
    EXPECT_EQ(FileEEPROM_Format(&e_, 0, 52), -2);
}

TEST_F(FileEEPROMTest, EveryOperationOnAClosedStoreFails) {
    ASSERT_EQ(Open(), 1);
    FileEEPROM_Close(&e_);
    u8 buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(FileEEPROM_Read(&e_, 0, buffer, 4), -1);
    // A closed store is refused before the buffer is cleared, unlike a read at the end of an open
    // one.
    EXPECT_EQ(buffer[0], 1);  // untouched
    EXPECT_EQ(FileEEPROM_Format(&e_, 0, 4), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FileEEPROM_Write(&e_, 0, "abcd", 4), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("FileEEPROM_Write failed: File not opened!\r\n"),
              std::string::npos);
    FileEEPROM_Flush(&e_);  // no effect, no crash
    EXPECT_EQ(ReadWholeFile("store.dat"), "");
}

}  // namespace
