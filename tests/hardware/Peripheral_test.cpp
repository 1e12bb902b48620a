/*
 * Exercises a Peripheral from its stored settings record to the values it trades with a board and
 * a virtual point. Tests build records byte by byte, put them in a file system over an in-memory
 * image, create the peripheral through a link and compare fields, return codes and rewritten
 * files. FakeLink and Owner stand in for the callers that a peripheral must notify when it goes
 * away. PeripheralSyncTest adds two sessions joined by a transport pair, so settings requests and
 * answers really cross. Peripherals use the link, file system and session, so they have to be
 * disposed before any of these.
 */
#include "VanuCore/hardware/Peripheral.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "VanuCore/hardware/HWFS.h"
#include "VanuCore/com/wComSession.h"
#include "tests/com/TransportPair.h"
#include "tests/hardware/HWFSFiles.h"
#include "tests/hardware/HardwareImage.h"
#include "tests/virtual/VirtualFixtures.h"

namespace {

// A stored settings record built from its layout (big-endian), type part appended.
Bytes Record(u64 saveTime, u8 type, u8 channel, u8 direction, u8 spare, const std::string& name,
             const Bytes& typePart = {}) {
    // The leading 2 is the record version. With the save time (8 bytes), four single bytes and the
    // name's closing zero, a record takes 14 bytes plus the name and the type part.
    Bytes b{2};
    for (int i = 7; i >= 0; i--) b.push_back(static_cast<u8>(saveTime >> (8 * i)));
    b.insert(b.end(), {type, channel, direction, spare});
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), typePart.begin(), typePart.end());
    return b;
}
// Highest byte first, as in the record: 10 becomes 00 00 00 0A.
void AddU32(Bytes& b, u32 v) {
    for (int i = 3; i >= 0; i--) b.push_back(static_cast<u8>(v >> (8 * i)));
}
void AddU64(Bytes& b, u64 v) {
    for (int i = 7; i >= 0; i--) b.push_back(static_cast<u8>(v >> (8 * i)));
}

// The board link as the peripherals see it: a list and the two pointers it keeps.
struct FakeLink {
    PeripheralLink link{};
    std::vector<Peripheral*> list;
    Peripheral* syncing = nullptr;
    Peripheral* cursor = nullptr;
    // Returns 1 and leaves the list alone when the index is already registered, so a test that
    // reuses an index has to drop the earlier peripheral first.
    static int Register(void* c, Peripheral* p) {
        auto* l = static_cast<FakeLink*>(c);
        for (Peripheral* q : l->list)
            if (q->index == p->index) return 1;
        l->list.push_back(p);
        return 0;
    }
    // Besides the list entry it clears both pointers, but only where they name p, so removing one
    // peripheral doesn't disturb a sync that belongs to another.
    static void Unregister(void* c, Peripheral* p) {
        auto* l = static_cast<FakeLink*>(c);
        l->list.erase(std::remove(l->list.begin(), l->list.end(), p), l->list.end());
        if (l->syncing == p) l->syncing = nullptr;
        if (l->cursor == p) l->cursor = nullptr;
    }
};

// A logic block stand-in: holds the peripheral and its type record while it owns it.
struct Owner {
    Peripheral* peripheral = nullptr;
    void* record = nullptr;
    int lost = 0;
    // The peripheral pointer is cleared only if it is the one lost, the record pointer in any
    // case. The counter lets a test tell one call from none.
    static void Lost(void* o, Peripheral* p) {
        auto* owner = static_cast<Owner*>(o);
        if (owner->peripheral == p) owner->peripheral = nullptr;
        owner->record = nullptr;
        owner->lost++;
    }
};

class PeripheralTest : public VirtualTest {
protected:
    // The device has to exist before Mount, which copies its pointer into the link.
    void SetUp() override {
        VirtualTest::SetUp();
        device_ = MakeDevice("I/O Controller", "[]");
        Mount(Image::Formatted());
    }
    void TearDown() override {
        // Disposal calls back into link_ through Unregister, so it comes before the file system
        // and the base fixture's objects are taken down.
        for (Peripheral*& p : made_) Peripheral_DisposePtr(&p);
        HWFS_Dispose(&fs_);
        VirtualTest::TearDown();
    }
    // The file system over an image, the link filled for the master role.
    void Mount(Image im) {
        // Mount may run again in the middle of a test, so the previous file system goes first.
        // Peripherals made on it should be dropped before that, because fs_ is reused in place.
        HWFS_Dispose(&fs_);
        image_ = std::move(im);
        // The store points at the member image_, not at the parameter, so writes by the file
        // system stay visible in image_ after Mount returns.
        store_ = {&image_};
        HardwareMemory_Initialize(&memory_, &store_, 32768, MemoryStore::Read, MemoryStore::Write);
        ASSERT_EQ(HWFS_Initialize(&fs_, &memory_), 0);
        // The whole link is assigned anew, which leaves it without a session; PeripheralSyncTest
        // sets one after this has run. The FakeLink itself is the context handed to Register and
        // Unregister.
        link_.link = {Peripheral_RoleMaster, &fs_, nullptr, device_, &link_, FakeLink::Register, FakeLink::Unregister};
    }
    // The default of -100 means the return code is not checked. The codes used by the tests are 0
    // for settings loaded from storage and 1 for empty settings put in their place. A peripheral
    // is kept for TearDown even if the code was not the expected one.
    Peripheral* Make(u16 index, int expect = -100) {
        Peripheral* p = nullptr;
        const int rc = Peripheral_InitializePtr(&link_.link, index, &p);
        if (expect != -100) {
            EXPECT_EQ(rc, expect);
        }
        if (p != nullptr) made_.push_back(p);
        return p;
    }
    void Drop(Peripheral* p) {
        // Taken off the list before disposal, or TearDown would dispose the same peripheral a
        // second time.
        made_.erase(std::remove(made_.begin(), made_.end(), p), made_.end());
        Peripheral_DisposePtr(&p);
    }
    Bytes FileBytes(const char* path) { return HWFSFiles_Read(&fs_, path); }
    void WriteBytes(const char* path, const Bytes& b) { HWFSFiles_Write(&fs_, path, b); }
    // A peripheral with these settings and its point, made from a stored record.
    Peripheral* WithRecord(u16 index, const Bytes& record) {
        char path[24];
        // The longest path, "/PIO/65535.pio", needs 15 bytes with its closing zero, so 24 are
        // enough for any u16 index.
        snprintf(path, sizeof(path), "/PIO/%u.pio", index);
        WriteBytes(path, record);
        // Expecting 0 makes the test fail here if the record was refused and replaced by empty
        // settings.
        return Make(index, 0);
    }

