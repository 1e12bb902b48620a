/*
 * Checks the file helpers on real files: opening, bounded reads, strings and typed values, MD5
 * digests, and copying, removing, renaming and atomic replacement. Several failure tests compare
 * the content, the folder entries and the number of open descriptors with the state before the
 * call, so a leaked handle or a leftover temporary file fails them. Two guard classes change the
 * file size limit and the alarm handler of the whole process and restore them in their
 * destructors, so their scope decides which calls are affected. Log lines are checked by running
 * the call inside Capture.
 */
#include "VanuCore/Libs/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<u8>;

class FileTest : public TempFolderTest {};

// Runs the call and returns what it printed to standard output. GoogleTest allows one such capture
// at a time, so these calls must not be nested.
std::string Capture(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

// Lists the names directly inside a folder, files and folders alike, without descending. A set
// makes comparisons independent of the order in which the system returns the entries.
std::set<std::string> Entries(const std::string& path = ".") {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
    return names;
}

// The reference digests for 16384 and 20000 bytes further down depend on this formula, so changing
// it means computing them again.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return s;
}

// The mask can only be read by setting one, so it is set to 0 and put back at once. With a mask of
// 022 the result is 0666 & ~022 = 0644.
unsigned UmaskedDefault() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The failure value 0xFFFF lies outside the nine permission bits, so a missing file can't match an
// expected mode.
unsigned Mode(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 ? (status.st_mode & 0777) : 0xFFFFu;
}

// Makes every write past `bytes` of a file fail (EFBIG) for the life of the guard.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
        // code under test can handle.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        // Lowers only the soft limit. The hard limit stays, so the destructor can raise the soft
        // one again without special rights.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

private:
    // The limits found on entry, for the destructor to restore.
    rlimit old_{};
};

// Interrupts a call still blocked after `seconds` (the handler does nothing and
// SA_RESTART is off, so the call fails with EINTR): a regression fails the test
// instead of hanging it.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        // Saves the previous handler before the alarm is started.
        sigaction(SIGALRM, &action, &old_);
        alarm(seconds);
    }
    ~Watchdog() {
        // Cancels the alarm before the old handler returns; the other way round, a late alarm
        // could reach the default action, which ends the process.
        alarm(0);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
};

