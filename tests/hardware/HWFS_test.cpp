/*
 * Runs the block file system against storage images assembled byte by byte, so the stored layout
 * is checked without relying on the code that writes it. A test builds an Image, damages it if
 * needed, and mounts a copy; calls then go through a chain of file system, hardware memory and
 * byte store that ends in that same image. Results are judged from two sides: what the calls
 * return, with errno holding the code of a failure, and which bytes the image holds afterwards.
 * Mounting the resulting image again stands in for a restart. The last tests swap the image for a
 * file on disk and drive the file system through its command shell.
 */
#include "VanuCore/hardware/HWFS.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "VanuCore/Libs/FileEEPROM.h"
#include "tests/hardware/HardwareImage.h"
#include "tests/support/TestSupport.h"

namespace {

// No terminator is appended, so the length equals the size a table entry must state: "two" gives 3
// bytes and an entry size of 3.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Neighbouring bytes differ, so a skipped or repeated block shows up in a comparison. Counting(60)
// holds 1 to 60, which puts 57 (0x39) at offset 56, the first byte of the second data block. The
// cast wraps values past 255.
Bytes Counting(size_t n, u8 from = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<u8>(from + i);
    return b;
}

// The members refer to each other by address: store_ points at image_, memory_ at store_, and fs_
// at memory_. Load therefore refills them in place, and a test can read image_ directly to see
// what the file system has just stored.
class HWFSTest : public ::testing::Test {
protected:
    // This also runs after a test whose last step was its own HWFS_Dispose, so disposing twice in
    // a row has to be harmless.
    void TearDown() override { HWFS_Dispose(&fs_); }
    // Loads the file system from an image; the log goes to log_.
    int Load(Image im) {
        // The by-value parameter is what lets a test call Load(image_): the copy is complete
        // before the member is overwritten, so the current bytes are mounted again.
        image_ = std::move(im);
        // Assigning a new store also puts its written-byte count and its write-failure switch back
        // to zero.
        store_ = {&image_};
        // The capacity is stated as 32768 bytes, 512 blocks of 64, whatever size the image has. A
        // smaller image reports reads past its end and grows when it is written.
        HardwareMemory_Initialize(&memory_, &store_, 32768, MemoryStore::Read, MemoryStore::Write);
        // Google Test permits one stdout capture at a time, so a test that captures output itself
        // must start after Load has returned.
        testing::internal::CaptureStdout();
        const int rc = HWFS_Initialize(&fs_, &memory_);
        log_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // The code of a failed call, or -1000 when it succeeded.
    template <typename Call>
    int Code(Call call) {
        // Clearing errno first keeps the code of an earlier failure from being taken for this one.
        // A call that fails without setting errno yields 0, which differs from the -1000 of a
        // success.
        errno = 0;
        const int rc = call();
        return rc < 0 ? errno : -1000;
    }
    int Open(const char* path, const char* mode) { return HWFS_Open(&fs_, path, mode); }
    // A failing ASSERT leaves just this helper, not the calling test, which carries on with its
    // next statement.
    void WriteFile(const char* path, const Bytes& data) {
        const int h = Open(path, "w");
        ASSERT_GE(h, 0) << HWFS_Error_String(errno);
        ASSERT_EQ(0, HWFS_Write(&fs_, h, data.data(), static_cast<u32>(data.size()))) << HWFS_Error_String(errno);
        HWFS_Close(&fs_, h);
    }
    // The whole file as it reads back, or the failure's code as text.
    std::string ReadFile(const char* path) {
        const int h = Open(path, "r");
        if (h < 0) return std::string("error ") + HWFS_Error_String(errno);
        const i64 size = HWFS_GetSize(&fs_, h);
        Bytes b(static_cast<size_t>(size) + 1);
        // An empty file is not read at all, because a read that starts at the file's end fails
        // with HWFS_EndOfFile. Its result is thus "" and not an error text.
        const int n = size > 0 ? HWFS_Read(&fs_, h, b.data(), static_cast<u32>(size)) : 0;
        // The code is saved before HWFS_Close runs, since that call may change errno.
        const int code = errno;
        HWFS_Close(&fs_, h);
        if (n < 0) return std::string("error ") + HWFS_Error_String(code);
        return std::string(b.begin(), b.begin() + n);
    }
    int HandlesInUse() const {
        int n = 0;
        // A negative entry marks a free handle. Zero counts as in use, because entry 0 is the root
        // directory.
        for (const HWFS_Handle& h : fs_.handles) n += h.entry >= 0 ? 1 : 0;
        return n;
    }

    Image image_{32768};
    MemoryStore store_{&image_};
    HardwareMemory memory_{};
    HWFS fs_{};
    std::string log_;
};

// An image with the directory PIO (entry 1) holding 1.pio (entry 2): 60 bytes in blocks 43 and 50.
Image WithPioFile() {
    Image im = Image::Formatted();
    // The fields are type (1 directory, 2 file), parent entry, first block, name and size. An
    // entry's index is its position, so 1.pio with parent 1 lies in PIO, and PIO with parent 0
    // lies in the root.
    im.Table(0, {{1, 0, 0, "/", 0}, {1, 0, 0, "PIO", 0}, {2, 1, 43, "1.pio", 60}});
    const Bytes data = Counting(60);
    // A data block carries 56 bytes, so 60 bytes split into 56 and 4. The link jumps from 43 to
    // 50, so a reader that just took the following block would fail here.
    im.Data(43, 50, Bytes(data.begin(), data.begin() + 56));
    im.Data(50, 0, Bytes(data.begin() + 56, data.end()));
    return im;
}

}  // namespace

TEST_F(HWFSTest, EmptyOrForeignStorageIsFormattedIntoTheStoredLayout) {
    struct Case {
        const char* what;
        Image image;
    };
    Image foreignVersion = Image::Formatted();
    // Start seals the block again, so its checksum is valid and the version number alone has to
    // cause the formatting. The same holds for the magic below, which differs in its last byte.
    foreignVersion.Start(2);
    Image foreignMagic = Image::Formatted();
    foreignMagic.Start(1, 0x56414E56);
    Case cases[] = {{"empty", Image(0)}, {"zeros", Image(32768)}, {"version", foreignVersion}, {"magic", foreignMagic}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, Load(c.image));
        const Image expected = Image::Formatted();
        // For the case that starts with no bytes, this shows that formatting wrote the storage out
        // to its full size.
        ASSERT_EQ(32768u, image_.bytes.size());
        for (u16 b = 0; b < 512; b++) {
            ASSERT_EQ(ToHex(expected.bytes.data() + b * 64, 64), ToHex(image_.At(b), 64)) << "block " << b;
        }
        EXPECT_EQ(1, fs_.version);
        EXPECT_EQ(HWFS_Magic, fs_.magic);
    }
}