    VirtualDevice* device_ = nullptr;
    Image image_;
    MemoryStore store_{nullptr};
    HardwareMemory memory_{};
    HWFS fs_{};
    FakeLink link_;
    // Peripherals that TearDown still has to dispose; Drop takes its own out.
    std::vector<Peripheral*> made_;
};

// 3 + 26 + 3 characters make 32, the longest name that the settings reader keeps.
std::string Name32() { return "DI/abcdefghijklmnopqrstuvwxyz012"; }

TEST_F(PeripheralTest, FreshStorageSavesEmptySettingsAtOnceAndMakesThePoint) {
    Peripheral* p = Make(3, 1);
    ASSERT_NE(p, nullptr);
    // The empty record is 14 bytes: the version, twelve zeros and the closing zero of an empty
    // name. No type part follows, since type 0 has no type record.
    EXPECT_EQ(FileBytes("/PIO/3.pio"), Record(0, 0, 0, 0, 0, ""));
    EXPECT_EQ(p->syncState, PeripheralSyncState_NeedSync);
    EXPECT_EQ(p->value.type, ComValue_Type_NONE);
    EXPECT_EQ(p->remote.type, ComValue_Type_NONE);
    ASSERT_NE(p->point, nullptr);
    EXPECT_EQ(p->point->device, device_);
    EXPECT_EQ(link_.list, std::vector<Peripheral*>{p});
}

// A digital input named with 32 characters fills the longest record, 80 bytes.
TEST_F(PeripheralTest, SettingsRoundTripThroughStorage) {
    // Type part of a digital input: version 1, mode 4, then four 64-bit settings, 34 bytes in all.
    // With 14 fixed bytes and a 32-character name this gives the 80 checked below.
    Bytes part{1, 4};
    // 0x0102030405060708 would come back different if the byte order were wrong, and the value
    // with all bits set would show a cut to 32 bits.
    for (u64 v : {1ull, 0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull, 42ull}) AddU64(part, v);
    const Bytes stored = Record(1700000000123ull, 2, 7, 1, 0x5A, Name32(), part);
    ASSERT_EQ(stored.size(), 80u);
    Peripheral* p = WithRecord(0, stored);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->typeRecord, nullptr);
    auto* di = static_cast<Peripheral_DigitalInput*>(p->typeRecord);
    EXPECT_EQ(di->peripheral, p);
    EXPECT_EQ(di->mode, 4);
    EXPECT_EQ(di->settings[1], 0x0102030405060708ull);
    EXPECT_EQ(di->settings[2], 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(std::string(p->settings.name), Name32());
    EXPECT_EQ(p->settings.spare, 0x5A);
    di->settings[3] = 43;
    // Saving writes the settings as they stand: the expected file below keeps the old save time,
    // unlike Peripheral_Setup, which stamps a new one.
    ASSERT_EQ(Peripheral_Save(p), 0);
    Bytes changed = part;
    // The settings are big-endian and the fourth comes last, so changing 42 to 43 alters only the
    // final byte of the file.
    changed.back() = 43;
    EXPECT_EQ(FileBytes("/PIO/0.pio"), Record(1700000000123ull, 2, 7, 1, 0x5A, Name32(), changed));
    // Loaded again from the storage as the file lies in it.
    Drop(p);
    // The argument is copied from image_ before Mount disposes the old file system, so the reload
    // sees only what had already reached the image.
    Mount(image_);
    Peripheral* again = Make(0, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<Peripheral_DigitalInput*>(again->typeRecord)->settings[3], 43u);
}