TEST_F(FileTest, OpenNormalisesAndClosesOnExec) {
    fs::create_directory("d");
    ASSERT_TRUE(WriteWholeFile("d/f.txt", "abc"));
    FILE* handle = nullptr;
    ASSERT_EQ(File_Open(&handle, "d//f.txt", "rb"), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(fcntl(fileno(handle), F_GETFD) & FD_CLOEXEC, 0);
    File_Close(handle);

    // A marker address that is never dereferenced. It must survive the failed calls, so the handle
    // is written only on success.
    FILE* untouched = reinterpret_cast<FILE*>(0x1);
    EXPECT_EQ(File_Open(&untouched, "missing", "rb"), -1);
    EXPECT_EQ(untouched, reinterpret_cast<FILE*>(0x1));
    EXPECT_EQ(File_Open(&untouched, nullptr, "rb"), -1);
    EXPECT_EQ(File_Open(&untouched, "d/f.txt", nullptr), -1);
    EXPECT_EQ(File_Open(nullptr, "d/f.txt", "rb"), -1);
    File_Close(nullptr);
}

TEST_F(FileTest, SizeRewindsToTheStart) {
    ASSERT_TRUE(WriteWholeFile("f", Pattern(100)));
    ASSERT_TRUE(WriteWholeFile("empty", ""));
    FILE* handle = nullptr;
    ASSERT_EQ(File_Open(&handle, "f", "rb"), 0);
    File_SetPosition(handle, 42);
    EXPECT_EQ(ftell(handle), 42);
    // Measuring moves the position to the start (42 becomes 0), so a caller that needs its place
    // has to set it again.
    EXPECT_EQ(File_GetSize(handle), 100);
    EXPECT_EQ(ftell(handle), 0);
    File_Close(handle);
    ASSERT_EQ(File_Open(&handle, "empty", "rb"), 0);
    EXPECT_EQ(File_GetSize(handle), 0);
    File_Close(handle);
    EXPECT_EQ(File_GetSize(nullptr), -1);
}

TEST_F(FileTest, ReadMarksTheEndOfFileInErrno) {
    ASSERT_TRUE(WriteWholeFile("f", "hello"));
    FILE* handle = nullptr;
    ASSERT_EQ(File_Open(&handle, "f", "rb"), 0);
    char buffer[16];
    // Successful calls need not reset errno, so it is cleared before each check.
    errno = 0;
    EXPECT_EQ(File_Read(handle, buffer, 3), 3);
    EXPECT_EQ(errno, 0);
    // Asks for 16 with 2 bytes left: a short read still returns its count.
    EXPECT_EQ(File_Read(handle, buffer, 16), 2);
    EXPECT_EQ(std::string(buffer, 2), "lo");
    errno = 0;
    EXPECT_EQ(File_Read(handle, buffer, 16), 0);
    // System error numbers are positive, so -7 can't be mistaken for one. It lets a caller tell
    // the end of the file from a read error.
    EXPECT_EQ(errno, -7);
    File_Close(handle);
}

TEST_F(FileTest, ReadAllIsBoundedByTheMaximum) {
    ASSERT_TRUE(WriteWholeFile("hundred", Pattern(100)));
    ASSERT_TRUE(WriteWholeFile("empty", ""));
    const struct {
        const char* path;
        int max;
        bool nullBuffer;
        int result;
    } cases[] = {
        {"hundred", 10, false, 10},
        {"hundred", 1000, false, 100},
        {"empty", 10, false, 0},
        {"hundred", 10, true, 1},
    };
    // The limit cuts 100 bytes to 10, while a limit of 1000 returns the 100 that exist. With a
    // null buffer the result is 1, which is not a byte count here.
    for (const auto& c : cases) {
        FILE* handle = nullptr;
        ASSERT_EQ(File_Open(&handle, c.path, "rb"), 0);
        fseek(handle, 50, SEEK_SET);  // reads from the start whatever the position
        char buffer[1000];
        EXPECT_EQ(File_ReadAll(handle, c.nullBuffer ? nullptr : buffer, c.max), c.result) << c.path << " " << c.max;
        if (!c.nullBuffer && c.result > 0) {
            EXPECT_EQ(std::string(buffer, c.result), Pattern(100).substr(0, c.result));
        }
        File_Close(handle);
    }
    char buffer[4];
    EXPECT_EQ(File_ReadAll(nullptr, buffer, 4), -1);
}

TEST_F(FileTest, LoadStringReadsTheWholeText) {
    ASSERT_TRUE(WriteWholeFile("t.json", "{\"a\": 1}\n"));
    ASSERT_TRUE(WriteWholeFile("empty", ""));
    char* text = File_LoadString("t.json");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"a\": 1}\n");
    // The text belongs to the caller and goes back through WAllocator_Free.
    WAllocator_Free(text);
    text = File_LoadString("empty");
    // An empty file gives an empty string, so a null result is left to mean failure.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    WAllocator_Free(text);
    EXPECT_EQ(File_LoadString("missing"), nullptr);
    fs::create_directory("dir");
    // Linux lets a folder be opened for reading, so success of the open alone is not enough to
    // accept a path.
    EXPECT_EQ(File_LoadString("dir"), nullptr);
}