TEST_F(HWFSTest, ReadsAFileBuiltByHand) {
    ASSERT_EQ(0, Load(WithPioFile()));
    const int h = Open("/PIO/1.pio", "r");
    ASSERT_GE(h, 0);
    EXPECT_STREQ("/PIO/1.pio", HWFS_GetPath(&fs_, h));
    EXPECT_STREQ("/PIO", HWFS_GetParentPath(&fs_, h));
    EXPECT_STREQ("1.pio", HWFS_GetName(&fs_, h));
    EXPECT_EQ(60, HWFS_GetSize(&fs_, h));
    EXPECT_EQ(43, HWFS_GetStartBlock(&fs_, h));
    EXPECT_EQ(50, HWFS_GetBlockByIndex(&fs_, h, 1, 0));
    u8 buffer[80] = {};
    EXPECT_EQ(10, HWFS_Read(&fs_, h, buffer, 10));
    // This read covers offsets 10 to 59 and crosses the block border: 46 bytes come from block 43
    // and the last 4 from block 50. The offset then equals the size, so the next read has to
    // report the end.
    EXPECT_EQ(50, HWFS_Read(&fs_, h, buffer + 10, 50));
    EXPECT_EQ(Counting(60), Bytes(buffer, buffer + 60));
    EXPECT_EQ(HWFS_EndOfFile, Code([&] { return HWFS_Read(&fs_, h, buffer, 1); }));
    HWFS_Close(&fs_, h);
    const int root = Open("/", "d");
    EXPECT_EQ(1, HWFS_IsRoot(&fs_, root));
    EXPECT_STREQ("/", HWFS_GetPath(&fs_, root));
}