// A storage written by hand: root, /PIO, /PIO/1.pio of an analogue input in data block 43.
TEST_F(PeripheralTest, GoldenStorageLoadsItsAnalogInput) {
    // An analogue input's part holds version 1, the measurement type and three 32-bit settings: 14
    // bytes, where the digital part takes 34.
    Bytes part{1, 7};
    for (u32 v : {10u, 0x80000000u, 3u}) AddU32(part, v);
    const Bytes stored = Record(1600000000000ull, 5, 2, 1, 0, "AI/2", part);
    Image im = Image::Formatted();
    // The block number 43 and the size in the file's entry have to match the Data call below,
    // because the file is found through this table alone.
    im.Table(0, {{1, 0, 0, "/", 0}, {1, 0, 0, "PIO", 0}, {2, 1, 43, "1.pio", static_cast<u32>(stored.size())}});
    im.Data(43, 0, stored);
    Mount(im);
    Peripheral* p = Make(1, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->settings.saveTime, 1600000000000ull);
    EXPECT_EQ(p->settings.type, 5);
    EXPECT_EQ(p->settings.channel, 2);
    auto* ai = static_cast<Peripheral_AnalogInput*>(p->typeRecord);
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->measurementType, 7);
    EXPECT_EQ(ai->settings[1], 0x80000000u);
    EXPECT_EQ(ai->settings[2], 3u);
    // The point already has the type that belongs to an analogue input, although no board value
    // has arrived yet.
    EXPECT_EQ(p->point->current.type, ComValue_Type_FLOAT);
    EXPECT_EQ(p->point->direction, 1u);
    EXPECT_EQ(FileBytes("/PIO/1.pio"), stored);  // loading writes nothing
}

// A record that can't be read counts as no record: the peripheral is still made, Make gets 1 as
// with fresh storage, and the bad file is overwritten.
TEST_F(PeripheralTest, UnloadableRecordsAreReplacedByEmptySettings) {
    struct Case {
        const char* what;
        Bytes record;
    } cases[] = {
        {"type 12", Record(5, 12, 0, 1, 0, "x")},
        {"version 3", [] { Bytes b = Record(5, 2, 0, 1, 0, "x"); b[0] = 3; return b; }()},
        {"unterminated name", [] { Bytes b = Record(5, 2, 0, 1, 0, "x"); b.pop_back(); return b; }()},
        {"short save time", Bytes{2, 0, 0}},
    };
    // Each case gets its own index, since FakeLink refuses a second peripheral with an index still
    // on its list.
    u16 index = 0;
    for (const Case& c : cases) {
        char path[24];
        snprintf(path, sizeof(path), "/PIO/%u.pio", index);
        WriteBytes(path, c.record);
        Peripheral* p = Make(index, 1);
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(p->settings.type, 0) << c.what;
        // The file itself must have been replaced, not just the settings in memory, so that the
        // next start loads a valid record.
        EXPECT_EQ(FileBytes(path), Record(0, 0, 0, 0, 0, "")) << c.what;
        index++;
    }
}

// Each return code names the first field that is missing. The record is 15 bytes long: with 8 the
// save time, which ends at byte 9, is incomplete and gives -3; with 9 the type is missing and
// gives -4; with 14 the name "n" lacks its closing zero and gives -8, the same as no name at all.
TEST_F(PeripheralTest, SettingsPartRefusalsInOrder) {
    const Bytes full = Record(9, 3, 1, 2, 0, "n");
    struct Case {
        size_t keep;
        int rc;
    } cases[] = {{0, -1}, {1, -3}, {8, -3}, {9, -4}, {10, -5}, {11, -6}, {12, -7}, {13, -8}, {14, -8}, {15, 0}};
    for (const Case& c : cases) {
        u8 storage[32];
        Buffer buffer;
        Buffer_Set(&buffer, storage, sizeof(storage));
        Buffer_AddBuffer(&buffer, full.data(), static_cast<u32>(c.keep));
        PeripheralSettings s{};
        EXPECT_EQ(Peripheral_ReadSettings(&buffer, &s), c.rc) << c.keep;
    }
    // A name of 40 characters is cut to 32.
    Bytes longName = Record(9, 3, 1, 2, 0, std::string(40, 'n'));
    Buffer buffer;
    Buffer_Set(&buffer, longName.data(), static_cast<u32>(longName.size()));
    // The array already holds the record, so the write position is moved past it; otherwise the
    // buffer would count as empty and the read would fail.
    Buffer_ForwardWrite(&buffer, static_cast<u32>(longName.size()));
    PeripheralSettings s{};
    ASSERT_EQ(Peripheral_ReadSettings(&buffer, &s), 0);
    EXPECT_EQ(std::string(s.name), std::string(32, 'n'));
}

// A type part with another version keeps the record's defaults; the load still succeeds.
TEST_F(PeripheralTest, DamagedTypePartKeepsDefaults) {
    // Version 2 instead of 1. Had the part been applied all the same, mode would read 9 and the
    // settings 77 rather than zero.
    Bytes part{2, 9};
    for (int i = 0; i < 4; i++) AddU64(part, 77);
    // WithRecord expects 0 here, so damage in the type part must not cost the peripheral its name,
    // type or channel.
    Peripheral* p = WithRecord(0, Record(5, 3, 0, 2, 0, "DO/1", part));
    ASSERT_NE(p, nullptr);
    auto* d = static_cast<Peripheral_DigitalOutput*>(p->typeRecord);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mode, 0);
    EXPECT_EQ(d->settings[0], 0u);
}