// A FIFO without a writer holds an ordinary open: every whole-file reader must
// refuse it at once, and still read a regular file.
TEST_F(FileTest, ReadersRefuseAFifoAtOnceAndStillReadFiles) {
    const std::string content = "line one\nline two\n";
    ASSERT_TRUE(WriteWholeFile("plain.txt", content));
    // Nothing ever opens the other end, so a plain blocking open for reading would wait for good.
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    struct Case {
        const char* name;
        // Each reader releases its own buffer or string whether or not the read worked, so the
        // descriptor count after it reflects only the files it opened.
        std::function<bool(const char* path)> read;  // true: the whole content was read
    };
    const Case cases[] = {
        {"wString_ReadFromFile",
         [&](const char* path) {
             wString s;
             wString_Initialize(&s, 16);
             const bool ok = wString_ReadFromFile(&s, path, 1) == 0 && std::string(s.text, s.length) == content;
             wString_Dispose(&s);
             return ok;
         }},
        {"wString_OpenFile",
         [&](const char* path) {
             wString s;
             wString_Initialize(&s, 16);
             // Eight is the length of "line one"; the newline is neither counted nor stored.
             const bool ok = wString_OpenFile(&s, path) == 0 && wString_ReadLine(&s) == 8 &&
                             std::string(s.text) == "line one";
             // Also called when the open was refused, so closing has to accept a string without an
             // open file.
             wString_CloseFile(&s);
             wString_Dispose(&s);
             return ok;
         }},
        {"Buffer_ReadFromFile",
         [&](const char* path) {
             Buffer b{};
             Buffer_Allocate(&b, 8, 1);
             const bool ok = Buffer_ReadFromFile(&b, path) == 0 &&
                             std::string(reinterpret_cast<char*>(b.storage), b.length) == content;
             Buffer_Free(&b);
             return ok;
         }},
        {"File_LoadString",
         [&](const char* path) {
             char* text = File_LoadString(path);
             const bool ok = text != nullptr && content == text;
             // For the FIFO the text is null at this point, so freeing null has to be harmless.
             WAllocator_Free(text);
             return ok;
         }},
    };
    // Counted once before the loop, so a descriptor leaked by any reader shows up in its own case.
    const int descriptors = OpenDescriptorCount();
    for (const Case& c : cases) {
        {
            // Breaks a hang after two seconds. The test still fails then, because the call has to
            // return within 500 ms. The block ends the guard before the regular file is read.
            Watchdog watchdog(2);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(c.read("fifo")) << c.name;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.name;
        }
        EXPECT_TRUE(c.read("plain.txt")) << c.name;
        EXPECT_EQ(descriptors, OpenDescriptorCount()) << c.name;
    }
}

TEST_F(FileTest, StringsAndRawBytesRoundTrip) {
    FILE* handle = nullptr;
    ASSERT_EQ(File_Open(&handle, "f", "w+b"), 0);
    EXPECT_EQ(File_WriteAll(handle, "raw", 3), 3);
    // The terminating zero is written too: 4 + 1 = 5.
    EXPECT_EQ(File_WriteString(handle, "text"), 5);
    EXPECT_EQ(File_WriteString(handle, nullptr), -1);
    EXPECT_EQ(File_WriteAll(handle, nullptr, 1), -1);
    EXPECT_EQ(File_WriteAll(handle, "x", 0), 0);
    File_Close(handle);
    // The explicit length 8 (3 raw bytes + 5) keeps the final zero, which a plain literal would
    // lose.
    EXPECT_EQ(ReadWholeFile("f"), std::string("rawtext\0", 8));

    ASSERT_EQ(File_Open(&handle, "f", "rb"), 0);
    char buffer[16];
    // With this fill, a zero after "raw" must have been written by the read.
    memset(buffer, 'Z', sizeof buffer);
    // Three bytes are read and a terminator follows them, so the buffer needs one byte more than
    // the maximum passed in.
    EXPECT_EQ(File_ReadString(handle, buffer, 3), 3);
    EXPECT_STREQ(buffer, "raw");
    // Five bytes remain although 10 are allowed; the stored terminator is included in the count.
    EXPECT_EQ(File_ReadString(handle, buffer, 10), 5);
    EXPECT_EQ(File_ReadString(handle, buffer, 10), -1);
    // At the end of the file the call fails, but it still leaves an empty string rather than the
    // old text.
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(File_ReadString(handle, nullptr, 10), -1);
    File_Close(handle);
}

