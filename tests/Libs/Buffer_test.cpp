#include "VanuCore/Libs/Buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

std::string Written(const Buffer& b) { return ToHex(b.storage, b.length, " "); }

// A buffer over the given bytes, read position at the start.
struct Loaded {
    explicit Loaded(const std::string& hex) {
        bytes = FromHex(hex);
        EXPECT_EQ(Buffer_Allocate(&b, 4, 1), 0);
        EXPECT_EQ(Buffer_AddBuffer(&b, bytes.data(), static_cast<u32>(bytes.size())), 0);
    }
    ~Loaded() { Buffer_Free(&b); }
    Buffer b{};
    std::vector<u8> bytes;
};

void ExpectInvariants(const Buffer& b) {
    EXPECT_EQ(b.writePtr, b.storage + b.length);
    EXPECT_GE(b.readPtr, b.storage);
    EXPECT_LE(b.readPtr, b.writePtr);
    EXPECT_LE(b.length, b.capacity);
    EXPECT_EQ(b.unread, static_cast<u32>(b.writePtr - b.readPtr));
}

}  // namespace

// ---- Growth and set-up ----

TEST(Buffer, GrowableBufferGrowsByTheStepFixedOneRefuses) {
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
    EXPECT_EQ(Buffer_AddUInt64(&b, 0x0102030405060708ull), 0);
    EXPECT_EQ(b.capacity, 68u);
    EXPECT_EQ(Written(b), "01 02 03 04 05 06 07 08");
    ExpectInvariants(b);
    Buffer_Free(&b);
    EXPECT_EQ(b.storage, nullptr);
    EXPECT_EQ(b.length, 0u);

    ASSERT_EQ(Buffer_Allocate(&b, 4, 0), 0);
    EXPECT_EQ(Buffer_AddUInt64(&b, 1), -1);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 4u);
    EXPECT_EQ(Buffer_AddBuffer(&b, "12345", 5), -1);
    EXPECT_EQ(b.length, 0u);
    Buffer_Free(&b);
}

TEST(Buffer, AppendingItsOwnBytesSurvivesGrowth) {
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, 0x01020304), 0);
    EXPECT_EQ(Buffer_AddBuffer(&b, b.storage, 4), 0);  // storage moves while appending
    EXPECT_EQ(Written(b), "01 02 03 04 01 02 03 04");
    Buffer_Free(&b);
}

TEST(Buffer, CallerStorageIsNeverEnlarged) {
    u8 storage[8];
    Buffer b{};
    EXPECT_EQ(Buffer_Set(&b, nullptr, 8), -2);
    ASSERT_EQ(Buffer_Set(&b, storage, sizeof(storage)), 0);
    EXPECT_EQ(Buffer_Expand(&b, 8), -2);
    EXPECT_EQ(Buffer_ValidateSize(&b, 4, 5), -1);
    EXPECT_EQ(Buffer_ValidateSize(&b, 4, 4), 0);
    EXPECT_EQ(Buffer_AddUInt64(&b, 7), 0);
    EXPECT_EQ(Buffer_AddUInt8(&b, 7), -1);
    EXPECT_EQ(b.storage, storage);
    Buffer_Free(&b);  // must not free caller memory
}

TEST(Buffer, ExpandKeepsDataAndPositionOffsets) {
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, 0xdeadbeef), 0);
    u8 first;
    ASSERT_EQ(Buffer_ReadUInt8(&b, &first), 0);
    EXPECT_EQ(Buffer_ExpandTo(&b, 200), 0);
    EXPECT_EQ(b.capacity, 200u);
    EXPECT_EQ(Buffer_GetReadAddress(&b), 1);
    EXPECT_EQ(b.unread, 3u);
    EXPECT_EQ(Written(b), "de ad be ef");
    ExpectInvariants(b);
    Buffer_Free(&b);
}

// ---- Typed appends, writes and reads ----

