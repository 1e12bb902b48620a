/*
 * Drives a network of radio devices through whole life cycles: a test seeds JSON device files,
 * starts the network over them, moves a manual clock turn by turn, feeds in messages as if from
 * the remote and inspects what was queued for sending and what reached the disk. Device files,
 * peripherals, points of the model and outgoing messages are thus checked against each other.
 * Seeding has to come before Start for a file to be found by the folder walk, and delivered values
 * reach points, messages and files only at a later turn.
 */
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/uuid.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualPoint.h"
#include "tests/hardware/TarvoFixture.h"

namespace {

// The guard makes a peripheral without a point fail as a readable text mismatch instead of ending
// the test program. The peripheral pointer itself must not be null.
std::string PointName(const TarvoPeripheral* p) { return p->point != nullptr ? p->point->name : "(none)"; }

}  // namespace

TEST_F(TarvoTest, TwoFilesGiveTwoDevicesNamedByTheirRemotes) {
    Seed("a.json", File(RemoteText(1), "[" + Entry(PeripheralText(1)) + "," + Entry(PeripheralText(2, false)) + "]"));
    Seed("b.json", File(RemoteText(2), "[" + Entry(PeripheralText(3)) + "]"));
    Start();
    // Devices are counted per file, not per peripheral: three peripherals in two files give 2. The
    // count is asserted because the lookups below rest on it.
    ASSERT_EQ(net_->devices.count, 2);
    TarvoDevice* a = Device(1);
    TarvoDevice* b = Device(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // The point model's device: id from the MD5 of the remote's full text, name its value text.
    uuid expected;
    // The hash input includes the "UUID(" and ")" around the identity. Hashing the bare identity
    // would give another id, and the device would no longer match its model.
    uuid_GenerateHash(&expected, ("UUID(" + RemoteText(1) + ")").c_str());
    ASSERT_NE(a->virtualDevice, nullptr);
    EXPECT_STREQ(a->virtualDevice->id.text, expected.text);
    // Unique point names: the first of a device keeps "Output"; the direction follows the writable flag.
    TarvoPeripheral* first = Peripheral(a, PeripheralText(1));
    TarvoPeripheral* second = Peripheral(a, PeripheralText(2, false));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(PointName(first), "Output");
    // "Output" is already taken within this device, so the second point appends its own identity
    // text. That keeps the name the same from one start to the next, whatever else the device
    // holds.
    EXPECT_EQ(PointName(second), "Output_" + PeripheralText(2, false));
    EXPECT_EQ(first->point->direction, 0u);
    EXPECT_EQ(second->point->direction, 1u);
    // Uniqueness is per device: the first point of the second device is "Output" again, although
    // the first device also has one.
    EXPECT_EQ(PointName(Peripheral(b, PeripheralText(3))), "Output");
}

TEST_F(TarvoTest, FilesThatDoNotLoadAreRenamedAsideAndGiveNoDevice) {
    struct Case {
        const char* name;
        std::string content;
    };
    // Each entry breaks one thing: JSON syntax, the top-level kind, a missing remote, a remote of
    // the wrong type, an identity with a forbidden byte, and a missing function.
    const Case cases[] = {
        {"broken.json", "{\"version\":1,"},
        {"array.json", "[1,2]"},
        {"noremote.json", "{\"version\":1,\"type\":\"master\",\"function\":\"STRING(test)\",\"channel\":\"UI8(1)\"}"},
        {"stringremote.json", File("x").replace(File("x").find("UUID(x)"), 7, "STRING(x)")},
        {"badcomid.json", File("a1b2c3d4-0001-0100-ff00-001122334455")},  // byte 8 must be 0
        {"nofunction.json", "{\"version\":1,\"type\":\"master\",\"channel\":\"UI8(1)\",\"remote\":\"UUID(" +
                                RemoteText(9) + ")\"}"},
    };
    for (const Case& c : cases) Seed(c.name, c.content);
    // One valid file among the bad ones shows that a refused file does not stop the walk.
    Seed("good.json", File(RemoteText(1)));
    Start();
    EXPECT_EQ(net_->devices.count, 1);
    EXPECT_NE(Device(1), nullptr);
    for (const Case& c : cases) {
        const std::string path = std::string("Tarvo/") + c.name;
        // Adds the file name to a failure message, since the two checks below are shared by all
        // cases.
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Exists(path));
        // Setting aside is a plain rename: the content survives byte for byte and can still be
        // repaired by hand.
        EXPECT_EQ(ReadWholeFile(path + ".bad"), c.content);
    }
}