TEST_F(FileTest, TypedValuesAreBigEndian) {
    FILE* handle = nullptr;
    // The values are written back to back and read again in the same order below, so both lists
    // have to stay in step with the expected bytes.
    ASSERT_EQ(File_Open(&handle, "typed", "wb"), 0);
    EXPECT_EQ(File_WriteUInt8(handle, 0xAB), 1);
    EXPECT_EQ(File_WriteUInt16(handle, 0x0102), 2);
    EXPECT_EQ(File_WriteUInt32(handle, 0x01020304u), 4);
    EXPECT_EQ(File_WriteUInt64(handle, 0x0102030405060708ull), 8);
    EXPECT_EQ(File_WriteInt8(handle, -128), 1);
    EXPECT_EQ(File_WriteInt16(handle, -2), 2);
    EXPECT_EQ(File_WriteInt32(handle, -2), 4);
    EXPECT_EQ(File_WriteInt64(handle, -1), 8);
    EXPECT_EQ(File_WriteFloat(handle, 1.5f), 4);
    EXPECT_EQ(File_WriteDouble(handle, -2.25), 8);
    File_Close(handle);

    // The negative integers are in two's complement. 1.5 has the biased exponent 127 and the top
    // fraction bit set: 3F C0. -2.25 is -1.125 * 2, so the sign bit and exponent 1024 give C00 and
    // the fraction .125 gives the 2 after it.
    const Bytes expected = {
        0xAB,                                            // u8
        0x01, 0x02,                                      // u16
        0x01, 0x02, 0x03, 0x04,                          // u32
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // u64
        0x80,                                            // i8 -128
        0xFF, 0xFE,                                      // i16 -2
        0xFF, 0xFF, 0xFF, 0xFE,                          // i32 -2
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // i64 -1
        0x3F, 0xC0, 0x00, 0x00,                          // float 1.5
        0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // double -2.25
    };
    // Reads the file without the typed helpers, so a byte order mistake made by both writer and
    // reader can't cancel out.
    const std::string bytes = ReadWholeFile("typed");
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);

    ASSERT_EQ(File_Open(&handle, "typed", "rb"), 0);
    u8 a = 0;
    u16 b = 0;
    u32 c = 0;
    u64 d = 0;
    i8 e = 0;
    i16 f = 0;
    i32 g = 0;
    i64 h = 0;
    float x = 0;
    double y = 0;
    EXPECT_EQ(File_ReadUInt8(handle, &a), 1);
    EXPECT_EQ(File_ReadUInt16(handle, &b), 2);
    EXPECT_EQ(File_ReadUInt32(handle, &c), 4);
    EXPECT_EQ(File_ReadUInt64(handle, &d), 8);
    EXPECT_EQ(File_ReadInt8(handle, &e), 1);
    EXPECT_EQ(File_ReadInt16(handle, &f), 2);
    EXPECT_EQ(File_ReadInt32(handle, &g), 4);
    EXPECT_EQ(File_ReadInt64(handle, &h), 8);
    EXPECT_EQ(File_ReadFloat(handle, &x), 4);
    EXPECT_EQ(File_ReadDouble(handle, &y), 8);
    EXPECT_EQ(a, 0xAB);
    EXPECT_EQ(b, 0x0102);
    EXPECT_EQ(c, 0x01020304u);
    EXPECT_EQ(d, 0x0102030405060708ull);
    EXPECT_EQ(e, -128);
    EXPECT_EQ(f, -2);
    EXPECT_EQ(g, -2);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(x, 1.5f);
    EXPECT_EQ(y, -2.25);
    // Past the end: -1 and the out stays as it was.
    u32 rest = 77;
    EXPECT_EQ(File_ReadUInt32(handle, &rest), -1);
    EXPECT_EQ(rest, 77u);
    File_Close(handle);
    EXPECT_EQ(File_WriteUInt8(nullptr, 1), -1);
    EXPECT_EQ(File_ReadUInt8(nullptr, &a), -1);
}

