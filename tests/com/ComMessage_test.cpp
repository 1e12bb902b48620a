/*
 * Checks the ComMessage functions through their return codes and through the fields and bytes they
 * leave in the message. Body tests write with ComMessage_SetJSON or the Buffer_Add functions and
 * read back with ComMessage_ReadJSON, whose two body forms are plain text and a zero byte, a
 * length and a zlib stream. Tests on GrowableMessage get a Request with a growable body that is
 * released for them; the others set up their own message with Clear or Initialize before use.
 * Callback tests pass SlotData as user data, and Record writes the order of calls into a shared
 * CallLog. Where several faults end in the same null result, captured stdout tells them apart.
 */
#include "VanuCore/com/ComMessage.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A text that does not parse is reported with the text itself, but the test goes on with whatever
// the value then holds.
ComValue V(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

// An array of one string whose compact dump is exactly n characters.
json_t* JsonOfLength(size_t n) { return json_pack("[s]", std::string(n - 4, 'a').c_str()); }

// Gives 301 ones in 1 + 600 + 2 = 603 characters. The compressed-body tests choose their stated
// lengths around this size.
std::string ArrayText() {
    std::string text = "[";
    for (int i = 0; i < 300; i++) text += "1,";
    return text + "1]";
}

// A failed assertion in SetUp makes gtest skip the test body, so tests may use m without checking
// it again.
struct GrowableMessage : ::testing::Test {
    void SetUp() override { ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Request, -1)); }
    void TearDown() override { ComMessage_Dispose(&m); }
    ComMessage m;
};

// Takes the written bytes from the start of the storage, so the read position has no influence on
// the comparison.
std::vector<u8> Body(const ComMessage& m) {
    return std::vector<u8>(m.buffer.storage, m.buffer.storage + m.buffer.length);
}

// Builds a compressed body by hand: 00, the stated length, a zlib stream of text.
void SetCompressedBody(ComMessage* m, const std::string& text, u32 statedLength) {
    // compressBound gives the worst-case size for the vector. compress2 then overwrites bound with
    // the real size, which is why the stream is appended with bound and not z.size().
    uLongf bound = compressBound(text.size());
    std::vector<u8> z(bound);
    // A failure here returns from this helper alone; the calling test carries on with a body that
    // was not filled.
    ASSERT_EQ(Z_OK, compress2(z.data(), &bound, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6));
    // The length is big-endian: 500 becomes 00 00 01 F4 behind the leading zero. JSON text cannot
    // begin with a zero byte, so that byte marks the compressed form.
    const u8 head[5] = {0, static_cast<u8>(statedLength >> 24), static_cast<u8>(statedLength >> 16),
                        static_cast<u8>(statedLength >> 8), static_cast<u8>(statedLength)};
    Buffer_AddBuffer(&m->buffer, head, 5);
    Buffer_AddBuffer(&m->buffer, z.data(), static_cast<u32>(bound));
    // ComMessage_ReadJSON returns null for raw content, whatever the bytes are, so the kind has to
    // be set by hand here.
    m->content = ComMessage_Content_JSON;
}

}  // namespace

// The names are found by using the enum value as index, so a value inserted in an enum must get
// its name at the same place. The event and proto tables carry a null entry behind their last
// name, at 18 and 9.
TEST(ComMessage, NameTablesFollowTheValues) {
    EXPECT_STREQ("NONE", ComMessage_Type_PRI[0]);
    EXPECT_STREQ("UnAck", ComMessage_Type_PRI[ComMessage_Type_UnAck]);
    EXPECT_STREQ("ConfirmSegmentResponse", ComMessage_Type_PRI[13]);
    EXPECT_STREQ("RECEIVED", ComMessage_State_PRI[8]);
    EXPECT_STREQ("DECRYPTION_ERROR", ComMessage_Event_PRI[17]);
    EXPECT_EQ(nullptr, ComMessage_Event_PRI[18]);
    EXPECT_STREQ("PORVEN", ComMessage_ProtoType_PRI[8]);
    EXPECT_EQ(nullptr, ComMessage_ProtoType_PRI[9]);
    EXPECT_STREQ("JSON", ComMessage_Content_PRI[2]);
}