// An output keeps the desired value and the board's feedback apart, while an input copies the
// board's value into both. Type 3 with direction 2 is a digital output, type 2 with direction 1 a
// digital input.
TEST_F(PeripheralTest, LocalAndRemoteValues) {
    Peripheral* out = WithRecord(0, Record(5, 3, 0, 2, 0, "DO/1"));
    Peripheral* in = WithRecord(1, Record(5, 2, 0, 1, 0, "DI/1"));
    ComValue on = V("BOOL(True)");
    EXPECT_EQ(Peripheral_SetValue(out, &on), 0);
    EXPECT_EQ(out->nextPush, 0u);
    // An arbitrary mark: a changed value sets nextPush to 0, so finding 12345 afterwards proves
    // that the equal value left it alone.
    out->nextPush = 12345;
    EXPECT_EQ(Peripheral_SetValue(out, &on), 1);  // equal: the push is not re-armed
    EXPECT_EQ(out->nextPush, 12345u);

    // The board's value of an output is its feedback; the desired value stays.
    ComValue off = V("BOOL(False)");
    EXPECT_EQ(Peripheral_SetRemote(out, &off), 0);
    EXPECT_EQ(Text(out->remote), "BOOL(False)");
    EXPECT_EQ(Text(out->value), "BOOL(True)");
    // An input's desired value follows the board.
    EXPECT_EQ(Peripheral_SetRemote(in, &on), 0);
    EXPECT_EQ(Text(in->value), "BOOL(True)");
    EXPECT_EQ(in->remoteUpdated, 1);

    ComValue read;
    // The last argument asks for the remote value to be consumed. When the type doesn't match, the
    // read fails and the value stays, even with the argument set to 1.
    EXPECT_EQ(Peripheral_GetValue(in, ComValue_Type_UI64, &read, 1), -1);
    EXPECT_EQ(Text(in->remote), "BOOL(True)");
    // With 0 the value can be read again; the same read with 1 below returns it and leaves NONE
    // behind.
    EXPECT_EQ(Peripheral_GetValue(in, ComValue_Type_BOOL, &read, 0), 0);
    EXPECT_EQ(Text(read), "BOOL(True)");
    EXPECT_EQ(Peripheral_GetValue(in, ComValue_Type_BOOL, &read, 1), 0);
    EXPECT_EQ(in->remote.type, ComValue_Type_NONE);
}

// Ownership is exclusive and told apart by the owner's address. Taking gives 0 when free, 1 when
// the caller already owns it and -1 when another does; releasing gives -1 to anyone but the
// present owner, also when there is none.
TEST_F(PeripheralTest, OwnersTakeAndRelease) {
    Peripheral* p = WithRecord(0, Record(5, 6, 0, 2, 0, "AO/1"));
    Owner a, b;
    void* record = nullptr;
    EXPECT_EQ(Peripheral_TakeOwnership(p, &record, &a), 0);
    EXPECT_EQ(record, p->typeRecord);
    EXPECT_NE(record, nullptr);
    EXPECT_EQ(Peripheral_TakeOwnership(p, nullptr, &b), -1);
    EXPECT_EQ(Peripheral_TakeOwnership(p, nullptr, &a), 1);
    EXPECT_EQ(Peripheral_ReleaseOwnership(p, &record, &b), -1);
    EXPECT_EQ(p->owner, &a);
    // Releasing also clears the caller's record pointer, so a former owner isn't left holding a
    // type record that belongs to the peripheral.
    EXPECT_EQ(Peripheral_ReleaseOwnership(p, &record, &a), 0);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(Peripheral_ReleaseOwnership(p, nullptr, &a), -1);
    EXPECT_EQ(Peripheral_TakeOwnership(p, nullptr, &b), 0);
}

// An output without owner takes its value from its point; an owned one ignores the point.
TEST_F(PeripheralTest, OutputsFollowTheirPointUnlessOwned) {
    Peripheral* p = WithRecord(0, Record(5, 6, 0, 2, 0, "AO/1"));
    ComValue written = V("FLOAT(2.50)");
    ASSERT_EQ(VirtualPoint_WriteValue(p->point, &written), 0);
    // The last argument 0 forbids a settings sync, so this call only carries the point's value
    // over and returns 0.
    EXPECT_EQ(Peripheral_Work(p, Now(), 0), 0);
    EXPECT_EQ(Text(p->value), "FLOAT(2.50)");
    Owner a;
    ASSERT_EQ(Peripheral_TakeOwnership(p, nullptr, &a), 0);
    ComValue other = V("FLOAT(7.00)");
    ASSERT_EQ(VirtualPoint_WriteValue(p->point, &other), 0);
    Peripheral_Work(p, Now(), 0);
    // The point now holds 7.00, but the peripheral has an owner and keeps the 2.50 it took before.
    EXPECT_EQ(Text(p->value), "FLOAT(2.50)");
}

// Puts the bytes into a ComValue unchecked, which allows NaN, infinities and a BOOL byte other
// than 0 or 1. The caller must pass a size that fits the type and value.raw.
ComValue Raw(u8 type, const void* bytes, size_t n) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    memcpy(v.value.raw, bytes, n);
    ComValue_GetSize(&v);
    return v;
}
ComValue Float(float f) { return Raw(ComValue_Type_FLOAT, &f, sizeof(f)); }
ComValue Double(double d) { return Raw(ComValue_Type_DOUBLE, &d, sizeof(d)); }
ComValue BoolByte(u8 b) { return Raw(ComValue_Type_BOOL, &b, 1); }