TEST(Buffer, TypedAppendsAreBigEndian) {
    struct Case {
        const char* name;
        int (*append)(Buffer*);
        const char* bytes;
    };
    const Case cases[] = {
        {"UInt8", [](Buffer* b) { return Buffer_AddUInt8(b, 0xab); }, "ab"},
        {"Int8", [](Buffer* b) { return Buffer_AddInt8(b, -2); }, "fe"},
        {"Char", [](Buffer* b) { return Buffer_AddChar(b, 'A'); }, "41"},
        {"UChar", [](Buffer* b) { return Buffer_AddUChar(b, 0x80); }, "80"},
        {"BoolOne", [](Buffer* b) { return Buffer_AddBool(b, 1); }, "01"},
        {"BoolTwo", [](Buffer* b) { return Buffer_AddBool(b, 2); }, "00"},
        {"UInt16", [](Buffer* b) { return Buffer_AddUInt16(b, 0x0102); }, "01 02"},
        {"Int16", [](Buffer* b) { return Buffer_AddInt16(b, -2); }, "ff fe"},
        {"UInt32", [](Buffer* b) { return Buffer_AddUInt32(b, 0x12345678); }, "12 34 56 78"},
        {"Int32", [](Buffer* b) { return Buffer_AddInt32(b, -2); }, "ff ff ff fe"},
        {"UInt64", [](Buffer* b) { return Buffer_AddUInt64(b, (1ull << 56) + 1); }, "01 00 00 00 00 00 00 01"},
        {"Int64", [](Buffer* b) { return Buffer_AddInt64(b, -2); }, "ff ff ff ff ff ff ff fe"},
        {"Float", [](Buffer* b) { return Buffer_AddFloat(b, -0.1f); }, "bd cc cc cd"},
        {"Double", [](Buffer* b) { return Buffer_AddDouble(b, 0.1); }, "3f b9 99 99 99 99 99 9a"},
        {"String", [](Buffer* b) { return Buffer_AddString(b, "ab"); }, "61 62 00"},
        {"ComID", [](Buffer* b) {
             ComID id{};
             ComID_Parse("a3d1e733-0001-0203-0007-001122334455", &id);
             return Buffer_AddComID(b, &id);
         }, "a3 d1 e7 33 00 01 02 03 00 07 00 11 22 33 44 55"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b{};
        ASSERT_EQ(Buffer_Allocate(&b, 1, 1), 0);
        EXPECT_EQ(c.append(&b), 0);
        EXPECT_EQ(Written(b), c.bytes);
        ExpectInvariants(b);
        Buffer_Free(&b);
    }
}

TEST(Buffer, TypedReadsAndShortReads) {
    Loaded l("01 02 ff fe 12 34 56 78 ff ff ff fe 01 00 00 00 00 00 00 01 "
             "ff ff ff ff ff ff ff fe 3f c0 00 00 c0 04 00 00 00 00 00 00 02 01");
    Buffer* b = &l.b;
    u16 u16v;
    i16 i16v;
    u32 u32v;
    i32 i32v;
    u64 u64v;
    i64 i64v;
    float f;
    double d;
    u8 flag;
    u8 u8v;
    EXPECT_EQ(Buffer_ReadUInt16(b, &u16v), 0);
    EXPECT_EQ(u16v, 0x0102);
    EXPECT_EQ(Buffer_ReadInt16(b, &i16v), 0);
    EXPECT_EQ(i16v, -2);
    EXPECT_EQ(Buffer_ReadUInt32(b, &u32v), 0);
    EXPECT_EQ(u32v, 0x12345678u);
    EXPECT_EQ(Buffer_ReadInt32(b, &i32v), 0);
    EXPECT_EQ(i32v, -2);
    EXPECT_EQ(Buffer_ReadUInt64(b, &u64v), 0);
    EXPECT_EQ(u64v, (1ull << 56) + 1);
    EXPECT_EQ(Buffer_ReadInt64(b, &i64v), 0);
    EXPECT_EQ(i64v, -2);
    EXPECT_EQ(Buffer_ReadFloat(b, &f), 0);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(Buffer_ReadDouble(b, &d), 0);
    EXPECT_EQ(d, -2.5);
    EXPECT_EQ(Buffer_ReadBool(b, &flag), 0);
    EXPECT_EQ(flag, 0);  // only the byte 1 is true
    EXPECT_EQ(Buffer_ReadBool(b, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(b->unread, 0u);
    EXPECT_EQ(Buffer_ReadUInt8(b, &u8v), 1);
    EXPECT_EQ(Buffer_ReadBool(b, &flag), 1);

    // Too few bytes: 1, and nothing consumed.
    Loaded s("01 02 03");
    EXPECT_EQ(Buffer_ReadUInt32(&s.b, &u32v), 1);
    EXPECT_EQ(Buffer_ReadInt32(&s.b, &i32v), 1);
    EXPECT_EQ(Buffer_ReadFloat(&s.b, &f), 1);
    EXPECT_EQ(Buffer_ReadUInt64(&s.b, &u64v), 1);
    EXPECT_EQ(Buffer_ReadDouble(&s.b, &d), 1);
    EXPECT_EQ(s.b.unread, 3u);
    EXPECT_EQ(Buffer_ReadUInt16(&s.b, &u16v), 0);
    EXPECT_EQ(Buffer_ReadUInt16(&s.b, &u16v), 1);
    EXPECT_EQ(s.b.unread, 1u);
}

TEST(Buffer, AppendThenReadUInt16LeavesNothingUnread) {
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 2, 0), 0);
    ASSERT_EQ(Buffer_AddUInt16(&b, 0x0102), 0);
    u16 v = 0;
    EXPECT_EQ(Buffer_ReadUInt16(&b, &v), 0);
    EXPECT_EQ(v, 0x0102);
    EXPECT_EQ(b.unread, 0u);
    u8 byte;
    EXPECT_EQ(Buffer_ReadUInt8(&b, &byte), 1);
    Buffer_Free(&b);
}

TEST(Buffer, ByteOrderFlagMakesIntegerReadsLittleEndianButNotFloats) {
    Loaded l("12 34 01 00 00 00 3f 80 00 00");
    l.b.byteOrder = 1;
    u16 u16v;
    u32 u32v;
    float f;
    EXPECT_EQ(Buffer_ReadUInt16(&l.b, &u16v), 0);
    EXPECT_EQ(u16v, 0x3412);
    EXPECT_EQ(Buffer_ReadUInt32(&l.b, &u32v), 0);
    EXPECT_EQ(u32v, 1u);
    EXPECT_EQ(Buffer_ReadFloat(&l.b, &f), 0);
    EXPECT_EQ(f, 1.0f);
}

TEST(Buffer, WritesAtAnOffsetKeepPositions) {
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 8, 0), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, 0), 0);
    u8 skip;
    ASSERT_EQ(Buffer_ReadUInt8(&b, &skip), 0);
    EXPECT_EQ(Buffer_WriteUInt16(&b, 1, 0xbeef), 2);
    EXPECT_EQ(Buffer_WriteUInt8(&b, 0, 0x7f), 1);
    EXPECT_EQ(Buffer_WriteFloat(&b, 4, 1.0f), 4);  // beyond the length, inside the capacity
    EXPECT_EQ(Buffer_WriteDouble(&b, 1, 0.0), -1);  // 1 + 8 > 8, fixed
    EXPECT_EQ(Buffer_WriteString(&b, 6, "ab"), -1);
    EXPECT_EQ(Buffer_WriteString(&b, 5, "ab"), 3);
    EXPECT_EQ(b.length, 4u);
    EXPECT_EQ(b.unread, 3u);
    EXPECT_EQ(Written(b), "7f be ef 00");
    EXPECT_EQ(ToHex(b.storage + 4, 1, " "), "3f");
    EXPECT_EQ(ToHex(b.storage + 5, 3, " "), "61 62 00");
    Buffer_Free(&b);
}

