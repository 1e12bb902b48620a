/*
 * Exercises the block layer over a store of 32768 bytes, which makes 512 blocks of 64 bytes. Most
 * tests keep the store in a byte image whose builder forms and seals blocks on its own, so stored
 * bytes can be compared with an independent result; the last one runs on a real file. A write
 * fills the buffer from HardwareMemory_GetWriteBuffer first and then names the block, and a read
 * checks the block before handing out its payload. The free-block searches read the flags from the
 * same store, so a block changed in the image counts at the next call.
 */
#include "VanuCore/hardware/HardwareMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "VanuCore/Libs/FileEEPROM.h"
#include "tests/hardware/HardwareImage.h"
#include "tests/support/TestSupport.h"

namespace {

class HardwareMemoryTest : public ::testing::Test {
protected:
    // Replaces the image and initializes the memory again, so counters and results start afresh.
    // The memory works on image_ through store_, not on a copy.
    void Use(Image im) {
        image_ = std::move(im);
        store_ = {&image_};
        HardwareMemory_Initialize(&memory_, &store_, 32768, MemoryStore::Read, MemoryStore::Write);
    }
    Image image_{32768};
    MemoryStore store_{&image_};
    HardwareMemory memory_{};
};

}  // namespace

TEST(HardwareMemoryCheck, ReferenceCheckIsX25WithTheFullSeed) {
    // The published CRC-16/X.25 check value; the blocks' seed 1337 keeps only its bits.
    const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x906E, Crc16Masked(0xFFFF, digits, 9));
    // 1337 is 0x0539, so the check can only carry bits 0, 3, 4, 5, 8 and 10; a bit set elsewhere
    // would mean the mask is not applied.
    EXPECT_EQ(0, BlockCheck(digits, 9) & ~0x0539);
}

TEST_F(HardwareMemoryTest, ReadBlockNamesWhatIsWrongInOrder) {
    struct Case {
        const char* what;
        u8 flags;
        bool breakCheck;
        bool breakMagic;
        int expected;
    };
    // In the flags, 0x20 marks a block in use and 0x10 an error. The rows with 01 in the top two
    // bits get as far as those marks, while 0xC0 and 0x00 are refused before with -4.
    const Case cases[] = {
        {"in use", 0x60, false, false, 0},       {"check", 0x60, true, false, -3},
        {"magic", 0x60, false, true, -5},        {"flags 0xC0", 0xC0, false, false, -4},
        {"error bit", 0x70, false, false, -8},   {"free", 0x40, false, false, -7},
        {"never written", 0x00, false, false, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image im;
        im.Block(100, c.flags, {1, 2, 3});
        if (c.breakMagic) {
            im.At(100)[1] = 0x44;
            // Sealed again so that the check matches and the read gets as far as the magic;
            // otherwise the result would be -3, not -5.
            im.Seal(100);
        }
        if (c.breakCheck) im.At(100)[10] ^= 1;
        Use(im);
        u8* payload = nullptr;
        EXPECT_EQ(c.expected, HardwareMemory_ReadBlock(&memory_, 100, &payload));
        if (c.expected == 0) {
            EXPECT_EQ((Bytes{1, 2, 3}), Bytes(payload, payload + 3));
        }
    }
    EXPECT_EQ(-6, HardwareMemory_ReadBlock(&memory_, 512, nullptr));
}

TEST_F(HardwareMemoryTest, WritesAndClearsBlocksInTheStoredForm) {
    Use(Image());
    u8* p = HardwareMemory_GetWriteBuffer(&memory_);
    for (int i = 0; i < 59; i++) p[i] = static_cast<u8>(i + 1);
    ASSERT_EQ(0, HardwareMemory_WriteBlock(&memory_, 7));
    Bytes payload;
    for (int i = 0; i < 59; i++) payload.push_back(static_cast<u8>(i + 1));
    Image expected;
    expected.Block(7, 0x60, payload);
    EXPECT_EQ(ToHex(expected.At(7), 64), ToHex(image_.At(7), 64));

    ASSERT_EQ(0, HardwareMemory_ClearBlock(&memory_, 7));
    expected.Block(7, 0x40, {});
    EXPECT_EQ(ToHex(expected.At(7), 64), ToHex(image_.At(7), 64));
    EXPECT_EQ(-7, HardwareMemory_ReadBlock(&memory_, 7, nullptr));
    // Writing and clearing each store a whole block: 2 * 64 = 128 bytes.
    EXPECT_EQ(128u, memory_.bytesWritten);

    // A failed write and a write that does not read back.
    store_.failWrites = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, HardwareMemory_WriteBlock(&memory_, 8));
    EXPECT_EQ(-2, HardwareMemory_ClearBlock(&memory_, 8));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("_HardwareMemory->m_Write: -1"));
}