TEST_F(HWFSTest, WritesLandInTheStoredLayout) {
    ASSERT_EQ(0, Load(Image::Formatted()));
    const int h = Open("/PIO/3.pio", "w");  // makes the directory too
    ASSERT_GE(h, 0);
    // Exactly 56 bytes fill one block. The chain must end there with link 0, and no second block
    // may be taken in advance.
    const Bytes data = Counting(56, 10);
    ASSERT_EQ(0, HWFS_Write(&fs_, h, data.data(), 56));
    Image expected = Image::Formatted();
    expected.Table(0, {{1, 0, 0, "/", 0}, {1, 0, 0, "PIO", 0}, {2, 1, 43, "3.pio", 56}});
    expected.Data(43, 0, data);
    // The handle is still open here, so the write itself has to store the new size in the table,
    // not the close.
    EXPECT_EQ(ToHex(expected.At(1), 64), ToHex(image_.At(1), 64));
    EXPECT_EQ(ToHex(expected.At(43), 64), ToHex(image_.At(43), 64));
    EXPECT_EQ(ToHex(expected.At(44), 64), ToHex(image_.At(44), 64));  // still free

    // One byte more takes a second block.
    const u8 more = 0xAB;
    ASSERT_EQ(0, HWFS_Write(&fs_, h, &more, 1));
    expected.Table(0, {{1, 0, 0, "/", 0}, {1, 0, 0, "PIO", 0}, {2, 1, 43, "3.pio", 57}});
    // The 57th byte changes three blocks: the table entry's size, the link in block 43, which goes
    // from 0 to 44, and the new block 44 with its single byte.
    expected.Data(43, 44, data);
    expected.Data(44, 0, {0xAB});
    for (u16 b : {1, 43, 44}) EXPECT_EQ(ToHex(expected.At(b), 64), ToHex(image_.At(b), 64)) << "block " << b;
    HWFS_Close(&fs_, h);

    // An eight-character name fills its field without a terminator.
    WriteFile("/PIO/12345678", Text("x"));
    // The new file is entry 3. With three entries to a table block it comes first in block 2,
    // where 3 header bytes and 5 bytes of type, parent and first block precede the name.
    EXPECT_EQ(0, memcmp(image_.At(2) + 3 + 5, "12345678", 8));
    EXPECT_EQ("x", ReadFile("/PIO/12345678"));

    // Rewriting with "w" frees the old chain first.
    WriteFile("/PIO/3.pio", Text("short"));
    EXPECT_EQ("short", ReadFile("/PIO/3.pio"));
    // The old 57 bytes used blocks 43 and 44, while "short" fits in one. Block 44 must therefore
    // be given back, which ReadBlock shows by returning -7.
    EXPECT_EQ(-7, HardwareMemory_ReadBlock(&memory_, 44, nullptr));

    // Appending continues at the end; a reload sees the same files.
    const int a = Open("/PIO/3.pio", "a");
    ASSERT_GE(a, 0);
    ASSERT_EQ(0, HWFS_Write(&fs_, a, "-more", 5));
    HWFS_Close(&fs_, a);
    HWFS_Dispose(&fs_);
    ASSERT_EQ(0, Load(image_));
    EXPECT_EQ("short-more", ReadFile("/PIO/3.pio"));
    EXPECT_EQ("x", ReadFile("/PIO/12345678"));
}