TEST(Buffer, BufferReadsCopyWhatIsThere) {
    Loaded l("01 02 03");
    u8 out[8] = {};
    EXPECT_EQ(Buffer_ReadBuffer_Peek(&l.b, out, 2), 2);
    EXPECT_EQ(l.b.unread, 3u);
    EXPECT_EQ(Buffer_ReadBuffer(&l.b, out, 8), 3);
    EXPECT_EQ(ToHex(out, 3, " "), "01 02 03");
    EXPECT_EQ(Buffer_ReadBuffer(&l.b, out, 8), 0);
    EXPECT_EQ(Buffer_ReadBuffer_Peek(&l.b, out, 8), 0);
}

TEST(Buffer, StringReads) {
    Loaded l("61 62 00 63");
    const char* text = nullptr;
    EXPECT_EQ(Buffer_ReadString(&l.b, &text), 0);
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(Buffer_ReadString(&l.b, &text), 1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(l.b.unread, 0u);  // scanned bytes are consumed

    struct Case {
        const char* bytes;
        u32 size;
        int rc;
        const char* copied;
        u32 unreadAfter;
    };
    const Case cases[] = {
        {"61 62 63 64 65 66 00", 4, 1, "abc", 4},  // def and the NUL stay
        {"61 62 63 00 78", 4, 0, "abc", 1},        // exactly fits with its NUL
        {"61 62", 8, 1, "ab", 0},                  // data ends first
        {"00 61", 1, 0, "", 1},
        {"61 00", 1, 1, "", 2},
        {"", 4, 1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Loaded s(c.bytes);
        char dst[16];
        memset(dst, 'x', sizeof(dst));
        EXPECT_EQ(Buffer_ReadStringBuffer(&s.b, dst, c.size), c.rc);
        EXPECT_STREQ(dst, c.copied);
        EXPECT_EQ(s.b.unread, c.unreadAfter);
    }
}

TEST(Buffer, ComIDReads) {
    Loaded ok("a3 d1 e7 33 00 01 00 00 00 00 00 11 22 33 44 55 99");
    ComID id{};
    EXPECT_EQ(Buffer_ReadComID(&ok.b, &id), 0);
    EXPECT_EQ(id.Index, 1);
    EXPECT_EQ(ok.b.unread, 1u);

    Loaded shortOne("a3 d1 e7 33 00 01 00 00 00 00 00 11 22 33 44");
    EXPECT_EQ(Buffer_ReadComID(&shortOne.b, &id), -1);
    EXPECT_EQ(shortOne.b.unread, 15u);

    Loaded bad("a3 d1 e7 33 00 01 0a 00 00 00 00 11 22 33 44 55");
    EXPECT_EQ(Buffer_ReadComID(&bad.b, &id), -3);
}

// ---- Formatted append ----

TEST(Buffer, AddsprintfOnFixedAndGrowableBuffers) {
    u8 storage[5];
    Buffer fixed{};
    ASSERT_EQ(Buffer_Set(&fixed, storage, sizeof(storage)), 0);
    ASSERT_EQ(Buffer_AddUInt8(&fixed, 'x'), 0);
    // Four characters of free room: the text fits but its NUL does not.
    EXPECT_EQ(Buffer_Addsprintf(&fixed, "%d", 1234), -2);
    EXPECT_EQ(fixed.length, 1u);
    EXPECT_EQ(Buffer_Addsprintf(&fixed, "%s", "abc"), 3);
    EXPECT_EQ(fixed.length, 4u);
    EXPECT_EQ(storage[4], 0);  // NUL after the data, not counted

    Buffer g{};
    ASSERT_EQ(Buffer_Allocate(&g, 2, 1), 0);
    EXPECT_EQ(Buffer_Addsprintf(&g, "%s=%u", "key", 42u), 6);
    EXPECT_EQ(Buffer_Addsprintf(&g, ";"), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g.storage), g.length), "key=42;");
    EXPECT_EQ(g.storage[g.length], 0);
    ExpectInvariants(g);
    Buffer_Free(&g);
}