TEST_F(TarvoTest, TheWalkReadsOneFlatFolderWithoutLinksAndKeepsIdentitiesUnique) {
    Seed("a.json", File(RemoteText(1)));
    Seed("copy.json", File(RemoteText(1)));  // the same remote: the same device
    mkdir("Tarvo/sub", 0755);
    // The content is valid, so only its place in a subfolder can keep this file from becoming a
    // device. The same holds for the link and the .txt file below, each with a remote number of
    // its own.
    ASSERT_TRUE(WriteWholeFile("Tarvo/sub/c.json", File(RemoteText(3))));
    ASSERT_TRUE(WriteWholeFile("elsewhere.json", File(RemoteText(4))));
    // A relative link target is resolved from the folder of the link, here Tarvo, so
    // "../elsewhere.json" does reach the file just written. A dangling link would prove nothing
    // about links being skipped.
    ASSERT_EQ(symlink("../elsewhere.json", "Tarvo/link.json"), 0);
    Seed("note.txt", File(RemoteText(5)));
    Start();
    // Only remote 1 counts, and once: the file copy.json names the same identity and adds no
    // second device.
    EXPECT_EQ(net_->devices.count, 1);
    EXPECT_EQ(Device(3), nullptr);
    EXPECT_EQ(Device(4), nullptr);
    EXPECT_EQ(Device(5), nullptr);
}

TEST_F(TarvoTest, BoardLineIsNeverOpened) {
    Tarvo network;
    // The serial path equals the board's own line, which is refused with -3 before use. Dispose
    // follows although Initialize failed, so a refused network must still be left in a state that
    // Dispose accepts.
    EXPECT_EQ(Tarvo_Initialize(&network, "Tarvo", Serial_GetBoardPath()), -3);
    Tarvo_Dispose(&network);
}

TEST_F(TarvoTest, ValueThatDiffersIsResentEverySecondThenEveryMinuteOnceBothAgree) {
    // Local is True and remote is still NONE, so the two sides differ from the start and the short
    // interval applies.
    Seed("a.json", File(RemoteText(1), "[" + Entry(PeripheralText(1), "BOOL(True)", "NONE()") + "]", "STRING(none)"));
    Start();
    TarvoDevice* d = Device(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->virtualDevice, nullptr);  // no model of that name: values are still exchanged
    Turn(1000);
    auto sent = TakePeripherals();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, PeripheralText(1));
    EXPECT_EQ(sent[0].local, "BOOL(True)");
    EXPECT_EQ(sent[0].remote, "NONE()");
    // Checks both sides of the limit. Counted from Start, the first send is at 1000 ms, nothing
    // goes out at 1999 and the second send comes at 2000.
    Turn(999);
    EXPECT_TRUE(TakePeripherals().empty());
    Turn(1);
    EXPECT_EQ(TakePeripherals().size(), 1u);
    // The device reports its own value 1 and has heard ours: both sides agree.
    DeliverFromRemote(1, PeripheralBody(PeripheralText(1), BoolValue(1), BoolValue(1)));
    Turn(1000);
    EXPECT_TRUE(TakePeripherals().empty());
    // The last send was at 2000 ms. The turns reach 3000, then 61999 with nothing sent, then
    // 62000, which is exactly 60 s after it.
    Turn(58999);
    EXPECT_TRUE(TakePeripherals().empty());
    Turn(1);
    sent = TakePeripherals();
    ASSERT_EQ(sent.size(), 1u);
    // The resend carries the remote value learned from the delivery, where the first send still
    // said NONE().
    EXPECT_EQ(sent[0].remote, "BOOL(True)");
    // A stale view of our value gets a resend a second later.
    DeliverFromRemote(1, PeripheralBody(PeripheralText(1), BoolValue(1), BoolValue(0)));
    Turn(1000);
    EXPECT_EQ(TakePeripherals().size(), 1u);
}

