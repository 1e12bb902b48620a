/*
 * Pins down the 16-byte packed form of a ComID and the operations built on it. The bytes run
 * deviceType (4), Index (2, high byte first), Type, ValueType, a reserved zero byte, the flags of
 * S1 and DeviceID (6); S2 is in none of them. Many tests start from one gateway id and change
 * single fields, so a wrong byte points at its field. Text, UUID and ComValue forms are checked
 * against the same layout.
 */
#include "VanuCore/values/ComID.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

// Cleared before the fields are filled, because later tests compare ids made here with memcmp over
// the whole struct.
ComID Gateway() {
    ComID id;
    ComID_Clear(&id);
    const u8 type[4] = {0xa3, 0xd1, 0xe7, 0x33};
    const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(id.deviceType, type, 4);
    memcpy(id.DeviceID, mac, 6);
    id.Index = 1;
    return id;
}

}  // namespace

TEST(ComID, PacksAndPrintsInUuidByteOrder) {
    struct Case {
        const char* name;
        u16 index;
        u32 type;
        u32 valueType;
        u8 s1;
        // In the flag byte writable counts 1, readable 2 and event mode 4, so all three give 07.
        const char* packed;
        const char* text;
    };
    const Case cases[] = {
        {"gateway", 1, 0, 0, 0, "a3 d1 e7 33 00 01 00 00 00 00 00 11 22 33 44 55",
         "a3d1e733-0001-0000-0000-001122334455"},
        {"index most significant byte first", 0x0102, 3, 12, 0,
         "a3 d1 e7 33 01 02 03 0c 00 00 00 11 22 33 44 55", "a3d1e733-0102-030c-0000-001122334455"},
        {"all flags", 0xffff, 9, 17, ComID_S1_Writable | ComID_S1_Readable | ComID_S1_EventMode,
         "a3 d1 e7 33 ff ff 09 11 00 07 00 11 22 33 44 55", "a3d1e733-ffff-0911-0007-001122334455"},
        {"readable only", 2, 1, 1, ComID_S1_Readable,
         "a3 d1 e7 33 00 02 01 01 00 02 00 11 22 33 44 55", "a3d1e733-0002-0101-0002-001122334455"},
        {"low bits of S1 are not packed", 2, 1, 1, ComID_S1_EventMode | 0x1f,
         "a3 d1 e7 33 00 02 01 01 00 04 00 11 22 33 44 55", "a3d1e733-0002-0101-0004-001122334455"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComID id = Gateway();
        id.Index = c.index;
        id.Type = c.type;
        id.ValueType = c.valueType;
        id.S1 = c.s1;
        // A mark that would show as 5a in the packed bytes if S2 were ever packed.
        id.S2 = 0x5a;
        u8 packed[16];
        ComID_Pack(&id, packed);
        EXPECT_EQ(ToHex(packed, 16, " "), c.packed);
        EXPECT_STREQ(ComID_ToString(&id), c.text);
        // Made from deviceType and DeviceID alone, so it is the same for every row.
        EXPECT_STREQ(ComID_ToShortString(&id), "a3d1e733-001122334455");
    }
}

TEST(ComID, ParseAcceptsOnlyValidPackedForms) {
    struct Case {
        const char* text;
        int ok;
    };
    // The third group holds Type and ValueType as hex bytes: 0911 is 9 and 17, both at their upper
    // limit, while 0a00 and 0112 go one past it. Of the flag byte just the bits of 07 may be set.
    // The last text has 36 characters with a dash moved, so the right length is not enough.
    const Case cases[] = {
        {"a3d1e733-0001-0000-0000-001122334455", 1},
        {"A3D1E733-0001-0000-0000-00112233445F", 1},   // upper case
        {"a3d1e733-0001-0911-0007-001122334455", 1},   // Type 9, ValueType 17, all flags
        {"a3d1e733-0001-0000-0000-00112233445", 0},    // 35 characters
        {"a3d1e733-0001-0000-0000-0011223344556", 0},  // 37 characters
        {"", 0},
        {"a3d1e733-0001-0a00-0000-001122334455", 0},   // Type 10
        {"a3d1e733-0001-0001-0000-001122334455", 0},   // Type 0 with ValueType 1
        {"a3d1e733-0001-0112-0000-001122334455", 0},   // ValueType 18
        {"a3d1e733-0001-0101-0100-001122334455", 0},   // reserved byte set
        {"a3d1e733-0001-0101-0008-001122334455", 0},   // flag byte 08
        {"a3d1e733-0001-0101-0080-001122334455", 0},
        {"a3d1e733x0001-0000-0000-001122334455", 0},   // no dash
        {"a3d1e733-0001-0000-0000-0011223344g5", 0},   // not hex
        {" 3d1e733-0001-0000-0000-001122334455", 0},
        {"+3d1e733-0001-0000-0000-001122334455", 0},
        {"a3d1e7330001-0000-0000-001122334455-", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ComID id;
        ComID_Clear(&id);
        EXPECT_EQ(ComID_Parse(c.text, &id), c.ok);
    }
    ComID id;
    EXPECT_EQ(ComID_Parse(nullptr, &id), 0);
}

TEST(ComID, ParseFillsEveryPackedField) {
    ComID id;
    ComID_Clear(&id);
    // A mark that must survive the parse, since the text has no place for S2.
    id.S2 = 0x33;
    // 0711 is Type 7 and ValueType 0x11 = 17; flag byte 05 is writable (1) plus event mode (4).
    ASSERT_EQ(ComID_Parse("01020304-0506-0711-0005-a0b1c2d3e4f5", &id), 1);
    EXPECT_EQ(ToHex(id.deviceType, 4, " "), "01 02 03 04");
    EXPECT_EQ(id.Index, 0x0506);
    EXPECT_EQ(id.Type, 7u);
    EXPECT_EQ(id.ValueType, 17u);
    EXPECT_EQ(id.S1, ComID_S1_Writable | ComID_S1_EventMode);
    EXPECT_EQ(id.S2, 0x33);  // never written
    EXPECT_EQ(ToHex(id.DeviceID, 6, " "), "a0 b1 c2 d3 e4 f5");
}

TEST(ComID, UnpackStopsAtTheFirstFaultyByte) {
    // Byte 9 is 0x0b: writable, readable and a bit of 8 that belongs to no flag. The fields before
    // DeviceID are already stored when the check fails, so after a result of 0 the id is partly
    // filled.
    const u8 badFlags[16] = {1, 2, 3, 4, 0, 9, 2, 3, 0, 0x0b, 6, 6, 6, 6, 6, 6};
    ComID id;
    memset(&id, 0, sizeof(id));
    EXPECT_EQ(ComID_Unpack(badFlags, &id), 0);
    EXPECT_EQ(id.Index, 9);
    EXPECT_EQ(id.Type, 2u);
    EXPECT_EQ(id.ValueType, 3u);
    EXPECT_EQ(id.S1, ComID_S1_Writable | ComID_S1_Readable | 0x01);  // stray bit 3 in S1's low bits
    EXPECT_EQ(ToHex(id.DeviceID, 6, " "), "00 00 00 00 00 00");               // not reached

    // Byte 6 is 10, one past the highest Type: Index is stored before the check, Type is not.
    const u8 badType[16] = {1, 2, 3, 4, 0, 9, 10, 0, 0, 0, 6, 6, 6, 6, 6, 6};
    memset(&id, 0, sizeof(id));
    EXPECT_EQ(ComID_Unpack(badType, &id), 0);
    EXPECT_EQ(id.Index, 9);
    EXPECT_EQ(id.Type, 0u);
}

TEST(ComID, CompareLooksAtThePackedFormOnly) {
    const ComID a = Gateway();
    struct Case {
        const char* name;
        void (*change)(ComID*);
        int equal;
    };
    // Here 1 means equal, the reverse of ComValue_Compare. Type 0x100 counts as equal to the
    // gateway's 0 because just its low byte is packed.
    const Case cases[] = {
        {"same", [](ComID*) {}, 1},
        {"S2", [](ComID* id) { id->S2 = 9; }, 1},
        {"low bits of S1", [](ComID* id) { id->S1 = 0x01; }, 1},
        {"writable", [](ComID* id) { id->S1 = ComID_S1_Writable; }, 0},
        {"Index", [](ComID* id) { id->Index = 2; }, 0},
        {"deviceType", [](ComID* id) { id->deviceType[3] = 0; }, 0},
        {"DeviceID", [](ComID* id) { id->DeviceID[5] = 0; }, 0},
        {"Type", [](ComID* id) { id->Type = 1; }, 0},
        {"Type above a byte", [](ComID* id) { id->Type = 0x100; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComID b = a;
        c.change(&b);
        EXPECT_EQ(ComID_Compare(&a, &b), c.equal);
    }
}

TEST(ComID, CopyAndSetTakeEveryField) {
    ComID a = Gateway();
    a.S2 = 0x42;
    // These low bits and S2 are not packed, so a copy made through the packed form would fail the
    // memcmp.
    a.S1 = 0x1f;
    ComID b;
    ComID_Clear(&b);
    ComID_Copy(&a, &b);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
    ComID c;
    ComID_Clear(&c);
    ComID_Set(&c, &a);
    EXPECT_EQ(memcmp(&a, &c, sizeof(a)), 0);
    ComID_Copy(nullptr, &c);  // nothing happens
    ComID_Set(&c, nullptr);
    EXPECT_EQ(memcmp(&a, &c, sizeof(a)), 0);
}

TEST(ComID, ComValueRoundTripKeepsEveryFieldButS2) {
    ComID id = Gateway();
    id.Type = 4;
    id.ValueType = 10;
    id.S1 = ComID_S1_Readable | ComID_S1_EventMode;
    id.S2 = 0x77;
    ComValue v;
    ComValue_Clear(&v);
    // The same 42 that ComValue_Parse returns for a UUID text: 5 for "UUID(", 36 for the digits
    // and dashes, 1 for ")".
    EXPECT_EQ(ComID_ToComValue(&id, &v), 42);
    ASSERT_EQ(v.type, ComValue_Type_UUID);
    EXPECT_EQ(ToHex(v.value.uuid, 16, " "), "a3 d1 e7 33 00 01 04 0a 00 06 00 11 22 33 44 55");

    ComID back;
    ComID_Clear(&back);
    EXPECT_EQ(ComID_FromComValue(&back, &v), 0);
    EXPECT_EQ(back.S2, 0);
    // Put back by hand, so that the whole structs can be compared although S2 is not carried.
    back.S2 = id.S2;
    EXPECT_EQ(memcmp(&back, &id, sizeof(id)), 0);
}

// Null arguments give -1, a value of another type -2, and a UUID whose bytes are no valid packed
// id -3.
TEST(ComID, FromComValueErrors) {
    ComID id;
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_EQ(ComID_FromComValue(nullptr, &v), -1);
    EXPECT_EQ(ComID_FromComValue(&id, nullptr), -1);
    v.type = ComValue_Type_BUFFER;
    EXPECT_EQ(ComID_FromComValue(&id, &v), -2);
    v.type = ComValue_Type_UUID;
    const u8 invalid[16] = {0, 0, 0, 0, 0, 0, 0, 5};  // Type 0 with ValueType 5
    memcpy(v.value.uuid, invalid, 16);
    EXPECT_EQ(ComID_FromComValue(&id, &v), -3);
}

TEST(ComID, ToUuidCarriesThePackedForm) {
    const ComID id = Gateway();
    uuid u;
    ComID_ToUUID(&id, &u);
    EXPECT_EQ(ToHex(u.bytes, 16, " "), "a3 d1 e7 33 00 01 00 00 00 00 00 11 22 33 44 55");
    EXPECT_STREQ(u.text, "a3d1e733-0001-0000-0000-001122334455");
}

TEST(ComID, PrintfLogsEveryField) {
    ComID id = Gateway();
    id.S1 = ComID_S1_Writable | ComID_S1_EventMode;
    id.S2 = 0xab;
    testing::internal::CaptureStdout();
    ComID_Printf("me", &id);
    ComID_Printf("none", nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    // Lines are searched one by one, so their order is not checked. The null id must still print
    // its header, followed by NULL.
    for (const char* line : {"-----------ComID(me)-----------\r\n",
                             "Full: a3d1e733-0001-0000-0005-001122334455\r\n",
                             "Short: a3d1e733-001122334455\r\n", "deviceType: a3d1e733\r\n",
                             "Index: 1\r\n", "Type: 0\r\n", "ValueType: 0\r\n", "S2: ab\r\n",
                             "S1: a0 (writable=1, readable=0, eventMode=1)\r\n",
                             "DeviceID: 001122334455\r\n", "-------------------------------\r\n",
                             "-----------ComID(none)-----------\r\n", "NULL\r\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
}