TEST(Buffer, AddBufferFillTakesWhatFits) {
    u8 storage[4];
    Buffer b{};
    ASSERT_EQ(Buffer_Set(&b, storage, sizeof(storage)), 0);
    EXPECT_EQ(Buffer_AddBufferFill(&b, "abcdef", 6), 4);
    EXPECT_EQ(Buffer_AddBufferFill(&b, "g", 1), 0);
    EXPECT_EQ(b.length, 4u);
}

// ---- Positions ----

TEST(Buffer, SetReadPtrRefusesPositionsOutsideTheData) {
    u8 memory[32];
    Buffer b{};
    ASSERT_EQ(Buffer_Set(&b, memory + 8, 16), 0);
    EXPECT_EQ(Buffer_SetReadPtr(&b, b.storage + 1), -3);  // empty buffer
    EXPECT_EQ(Buffer_SetReadPtr(&b, b.storage), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, 0x01020304), 0);
    EXPECT_EQ(Buffer_SetReadPtr(&b, memory + 7), -1);
    EXPECT_EQ(Buffer_SetReadPtr(&b, b.storage + 5), -2);
    EXPECT_EQ(Buffer_GetReadAddress(&b), 0);
    EXPECT_EQ(Buffer_SetReadPtr(&b, b.storage + 4), 0);
    EXPECT_EQ(b.unread, 0u);
    EXPECT_EQ(Buffer_SetReadPtr(&b, b.storage + 1), 0);
    EXPECT_EQ(b.unread, 3u);
    EXPECT_EQ(Buffer_GetReadPtr(&b), b.storage + 1);

    EXPECT_EQ(Buffer_SetReadAddress(&b, 5), -1);
    EXPECT_EQ(Buffer_GetReadAddress(&b), 1);
    EXPECT_EQ(Buffer_SetReadAddress(&b, 4), 0);
    EXPECT_EQ(b.unread, 0u);
    ExpectInvariants(b);
}

TEST(Buffer, ForwardAndReverseMoves) {
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 8, 0), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, 0x01020304), 0);
    EXPECT_EQ(Buffer_ForwardRead(&b, 5), 1);
    EXPECT_EQ(b.unread, 4u);
    EXPECT_EQ(Buffer_ForwardRead(&b, 3), 0);
    EXPECT_EQ(Buffer_ReverseRead(&b, 10), 0);  // stops at the storage
    EXPECT_EQ(Buffer_GetReadAddress(&b), 0);
    EXPECT_EQ(b.unread, 4u);

    b.storage[4] = 0x05;
    EXPECT_EQ(Buffer_ForwardWrite(&b, 5), -1);
    EXPECT_EQ(Buffer_ForwardWrite(&b, 1), 0);
    EXPECT_EQ(Written(b), "01 02 03 04 05");
    EXPECT_EQ(Buffer_GetWriteAddress(&b), 5);

    EXPECT_EQ(Buffer_ReverseWrite(&b, 6), -1);
    EXPECT_EQ(b.length, 5u);
    ASSERT_EQ(Buffer_ForwardRead(&b, 4), 0);
    // Taking back bytes that were already read keeps the read position inside the data.
    EXPECT_EQ(Buffer_ReverseWrite(&b, 3), 0);
    EXPECT_EQ(b.length, 2u);
    EXPECT_EQ(b.unread, 0u);
    ExpectInvariants(b);
    Buffer_Free(&b);
}