TEST_F(TarvoTest, DuePeripheralsTakeTurnsWhileTheFileKeepsRegistrationOrder) {
    // Local and remote differ: each is due again a second after its send.
    Seed("a.json", File(RemoteText(1), "[" + Entry(PeripheralText(1), "BOOL(True)") + "," +
                                            Entry(PeripheralText(2), "BOOL(True)") + "," +
                                            Entry(PeripheralText(3), "BOOL(True)") + "]", "STRING(none)"));
    Start();
    std::vector<std::string> order;
    for (int i = 0; i < 6; i++) {
        // The first turn makes all three due at once, the later ones are 10 ms apart. One message
        // leaves per turn: peripheral 1 at 1000 ms, 2 at 1010 and 3 at 1020, then nothing up to
        // 1050.
        Turn(i == 0 ? 1000 : 10);
        for (const auto& s : TakePeripherals()) order.push_back(s.id);
    }
    ASSERT_EQ(order.size(), 3u);  // the others wait their minimum interval
    EXPECT_EQ(order[0], PeripheralText(1));
    EXPECT_EQ(order[1], PeripheralText(2));
    EXPECT_EQ(order[2], PeripheralText(3));
    // At 2050 ms all three are due again (since 2000, 2010 and 2020), yet one is sent: the one
    // whose last send lies furthest back.
    Turn(1000);
    const auto next = TakePeripherals();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].id, PeripheralText(1));
    TarvoDevice* d = Device(1);
    // The argument 1 forces the save past the throttle. The file must list the peripherals as they
    // were registered, however the sending order has rotated, or point names given out in file
    // order could change at the next start.
    ASSERT_EQ(TarvoDevice_Save(d, 1), 0);
    EXPECT_EQ(FilePeripheralIds("Tarvo/a.json"),
              PeripheralText(1) + "," + PeripheralText(2) + "," + PeripheralText(3) + ",");
}

TEST_F(TarvoTest, UnknownIdentityBecomesAPeripheralWithPointAndIsSavedNextTurn) {
    Seed("a.json", File(RemoteText(1)));
    Start();
    TarvoDevice* d = Device(1);
    ASSERT_EQ(TarvoDevice_Save(d, 1), 0);  // a save just now: the throttle would put the next one off
    Turn(10);
    // The first value is what the device reports, the second is NONE because it has heard nothing
    // from us. An identity the file does not list is enough to create the peripheral and its
    // point.
    DeliverFromRemote(1, PeripheralBody(PeripheralText(7), BoolValue(1), NoneValue()));
    TarvoPeripheral* p = Peripheral(d, PeripheralText(7));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PointName(p), "Output");
    EXPECT_EQ(p->point->direction, 0u);
    EXPECT_EQ(Text(p->remote), "BOOL(True)");
    // The delivery itself writes nothing; the file changes at the next turn.
    EXPECT_EQ(FilePeripheralIds("Tarvo/a.json"), "");
    // Only 20 ms have passed since the forced save, so a new peripheral is written without waiting
    // out the minute that holds back plain value changes.
    Turn(10);
    EXPECT_EQ(FilePeripheralIds("Tarvo/a.json"), PeripheralText(7) + ",");
    // The file now holds the new peripheral: a restart finds the same point name.
    Tarvo_DisposePtr(&net_);
    Start();
    EXPECT_EQ(PointName(Peripheral(Device(1), PeripheralText(7))), "Output");
}