TEST_F(FileTest, HashMatchesReferenceDigests) {
    // The lengths cover no input, a short text and the edges of the piecewise read: 16384 is 2 *
    // 8192, and 20000 leaves 3616 bytes for a third piece.
    const struct {
        std::string content;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {Pattern(16384), "239c55b0c6dcac81344234ca75b93e54"},  // two whole pieces
        {Pattern(20000), "6633ba8338d338dc3f3b642b440364ac"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteWholeFile("h", c.content));
        u8 digest[16] = {};
        EXPECT_EQ(File_Hash(nullptr, "h", digest), 0);
        EXPECT_EQ(ToHex(digest, 16), c.md5) << c.content.size();
    }
}

TEST_F(FileTest, HashOfAnOpenHandleKeepsItsPosition) {
    ASSERT_TRUE(WriteWholeFile("h", Pattern(20000)));
    FILE* handle = nullptr;
    ASSERT_EQ(File_Open(&handle, "h", "rb"), 0);
    // Starts away from the beginning. The digest must still cover all 20000 bytes, and the
    // position must be 100 again afterwards.
    File_SetPosition(handle, 100);
    u8 digest[16] = {};
    EXPECT_EQ(File_Hash(handle, nullptr, digest), 0);
    EXPECT_EQ(ToHex(digest, 16), "6633ba8338d338dc3f3b642b440364ac");
    EXPECT_EQ(ftell(handle), 100);
    File_Close(handle);

    // A missing source or a missing output gives -1, a file that can't be opened gives -2.
    EXPECT_EQ(File_Hash(nullptr, nullptr, digest), -1);
    EXPECT_EQ(File_Hash(nullptr, "missing", digest), -2);
    EXPECT_EQ(File_Hash(nullptr, "h", nullptr), -1);
}

TEST_F(FileTest, HashReportsAReadError) {
    ASSERT_TRUE(WriteWholeFile("h", "abc"));
    FILE* handle = nullptr;
    // The handle itself is valid, so the failure appears only when the content is read.
    ASSERT_EQ(File_Open(&handle, "h", "ab"), 0);  // write-only: every read fails
    u8 digest[16];
    EXPECT_EQ(File_Hash(handle, nullptr, digest), -5);
    File_Close(handle);
}

TEST_F(FileTest, ValidateComparesWithHexOrDigest) {
    ASSERT_TRUE(WriteWholeFile("v", "abc"));
    FILE* handle = nullptr;
    ASSERT_EQ(File_Open(&handle, "v", "rb"), 0);
    const u8 abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    // Differs from the right digest in one bit of the last byte, so a comparison that stops early
    // would miss it.
    u8 other[16];
    memcpy(other, abc, 16);
    other[15] ^= 1;
    // The same handle serves all these checks, so each one has to hash from the start wherever the
    // last one left the position.
    EXPECT_EQ(File_Validate(handle, nullptr, "900150983cd24fb0d6963f7d28e17f72"), 0);
    EXPECT_EQ(File_Validate(handle, nullptr, "900150983cd24fb0d6963f7d28e17f73"), 1);
    EXPECT_EQ(File_Validate(handle, abc, nullptr), 0);
    EXPECT_EQ(File_Validate(handle, other, nullptr), 1);
    EXPECT_EQ(File_Validate(handle, other, "900150983cd24fb0d6963f7d28e17f72"), 0);  // the text wins
    // Malformed text is an error of its own (-2), not a mismatch (1): here there are 4 digits
    // instead of 32, and in the next call two characters that are not hex.
    EXPECT_EQ(File_Validate(handle, nullptr, "9001"), -2);
    EXPECT_EQ(File_Validate(handle, nullptr, "zz0150983cd24fb0d6963f7d28e17f72"), -2);
    // With neither text nor digest there is nothing to compare with.
    EXPECT_EQ(File_Validate(handle, nullptr, nullptr), -3);
    File_Close(handle);
    EXPECT_EQ(File_Validate(nullptr, abc, nullptr), -1);
}