// The last argument selects the body: 10 allocates exactly 10 bytes that cannot grow, -1 starts
// with 64 bytes that can, and 0 allocates nothing.
TEST(ComMessage, InitializeGivesFixedGrowableOrNoBody) {
    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Ack, 10));
    EXPECT_EQ(ComMessage_Type_Ack, m.type);
    EXPECT_EQ(10u, m.buffer.capacity);
    EXPECT_EQ(1, m.buffer.owned);
    EXPECT_EQ(0, m.buffer.growable);
    ComMessage_Dispose(&m);

    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Ack, -1));
    EXPECT_EQ(64u, m.buffer.capacity);
    EXPECT_EQ(1, m.buffer.growable);
    ComMessage_Dispose(&m);

    // Dispose has to cope with a message that has no storage.
    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Ack, 0));
    EXPECT_EQ(nullptr, m.buffer.storage);
    ComMessage_Dispose(&m);

    ComMessage* p = nullptr;
    ASSERT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Service, -1, &p));
    ASSERT_NE(nullptr, p);
    // The pointer is passed by address so that it can be set to null, which is what makes the
    // second call harmless.
    ComMessage_DisposePtr(&p);
    EXPECT_EQ(nullptr, p);
    ComMessage_DisposePtr(&p);  // null is fine
}

// The storage is on the stack and merely attached with Buffer_Set, so the message does not own it.
// Freeing it in Dispose would corrupt the heap.
TEST(ComMessage, DisposeLeavesAttachedMemoryAlone) {
    u8 storage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.buffer, storage, sizeof(storage));
    ComMessage_Dispose(&m);
    EXPECT_EQ(8, storage[7]);
}

// The length of the compact dump without its terminator decides the form: up to 499 characters
// stay plain, from 500 on the text is compressed.
TEST_F(GrowableMessage, JsonOf499CharactersIsPlainAnd500IsCompressed) {
    // 495 letters plus the two brackets and two quotes make 499 characters; the terminator brings
    // the body to 500 bytes.
    json_t* j = JsonOfLength(499);
    ASSERT_EQ(0, ComMessage_SetJSON(&m, j));
    EXPECT_EQ(500u, m.buffer.length);
    EXPECT_EQ('[', m.buffer.storage[0]);
    EXPECT_EQ(0, m.buffer.storage[499]);
    EXPECT_EQ(ComMessage_Content_JSON, m.content);
    json_t* back = ComMessage_ReadJSON(&m);
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(json_equal(j, back));
    // ReadJSON hands out a reference of its own and SetJSON leaves the caller's in place, so both
    // have to be released here.
    json_decref(back);
    json_decref(j);

    // SetJSON appends, so without the reset the compressed form would land behind the 500 bytes
    // already there.
    ComMessage_Reset(&m);
    j = JsonOfLength(500);
    ASSERT_EQ(0, ComMessage_SetJSON(&m, j));
    ASSERT_GT(m.buffer.length, 5u);
    EXPECT_LT(m.buffer.length, 100u);  // 500 'a's compress well
    const std::vector<u8> head(m.buffer.storage, m.buffer.storage + 5);
    // The stated length is 0x01F4 = 500, the size of the text without a terminator.
    EXPECT_EQ((std::vector<u8>{0x00, 0x00, 0x00, 0x01, 0xF4}), head);
    // An ordinary zlib decoder reads the stream back to the text.
    std::vector<u8> out(500);
    // uncompress expects the room available in outLength and replaces it with the number of bytes
    // produced.
    uLongf outLength = out.size();
    ASSERT_EQ(Z_OK, uncompress(out.data(), &outLength, m.buffer.storage + 5, m.buffer.length - 5));
    ASSERT_EQ(500u, outLength);
    char* dumped = json_dumps(j, JSON_COMPACT);
    EXPECT_EQ(0, memcmp(dumped, out.data(), 500));
    // json_dumps returns malloc memory that belongs to the caller.
    free(dumped);
    back = ComMessage_ReadJSON(&m);
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(json_equal(j, back));
    // Reading moves the read position past the five header bytes but not past the stream.
    EXPECT_EQ(5u, static_cast<u32>(m.buffer.readPtr - m.buffer.storage));
    json_decref(back);
    json_decref(j);
}