TEST_F(TarvoTest, MasterWithoutLocalValueAdoptsTheFirstAndSendsItBack) {
    Seed("a.json", File(RemoteText(1), "[" + Entry(PeripheralText(1), "NONE()", "NONE()") + "]", "STRING(none)"));
    Start();
    TarvoDevice* d = Device(1);
    // Neither side has a value yet. The master takes the reported one as its local value too,
    // rather than answering with NONE and leaving the two sides apart.
    DeliverFromRemote(1, PeripheralBody(PeripheralText(1), BoolValue(1), NoneValue()));
    TarvoPeripheral* p = Peripheral(d, PeripheralText(1));
    EXPECT_EQ(Text(p->local), "BOOL(True)");
    EXPECT_EQ(Text(p->remote), "BOOL(True)");
    Turn(1000);
    const auto sent = TakePeripherals();
    // Local and remote already agree, yet a message goes out after one second: the device said it
    // had heard NONE from us and still has to learn our value.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].local, "BOOL(True)");
    EXPECT_EQ(sent[0].remote, "BOOL(True)");
}

TEST_F(TarvoTest, MalformedBodiesSpoofedSourcesAndOtherTypesChangeNothing) {
    Seed("a.json", File(RemoteText(1), "[" + Entry(PeripheralText(1), "BOOL(False)", "BOOL(False)") + "]"));
    Start();
    TarvoDevice* d = Device(1);
    const std::string id = PeripheralText(1);
    const std::string unknown = PeripheralText(9);
    Bytes badId = PeripheralBody(unknown, BoolValue(1), BoolValue(1));
    // Index 9 because the version byte stands at index 0 and the 16 identity bytes follow from
    // index 1, so identity byte 8 is at 1 + 8.
    badId[9] = 0xFF;  // byte 8 of the packed identity must be 0
    Bytes noOnes = PeripheralBody(unknown, BoolValue(1), BoolValue(1));
    // Index 17 is the first byte after the identity (1 + 16). It must be 1, so 2 makes the body
    // invalid.
    noOnes[17] = 2;
    Bytes version2 = PeripheralBody(unknown, BoolValue(1), BoolValue(1));
    version2[0] = 2;
    const Bytes whole = PeripheralBody(unknown, BoolValue(1), BoolValue(1));
    // Ten bytes hold the version and nine of the sixteen identity bytes.
    const Bytes cut(whole.begin(), whole.begin() + 10);
    // Most bodies name an unknown identity, so accepting one by mistake would show as a second
    // peripheral. The one with the known identity would show as a changed remote value instead.
    const Bytes bodies[] = {
        {},
        {1},
        version2,
        cut,  // identity cut short
        badId,
        noOnes,
        PeripheralBody(unknown, {}, {}),                      // no values
        PeripheralBody(unknown, {9}, {}),                     // BOOL without its byte
        PeripheralBody(unknown, StringValue("on"), BoolValue(1)),
        PeripheralBody(unknown, Bytes{1, 1}, BoolValue(1)),   // UI8
        PeripheralBody(unknown, BoolValue(1), StringValue("x")),
        PeripheralBody(id, StringValue("on"), NoneValue()),  // a STRING value for a known one
        PeripheralBody(unknown, Bytes{99}, BoolValue(1)),    // no such type
    };
    for (const Bytes& body : bodies) EXPECT_EQ(DeliverFromRemote(1, body), 0);
    // A well-formed body, but from another device than the file's remote.
    Deliver(d, "UUID(" + RemoteText(2) + ")", PeripheralBody(unknown, BoolValue(1), BoolValue(1)));
    Deliver(d, "UUID(" + RemoteText(2) + ")", PeripheralBody(id, BoolValue(1), BoolValue(1)));
    // The identity text is right but its type is STRING. The source must match the file's remote
    // in type as well as in text.
    Deliver(d, "STRING(" + RemoteText(1) + ")", PeripheralBody(id, BoolValue(1), BoolValue(1)));
    // Three traces are ruled out: no peripheral was added, the stored remote value kept its old
    // state, and nothing was marked for saving.
    EXPECT_EQ(d->peripherals.count, 1);
    EXPECT_EQ(Text(Peripheral(d, id)->remote), "BOOL(False)");
    EXPECT_EQ(d->dirty, 0);
    // An unknown method is no business of the device.
    EXPECT_EQ(Deliver(d, "UUID(" + RemoteText(1) + ")", {1}, "Other"), 0);
}