TEST_F(HWFSTest, OpenRefusesWithItsCodes) {
    ASSERT_EQ(0, Load(WithPioFile()));
    EXPECT_EQ(HWFS_NoSuchFile, Code([&] { return Open("/PIO/2.pio", "r"); }));
    // A refused open must not keep the handle it may have picked, or repeated failures would use
    // up the 16 handles.
    EXPECT_EQ(0, HandlesInUse());
    EXPECT_EQ(HWFS_InvalidMode, Code([&] { return Open("/PIO/1.pio", "x"); }));
    EXPECT_EQ(HWFS_InvalidPath, Code([&] { return Open("", "r"); }));
    // Nine characters are one too many for the 8-byte name field. The name has to be refused, not
    // cut, and the same limit holds for directories.
    EXPECT_EQ(HWFS_NameTooLong, Code([&] { return Open("/PIO/123456789", "w"); }));
    EXPECT_EQ(HWFS_NameTooLong, Code([&] { return HWFS_MakeDir(&fs_, "/abcdefghi"); }));
    EXPECT_EQ(HWFS_InvalidOperation, Code([&] { return Open("/PIO", "r"); }));       // a directory
    EXPECT_EQ(HWFS_InvalidOperation, Code([&] { return Open("/PIO/1.pio", "d"); })); // a file
    EXPECT_EQ(HWFS_InvalidParent, Code([&] { return Open("/PIO/1.pio/x", "w"); }));
    EXPECT_EQ(0, HandlesInUse());

    const int w = Open("/PIO/1.pio", "w");
    ASSERT_GE(w, 0);
    EXPECT_EQ(15, w);  // the highest free handle
    EXPECT_EQ(HWFS_AlreadyOpen, Code([&] { return Open("/PIO/1.pio", "a"); }));
    // A reader may join a file that is open for writing; a second writer, as tried just above, may
    // not.
    EXPECT_GE(Open("/PIO/1.pio", "r"), 0);
    // The writer holds handle 15 and the reader 14, so these 14 opens fill 13 down to 0 with
    // directory handles. That is why the later checks can use handle 3 for closing and handle 0 as
    // a directory.
    for (int i = HandlesInUse(); i < HWFS_HandleCount; i++) ASSERT_GE(Open("/PIO", "d"), 0);
    EXPECT_EQ(HWFS_TooManyFiles, Code([&] { return Open("/", "d"); }));
    EXPECT_EQ(HWFS_IndexOutOfRange, Code([&] { return HWFS_Close(&fs_, 16); }));
    EXPECT_EQ(HWFS_IndexOutOfRange, Code([&] { return HWFS_Close(&fs_, -1); }));
    EXPECT_EQ(0, HWFS_Close(&fs_, 3));
    u8 b[4];
    EXPECT_EQ(HWFS_InvalidOperation, Code([&] { return HWFS_Read(&fs_, 3, b, 4); }));  // closed
    EXPECT_EQ(HWFS_IndexOutOfRange, Code([&] { return HWFS_Write(&fs_, 99, b, 4); }));
    EXPECT_EQ(HWFS_InvalidOperation, Code([&] { return HWFS_Read(&fs_, w, b, 4); }));   // writable
    EXPECT_EQ(HWFS_InvalidOperation, Code([&] { return HWFS_Write(&fs_, 0, b, 4); }));  // a directory
}

TEST_F(HWFSTest, ReadsPastTheSizeWithinTheLastBlock) {
    ASSERT_EQ(0, Load(Image::Formatted()));
    WriteFile("f", Counting(20));
    const int h = Open("/f", "r");
    u8 b[46];
    // The filler differs from zero, so the zeros expected after byte 20 must have been delivered
    // by the read and cannot be leftovers of the buffer.
    memset(b, 0xEE, sizeof(b));
    // A read that starts before the size may run on within the block and returns the full 46
    // bytes, 20 of content and 26 zeros. Callers that need the real length must ask HWFS_GetSize.
    EXPECT_EQ(46, HWFS_Read(&fs_, h, b, 46));
    Bytes expected = Counting(20);
    expected.resize(46, 0);
    EXPECT_EQ(expected, Bytes(b, b + 46));
    HWFS_Close(&fs_, h);
    const int again = Open("/f", "r");
    ASSERT_EQ(0, HWFS_Seek(&fs_, again, 20));
    EXPECT_EQ(HWFS_EndOfFile, Code([&] { return HWFS_Read(&fs_, again, b, 1); }));
    // Seek moves from the current offset, so this asks for 21 in a file of 20 bytes. The refusal
    // has to leave the offset at 20.
    EXPECT_EQ(HWFS_EndOfFile, Code([&] { return HWFS_Seek(&fs_, again, 1); }));
    EXPECT_EQ(20, HWFS_GetOffset(&fs_, again));
}