TEST(Buffer, PushDataForwardMakesRoomInFront) {
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 2, 1), 0);
    ASSERT_EQ(Buffer_AddUInt16(&b, 0x0a0b), 0);
    EXPECT_EQ(Buffer_PushDataForward(&b, 2), 0);
    EXPECT_EQ(Written(b), "00 00 0a 0b");
    EXPECT_EQ(Buffer_GetReadAddress(&b), 0);
    EXPECT_EQ(b.unread, 4u);
    ExpectInvariants(b);
    Buffer_Free(&b);

    u8 storage[3];
    ASSERT_EQ(Buffer_Set(&b, storage, sizeof(storage)), 0);
    ASSERT_EQ(Buffer_AddUInt16(&b, 0x0a0b), 0);
    EXPECT_EQ(Buffer_PushDataForward(&b, 2), -1);
    EXPECT_EQ(Written(b), "0a 0b");
}

// ---- Search and hash ----

TEST(Buffer, FindStringMovesToTheMatch) {
    Loaded l("48 54 0d 0a 0d 0a");  // "HT\r\n\r\n"
    u8* at = Buffer_FindString(&l.b, "\r\n\r\n");
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at, l.b.storage + 2);
    EXPECT_EQ(Buffer_GetReadAddress(&l.b), 2);
    EXPECT_EQ(l.b.unread, 4u);

    EXPECT_EQ(Buffer_FindString(&l.b, "\r\n\r\n\r\n"), nullptr);
    EXPECT_EQ(Buffer_FindString(&l.b, "x"), nullptr);
    EXPECT_EQ(Buffer_GetReadAddress(&l.b), 2);
}

TEST(Buffer, EndsWith) {
    Loaded l("01 02 03");
    EXPECT_EQ(Buffer_EndsWith(&l.b, "\x02\x03", 2), 1);
    EXPECT_EQ(Buffer_EndsWith(&l.b, "\x01\x02", 2), 0);
    EXPECT_EQ(Buffer_EndsWith(&l.b, "\x00\x01\x02\x03", 4), 0);
}

TEST(Buffer, HashIsTheMd5OfTheBytesWritten) {
    // RFC 1321 test suite.
    struct Case {
        const char* text;
        const char* md5;
    };
    const Case cases[] = {
        {"", "d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e"},
        {"abc", "90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72"},
        {"message digest", "f9 6b 69 7d 7c b7 93 8d 52 5a 2f 31 aa f1 61 d0"},
    };
    for (const Case& c : cases) {
        Buffer b{};
        ASSERT_EQ(Buffer_Allocate(&b, 1, 1), 0);
        ASSERT_EQ(Buffer_AddBuffer(&b, c.text, static_cast<u32>(strlen(c.text))), 0);
        u8 skip;
        Buffer_ReadUInt8(&b, &skip);  // the read position does not matter
        u8 digest[16];
        Buffer_GetHash(&b, digest);
        EXPECT_EQ(ToHex(digest, 16, " "), c.md5) << c.text;
        Buffer_Free(&b);
    }
}

// ---- Files ----

class BufferFile : public TempFolderTest {};

TEST_F(BufferFile, WriteReplacesTheWholeFileAtomically) {
    ASSERT_TRUE(WriteWholeFile("state.bin", std::string(100, 'z')));
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
    ASSERT_EQ(Buffer_AddString(&b, "new"), 0);
    EXPECT_EQ(Buffer_WriteToFile(&b, "state.bin"), 0);
    EXPECT_EQ(ReadWholeFile("state.bin"), std::string("new\0", 4));
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(Buffer_WriteToFile(&b, "missing/state.bin"), -1);
    Buffer_Free(&b);
}

TEST_F(BufferFile, ReadAppendsTheWholeFile) {
    std::string content;
    for (int i = 0; i < 1000; i++) content += static_cast<char>(i * 7);
    ASSERT_TRUE(WriteWholeFile("data.bin", content));
    ASSERT_TRUE(WriteWholeFile("empty.bin", ""));
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 2, 1), 0);
    ASSERT_EQ(Buffer_AddUInt16(&b, 0xaaaa), 0);
    EXPECT_EQ(Buffer_ReadFromFile(&b, "data.bin"), 0);
    EXPECT_EQ(b.length, 1002u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.storage) + 2, 1000), content);
    EXPECT_EQ(Buffer_ReadFromFile(&b, "empty.bin"), 0);
    EXPECT_EQ(b.length, 1002u);
    EXPECT_EQ(Buffer_ReadFromFile(&b, "nothing-here.bin"), -1);
    ExpectInvariants(b);
    Buffer_Free(&b);
}