TEST_F(TarvoTest, ThousandIdentitiesLeaveThirtyTwoPeripheralsAndOneLogLine) {
    Seed("a.json", File(RemoteText(1)));
    Start();
    TarvoDevice* d = Device(1);
    testing::internal::CaptureStdout();
    // Each message names a new identity, as a faulty or noisy sender might. No turn runs inside
    // the loop, so nothing is saved until all of them have been handled.
    for (int i = 0; i < 1000; i++) DeliverFromRemote(1, PeripheralBody(PeripheralText(i), BoolValue(1), NoneValue()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d->peripherals.count, TarvoDevice_MaxPeripherals);
    size_t lines = 0;
    for (size_t at = out.find("new identities ignored"); at != std::string::npos;
         at = out.find("new identities ignored", at + 1))
        lines++;
    // The refusal is logged once, not once for each identity beyond the limit.
    EXPECT_EQ(lines, 1u);
    // The per-message prints are bounded too: far fewer than one per message.
    size_t prints = 0;
    for (size_t at = out.find("Peripheral message received"); at != std::string::npos;
         at = out.find("Peripheral message received", at + 1))
        prints++;
    EXPECT_LE(prints, static_cast<size_t>(Tarvo_PrintsPerSecond));
    Turn(10);
    // Each identity is 36 characters plus the comma that follows it, 37 in all; with a limit of 32
    // the list is 1184 characters long. The full list is written in one turn.
    EXPECT_EQ(FilePeripheralIds("Tarvo/a.json").size(), 37u * TarvoDevice_MaxPeripherals);
}

TEST_F(TarvoTest, DirectionOnePointShowsTheRemoteValue) {
    Seed("a.json", File(RemoteText(1), "[" + Entry(PeripheralText(1, false), "NONE()", "NONE()") + "]"));
    Start();
    TarvoDevice* d = Device(1);
    TarvoPeripheral* p = Peripheral(d, PeripheralText(1, false));
    ASSERT_NE(p->point, nullptr);
    ASSERT_EQ(p->point->direction, 1u);
    // Going 1, 0, 1 covers both changes of value, so a point that only ever took the first value,
    // or only True, would fail.
    for (int v : {1, 0, 1}) {
        DeliverFromRemote(1, PeripheralBody(PeripheralText(1, false), BoolValue(v), NoneValue()));
        Turn(10);
        EXPECT_EQ(Text(p->point->current), v ? "BOOL(True)" : "BOOL(False)");
    }
}

TEST_F(TarvoTest, DirectionZeroPointFeedsTheLocalValue) {
    Seed("a.json", File(RemoteText(1), "[" + Entry(PeripheralText(1), "BOOL(False)", "BOOL(False)") + "]"));
    Start();
    TarvoPeripheral* p = Peripheral(Device(1), PeripheralText(1));
    ASSERT_NE(p->point, nullptr);
    const ComValue on = V("BOOL(True)");
    // The write lands on the point alone. The next turn carries it into the peripheral's local
    // value, which then differs from the remote False and is sent in that same turn.
    EXPECT_EQ(VirtualPoint_WriteValue(p->point, &on), 0);
    Turn(1000);
    EXPECT_EQ(Text(p->local), "BOOL(True)");
    const auto sent = TakePeripherals();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].local, "BOOL(True)");
}