// Board values reach an input's point clamped to what the peripheral's type holds;
// values that do not convert leave the point and the remote value as they were.
TEST_F(PeripheralTest, BoardValuesReachThePointClampedToTheType) {
    // The four peripherals hold four value types: BOOL, FLOAT, UI64 and BUFFER. None has an owner.
    Peripheral* di = WithRecord(0, Record(5, 2, 0, 1, 0, "DI/1"));
    Peripheral* ai = WithRecord(1, Record(5, 5, 0, 1, 0, "AI/1"));
    Peripheral* rtc = WithRecord(2, Record(5, 10, 0, 1, 0, "INT/RTC"));
    Peripheral* rgb = WithRecord(3, Record(5, 9, 0, 1, 0, "RGB"));
    EXPECT_EQ(rtc->isClock, 1);
    // Before the board reports anything, the point is left alone.
    Peripheral_Work(di, Now(), 0);
    EXPECT_EQ(di->point->current.type, ComValue_Type_BOOL);
    EXPECT_EQ(di->point->updatePending, 0);

    const float inf = std::numeric_limits<float>::infinity();
    const std::string refused = "refused";
    // The limits go through the same Text function as the results, so the comparison doesn't
    // depend on how a float is printed.
    const std::string maxFloat = Text(Float(FLT_MAX)), minFloat = Text(Float(-FLT_MAX));
    // Cases run in order on shared peripherals, so a refused value is checked against what the
    // case before it left. Numbers are clamped, not wrapped: I64(-1) gives the clock 0 instead of
    // the largest UI64, and 1e300 gives an analogue input FLT_MAX. A BOOL byte of 7 reads as
    // False, while the number 255 reads as True.
    struct Case {
        Peripheral* p;
        ComValue in;
        std::string expect;
    } cases[] = {
        {di, V("BOOL(True)"), "BOOL(True)"},
        {di, BoolByte(7), "BOOL(False)"},
        {di, V("UI8(255)"), "BOOL(True)"},
        {di, V("I32(-5)"), "BOOL(True)"},
        {di, V("UI8(0)"), "BOOL(False)"},
        {di, Double(NAN), refused},
        {di, V("STRING(on)"), refused},
        {ai, V("FLOAT(1.50)"), "FLOAT(1.50)"},
        {ai, Double(1e300), maxFloat},
        {ai, Double(-1e300), minFloat},
        {ai, Float(-inf), minFloat},
        {ai, Float(inf), maxFloat},
        {ai, Float(NAN), refused},
        {ai, V("I64(-9223372036854775808)"), Text(Float(-9223372036854775808.0f))},
        {ai, V("BOOL(True)"), "FLOAT(1.00)"},
        {ai, V("BUFFER(0102)"), refused},
        {rtc, V("UI64(18446744073709551615)"), "UI64(18446744073709551615)"},
        {rtc, V("I64(-1)"), "UI64(0)"},
        {rtc, V("I8(-128)"), "UI64(0)"},
        {rtc, Double(1e30), "UI64(18446744073709551615)"},
        {rtc, V("UI32(1700000000)"), "UI64(1700000000)"},
        {rtc, Double(-0.5), "UI64(0)"},
        {rtc, V("STRING(12)"), refused},
        {rgb, V("BUFFER(0a0b0c)"), "BUFFER(0a0b0c)"},
        {rgb, V("UI32(5)"), refused},
    };
    for (const Case& c : cases) {
        const std::string label = c.p->settings.name + std::string(" <- ") + Text(c.in);
        // Both values are copied before the call, because a refusal has to leave them exactly as
        // they were.
        const ComValue before = c.p->remote;
        const ComValue pointBefore = c.p->point->current;
        const int rc = Peripheral_SetRemote(c.p, &c.in);
        // SetRemote only stores the value; Work passes it to the point. It also runs after a
        // refusal, to show that nothing then reaches the point.
        Peripheral_Work(c.p, Now(), 0);
        if (c.expect == refused) {
            EXPECT_EQ(rc, -1) << label;
            EXPECT_EQ(Text(c.p->remote), Text(before)) << label;
            EXPECT_EQ(Text(c.p->point->current), Text(pointBefore)) << label;
            continue;
        }
        EXPECT_EQ(rc, 0) << label;
        EXPECT_EQ(Text(c.p->remote), c.expect) << label;
        EXPECT_EQ(Text(c.p->point->current), c.expect) << label;
        // The point must carry the type that the table gives for the peripheral, whatever type the
        // board sent.
        EXPECT_EQ(c.p->point->current.type, Peripheral_ComValueType[c.p->settings.type]) << label;
    }
}