TEST_F(BufferFile, ReadOpensFilesThatCannotBeWritten) {
    ASSERT_TRUE(WriteWholeFile("readonly.bin", "locked"));
    ASSERT_EQ(chmod("readonly.bin", 0444), 0);
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    EXPECT_EQ(Buffer_ReadFromFile(&b, "readonly.bin"), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.storage), b.length), "locked");
    Buffer_Reset(&b);
    // A running program cannot be opened for writing, not even by root (an emulator
    // started by a relative path may not show its program here: then only the above).
    const std::string self = ReadWholeFile("/proc/self/exe");
    if (!self.empty()) {
        EXPECT_EQ(Buffer_ReadFromFile(&b, "/proc/self/exe"), 0);
        EXPECT_EQ(b.length, self.size());
    }
    Buffer_Free(&b);
}

TEST_F(BufferFile, ReadIntoAFullFixedBufferKeepsNothing) {
    ASSERT_TRUE(WriteWholeFile("big.bin", std::string(600, 'q')));
    std::vector<u8> storage(300);
    Buffer b{};
    ASSERT_EQ(Buffer_Set(&b, storage.data(), static_cast<u32>(storage.size())), 0);
    ASSERT_EQ(Buffer_AddUInt8(&b, 1), 0);
    EXPECT_EQ(Buffer_ReadFromFile(&b, "big.bin"), -3);
    EXPECT_EQ(b.length, 1u);
    ExpectInvariants(b);
}

// ---- ComValue wire encoding ----

namespace {

struct WireCase {
    std::string text;
    std::vector<u8> bytes;
    ComValue value;
};

std::vector<WireCase> LoadWireCases() {
    std::vector<WireCase> cases;
    std::ifstream in(std::string(VANU_SOURCE_DIR) + "/tests/fixtures/comvalue_wire.txt");
    EXPECT_TRUE(in.good());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        WireCase c;
        fields >> c.text;
        std::string rest;
        std::getline(fields, rest);
        c.bytes = FromHex(rest);
        ComValue_Clear(&c.value);
        if (c.text.rfind("BUFFER(", 0) == 0) {
            const std::vector<u8> data = FromHex(c.text.substr(7));
            c.value.type = ComValue_Type_BUFFER;
            c.value.size = static_cast<u8>(data.size());
            if (!data.empty()) memcpy(c.value.value.buffer, data.data(), data.size());
        } else {
            EXPECT_GT(ComValue_Parse(c.text.c_str(), &c.value), 0) << c.text;
        }
        cases.push_back(c);
    }
    EXPECT_GE(cases.size(), 18u);
    return cases;
}

// Bytes of the value area that a value of its type carries.
size_t PayloadSize(const ComValue& v) {
    switch (v.type) {
        case ComValue_Type_UI8: case ComValue_Type_I8: case ComValue_Type_BOOL: return 1;
        case ComValue_Type_UI16: case ComValue_Type_I16: return 2;
        case ComValue_Type_UI32: case ComValue_Type_I32: case ComValue_Type_FLOAT: return 4;
        case ComValue_Type_UI64: case ComValue_Type_I64: case ComValue_Type_DOUBLE: return 8;
        case ComValue_Type_STRING: return strlen(v.value.string) + 1;
        case ComValue_Type_BUFFER: return v.size;
        case ComValue_Type_UUID: return 16;
        case ComValue_Type_E48ID: case ComValue_Type_MAC: return 6;
        default: return 0;
    }
}

void ExpectSameValue(const ComValue& expected, const ComValue& got) {
    ASSERT_EQ(got.type, expected.type);
    if (expected.type == ComValue_Type_IP) {
        EXPECT_EQ(ToHex(got.value.ip, 4, " "), "00 00 00 00");  // the address is not carried
        return;
    }
    const size_t n = PayloadSize(expected);
    EXPECT_EQ(ToHex(got.value.raw, n, " "), ToHex(expected.value.raw, n, " "));
}

}  // namespace

TEST(BufferComValue, WritesTheGoldenBytesForEveryType) {
    for (const WireCase& c : LoadWireCases()) {
        SCOPED_TRACE(c.text);
        Buffer b{};
        ASSERT_EQ(Buffer_Allocate(&b, 1, 1), 0);
        EXPECT_EQ(Buffer_AddComValue(&b, &c.value), 0);
        EXPECT_EQ(Written(b), ToHex(c.bytes.data(), c.bytes.size(), " "));
        Buffer_Free(&b);
    }
}