TEST_F(FileTest, RenameLogsBothNormalisedPaths) {
    ASSERT_TRUE(WriteWholeFile("a", "1"));
    // The folder b does not exist yet, so the rename fails. The log still shows the target with
    // its doubled slash reduced.
    std::string log = Capture([] { EXPECT_EQ(File_Rename("./a", "b//c"), -1); });
    EXPECT_NE(log.find("Renaming file: \"./a\" to \"b/c\""), std::string::npos);
    EXPECT_NE(log.find("Rename failed: "), std::string::npos);
    fs::create_directory("b");
    EXPECT_EQ(File_Rename("a", "b//c"), 0);
    EXPECT_EQ(ReadWholeFile("b/c"), "1");
    EXPECT_EQ(File_Move("b/c", "d"), 0);
    EXPECT_EQ(ReadWholeFile("d"), "1");
}

TEST_F(FileTest, CopyKeepsTheOldDestinationAsBackup) {
    ASSERT_TRUE(WriteWholeFile("new", Pattern(30000)));
    ASSERT_TRUE(WriteWholeFile("VanuController", "old program"));
    const int descriptors = OpenDescriptorCount();
    std::string log = Capture([] { EXPECT_EQ(File_Copy("new", "VanuController"), 0); });
    EXPECT_NE(log.find("Copying file: \"new\" to \"VanuController\""), std::string::npos);
    EXPECT_EQ(ReadWholeFile("VanuController"), Pattern(30000));
    // The replaced content survives under the destination's name with ".tmp" added.
    EXPECT_EQ(ReadWholeFile("VanuController.tmp"), "old program");
    // The exact list shows that nothing but the backup was left behind.
    EXPECT_EQ(Entries(), (std::set<std::string>{"new", "VanuController", "VanuController.tmp"}));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);

    // The next copy replaces the backup with the content just replaced.
    ASSERT_TRUE(WriteWholeFile("newer", "v3"));
    // The program from the first copy now becomes the backup, and "old program" is gone: a single
    // generation is kept.
    EXPECT_EQ(File_Copy("newer", "VanuController"), 0);
    EXPECT_EQ(ReadWholeFile("VanuController"), "v3");
    EXPECT_EQ(ReadWholeFile("VanuController.tmp"), Pattern(30000));

    // Onto itself.
    EXPECT_EQ(File_Copy("VanuController", "VanuController"), 0);
    EXPECT_EQ(ReadWholeFile("VanuController"), "v3");
}

TEST_F(FileTest, CopyWithoutDestinationOrOfEmptyFile) {
    ASSERT_TRUE(WriteWholeFile("empty", ""));
    fs::create_directory("d");
    EXPECT_EQ(File_Copy("empty", "d//copy"), 0);
    EXPECT_TRUE(fs::is_regular_file("d/copy"));
    EXPECT_EQ(fs::file_size("d/copy"), 0u);
    // There was no earlier destination, so no backup appears.
    EXPECT_EQ(Entries("d"), (std::set<std::string>{"copy"}));
    EXPECT_EQ(Mode("d/copy"), UmaskedDefault());  // as a file created with fopen "w"
}