TEST_F(HWFSTest, FullTableAndFullStorageAreReported) {
    ASSERT_EQ(0, Load(Image::Formatted()));
    // Counting starts at 1 because the root already occupies entry 0.
    for (int i = 1; i < HWFS_EntryCount; i++) {
        const std::string name = "/f" + std::to_string(i);
        const int h = Open(name.c_str(), "w");
        ASSERT_GE(h, 0) << i;
        HWFS_Close(&fs_, h);
    }
    EXPECT_EQ(HWFS_OutOfTable, Code([&] { return Open("/one-more", "w"); }));
    HWFS_Format(&fs_);

    const int h = Open("/big", "w");
    // Of the 512 blocks, one is the start block and 42 hold the table, which leaves 469 for data.
    // At 56 bytes a block this fills the storage to the last byte, so a single further byte needs
    // a block that does not exist.
    const Bytes all(469 * 56, 0x5A);
    ASSERT_EQ(0, HWFS_Write(&fs_, h, all.data(), static_cast<u32>(all.size())));
    const u8 one = 1;
    EXPECT_EQ(HWFS_OutOfSpace, Code([&] { return HWFS_Write(&fs_, h, &one, 1); }));
    HWFS_Close(&fs_, h);
    // Opening a new file for writing already needs a free block, so it fails before anything is
    // written.
    EXPECT_EQ(HWFS_OutOfSpace, Code([&] { return Open("/other", "w"); }));
    EXPECT_EQ(std::string(all.begin(), all.end()), ReadFile("/big"));
}

TEST_F(HWFSTest, DeleteFreesTheFileAndKeepsTheRoot) {
    ASSERT_EQ(0, Load(WithPioFile()));
    const int r = Open("/PIO/1.pio", "r");
    EXPECT_EQ(HWFS_InvalidOperation, Code([&] { return HWFS_Delete(&fs_, r); }));  // read-only
    const int w = Open("/PIO/1.pio", "a");
    // Deleting needs a writable handle, as the refusal above shows, and closes every handle on the
    // entry. A reader left open would otherwise point at an entry that may be reused.
    ASSERT_EQ(0, HWFS_Delete(&fs_, w));
    EXPECT_EQ(0, HandlesInUse());  // the reader's handle went with the entry
    EXPECT_EQ(-7, HardwareMemory_ReadBlock(&memory_, 43, nullptr));
    EXPECT_EQ(-7, HardwareMemory_ReadBlock(&memory_, 50, nullptr));
    EXPECT_EQ(HWFS_NoSuchFile, Code([&] { return Open("/PIO/1.pio", "r"); }));
    const int root = Open("/", "d");
    EXPECT_EQ(HWFS_InvalidOperation, Code([&] { return HWFS_Delete(&fs_, root); }));
    WriteFile("/PIO/2.pio", Text("two"));
    const int pio = Open("/PIO", "d");
    EXPECT_EQ(HWFS_InvalidOperation, Code([&] { return HWFS_Delete(&fs_, pio); }));  // not empty
    EXPECT_EQ("two", ReadFile("/PIO/2.pio"));
}

// Damage in the storage: each case is an error where it lies and nothing more.
TEST_F(HWFSTest, DamagedDataBlockIsAnErrorAndTheRestStaysUsable) {
    Image im = WithPioFile();
    im.Table(1, {{2, 1, 60, "2.pio", 3}});
    im.Data(60, 0, Text("two"));
    // Byte 20 lies in the data part, after 3 header bytes and 3 bytes of type and link. The block
    // is not sealed again, so its checksum no longer matches.
    im.At(50)[20] ^= 0xFF;  // the second block of 1.pio
    ASSERT_EQ(0, Load(im));
    EXPECT_EQ("error IO read error", ReadFile("/PIO/1.pio"));
    EXPECT_EQ("two", ReadFile("/PIO/2.pio"));
    // Opening with "w" frees the old chain, which includes the damaged block. That block must not
    // make the rewrite fail, since rewriting is how the file recovers.
    WriteFile("/PIO/1.pio", Counting(70));  // the caller rewrites it
    const Bytes rewritten = Counting(70);
    EXPECT_EQ(std::string(rewritten.begin(), rewritten.end()), ReadFile("/PIO/1.pio"));
    EXPECT_EQ("two", ReadFile("/PIO/2.pio"));
}