TEST(BufferComValue, ReadsTheGoldenBytesBackOneAfterAnother) {
    const std::vector<WireCase> cases = LoadWireCases();
    std::vector<u8> stream;
    for (const WireCase& c : cases) stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, stream.data(), static_cast<u32>(stream.size())), 0);
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.text);
        ComValue v;
        memset(&v, 0xee, sizeof(v));
        EXPECT_EQ(Buffer_ReadComValue(&b, &v), 0);
        ExpectSameValue(c.value, v);
    }
    EXPECT_EQ(b.unread, 0u);
    Buffer_Free(&b);
}

TEST(BufferComValue, ReaderSetsTheSizeField) {
    struct Case {
        const char* bytes;
        u8 size;
    };
    const Case cases[] = {
        {"01 07", 1}, {"03 00 00 00 01", 4}, {"09 01", 0}, {"0b 3f f0 00 00 00 00 00 00", 8},
        {"0c 43 6f 72 65 00", 5}, {"0c 00", 1}, {"0d 02 0a 0b", 2}, {"0e 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", 16},
        {"10 01 02 03 04 05 06", 6}, {"11", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Loaded l(c.bytes);
        ComValue v;
        EXPECT_EQ(Buffer_ReadComValue(&l.b, &v), 0);
        EXPECT_EQ(v.size, c.size);
    }
}

TEST(BufferComValue, ReaderRefusesShortAndBadInput) {
    struct Case {
        const char* bytes;
        int rc;
        u32 unreadAfter;
    };
    const Case cases[] = {
        {"", -2, 0},
        {"01", 1, 0},                   // UI8 without its byte
        {"02 01", 1, 1},                // numeric payload short: nothing of it consumed
        {"04 01 02 03 04 05 06 07", 1, 7},
        {"0a 3f c0 00", 1, 3},
        {"0b 3f f0", 1, 2},
        {"09", -1, 0},                  // BOOL missing
        {"0c 41 42", -1, 0},            // STRING without its NUL
        {"0d", -1, 0},                  // BUFFER without its length
        {"0d 82", 1, 0},                // BUFFER length 130
        {"0d ff 01 02", 1, 2},
        {"0d 03 01 02", -1, 2},         // fewer bytes than the length
        {"0e 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", -1, 15},
        {"0f 01 02 03 04 05", -1, 5},
        {"10 01", -1, 1},
        {"12", -3, 0},                  // type 18
        {"ff 00", -3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Loaded l(c.bytes);
        ComValue v;
        ComValue_Clear(&v);
        EXPECT_EQ(Buffer_ReadComValue(&l.b, &v), c.rc);
        EXPECT_EQ(l.b.unread, c.unreadAfter);
        if (v.type == ComValue_Type_BUFFER) {
            EXPECT_LE(v.size, ComValue_BufferMax);
        }
        if (v.type == ComValue_Type_STRING) {
            EXPECT_EQ(v.size, 0);
            EXPECT_STREQ(v.value.string, "");
        }
    }
}

TEST(BufferComValue, BoolReaderTakesAnyNonZeroByteAsTrue) {
    Loaded l("09 02 09 00");
    ComValue v;
    EXPECT_EQ(Buffer_ReadComValue(&l.b, &v), 0);
    EXPECT_EQ(v.value.boolean, 1);
    EXPECT_EQ(Buffer_ReadComValue(&l.b, &v), 0);
    EXPECT_EQ(v.value.boolean, 0);

    // The writer sends 1 only for the byte 1.
    ComValue two;
    ComValue_Clear(&two);
    two.type = ComValue_Type_BOOL;
    two.value.boolean = 2;
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 2, 0), 0);
    EXPECT_EQ(Buffer_AddComValue(&b, &two), 0);
    EXPECT_EQ(Written(b), "09 00");
    Buffer_Free(&b);
}

TEST(BufferComValue, LongStringIsCutOnTheWireButNotInTheValue) {
    const std::string text(128, 'a');
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_STRING;
    memcpy(v.value.string, text.c_str(), text.size() + 1);
    v.size = 129;
    const ComValue before = v;

    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    EXPECT_EQ(Buffer_AddComValue(&b, &v), 0);
    EXPECT_EQ(b.length, 1u + 127u + 1u);
    EXPECT_EQ(b.storage[128], 0);
    EXPECT_EQ(memcmp(&before, &v, sizeof(v)), 0);  // the caller's value is left alone

    ComValue back;
    EXPECT_EQ(Buffer_ReadComValue(&b, &back), 0);
    EXPECT_EQ(std::string(back.value.string), std::string(127, 'a'));
    EXPECT_EQ(back.size, 128);
    Buffer_Free(&b);
}