TEST_F(TarvoTest, SavesAreThrottledOnTheMonotonicClockAndOneATurn) {
    Seed("a.json", File(RemoteText(1), "[" + Entry(PeripheralText(1), "BOOL(False)", "BOOL(False)") + "]", "STRING(none)"));
    Seed("b.json", File(RemoteText(2), "[" + Entry(PeripheralText(2), "BOOL(False)", "BOOL(False)") + "]", "STRING(none)"));
    Start();
    TarvoDevice* a = Device(1);
    TarvoDevice* b = Device(2);
    // Forced saves of both devices start their minutes at the same moment, so both come due in the
    // same turn later on.
    ASSERT_EQ(TarvoDevice_Save(a, 1), 0);
    ASSERT_EQ(TarvoDevice_Save(b, 1), 0);
    // A save that is not forced returns 1 and leaves the dirty flag set, which is what makes a
    // later turn try again.
    EXPECT_EQ(TarvoDevice_Save(a, 0), 1);  // within the minute: put off
    EXPECT_EQ(a->dirty, 1);
    // A wall clock jump changes nothing: the throttle runs on the monotonic clock.
    clock_.realtimeMS += 3600000;
    // The remote value goes from False to True, so the next save must change the file's content.
    // Without a real change the comparisons below could not tell whether a save took place.
    DeliverFromRemote(1, PeripheralBody(PeripheralText(1), BoolValue(1), BoolValue(0)));
    DeliverFromRemote(2, PeripheralBody(PeripheralText(2), BoolValue(1), BoolValue(0)));
    const std::string before = ReadWholeFile("Tarvo/a.json");
    clock_.monotonicMS += 59990;
    // Turn(0) runs a turn without moving the time: 59990 ms after the save it is still too early,
    // and 10 ms later the minute is full.
    Turn(0);
    EXPECT_EQ(ReadWholeFile("Tarvo/a.json"), before);
    Turn(10);
    EXPECT_NE(ReadWholeFile("Tarvo/a.json"), before);
    EXPECT_EQ(a->dirty, 0);
    EXPECT_EQ(b->dirty, 1);  // one device file a turn
    // No time passes, but the second device is written now: it was waiting for its turn, not for
    // the clock.
    Turn(0);
    EXPECT_EQ(b->dirty, 0);
    json_t* file = json_load_file("Tarvo/b.json", 0, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(json_object_get(file, "peripherals"), 0), "remote")),
                 "BOOL(True)");
    EXPECT_EQ(json_integer_value(json_object_get(file, "power")), 1);
    json_decref(file);
    EXPECT_FALSE(Exists("Tarvo/b.json.bad"));
}

TEST_F(TarvoTest, HeartbeatRequestsAreAnsweredAndRecorded) {
    Seed("a.json", File(RemoteText(1)));
    Start();
    TarvoDevice* d = Device(1);
    Turn(10);
    // A heartbeat that asks for no answer is only recorded: the result is 0 and nothing is queued.
    // The turn before it moves the time past Start, so a stamp set at creation would not match.
    EXPECT_EQ(Deliver(d, "UUID(" + RemoteText(1) + ")", {1}, "Heartbeat", ComMessage_Type_UnAck), 0);
    EXPECT_EQ(d->lastRemoteHeartbeat, Now());
    EXPECT_TRUE(Take("Heartbeat").empty());
    Turn(10);
    // As a request the same body returns 1 and queues one response with the single byte 1.
    EXPECT_EQ(Deliver(d, "UUID(" + RemoteText(1) + ")", {1}, "Heartbeat", ComMessage_Type_Request), 1);
    const auto answers = Take("Heartbeat");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->type, static_cast<u32>(ComMessage_Type_Response));
    ASSERT_EQ(answers[0]->buffer.length, 1u);
    EXPECT_EQ(answers[0]->buffer.storage[0], 1);
}