TEST_F(HWFSTest, StoredBlockLinksNeverReachTheStartOrTableBlocks) {
    struct Case {
        const char* what;
        u16 first;
        u16 link;  // the next link of the file's one valid block, 0 none
    };
    const Case cases[] = {
        {"first block 0", 0, 0},          {"first block a table block", 5, 0}, {"first block past the end", 600, 0},
        {"link to a table block", 43, 1}, {"link past the end", 43, 700},      {"link loops", 43, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image im = Image::Formatted();
        im.Table(0, {{1, 0, 0, "/", 0}, {2, 0, c.first, "f", 200}});
        // The size of 200 promises more than the 56 bytes stored here, so a read has to follow the
        // bad link. In the other cases the first block number itself is unusable and no data block
        // is built.
        if (c.first == 43) im.Data(43, c.link, Counting(56));
        ASSERT_EQ(0, Load(im));
        // This covers blocks 2 to 42. Block 1 is left out because it holds the entry of "f", which
        // changes legitimately with each write.
        const Bytes fixedBefore(image_.bytes.begin() + 64 * 2, image_.bytes.begin() + 64 * 43);
        const Bytes start = image_.BlockBytes(0);
        EXPECT_EQ(0u, ReadFile("/f").find("error"));
        // Appending and rewriting work, and never touch block 0 or another table block.
        const int a = Open("/f", "a");
        ASSERT_GE(a, 0);
        ASSERT_EQ(0, HWFS_Write(&fs_, a, "tail", 4)) << HWFS_Error_String(errno);
        HWFS_Close(&fs_, a);
        EXPECT_EQ(start, image_.BlockBytes(0));
        EXPECT_EQ(fixedBefore, Bytes(image_.bytes.begin() + 64 * 2, image_.bytes.begin() + 64 * 43));
        WriteFile("/f", Text("new"));
        EXPECT_EQ("new", ReadFile("/f"));
        const int d = Open("/f", "w");
        ASSERT_EQ(0, HWFS_Delete(&fs_, d));
        EXPECT_EQ(start, image_.BlockBytes(0));
        EXPECT_EQ(fixedBefore, Bytes(image_.bytes.begin() + 64 * 2, image_.bytes.begin() + 64 * 43));
        HWFS_Dispose(&fs_);
    }
}

TEST_F(HWFSTest, FreeingAChainStartingAtBlockZeroLeavesTheStartBlock) {
    Image im = Image::Formatted();
    // The first block is 0, so both the rewrite and the delete below are asked to free a chain
    // that begins at the start block.
    im.Table(0, {{1, 0, 0, "/", 0}, {2, 0, 0, "f", 10}});
    ASSERT_EQ(0, Load(im));
    const Bytes start = image_.BlockBytes(0);
    const int h = Open("/f", "w");
    ASSERT_GE(h, 0);
    ASSERT_EQ(0, HWFS_Delete(&fs_, h));
    EXPECT_EQ(start, image_.BlockBytes(0));
    HWFS_Dispose(&fs_);
    ASSERT_EQ(0, Load(image_));
    // Had block 0 been cleared, the second mount would not recognise the storage and would format
    // it, losing its files. The log must show no sign of that.
    EXPECT_EQ(std::string::npos, log_.find("formatting"));
}

TEST_F(HWFSTest, DamagedRootTableBlockGetsANewRootNeverASelfParentedEntry) {
    Image im = WithPioFile();
    im.Table(1, {{2, 0, 60, "dev", 3}});  // entry 3: a file at the root
    im.Data(60, 0, Text("abc"));
    // One flipped bit breaks the checksum, and the root, PIO and 1.pio are lost together. "dev"
    // survives in the next table block, but its parent 0 has meaning again only once a root
    // exists.
    im.At(1)[30] ^= 0x01;  // the table block of entries 0-2
    ASSERT_EQ(0, Load(im));
    EXPECT_NE(std::string::npos, log_.find("root entry damaged, recreated")) << log_;
    EXPECT_TRUE(fs_.entries[0].type == HWFS_Type_Directory && fs_.entries[0].parent == 0);
    EXPECT_STREQ("/", fs_.entries[0].name);
    EXPECT_EQ("abc", ReadFile("/dev"));
    // PIO went with the damaged block, so this open has to create the directory anew. If slot 0
    // were still free, a new entry could land there with parent 0, and walking up its path would
    // never end.
    const int h = Open("/PIO/9.pio", "w");
    ASSERT_GE(h, 0);
    EXPECT_STREQ("/PIO/9.pio", HWFS_GetPath(&fs_, h));
    HWFS_Close(&fs_, h);
    // The root is skipped because it is rightly its own parent, which is where a walk up the tree
    // stops.
    for (int i = 1; i < HWFS_EntryCount; i++) {
        if (fs_.entries[i].type != HWFS_Type_Free) {
            EXPECT_NE(i, fs_.entries[i].parent) << i;
        }
    }
    // The rewritten table block holds the new root and reads back.
    HWFS_Dispose(&fs_);
    ASSERT_EQ(0, Load(image_));
    EXPECT_EQ(std::string::npos, log_.find("recreated"));
    EXPECT_EQ("abc", ReadFile("/dev"));
    // The file was opened for writing but never written, so it must come back as an empty file and
    // not as an error.
    EXPECT_EQ("", ReadFile("/PIO/9.pio"));
}

TEST_F(HWFSTest, EntriesCutOffFromTheRootAreDropped) {
    Image im = Image::Formatted();
    // 1 and 2 are each other's parent, 3 is its own, 4 names an entry past the
    // table, 5 sits below a file, 6 has an unknown type; 7 is fine.
    im.Table(0, {{1, 0, 0, "/", 0}, {1, 2, 0, "a", 0}, {1, 1, 0, "b", 0}});
    im.Table(1, {{1, 3, 0, "c", 0}, {2, 500, 0, "d", 0}, {2, 7, 0, "e", 0}});
    // The first entry here has index 6 and the second index 7, since two table blocks of three
    // entries come before. "ok" is the file that entry 5 names as its parent.
    im.Table(2, {{9, 0, 0, "f", 0}, {2, 0, 0, "ok", 0}});
    ASSERT_EQ(0, Load(im));
    EXPECT_NE(std::string::npos, log_.find("6 damaged table entries dropped")) << log_;
    for (int i = 1; i <= 6; i++) EXPECT_EQ(HWFS_Type_Free, fs_.entries[i].type) << i;
    EXPECT_EQ(HWFS_Type_File, fs_.entries[7].type);
    const int h = Open("/x/y", "w");
    ASSERT_GE(h, 0);
    EXPECT_STREQ("/x/y", HWFS_GetPath(&fs_, h));
    testing::internal::CaptureStdout();
    const int root = Open("/", "d");
    EXPECT_EQ(0, HWFS_LS(&fs_, root));
    EXPECT_EQ(0, HWFS_TableList(&fs_));
    const std::string listing = testing::internal::GetCapturedStdout();
    // The files are "ok" and "y", the directories the root and "x", which the open created on the
    // way. Together with 122 free entries that makes 126, or 42 table blocks of three.
    EXPECT_NE(std::string::npos, listing.find("Files: 2, Directories: 2, Free: 122")) << listing;
}

TEST_F(HWFSTest, UnreadableTableBlockLosesOnlyItsEntries) {
    Image im = WithPioFile();
    // Table block 5 is storage block 6, because the start block comes first, and its first entry
    // has index 15. The log message counts in storage blocks and so names 6.
    im.Table(5, {{2, 1, 60, "7.pio", 1}});
    im.Data(60, 0, Text("7"));
    im.At(6)[2] = 0x00;  // table block 5: flags broken
    ASSERT_EQ(0, Load(im));
    EXPECT_NE(std::string::npos, log_.find("table block 6 unreadable")) << log_;
    // The block is readable straight after the mount, so later mounts do not meet the same damage
    // again; the entries it held are gone for good.
    EXPECT_EQ(0, HardwareMemory_ReadBlock(&memory_, 6, nullptr));  // rewritten at once
    EXPECT_EQ("error No such file or directory", ReadFile("/PIO/7.pio"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Counting(60).data()), 60), ReadFile("/PIO/1.pio"));
}