TEST_F(FileTest, FailedCopyLeavesTheDestinationAsItWas) {
    ASSERT_TRUE(WriteWholeFile("dest", "precious"));
    fs::create_directory("folder");
    ASSERT_TRUE(WriteWholeFile("src", Pattern(20000)));
    const int descriptors = OpenDescriptorCount();

    // The codes name the stage that failed: -1 for the source, -2 for the destination, -3 for
    // writing the content.
    EXPECT_EQ(File_Copy("missing", "dest"), -1);
    EXPECT_EQ(File_Copy("folder", "dest"), -1);  // not a regular file
    EXPECT_EQ(File_Copy("src", "no/such/folder/dest"), -2);
    // The destination is an existing folder. It has to be refused and stay empty, as checked
    // below.
    EXPECT_EQ(File_Copy("src", "folder"), -2);
    EXPECT_TRUE(fs::is_directory("folder"));
    {
        // The 20000-byte source passes the limit after 4096 bytes, so the copy fails halfway. The
        // block lifts the limit before the results are read.
        FileSizeLimit limit(4096);  // the write of the new content fails
        Capture([] { EXPECT_EQ(File_Copy("src", "dest"), -3); });
    }
    EXPECT_EQ(ReadWholeFile("dest"), "precious");
    // No entry ending in ".tmp" may remain: a failed copy leaves neither a partial file nor a
    // backup.
    EXPECT_EQ(Entries(), (std::set<std::string>{"dest", "folder", "src"}));
    EXPECT_EQ(Entries("folder"), std::set<std::string>{});
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(FileTest, RemoveSparesTheProtectedRecord) {
    // A name that begins with this identifier is kept, with or without a suffix, as long as the
    // path has at most one slash after normalising.
    const char* id = "53455256-0000-0000-0000-ff2a05746b16";
    fs::create_directories("certs");
    fs::create_directories("a/b");
    const struct {
        std::string path;
        int result;
        bool kept;
    } cases[] = {
        {std::string("certs/") + id + ".public", 1, true},
        {std::string("certs//") + id + ".public", 1, true},  // normalised first
        {id, 1, true},
        {std::string(id) + ".pwd", 1, true},
        {std::string("a/b/") + id, 0, false},  // deeper than one '/'
        {"certs/other.public", 0, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteWholeFile(Folder_GetFullPath(c.path.c_str()), "k"));
        std::string log;
        // Result 1 means the file was deliberately kept, which a caller can tell from removed (0)
        // and failed (-1).
        log = Capture([&] { EXPECT_EQ(File_Remove(c.path.c_str()), c.result) << c.path; });
        EXPECT_EQ(fs::exists(Folder_GetFullPath(c.path.c_str())), c.kept) << c.path;
        const char* line = c.kept ? "Preserving device specific file: \"" : "Removing file: \"";
        // The log repeats the path as the caller wrote it, doubled slash included, unlike the
        // rename log above.
        EXPECT_NE(log.find(line + c.path + "\""), std::string::npos) << log;
    }
    EXPECT_EQ(File_Remove("missing"), -1);
    fs::create_directory("empty");
    // An empty folder can be removed through the same call.
    EXPECT_EQ(File_Remove("empty"), 0);
    EXPECT_FALSE(fs::exists("empty"));
}

TEST_F(FileTest, ExecutableSetsOwnerOnlyMode) {
    ASSERT_TRUE(WriteWholeFile("prog", "#!/bin/sh\n"));
    EXPECT_EQ(File_Executable("prog"), 0);
    // Read, write and execute for the owner and nothing for group and others, whatever the mode
    // was before.
    EXPECT_EQ(Mode("prog"), 0700u);
    EXPECT_EQ(File_Executable("missing"), -1);
}

TEST_F(FileTest, WriteAtomicReplacesWholeFiles) {
    const int descriptors = OpenDescriptorCount();
    EXPECT_EQ(File_WriteAtomic("config.json", "{\"a\": 1}", 8), 0);
    EXPECT_EQ(ReadWholeFile("config.json"), "{\"a\": 1}");
    EXPECT_EQ(Mode("config.json"), UmaskedDefault());

    // A mode that differs from the usual default, so that keeping it can be told from creating the
    // file anew.
    chmod("config.json", 0640);
    const std::string big = Pattern(100000);
    EXPECT_EQ(File_WriteAtomic("./config.json", big.data(), big.size()), 0);
    EXPECT_EQ(ReadWholeFile("config.json"), big);
    EXPECT_EQ(Mode("config.json"), 0640u);  // an existing file keeps its permissions

    // Null data is accepted when the length is 0 and empties the file; with a length of 1 it is
    // refused, as a later test shows.
    EXPECT_EQ(File_WriteAtomic("config.json", nullptr, 0), 0);
    EXPECT_EQ(ReadWholeFile("config.json"), "");
    // The new content must not leave a temporary file beside the target.
    EXPECT_EQ(Entries(), (std::set<std::string>{"config.json"}));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(FileTest, WriteAtomicModeCreatesSecretsPrivate) {
    fs::create_directory("certs");
    ASSERT_TRUE(WriteWholeFile("certs/id.key", "old"));
    chmod("certs/id.key", 0644);
    // The requested mode wins over the 0644 of the existing file, unlike the plain call, which
    // keeps the old one.
    EXPECT_EQ(File_WriteAtomicMode("certs//id.key", "0123456789abcdef", 16, 0600), 0);
    EXPECT_EQ(ReadWholeFile("certs/id.key"), "0123456789abcdef");
    EXPECT_EQ(Mode("certs/id.key"), 0600u);
    // A later plain write keeps it private.
    EXPECT_EQ(File_WriteAtomic("certs/id.key", "x", 1), 0);
    EXPECT_EQ(Mode("certs/id.key"), 0600u);
}

TEST_F(FileTest, FailedWriteAtomicLeavesTheOldFile) {
    ASSERT_TRUE(WriteWholeFile("state.json", "old"));
    // The inner folder makes dir non-empty, and its survival is checked at the end.
    fs::create_directories("dir/inside");
    const int descriptors = OpenDescriptorCount();
    const std::string big = Pattern(20000);
    std::string log = Capture([&] {
        EXPECT_EQ(File_WriteAtomic(nullptr, "x", 1), -1);
        EXPECT_EQ(File_WriteAtomic("", "x", 1), -1);
        EXPECT_EQ(File_WriteAtomic("state.json", nullptr, 1), -1);
        // The parent folder is not created on demand; the test checks afterwards that it is still
        // missing.
        EXPECT_EQ(File_WriteAtomic("missing/state.json", "x", 1), -2);
        EXPECT_EQ(File_WriteAtomic("dir", "x", 1), -6);  // a folder is not replaced
        // Declared after the other cases, so the limit covers only the last write and ends with
        // the lambda. That write needs 20000 bytes and fails after 4096.
        FileSizeLimit limit(4096);
        EXPECT_EQ(File_WriteAtomic("state.json", big.data(), big.size()), -3);
    });
    EXPECT_NE(log.find("File_WriteAtomic(state.json): write failed"), std::string::npos) << log;
    EXPECT_EQ(ReadWholeFile("state.json"), "old");
    EXPECT_TRUE(fs::is_directory("dir/inside"));
    EXPECT_EQ(Entries(), (std::set<std::string>{"state.json", "dir"}));
    EXPECT_FALSE(fs::exists("missing"));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(FileTest, RenameAsideKeepsTheBadFile) {
    // No file to set aside is a result of its own (1), neither success nor error.
    EXPECT_EQ(File_RenameAside("config.json"), 1);
    ASSERT_TRUE(WriteWholeFile("config.json", "{broken"));
    // An older set-aside file is replaced, so the name with ".bad" holds the latest bad content.
    ASSERT_TRUE(WriteWholeFile("config.json.bad", "older"));
    std::string log = Capture([] { EXPECT_EQ(File_RenameAside("config.json"), 0); });
    EXPECT_EQ(ReadWholeFile("config.json.bad"), "{broken");
    EXPECT_FALSE(fs::exists("config.json"));
    // Exactly one line is logged for each file set aside.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(log.find("config.json.bad"), std::string::npos);

    // A folder occupies the target name, so the rename can't succeed and the original has to stay
    // in place.
    fs::create_directories("x.bad/full");
    ASSERT_TRUE(WriteWholeFile("x", "1"));
    Capture([] { EXPECT_EQ(File_RenameAside("x"), -1); });
    EXPECT_EQ(ReadWholeFile("x"), "1");
    EXPECT_EQ(File_RenameAside(""), -1);
}

}  // namespace