TEST(BufferComValue, OverlongPeerStringIsConsumedThroughItsNul) {
    // A peer's STRING of 130 characters, then a UI16 that must still be read right.
    std::vector<u8> bytes = {0x0c};
    for (int i = 0; i < 130; i++) bytes.push_back(static_cast<u8>('A' + i % 26));
    bytes.push_back(0);
    bytes.insert(bytes.end(), {0x02, 0x12, 0x34});
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, bytes.data(), static_cast<u32>(bytes.size())), 0);
    ComValue v;
    EXPECT_EQ(Buffer_ReadComValue(&b, &v), 0);
    EXPECT_EQ(strlen(v.value.string), 128u);
    EXPECT_EQ(memcmp(v.value.string, bytes.data() + 1, 128), 0);
    EXPECT_EQ(v.size, 129);
    ComValue next;
    EXPECT_EQ(Buffer_ReadComValue(&b, &next), 0);
    EXPECT_EQ(next.type, ComValue_Type_UI16);
    EXPECT_EQ(next.value.ui16, 0x1234);
    EXPECT_EQ(b.unread, 0u);
    Buffer_Free(&b);
}

TEST(BufferComValue, FailedWriteAppendsNothing) {
    struct Case {
        const char* name;
        u32 capacity;
        u32 prefill;
        ComValue value;
        int rc;
    };
    auto make = [](u8 type, u8 size, const char* raw, size_t n) {
        ComValue v;
        ComValue_Clear(&v);
        v.type = type;
        v.size = size;
        memcpy(v.value.raw, raw, n);
        return v;
    };
    const Case cases[] = {
        {"no room for the type byte", 2, 2, make(ComValue_Type_UI8, 1, "\x05", 1), -1},
        {"UI32 after its type byte", 4, 1, make(ComValue_Type_UI32, 4, "\x01\x02\x03\x04", 4), -1},
        {"STRING without room for its NUL", 6, 1, make(ComValue_Type_STRING, 5, "Core", 5), -1},
        {"STRING text", 4, 0, make(ComValue_Type_STRING, 5, "Core", 5), -1},
        {"BUFFER bytes", 4, 0, make(ComValue_Type_BUFFER, 3, "\x01\x02\x03", 3), -1},
        {"BUFFER length byte", 2, 1, make(ComValue_Type_BUFFER, 1, "\x01", 1), -1},
        {"UUID", 10, 0, make(ComValue_Type_UUID, 16, "0123456789abcdef", 16), -1},
        {"MAC", 6, 1, make(ComValue_Type_MAC, 6, "\x01\x02\x03\x04\x05\x06", 6), -1},
        {"type above 17", 16, 0, make(18, 0, "", 0), -3},
        {"BUFFER size over 129", 255, 0, make(ComValue_Type_BUFFER, 200, "", 0), -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> storage(c.capacity + 1, 0xcc);
        Buffer b{};
        ASSERT_EQ(Buffer_Set(&b, storage.data(), c.capacity), 0);
        for (u32 i = 0; i < c.prefill; i++) ASSERT_EQ(Buffer_AddUInt8(&b, 0x77), 0);
        EXPECT_EQ(Buffer_AddComValue(&b, &c.value), c.rc);
        EXPECT_EQ(b.length, c.prefill);
        EXPECT_EQ(b.unread, c.prefill);
        ExpectInvariants(b);
    }
}

TEST(BufferComValue, LoadFromBufferReadsThePayloadForAPresetType) {
    Loaded l("ff fe 41 42 00");
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_I16;
    EXPECT_EQ(Buffer_LoadFromBuffer(&l.b, &v), 0);
    EXPECT_EQ(v.value.int16, -2);
    EXPECT_EQ(v.size, 2);
    v.type = ComValue_Type_STRING;
    EXPECT_EQ(Buffer_LoadFromBuffer(&l.b, &v), 0);
    EXPECT_STREQ(v.value.string, "AB");
    EXPECT_EQ(v.size, 3);
    v.type = ComValue_Type_UI32;
    EXPECT_EQ(Buffer_LoadFromBuffer(&l.b, &v), 1);
    v.type = 30;
    EXPECT_EQ(Buffer_LoadFromBuffer(&l.b, &v), -3);
}

TEST(BufferComValue, NaNCrossesTheWireUnchanged) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_DOUBLE;
    v.value.f64 = std::nan("");
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 1, 1), 0);
    ASSERT_EQ(Buffer_AddComValue(&b, &v), 0);
    ComValue back;
    ASSERT_EQ(Buffer_ReadComValue(&b, &back), 0);
    EXPECT_TRUE(std::isnan(back.value.f64));
    EXPECT_EQ(memcmp(&back.value.f64, &v.value.f64, sizeof(double)), 0);
    Buffer_Free(&b);
}