TEST_F(TarvoTest, BindCreatesADeviceOnlyWhileListeningAndOnlyForDeviceIds) {
    Start();
    // Builds a bind request by hand and returns what the network made of it. The message stays
    // with the caller, which disposes of it after the call, so the network must copy whatever it
    // keeps.
    auto bind = [&](const std::string& src) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, 64);
        ComValue_Parse(src.c_str(), &m.src);
        ComValue_SetString(&m.method, "Bind", 0);
        ComValue_Parse("UI16(3)", &m.id);
        // 12 marks a STRING, whose text ends with a zero byte, and the later 1 marks a UI8 with
        // the value 2.
        const Bytes body = {1, 12, 't', 'e', 's', 't', 0, 1, 2};  // 1, STRING(test), UI8(2)
        Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
        const int rc = Tarvo_MessageReceived(net_, &m, Now());
        ComMessage_Dispose(&m);
        return rc;
    };
    const std::string src = "UUID(" + RemoteText(5) + ")";
    EXPECT_EQ(bind(src), 0);  // not listening
    EXPECT_EQ(net_->devices.count, 0);
    Tarvo_ListenForDevices(net_, 30000);
    // The new device's file is named after the source, so a source that is not a UUID is refused
    // even while listening. The next one is a UUID, but its byte 8 is ff where 0 is required.
    EXPECT_EQ(bind("STRING(../../etc/passwd)"), 0);
    EXPECT_EQ(bind("UUID(a1b2c3d4-0001-0100-ff00-001122334455)"), 0);
    EXPECT_EQ(net_->devices.count, 0);
    EXPECT_EQ(bind(src), 1);
    ASSERT_EQ(net_->devices.count, 1);
    EXPECT_TRUE(Exists("Tarvo/" + RemoteText(5) + ".json"));
    // A repeated request is answered again, so a device that missed the first answer can still
    // finish, but no second device is created.
    EXPECT_EQ(bind(src), 1);
    EXPECT_EQ(net_->devices.count, 1);
    std::vector<int> results;
    for (ComMessage* m : Take("Bind")) {
        ASSERT_GE(m->buffer.length, 2u);
        EXPECT_EQ(m->buffer.storage[0], 1);
        // The result byte is signed; without the cast a negative code would read as a large
        // positive number.
        results.push_back(static_cast<i8>(m->buffer.storage[1]));
    }
    // Two answers for five calls: 0 for the newly created device and 1 for the one already known.
    // The refused requests got none.
    EXPECT_EQ(results, (std::vector<int>{0, 1}));
    TarvoDevice* d = Device(5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Text(d->bind.function), "STRING(test)");
    EXPECT_EQ(Text(d->bind.channel), "UI8(2)");
    // One millisecond past the 30000 ms window.
    clock_.monotonicMS += 30001;
    EXPECT_EQ(bind("UUID(" + RemoteText(6) + ")"), 0);  // listening has ended
}