// Null is no error: it is stored as an empty object with its terminator, three bytes in all.
TEST_F(GrowableMessage, NullJsonStoresEmptyObject) {
    ASSERT_EQ(0, ComMessage_SetJSON(&m, nullptr));
    EXPECT_EQ((std::vector<u8>{'{', '}', 0}), Body(m));
    EXPECT_EQ(ComMessage_Content_JSON, m.content);
}

// The byte written first stays in front. A caller that wants nothing but the JSON in the body has
// to reset the message before.
TEST_F(GrowableMessage, SetJsonAppendsToWhatTheBodyHolds) {
    Buffer_AddUInt8(&m.buffer, 0x7A);
    ASSERT_EQ(0, ComMessage_SetJSON(&m, nullptr));
    EXPECT_EQ((std::vector<u8>{0x7A, '{', '}', 0}), Body(m));
}

// One of three bytes is taken, so two are free, while the object needs 15 characters and a
// terminator. A refused write must leave neither a partial text nor a changed content kind.
TEST(ComMessage, SetJsonIntoTooSmallFixedBodyLeavesItUnchanged) {
    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Request, 3));
    Buffer_AddUInt8(&m.buffer, 9);
    json_t* j = json_pack("{s:s}", "key", "value");
    EXPECT_EQ(-2, ComMessage_SetJSON(&m, j));
    EXPECT_EQ(1u, m.buffer.length);
    EXPECT_EQ(ComMessage_Content_RAW, m.content);
    // At 2000 characters this takes the compressed path, where the five header bytes alone exceed
    // the two that are free.
    json_t* big = JsonOfLength(2000);
    EXPECT_EQ(-2, ComMessage_SetJSON(&m, big));  // compressed form does not fit either
    EXPECT_EQ(1u, m.buffer.length);
    json_decref(big);
    json_decref(j);
    ComMessage_Dispose(&m);
}

// The content kind decides, not the look of the bytes: the same text gives null as RAW and parses
// once it is marked JSON.
TEST_F(GrowableMessage, ReadJsonOfRawContentIsNull) {
    Buffer_AddString(&m.buffer, "{\"a\":1}");
    m.content = ComMessage_Content_RAW;
    EXPECT_EQ(nullptr, ComMessage_ReadJSON(&m));
    m.content = ComMessage_Content_JSON;
    json_t* j = ComMessage_ReadJSON(&m);
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(1, json_integer_value(json_object_get(j, "a")));
    json_decref(j);
}

TEST_F(GrowableMessage, PlainJsonIsParsedWithinTheReceivedBytes) {
    // No terminator: the text ends with the written bytes, nothing past them is read.
    const char text[] = "{\"a\":2}";
    // Subtracting one leaves out the literal's own terminator, so exactly the seven characters of
    // the object are in the body.
    Buffer_AddBuffer(&m.buffer, text, sizeof(text) - 1);
    m.content = ComMessage_Content_JSON;
    json_t* j = ComMessage_ReadJSON(&m);
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(2, json_integer_value(json_object_get(j, "a")));
    json_decref(j);

    // A truncated text does not parse.
    ComMessage_Reset(&m);
    // Four bytes end right after the quoted name, before the colon.
    Buffer_AddBuffer(&m.buffer, text, 4);
    EXPECT_EQ(nullptr, ComMessage_ReadJSON(&m));
    // Only the terminator: nothing left to parse is null, not a crash.
    ComMessage_Reset(&m);
    EXPECT_EQ(nullptr, ComMessage_ReadJSON(&m));
}

// The text needs 603 bytes but 100 are announced, so zlib runs out of output room and reports
// Z_BUF_ERROR, which is -5. The code in the output shows that this null comes from decompression
// and not from the parser.
TEST_F(GrowableMessage, CompressedBodyWithTooSmallStatedLengthFails) {
    const std::string text = ArrayText();
    SetCompressedBody(&m, text, 100);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, ComMessage_ReadJSON(&m));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Decompression failed! Code: -5")) << out;
}

// The stated length is an upper bound, not an exact size: 5000 is accepted for 603 characters, and
// the parser must see the bytes really produced rather than the unused rest.
TEST_F(GrowableMessage, CompressedBodyWithLargerStatedLengthParsesTheData) {
    const std::string text = ArrayText();
    SetCompressedBody(&m, text, 5000);
    json_t* j = ComMessage_ReadJSON(&m);
    ASSERT_NE(nullptr, j);
    EXPECT_TRUE(json_is_array(j));
    json_decref(j);
}