// Nothing goes to the board until the peripheral has a value: a NONE is never pushed.
TEST_F(PeripheralTest, ValuePushNeverCarriesNone) {
    Peripheral* p = WithRecord(5, Record(5, 3, 0, 2, 0, "DO/5"));
    u8 bytes[64];
    Buffer body;
    Buffer_Set(&body, bytes, sizeof(bytes));
    // A return of 1 means there is nothing to push, and the body stays empty.
    EXPECT_EQ(Peripheral_BuildValuePush(p, &body), 1);
    EXPECT_EQ(body.length, 0u);
    ComValue on = V("BOOL(True)");
    Peripheral_SetValue(p, &on);
    ASSERT_EQ(Peripheral_BuildValuePush(p, &body), 0);
    // The push body is the index in big-endian order, the value type and the value: index 5 and
    // True give 00 05, the BOOL type byte, 01.
    EXPECT_EQ(Bytes(bytes, bytes + body.length), (Bytes{0x00, 0x05, ComValue_Type_BOOL, 0x01}));
    // A value cleared back to NONE (an untouched point written NONE) is not pushed either.
    ComValue none;
    ComValue_Clear(&none);
    Peripheral_SetValue(p, &none);
    // The body still holds the four bytes of the first push; without the reset the length check
    // below would count them.
    Buffer_Reset(&body);
    EXPECT_EQ(Peripheral_BuildValuePush(p, &body), 1);
    EXPECT_EQ(body.length, 0u);
}

// Removing an owned peripheral tells its owner and takes it off the link's list
// and pointers; its point stays on the device for the next one with that index.
TEST_F(PeripheralTest, RemovalLeavesNothingDangling) {
    Peripheral* p = WithRecord(0, Record(5, 3, 0, 2, 0, "DO/1"));
    Peripheral* q = WithRecord(1, Record(5, 3, 1, 2, 0, "DO/2"));
    Owner block;
    ASSERT_EQ(Peripheral_TakeOwnership(p, &block.record, &block, Owner::Lost), 0);
    // Owner::Lost clears this pointer only if it names the lost peripheral, so it is set here for
    // the check below to mean something.
    block.peripheral = p;
    // FakeLink never sets these two pointers itself, so the test puts them on p to see Unregister
    // clear them.
    link_.syncing = p;
    link_.cursor = p;
    // Fetched before Drop, because p can't be read after it.
    VirtualPoint* point = p->point;
    Drop(p);
    EXPECT_EQ(block.lost, 1);
    EXPECT_EQ(block.peripheral, nullptr);
    EXPECT_EQ(block.record, nullptr);
    EXPECT_EQ(link_.list, std::vector<Peripheral*>{q});
    EXPECT_EQ(link_.syncing, nullptr);
    EXPECT_EQ(link_.cursor, nullptr);
    VirtualPoint* kept = nullptr;
    EXPECT_EQ(VirtualDevice_GetPoint(device_, "DO/1", &kept), 0);
    // The same address shows that the device kept the point itself and did not make a new one
    // under the name.
    EXPECT_EQ(kept, point);
    // Released before removal: the owner is not called.
    Owner other;
    ASSERT_EQ(Peripheral_TakeOwnership(q, nullptr, &other, Owner::Lost), 0);
    ASSERT_EQ(Peripheral_ReleaseOwnership(q, nullptr, &other), 0);
    Drop(q);
    EXPECT_EQ(other.lost, 0);
    EXPECT_TRUE(link_.list.empty());
}

// Setup takes the channel before the type, the reverse of their order in the record: 4 is the
// channel and 10 the type. Type 0 with a null name is accepted and drops the type record.
TEST_F(PeripheralTest, SetupReplacesTypeRecordAndSaves) {
    Peripheral* p = Make(0, 1);
    // Set before Setup, which stamps the record with this time; the expected file below contains
    // it.
    clock_.realtimeMS = 1800000000000ull;
    ASSERT_EQ(Peripheral_Setup(p, 4, 10, 1, "INT/RTC"), 0);
    EXPECT_EQ(p->isClock, 1);
    ASSERT_NE(p->typeRecord, nullptr);
    EXPECT_EQ(FileBytes("/PIO/0.pio"), Record(1800000000000ull, 10, 4, 1, 0, "INT/RTC", {1, 0, 0}));
    ASSERT_EQ(Peripheral_Setup(p, 4, 0, 1, nullptr), 0);
    EXPECT_EQ(p->typeRecord, nullptr);
}