TEST_F(TarvoTest, SlaveSideSendsBindAndTakesTheAnswer) {
    Start();
    TarvoBindRecord record;
    // Fields not set below must read as zero, since the record is a plain local with no initial
    // content.
    memset(static_cast<void*>(&record), 0, sizeof(record));
    record.type = TarvoDevice_Type_Slave;
    record.power = TarvoDevice_Power_Constant;
    ComValue_Parse("STRING(none)", &record.function);
    ComValue_Parse("UI8(1)", &record.channel);
    ComValue_Parse(("UUID(" + RemoteText(8) + ")").c_str(), &record.remote);
    ComValue_Parse("UUID(00000000-0000-0000-0000-000000000001)", &record.network);
    ComID_Parse(RemoteText(8).c_str(), &record.identity);
    TarvoDevice* d = Tarvo_CreateDevice(net_, ("Tarvo/" + RemoteText(8) + ".json").c_str(), &record);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(TarvoDevice_Bind(d), 0);
    // The second call returns 1 and queues nothing, which is why exactly one message is found
    // below.
    EXPECT_EQ(TarvoDevice_Bind(d), 1);  // pending
    const auto sent = Take("Bind");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->type, static_cast<u32>(ComMessage_Type_Request));
    // The version 1, then STRING(none) as 12, its letters and a zero, then UI8(1) as 1, 1.
    const Bytes expected = {1, 12, 'n', 'o', 'n', 'e', 0, 1, 1};
    EXPECT_EQ(Bytes(sent[0]->buffer.storage, sent[0]->buffer.storage + sent[0]->buffer.length), expected);
    // The master's answer: 1, result 0, its network id.
    ComMessage answer;
    ComMessage_Initialize(&answer, ComMessage_Type_Response, 64);
    ComValue_Parse(("UUID(" + RemoteText(9) + ")").c_str(), &answer.src);
    // 14 marks a UUID, and its 16 bytes are appended from the text below.
    Bytes body = {1, 0, 14};
    const std::vector<u8> networkId = FromHex("11111111-2222-3333-4444-555555555555");
    body.insert(body.end(), networkId.begin(), networkId.end());
    Buffer_AddBuffer(&answer.buffer, body.data(), static_cast<u32>(body.size()));
    // The callback is called directly in place of the transport. The answer comes from identity 9
    // although the request named 8: the slave adopts the sender in both its record and its
    // session, and the network id in its record and the endpoint.
    EXPECT_EQ(TarvoDevice_BindCallback(d, ComMessage_Event_RESPONSE, sent[0], &answer, Now()), 1);
    EXPECT_EQ(Text(d->bind.network), "UUID(11111111-2222-3333-4444-555555555555)");
    EXPECT_EQ(Text(d->bind.remote), "UUID(" + RemoteText(9) + ")");
    EXPECT_EQ(Text(d->session->remoteID), "UUID(" + RemoteText(9) + ")");
    EXPECT_EQ(Text(net_->endpoint->networkID), "UUID(11111111-2222-3333-4444-555555555555)");
    ComMessage_Dispose(&answer);
    // With a network id, a constantly powered slave sends "Heartbeat" {1} every 10 s.
    Take("Heartbeat");
    Turn(10000);
    auto beats = Take("Heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0]->type, static_cast<u32>(ComMessage_Type_UnAck));
    for (ComMessage* m : beats) wComTransport_DestroyMessage(&net_->transport, m);
    Turn(9999);
    EXPECT_TRUE(Take("Heartbeat").empty());
    Turn(1);
    EXPECT_EQ(Take("Heartbeat").size(), 1u);
    // The transport has dropped the request, so there is no answer to pass. This event is what
    // ends the pending state.
    EXPECT_EQ(TarvoDevice_BindCallback(d, ComMessage_Event_REMOVED, sent[0], nullptr, Now()), 0);
    EXPECT_EQ(d->bindPending, 0);
    Seed("m.json", File(RemoteText(3)));
    TarvoBindRecord loaded;
    memset(static_cast<void*>(&loaded), 0, sizeof(loaded));
    loaded.type = TarvoDevice_Type_Master;
    ComID_Parse(RemoteText(3).c_str(), &loaded.identity);
    TarvoDevice* master = Tarvo_CreateDevice(net_, "Tarvo/m.json", &loaded);
    ASSERT_NE(master, nullptr);
    // Only a slave asks to be bound; a master gets -1.
    EXPECT_EQ(TarvoDevice_Bind(master), -1);
    // A slave's file is read as a slave's: never set aside as a broken master record.
    // (It names no function or channel, so no session can be spawned for it again.)
    const std::string slaveFile = "Tarvo/" + RemoteText(8) + ".json";
    // Remembers the slave's file so that the restart can be shown to leave it unchanged.
    const std::string before = ReadWholeFile(slaveFile);
    Tarvo_DisposePtr(&net_);
    Start();
    EXPECT_EQ(ReadWholeFile(slaveFile), before);
    EXPECT_FALSE(Exists("Tarvo/" + RemoteText(8) + ".json.bad"));
}