TEST_F(HardwareMemoryTest, FreeBlockSearchWrapsAndNeverGivesBlockZero) {
    Image im;
    for (u16 b = 0; b < 512; b++) im.Block(b, 0x60, {});
    im.Block(0, 0x40, {});    // free, but the start block is never handed out
    im.Block(5, 0x40, {});
    im.Block(300, 0x00, {});  // flags without the in-use and error bits count as free
    im.Block(400, 0x50, {});  // error bit: not free
    Use(im);
    EXPECT_EQ(5, HardwareMemory_GetFreeBlock(&memory_, 0));
    EXPECT_EQ(300, HardwareMemory_GetFreeBlock(&memory_, 6));
    EXPECT_EQ(5, HardwareMemory_GetFreeBlock(&memory_, 301));  // wraps to block 1
    EXPECT_EQ(5, HardwareMemory_GetFreeBlock(&memory_, 512));
    // The last argument is a lower limit that also holds after wrapping: from 301 the search
    // starts over but passes block 5, which is below 43, and ends at 300.
    EXPECT_EQ(300, HardwareMemory_GetFreeBlockAbove(&memory_, 0, 43));
    EXPECT_EQ(300, HardwareMemory_GetFreeBlockAbove(&memory_, 301, 43));
    EXPECT_EQ(3, HardwareMemory_CountFreeBlocks(&memory_));  // block 0 included

    for (u16 b : {5, 300}) image_.Block(b, 0x60, {});
    // With no free block left the result is 0, which is unambiguous because block 0 is never
    // handed out.
    EXPECT_EQ(0, HardwareMemory_GetFreeBlock(&memory_, 0));
}

TEST_F(HardwareMemoryTest, BlocksPastTheEndOfAShortStoreAreFree) {
    // A store cut after block 99: the missing blocks are free and can be written.
    Image im;
    for (u16 b = 0; b < 512; b++) im.Block(b, 0x60, {});
    // Block 100 keeps only 10 of its 64 bytes and counts as missing, so 512 - 100 = 412 blocks are
    // free.
    im.bytes.resize(100 * 64 + 10);
    Use(im);
    EXPECT_EQ(100, HardwareMemory_GetFreeBlock(&memory_, 0));
    EXPECT_EQ(412, HardwareMemory_CountFreeBlocks(&memory_));
    EXPECT_EQ(-1, HardwareMemory_ReadBlock(&memory_, 100, nullptr));
    HardwareMemory_GetWriteBuffer(&memory_);
    ASSERT_EQ(0, HardwareMemory_WriteBlock(&memory_, 200));
    EXPECT_EQ(0, HardwareMemory_ReadBlock(&memory_, 200, nullptr));
    EXPECT_EQ(101, HardwareMemory_GetFreeBlock(&memory_, 101));  // the gap reads as free blocks
}

class HardwareMemoryFileTest : public TempFolderTest {};

TEST_F(HardwareMemoryFileTest, ShortFileRegainsItsMissingBlocks) {
    Image im;
    for (u16 b = 0; b < 512; b++) im.Block(b, 0x60, {});
    ASSERT_TRUE(WriteWholeFile("hardware.dat", std::string(im.bytes.begin(), im.bytes.begin() + 50 * 64)));
    FileEEPROM eeprom;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, FileEEPROM_Initialize(&eeprom, "hardware.dat"));
    testing::internal::GetCapturedStdout();
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &eeprom, 32768, HardwareMemory_FileEEPROMRead, HardwareMemory_FileEEPROMWrite);
    EXPECT_EQ(50, HardwareMemory_GetFreeBlock(&memory, 0));
    EXPECT_EQ(462, HardwareMemory_CountFreeBlocks(&memory));
    HardwareMemory_GetWriteBuffer(&memory)[0] = 9;
    ASSERT_EQ(0, HardwareMemory_WriteBlock(&memory, 60));
    u8* p = nullptr;
    ASSERT_EQ(0, HardwareMemory_ReadBlock(&memory, 60, &p));
    EXPECT_EQ(9, p[0]);
    EXPECT_EQ(51, HardwareMemory_GetFreeBlock(&memory, 51));
    FileEEPROM_Dispose(&eeprom);
    // The file grows only to the end of the highest block written: block 60 ends at 61 * 64 = 3904
    // bytes, not at the full 32768.
    EXPECT_EQ(61u * 64, ReadWholeFile("hardware.dat").size());
}