// The length is judged before anything is unpacked, so a tiny body cannot ask for a huge
// allocation. 200000 lies below the 1 MiB limit and is caught by the ratio to the compressed size
// alone.
TEST_F(GrowableMessage, CompressedBodyAnnouncingTooMuchIsRefused) {
    struct Case {
        u32 stated;
        const char* why;
    };
    const std::string text = ArrayText();
    for (const Case& c : {Case{0xFFFFFFFFu, "u32 maximum"}, Case{ComMessage_JSONMaxDecompressed + 1, "above 1 MiB"},
                          Case{200000, "above the ratio bound of the few compressed bytes"}, Case{0, "zero"}}) {
        // Without the reset the new header would be appended and the previous case's length would
        // be read again.
        ComMessage_Reset(&m);
        SetCompressedBody(&m, text, c.stated);
        testing::internal::CaptureStdout();
        EXPECT_EQ(nullptr, ComMessage_ReadJSON(&m)) << c.why;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("refusing compressed body")) << c.why << ": " << out;
    }
    // A length field cut short.
    ComMessage_Reset(&m);
    // This is the zero marker and two of the four length bytes; it has to fail before a length is
    // put together from bytes that are not there.
    const u8 shortHead[3] = {0, 0, 1};
    Buffer_AddBuffer(&m.buffer, shortHead, 3);
    EXPECT_EQ(nullptr, ComMessage_ReadJSON(&m));
}

// 128 characters is the longest method accepted. One more gives -1 and keeps the previous method
// instead of cutting the new one short.
TEST(ComMessage, MethodStringLimits) {
    ComMessage m;
    ComMessage_Clear(&m);
    const std::string m128(128, 'm');
    EXPECT_EQ(0, ComMessage_SetMethodString(&m, m128.c_str()));
    EXPECT_EQ(ComValue_Type_STRING, m.method.type);
    EXPECT_EQ(m128, m.method.value.string);

    const std::string m129(129, 'x');
    EXPECT_EQ(-1, ComMessage_SetMethodString(&m, m129.c_str()));
    EXPECT_EQ(m128, m.method.value.string);

    // An empty text removes the method and also wipes the array, so none of the 128 earlier
    // letters remain.
    EXPECT_EQ(0, ComMessage_SetMethodString(&m, ""));
    EXPECT_EQ(ComValue_Type_NONE, m.method.type);
    for (u8 c : m.method.value.string) EXPECT_EQ(0, c);
}

namespace {
// order collects the index of every slot called, and result holds what Record returns for that
// index. There are results for 0 to 3, so slot data with index 4 may be registered but must not be
// called.
struct CallLog {
    std::vector<int> order;
    int result[4] = {0, 0, 0, 0};
};
// The address of this struct is the user data by which GetCallback and RemoveCallback find a slot,
// so two slots differ by their SlotData even though the function is the same.
struct SlotData {
    CallLog* log;
    int index;
};
// The expected event and time are fixed, so tests that use this callback have to send DONE at
// 1234. Returning zero lets the walk go on.
int Record(void* userData, u32 event, ComMessage*, ComMessage*, u64 now) {
    auto* d = static_cast<SlotData*>(userData);
    EXPECT_EQ(ComMessage_Event_DONE, event);
    EXPECT_EQ(1234u, now);
    d->log->order.push_back(d->index);
    return d->log->result[d->index];
}
}  // namespace

TEST(ComMessage, CallbackSlotsFillLowestFirstAndAreCalledFromTheTop) {
    ComMessage m;
    ComMessage_Clear(&m);
    CallLog log;
    SlotData d[5] = {{&log, 0}, {&log, 1}, {&log, 2}, {&log, 3}, {&log, 4}};
    for (int i = 0; i < 4; i++) EXPECT_EQ(0, ComMessage_SetCallback(&m, Record, &d[i]));
    // There are four slots; a fifth callback is refused instead of replacing one.
    EXPECT_EQ(-1, ComMessage_SetCallback(&m, Record, &d[4]));

    EXPECT_EQ(0, ComMessage_EventCallback(&m, ComMessage_Event_DONE, nullptr, 1234));
    EXPECT_EQ((std::vector<int>{3, 2, 1, 0}), log.order);

    int slot = -1;
    EXPECT_EQ(0, ComMessage_GetCallback(&m, &d[2], &slot));
    EXPECT_EQ(2, slot);
    // 1 means that no slot has this user data.
    EXPECT_EQ(1, ComMessage_GetCallback(&m, &d[4], &slot));

    // Removing frees the slots; the next set takes the lowest of them.
    ComMessage_RemoveCallback(&m, &d[1]);
    ComMessage_RemoveCallback(&m, &d[2]);
    EXPECT_EQ(0, ComMessage_SetCallback(&m, Record, &d[4]));
    // With slots 1 and 2 free, the new entry goes into 1 and slot 2 stays empty.
    EXPECT_EQ(&d[4], m.callbacks[1].userData);
    EXPECT_EQ(nullptr, m.callbacks[2].callback);
}