// These tests work on a file on disk and keep their own file system objects, apart from the
// in-memory chain of HWFSTest.
class HWFSFileTest : public TempFolderTest {};

TEST_F(HWFSFileTest, ShortHardwareDatKeepsAllItsBlocks) {
    // A valid file system whose file ends after the table and one data block.
    Image im = Image::Formatted();
    im.Table(0, {{1, 0, 0, "/", 0}, {2, 0, 43, "device", 3}});
    im.Data(43, 0, Text("dev"));
    // The file stops after 44 blocks, 2816 bytes, so blocks 44 to 511 are absent from it. They
    // still have to count as free space.
    ASSERT_TRUE(WriteWholeFile("hardware.dat", std::string(im.bytes.begin(), im.bytes.begin() + 44 * 64)));
    FileEEPROM eeprom;
    HardwareMemory memory;
    HWFS fs;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, FileEEPROM_Initialize(&eeprom, "hardware.dat"));
    HardwareMemory_Initialize(&memory, &eeprom, 32768, HardwareMemory_FileEEPROMRead, HardwareMemory_FileEEPROMWrite);
    ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
    const int h = HWFS_Open(&fs, "/PIO/0.pio", "w");
    ASSERT_GE(h, 0) << HWFS_Error_String(errno);
    // 400 bytes need 8 blocks of 56, more than the short file holds, so the write succeeds only if
    // the storage can grow.
    const Bytes big(400, 0x33);
    ASSERT_EQ(0, HWFS_Write(&fs, h, big.data(), 400)) << HWFS_Error_String(errno);
    HWFS_Close(&fs, h);
    const int d = HWFS_Open(&fs, "device", "r");
    u8 b[3];
    EXPECT_EQ(3, HWFS_Read(&fs, d, b, 3));
    EXPECT_EQ(0, memcmp(b, "dev", 3));
    HWFS_Close(&fs, d);
    testing::internal::GetCapturedStdout();
    FileEEPROM_Dispose(&eeprom);
    EXPECT_GT(ReadWholeFile("hardware.dat").size(), 44u * 64);
}