// The controller's peripherals on side a of a transport pair, the board's session on
// side b: it records the "Peripheral" requests it gets and answers them as told.
class PeripheralSyncTest : public PeripheralTest {
protected:
    struct Board {
        wComSession* session = nullptr;
        std::vector<Bytes> requests;  // bodies
        Bytes answer;                 // empty: no answer
        // Returns 1 for every request, answered or not, and 0 for other messages. With an empty
        // answer the request is recorded and then left to time out on the controller's side.
        static int Received(void* c, ComMessage* m, u64) {
            auto* b = static_cast<Board*>(c);
            if (m->type != ComMessage_Type_Request) return 0;
            // Copies the unread bytes without moving the read position.
            b->requests.emplace_back(Buffer_GetReadPtr(&m->buffer), Buffer_GetReadPtr(&m->buffer) + m->buffer.unread);
            if (b->answer.empty()) return 1;
            ComMessage* r = nullptr;
            if (wComSession_CreateResponseMessage(b->session, -1, m, &r) != 0) return 1;
            Buffer_AddBuffer(&r->buffer, b->answer.data(), static_cast<u32>(b->answer.size()));
            // After a successful send the response is left to the session; only one that could not
            // be sent is destroyed here.
            if (wComSession_SendMessage(b->session, r, 1000, 1, nullptr, nullptr) != 0)
                wComSession_DestroyMessage(b->session, r);
            return 1;
        }
    };
    // The controller's session hands "Peripheral" requests to the peripheral of that index.
    static int ControllerReceived(void* c, ComMessage* m, u64) {
        auto* t = static_cast<PeripheralSyncTest*>(c);
        u16 index = 0;
        // The index is read last because reading uses up two bytes of the body. They are consumed
        // only for a "Peripheral" request, and the peripheral then finds the buffer standing at
        // the record.
        if (!ComValue_IsNumber(&m->method) && m->method.type == ComValue_Type_STRING &&
            strcmp(m->method.value.string, "Peripheral") == 0 && Buffer_ReadUInt16(&m->buffer, &index) == 0) {
            // A request for an index that is not on the list still counts as handled and simply
            // gets no answer.
            for (Peripheral* p : t->link_.list)
                if (p->index == index) Peripheral_MessageReceived(p, m);
            return 1;
        }
        return 0;
    }
    void SetUp() override {
        PeripheralTest::SetUp();
        pair_.Open();
        // Both ends open their session with the same function and channel.
        ComValue fn = V("STRING(Hardware)"), ch = V("UI8(1)");
        ASSERT_EQ(wComDevice_CreateSession(pair_.a.device, nullptr, &fn, &ch, nullptr, &controller_), 0);
        ASSERT_EQ(wComDevice_CreateSession(pair_.b.device, nullptr, &fn, &ch, nullptr, &board_.session), 0);
        controller_->funcOut.context = this;
        controller_->funcOut.MessageReceived = ControllerReceived;
        board_.session->funcOut.context = &board_;
        board_.session->funcOut.MessageReceived = Board::Received;
        // Has to follow the base SetUp, whose Mount leaves the link without a session.
        link_.link.session = controller_;
    }
    void TearDown() override {
        // Peripherals go while their session still exists, since a request may be in flight. The
        // list is then cleared so that the base TearDown doesn't dispose them again, and the
        // sessions go before the pair is closed.
        for (Peripheral*& p : made_) Peripheral_DisposePtr(&p);
        made_.clear();
        if (controller_ != nullptr) wComDevice_DestroySession(pair_.a.device, controller_);
        if (board_.session != nullptr) wComDevice_DestroySession(pair_.b.device, board_.session);
        pair_.Close();
        PeripheralTest::TearDown();
    }
    // Works the peripheral every millisecond for ms while the frames cross.
    void Run(Peripheral* p, u64 ms, u8 maySync = 1) {
        for (u64 i = 0; i < ms; i++) {
            // With a null p only the frames move, so a test can call Peripheral_Work once by hand
            // and watch the answer arrive without a second request starting.
            if (p != nullptr) Peripheral_Work(p, pair_.Now(), maySync);
            pair_.Step();
        }
    }
    TransportPair pair_;
    wComSession* controller_ = nullptr;
    Board board_;
};

// A digital output's stored type part: version 1, mode 0, four zero settings.
Bytes DigitalPart() {
    Bytes b{1, 0};
    // 34 bytes are version, mode and four settings of 8 bytes each; the added ones are zero.
    b.resize(34, 0);
    return b;
}

// The body of a "Peripheral" request is the big-endian index, 00 04 for index 4, followed by the
// record. Answers carry no index.
Bytes Indexed(u16 index, const Bytes& record) {
    Bytes b{static_cast<u8>(index >> 8), static_cast<u8>(index)};
    b.insert(b.end(), record.begin(), record.end());
    return b;
}

// The first byte of the answer decides the state: 0 and 1 end in Synced, while an error, an
// unknown code or no answer at all leads back to NeedSync.
TEST_F(PeripheralSyncTest, RequestCarriesIndexAndRecordAndAnswersSetTheState) {
    const Bytes own = Record(100, 3, 1, 2, 0, "DO/1", DigitalPart());
    Peripheral* p = WithRecord(4, own);
    struct Case {
        const char* what;
        Bytes answer;
        int state;
    } cases[] = {
        {"OK", {0}, PeripheralSyncState_Synced},
        {"no change", {1}, PeripheralSyncState_Synced},
        {"error", {0xFF}, PeripheralSyncState_NeedSync},
        {"unknown code", {7}, PeripheralSyncState_NeedSync},  // the request's removal resets it
    };
    for (const Case& c : cases) {
        // One peripheral serves all cases, so the state left by the previous answer has to be
        // undone before Work will send again.
        p->syncState = PeripheralSyncState_NeedSync;
        board_.requests.clear();
        board_.answer = c.answer;
        // Work returns 1 when it has sent the settings request, and the state is InFlight until
        // the answer or the time-out.
        EXPECT_EQ(Peripheral_Work(p, pair_.Now(), 1), 1) << c.what;
        EXPECT_EQ(p->syncState, PeripheralSyncState_InFlight) << c.what;
        // The peripheral isn't worked here. After the error cases it would ask again at once, and
        // the board would count more than one request.
        Run(nullptr, 50);
        ASSERT_EQ(board_.requests.size(), 1u) << c.what;
        EXPECT_EQ(board_.requests[0], Indexed(4, own)) << c.what;
        EXPECT_EQ(p->syncState, c.state) << c.what;
    }
    // No answer: the time-out asks for another sync.
    p->syncState = PeripheralSyncState_NeedSync;
    board_.answer.clear();
    Peripheral_Work(p, pair_.Now(), 1);
    // Long enough for the unanswered request to run into its time-out.
    Run(nullptr, 1500);
    EXPECT_EQ(p->syncState, PeripheralSyncState_NeedSync);
    // While another peripheral syncs, none is sent.
    board_.requests.clear();
    // The state is NeedSync, so only the last argument of 0 holds the request back.
    EXPECT_EQ(Peripheral_Work(p, pair_.Now(), 0), 0);
    Run(nullptr, 50);
    EXPECT_TRUE(board_.requests.empty());
}