TEST(ComMessage, NonZeroCallbackResultStopsTheWalk) {
    ComMessage m;
    ComMessage_Clear(&m);
    CallLog log;
    SlotData d0{&log, 0}, d1{&log, 1};
    ComMessage_SetCallback(&m, Record, &d0);
    ComMessage_SetCallback(&m, Record, &d1);
    // Slot 1 is called first as the higher one. Its 3 ends the walk before slot 0 and becomes the
    // result of ComMessage_EventCallback.
    log.result[1] = 3;
    EXPECT_EQ(3, ComMessage_EventCallback(&m, ComMessage_Event_DONE, nullptr, 1234));
    EXPECT_EQ((std::vector<int>{1}), log.order);
}

// The same user data may sit in several slots, and one removal has to empty them all: a leftover
// slot would be called with a pointer its owner considers gone.
TEST(ComMessage, RemoveCallbackClearsEverySlotOfTheUserData) {
    ComMessage m;
    ComMessage_Clear(&m);
    CallLog log;
    SlotData d{&log, 0};
    ComMessage_SetCallback(&m, Record, &d);
    ComMessage_SetCallback(&m, Record, &d);
    EXPECT_EQ(0, ComMessage_RemoveCallback(&m, &d));
    EXPECT_EQ(0, ComMessage_EventCallback(&m, ComMessage_Event_DONE, nullptr, 1234));
    EXPECT_TRUE(log.order.empty());
}

// Fields that describe the message are copied, while state, timeout, tries, next retry and body
// belong to each message's own handling and stay as they are in the destination.
TEST(ComMessage, SetCopiesOnlyTheHeader) {
    ComMessage src, dst;
    ComMessage_Initialize(&src, ComMessage_Type_Request, -1);
    ComMessage_Initialize(&dst, ComMessage_Type_NONE, -1);
    src.proto = ComMessage_ProtoType_WCOM;
    src.content = ComMessage_Content_STRING;
    src.id = V("UI16(7)");
    src.sequence = V("UI64(99)");
    src.function = V("STRING(Core)");
    src.segment.id = V("UI32(5)");
    src.segment.size = 1000;
    src.segment.address = 200;
    src.hops = 4;
    src.retry = 2;
    src.highSpeed = 1;
    src.cryptography.AES_Decrypted = 1;
    src.signer[15] = 0xEE;
    src.state = ComMessage_State_WAITING;
    src.timeout = 5000;
    src.tries = 3;
    src.nextRetry = 77;
    Buffer_AddString(&src.buffer, "body");
    // These differ from the source's WAITING and 5000, so a value copied by mistake shows up.
    dst.state = ComMessage_State_ENQUEUED;
    dst.timeout = 1;

    ComMessage_Set(&dst, &src);
    EXPECT_EQ(ComMessage_Type_Request, dst.type);
    EXPECT_EQ(ComMessage_Content_STRING, dst.content);
    EXPECT_EQ(0u, ComValue_Compare(&src.id, &dst.id));
    EXPECT_EQ(0u, ComValue_Compare(&src.function, &dst.function));
    EXPECT_EQ(0u, ComValue_Compare(&src.segment.id, &dst.segment.id));
    EXPECT_EQ(1000u, dst.segment.size);
    EXPECT_EQ(200u, dst.segment.address);
    EXPECT_EQ(4, dst.hops);
    EXPECT_EQ(2, dst.retry);
    EXPECT_EQ(1, dst.highSpeed);
    EXPECT_EQ(1, dst.cryptography.AES_Decrypted);
    EXPECT_EQ(0xEE, dst.signer[15]);
    EXPECT_EQ(ComMessage_State_ENQUEUED, dst.state);
    EXPECT_EQ(1u, dst.timeout);
    EXPECT_EQ(0, dst.tries);
    EXPECT_EQ(0u, dst.nextRetry);
    EXPECT_EQ(0u, dst.buffer.length);
    ComMessage_Dispose(&src);
    ComMessage_Dispose(&dst);
}