TEST(HWFSShell, SplitsWordsWithQuotesGrouping) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"ls", {"ls"}},
        {"  open  /PIO/1.pio   w ", {"open", "/PIO/1.pio", "w"}},
        {"write \"two words\" x", {"write", "two words", "x"}},
        {"write \"unterminated rest", {"write", "unterminated rest"}},
        {"a b c d e f g h i j", {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"write " + std::string(100, 'x'), {"write", std::string(HWFS_GUI_WordMax - 1, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Both limits cut without an error: of ten words the first eight are kept, and a word of
        // 100 characters is reduced to HWFS_GUI_WordMax - 1, leaving room for its terminator. A
        // quote that is never closed runs to the end of the line.
        char words[HWFS_GUI_MaxWords][HWFS_GUI_WordMax];
        const int n = HWFS_GUI_ParseWords(c.line.c_str(), words);
        ASSERT_EQ(static_cast<int>(c.words.size()), n);
        for (int i = 0; i < n; i++) EXPECT_EQ(c.words[static_cast<size_t>(i)], words[i]);
    }
}

TEST_F(HWFSTest, ShellRunsCommandsOnTheFileSystem) {
    ASSERT_EQ(0, Load(WithPioFile()));
    HWFS_GUI gui;
    ASSERT_EQ(0, HWFS_NewGUI(&fs_, &gui));
    testing::internal::CaptureStdout();
    // The script depends on its order. Seeking to 56 in the 60-byte file leaves 4 bytes to read,
    // 0x39 to 0x3c. Writing 8 characters and filling 3 more gives offset 11, and the later "read"
    // without an open file must be refused.
    const char* script[] = {"cd PIO",     "directory",       "open 1.pio r", "size",  "seek 56", "read",
                            "close",      "open new.txt w",  "write \"hi there\"", "fill 0x21 3", "offset",
                            "file",       "close",           "cd ..",        "mkdir a/b", "ls",  "nonsense",
                            "read",       "open /PIO/new.txt r", "read"};
    for (const char* line : script) HWFS_GUI_RunCommand(&gui, line);
    EXPECT_EQ(1, HWFS_GUI_RunCommand(&gui, "quit"));
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* expected :
         {"/PIO\n", "Size: 60\n", "Read 4 bytes: 39 3a 3b 3c\n", "Offset: 11\n", "/PIO/new.txt\n", "📁 PIO",
          "📄 new.txt", "📁 b", "Unknown command \"nonsense\"", "No file open",
          "Read 11 bytes: 68 69 20 74 68 65 72 65 21 21 21\n"}) {
        // Each text is searched for in the whole output, so this proves that it was printed but
        // not in which order.
        EXPECT_NE(std::string::npos, out.find(expected)) << expected << "\n" << out;
    }
    HWFS_GUI_Dispose(&gui);
    // The script ends with new.txt still open, so quitting and disposing the shell must give back
    // the handles it held.
    EXPECT_EQ(0, HandlesInUse());
}