TEST_F(PeripheralSyncTest, BoardsNewerRecordInTheAnswerIsAdoptedAndSaved) {
    Peripheral* p = Make(2, 1);  // fresh: save time 0
    Bytes part{1, 3};
    for (u32 v : {1u, 2u, 3u}) AddU32(part, v);
    const Bytes boards = Record(1700000000000ull, 5, 6, 1, 9, "AI/7", part);
    // Answer code 2 means that the board's record is newer; the record follows directly.
    board_.answer = {2};
    board_.answer.insert(board_.answer.end(), boards.begin(), boards.end());
    Run(p, 50);
    EXPECT_EQ(p->syncState, PeripheralSyncState_Synced);
    EXPECT_EQ(std::string(p->settings.name), "AI/7");
    ASSERT_NE(p->typeRecord, nullptr);
    EXPECT_EQ(static_cast<Peripheral_AnalogInput*>(p->typeRecord)->settings[2], 3u);
    // The file must equal the board's record byte for byte, save time included. A new stamp would
    // make the two sides differ again at the next comparison.
    EXPECT_EQ(FileBytes("/PIO/2.pio"), boards);
}

// The board's own "Peripheral" request: same save time answered 1, older 2 with the
// own record, newer adopted, saved and answered 0; an unreadable one gets no answer.
TEST_F(PeripheralSyncTest, BoardsRequestIsAnsweredBySaveTime) {
    const Bytes own = Record(500, 3, 1, 2, 0, "DO/1", DigitalPart());
    Peripheral* p = WithRecord(0, own);
    const Bytes newer = Record(900, 3, 1, 2, 0, "DO/new", DigitalPart());
    // The newer record comes last because it changes the name and save time, and the cases before
    // it expect the peripheral to hold its own record of time 500.
    struct Case {
        const char* what;
        Bytes body;
        Bytes answer;  // empty: none
        const char* name;
    } cases[] = {
        {"equal", Indexed(0, own), {1}, "DO/1"},
        {"older", Indexed(0, Record(400, 3, 1, 2, 0, "DO/old")), [&] { Bytes a{2}; a.insert(a.end(), own.begin(), own.end()); return a; }(), "DO/1"},
        {"unreadable", Indexed(0, Bytes{3, 0}), {}, "DO/1"},
        {"newer", Indexed(0, newer), {0}, "DO/new"},
    };
    for (const Case& c : cases) {
        EventLog log;
        ComMessage* m = nullptr;
        ASSERT_EQ(wComSession_CreateMessage(board_.session, nullptr, ComMessage_Type_Request, "Peripheral", -1, &m), 0);
        Buffer_AddBuffer(&m->buffer, c.body.data(), static_cast<u32>(c.body.size()));
        ASSERT_EQ(wComSession_SendMessage(board_.session, m, 500, 1, EventLog::Callback, &log), 0);
        // Runs past the 500 given to the send, so the request has ended before log, which its
        // callback writes to, leaves scope.
        pair_.Run(600);
        if (c.answer.empty()) {
            EXPECT_FALSE(log.Has(ComMessage_Event_RESPONSE)) << c.what;
        } else {
            ASSERT_TRUE(log.Has(ComMessage_Event_RESPONSE)) << c.what;
            EXPECT_EQ(log.answerBody, c.answer) << c.what;
        }
        EXPECT_EQ(std::string(p->settings.name), c.name) << c.what;
    }
    EXPECT_EQ(FileBytes("/PIO/0.pio"), newer);
    // Nothing in this test calls Peripheral_Work, so the board's requests alone have brought the
    // state to Synced.
    EXPECT_EQ(p->syncState, PeripheralSyncState_Synced);
}

// A peripheral removed while its request is in flight: the request's end (time-out,
// removal) must not reach the freed peripheral. ASan reports it if it does.
TEST_F(PeripheralSyncTest, RemovalWithRequestInFlightLeavesNoCallback) {
    Peripheral* p = WithRecord(0, Record(5, 3, 0, 2, 0, "DO/1"));
    board_.answer.clear();
    ASSERT_EQ(Peripheral_Work(p, pair_.Now(), 1), 1);
    link_.syncing = p;
    // No frame has moved since Work sent the request, so the peripheral is freed with the request
    // still open.
    Drop(p);
    EXPECT_EQ(link_.syncing, nullptr);
    Run(nullptr, 1500);
    // Removal doesn't call the request back: the board still receives it, and its time-out passes
    // with the peripheral gone.
    EXPECT_EQ(board_.requests.size(), 1u);
}

}  // namespace