TEST(ComMessage, CopyTakesTheWholeWrittenBodyWhateverWasRead) {
    ComMessage src, dst;
    ComMessage_Initialize(&src, ComMessage_Type_Request, -1);
    ComMessage_Initialize(&dst, ComMessage_Type_NONE, -1);
    const u8 bytes[6] = {1, 2, 3, 4, 5, 6};
    Buffer_AddBuffer(&src.buffer, bytes, 6);
    // Four of six bytes count as read, yet the copy must hold all six.
    Buffer_ForwardRead(&src.buffer, 4);
    Buffer_AddUInt8(&dst.buffer, 0x55);  // replaced, not appended to
    ASSERT_EQ(0, ComMessage_Copy(&dst, &src));
    EXPECT_EQ((std::vector<u8>{1, 2, 3, 4, 5, 6}), Body(dst));
    ComMessage_Dispose(&dst);

    ComMessage small;
    ComMessage_Initialize(&small, ComMessage_Type_NONE, 4);
    // Six bytes do not fit into a fixed body of four, and Clone reports that instead of growing or
    // truncating it.
    EXPECT_EQ(-1, ComMessage_Clone(&small, &src));
    ComMessage_Dispose(&small);
    ComMessage_Dispose(&src);
}

TEST(ComMessage, ValuesRoundTripThroughTheBody) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
    const ComValue in = V("STRING(Core)");
    ASSERT_EQ(0, ComMessage_WriteValue(&m, &in));
    // One leading byte, the four letters and a terminator make six bytes.
    EXPECT_EQ((std::vector<u8>{0x0C, 'C', 'o', 'r', 'e', 0}), Body(m));
    ComValue out;
    ASSERT_EQ(0, ComMessage_ReadValue(&m, &out));
    EXPECT_EQ(0u, ComValue_Compare(&in, &out));
    ComMessage_Dispose(&m);
}

TEST(ComMessage, HeaderCrcChainsTheValueTexts) {
    ComMessage m;
    ComMessage_Clear(&m);
    // Matches the ~2 from which the expected chain starts.
    m.retry = 2;
    m.function = V("STRING(Core)");
    m.channel = V("UI8(0)");
    ComMessage_SetMethodString(&m, "Read");
    m.sequence = V("UI64(5)");  // not included
    // python3: zlib.crc32 chain from ~2 over "NONE()\0" x4, "STRING(Core)\0", "UI8(0)\0", "STRING(Read)\0"
    EXPECT_EQ(static_cast<int>(0x360d57d7u), ComMessage_GetHeaderCRC(&m));
}

TEST(ComMessage, PrintNamesKindsAndSurvivesUnknownValues) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Service, -1);
    m.function = V("STRING(Core)");
    Buffer_AddUInt8(&m.buffer, 0xAB);
    testing::internal::CaptureStdout();
    ComMessage_Print("T", &m);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("-----------T-------------")) << out;
    EXPECT_NE(std::string::npos, out.find("type(1): Service")) << out;
    EXPECT_NE(std::string::npos, out.find("function: STRING(Core)")) << out;
    EXPECT_NE(std::string::npos, out.find("segment.size = 0")) << out;
    EXPECT_NE(std::string::npos, out.find("BODY(1b): ")) << out;
    EXPECT_NE(std::string::npos, out.find("ab")) << out;

    // None of these values has a name in the tables, so printing must not use them as an index
    // unchecked. State 9 and content 3 lie just past the highest entries looked up in the name
    // table test.
    m.type = 200;
    m.proto = 77;
    m.state = 9;
    m.content = 3;
    testing::internal::CaptureStdout();
    ComMessage_Print("U", &m);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("type(200): UNKNOWN")) << out;
    EXPECT_NE(std::string::npos, out.find("proto(77): UNKNOWN")) << out;
    ComMessage_Dispose(&m);
}
