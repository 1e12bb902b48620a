/*
 * Checks the resolver's wire encoding, its parsing and its cache rules without any network
 * traffic. The first tests call the name, header and response functions directly on hand-built
 * packets and compare lengths, bytes and error codes. The DNSRecordTest cases put a zeroed
 * resolver record with no socket behind g_Vanu_DNSClient, seed its items through Add and pass
 * packets through Handle, which parses them and applies the result. Resolve works on that global
 * and on the manual clock, so the fixture has to set both before a case and clear them afterwards.
 */
#include "VanuCore/net/Vanu_DNSClient.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "tests/net/DNSPacket.h"
#include "tests/support/TestSupport.h"

namespace {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// An empty hex leaves the bytes unchecked, which suits the long names where only the length
// matters.
struct WriteNameCase {
    std::string host;
    size_t room;
    int result;
    std::string hex;  // expected bytes when result > 0
};

// A positive result is the number of bytes written: "example.com" takes 1 + 7 + 1 + 3 + 1 = 13,
// and a closing dot adds nothing. A label may have 63 characters, so 'x' * 63 + ".b" gives 1 + 63
// + 1 + 1 + 1 = 67. A last label that is too wide gives -2; an empty label or a wide one before a
// dot gives -1. Lack of room gives -3, and the closing zero counts too: 12 bytes are too few, 13
// are enough.
TEST(Vanu_DNSClient, WriteNameEncodesLabels) {
    const std::vector<WriteNameCase> cases = {
        {"example.com", 64, 13, "076578616d706c6503636f6d00"},
        {"example.com.", 64, 13, "076578616d706c6503636f6d00"},
        {"a", 64, 3, "016100"},
        {Repeat('x', 63) + ".b", 128, 67, ""},
        {Repeat('x', 64), 128, -2, ""},
        {Repeat('x', 64) + ".b", 128, -1, ""},
        {"a..b", 64, -1, ""},
        {".a", 64, -1, ""},
        {"example.com", 12, -3, ""},
        {"example.com", 13, 13, "076578616d706c6503636f6d00"},
    };
    for (const auto& c : cases) {
        // The vector has exactly the stated room, so the size passed to WriteName is the real end
        // of the memory.
        std::vector<u8> out(c.room);
        int rc = Vanu_DNSClient_WriteName(out.data(), out.size(), c.host.c_str());
        EXPECT_EQ(rc, c.result) << c.host;
        if (rc > 0 && !c.hex.empty()) {
            EXPECT_EQ(ToHex(out.data(), static_cast<size_t>(rc)), c.hex) << c.host;
        }
    }
}

TEST(Vanu_DNSClient, QueryHasTheRfcLayout) {
    u8 buffer[Vanu_DNSClient_QueryBuffer];
    Vanu_DNSClient_Header h{0x1234, 0x0100, 1, 0, 0, 0};
    ASSERT_EQ(Vanu_DNSClient_WriteHeader(&h, buffer, sizeof(buffer)), 12);
    int n = Vanu_DNSClient_WriteQuestion(buffer + 12, sizeof(buffer) - 12, "example.com", 1, 1);
    // 13 bytes of name, 2 of type and 2 of class. With the 12-byte header the whole query is 29
    // bytes.
    ASSERT_EQ(n, 17);
    EXPECT_EQ(ToHex(buffer, 29), "123401000001000000000000076578616d706c6503636f6d0000010001");
    // One byte short of a header must be refused, both when writing and when parsing.
    EXPECT_EQ(Vanu_DNSClient_WriteHeader(&h, buffer, 11), -1);
    Vanu_DNSClient_Header back{};
    EXPECT_EQ(Vanu_DNSClient_ParseHeader(&back, buffer, 11), -1);
    ASSERT_EQ(Vanu_DNSClient_ParseHeader(&back, buffer, 29), 12);
    EXPECT_EQ(back.ID, 0x1234);
    EXPECT_EQ(back.flags, 0x0100);
    EXPECT_EQ(back.QDCOUNT, 1);
}

TEST(Vanu_DNSClient, ParseNameFollowsPointersBackwardsOnly) {
    // Header, the question name at 12, then names that point at it.
    DNSPacket p;
    // The header fills bytes 0 to 11, so the name starts at 12 and takes 13 bytes. The offsets in
    // the pointers below depend on this layout.
    p.Header(1, 0x8180, 1, 0).Name("example.com");             // 12..24
    const size_t www = p.b.size();
    p.U8(3).Raw("www").Pointer(12);                              // "www" + pointer
    const size_t self = p.b.size();
    p.Pointer(static_cast<u16>(self));                           // points at itself
    const size_t forward = p.b.size();
    // The target is a complete, readable name. It must still be refused, because pointers may only
    // lead to earlier data.
    p.Pointer(static_cast<u16>(forward + 2)).Name("x");          // points ahead
    const size_t loop = p.b.size();
    // This pointer does lead to a lower offset than its own, but that is the start of the name
    // being read. Following it would add "a" again and again.
    p.U8(1).Raw("a").Pointer(static_cast<u16>(loop));            // label, then back to itself
    const size_t reserved = p.b.size();
    // The top two bits are 01, which is neither a plain length (00) nor a pointer (11).
    p.U8(0x40).U8(0);

    char text[Vanu_DNSClient_MaxName + 1];
    // The result is the number of bytes the name takes at the place where it starts, not the
    // length of the text. The caller adds it to reach the next field.
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), p.b.size(), 12, text), 13);
    EXPECT_STREQ(text, "example.com");
    // Four bytes of label and two of pointer make 6; the bytes read at the pointer's target are
    // not counted.
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), p.b.size(), www, text), 6);
    EXPECT_STREQ(text, "www.example.com");
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), p.b.size(), self, text), -1);
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), p.b.size(), forward, text), -1);
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), p.b.size(), loop, text), -1);
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), p.b.size(), reserved, text), -1);
    // Cut inside the name, and a pointer cut after its first byte.
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), 20, 12, text), -1);
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), www + 5, www, text), -1);
    // Starting exactly at the end leaves no length byte to read.
    EXPECT_EQ(Vanu_DNSClient_ParseName(p.b.data(), p.b.size(), p.b.size(), text), -1);
}

TEST(Vanu_DNSClient, ParseNameLimitsTheTextTo255Characters) {
    const std::string label = Repeat('q', 63);
    DNSPacket fits;
    fits.Name(label + "." + label + "." + label + "." + label);  // 4 * 63 + 3 dots = 255
    char text[Vanu_DNSClient_MaxName + 1];
    // Four labels with their length bytes take 4 * 64 = 256 bytes, and the closing zero makes 257.
    // The text is two shorter, since it has dots only between the labels.
    EXPECT_EQ(Vanu_DNSClient_ParseName(fits.b.data(), fits.b.size(), 0, text), 257);
    EXPECT_EQ(std::strlen(text), 255u);

    DNSPacket tooLong;
    // The extra label would make the text 257 characters long. It has to be refused before it runs
    // past the buffer, which holds MaxName characters and a zero.
    tooLong.Name(label + "." + label + "." + label + "." + label + ".z");
    EXPECT_EQ(Vanu_DNSClient_ParseName(tooLong.b.data(), tooLong.b.size(), 0, text), -1);
}

TEST(Vanu_DNSClient, ParseResponseTakesTheFirstAddressBehindAnAlias) {
    DNSPacket p = DNSPacket::Reply(0x4242, "alias.example.com");
    p.AnswerCNAME("host.example.com", 600).AnswerA(0xC0000207, 300).AnswerA(0xC0000208, 300).SetAnswerCount(3);
    Vanu_DNSClient_Response* r = nullptr;
    ASSERT_EQ(Vanu_DNSClient_ParseResponse(p.b.data(), p.b.size(), &r), 0);
    EXPECT_EQ(r->header.ID, 0x4242);
    ASSERT_EQ(r->questionCount, 1);
    EXPECT_STREQ(r->questions[0].QNAME, "alias.example.com");
    // Type 5 is CNAME. The type of the first record is kept apart from the chosen answer, which is
    // the A record, type 1.
    EXPECT_EQ(r->firstAnswerType, 5);
    ASSERT_EQ(r->hasAnswer, 1);
    EXPECT_EQ(r->answer.TYPE, 1);
    EXPECT_EQ(r->answer.TTL, 300);
    // RDATA stays in wire order, so its bytes read like the dotted address.
    EXPECT_EQ(ToHex(r->answer.RDATA, r->answer.RDLENGTH), "c0000207");
    // Freeing takes the address of the pointer and sets it to null, so the caller keeps no
    // dangling pointer.
    Vanu_DNSClient_FreeResponse(&r);
    EXPECT_EQ(r, nullptr);
}

TEST(Vanu_DNSClient, ParseResponseSkipsRecordsOfOtherClasses) {
    DNSPacket p = DNSPacket::Reply(7, "example.com");
    p.AnswerA(0x0A000001, 60, 3 /* CH */).AnswerA(0x0A000002, 60).SetAnswerCount(2);
    Vanu_DNSClient_Response* r = nullptr;
    ASSERT_EQ(Vanu_DNSClient_ParseResponse(p.b.data(), p.b.size(), &r), 0);
    ASSERT_EQ(r->hasAnswer, 1);
    EXPECT_EQ(ToHex(r->answer.RDATA, 4), "0a000002");
    Vanu_DNSClient_FreeResponse(&r);
}

TEST(Vanu_DNSClient, ParseResponseRefusesBadCountsAndLengths) {
    struct Case {
        const char* what;
        DNSPacket packet;
        int result;
    };
    DNSPacket manyQuestions;
    // The header claims 5000 questions but one follows. Parsing has to stop at the end of the
    // data, whatever the count says.
    manyQuestions.Header(1, 0x8180, 5000, 0).Question("example.com");
    DNSPacket answerCountLies = DNSPacket::Reply(1, "example.com");
    answerCountLies.AnswerCNAME("other.example.com", 60).SetAnswerCount(2);
    DNSPacket bigRdata = DNSPacket::Reply(1, "example.com");
    // All 300 bytes are really there, so nothing is cut off; only the limit of 256 on RDLENGTH
    // makes this record fail.
    bigRdata.Pointer(12).U16(16).U16(1).U32(60).U16(300).Raw(Repeat('t', 300)).SetAnswerCount(1);
    DNSPacket rdataPastEnd = DNSPacket::Reply(1, "example.com");
    // RDLENGTH says 4, but only two bytes of address follow.
    rdataPastEnd.Pointer(12).U16(1).U16(1).U32(60).U16(4).U16(0xC000).SetAnswerCount(1);
    DNSPacket cutRecord = DNSPacket::Reply(1, "example.com");
    // Ends after type and class, so TTL and RDLENGTH are absent.
    cutRecord.Pointer(12).U16(1).U16(1).SetAnswerCount(1);
    DNSPacket loopInAnswer = DNSPacket::Reply(1, "example.com");
    {
        // The offset of the name about to be written, used as the target of its own pointer.
        const u16 at = static_cast<u16>(loopInAnswer.b.size());
        loopInAnswer.U8(1).Raw("a").Pointer(at).U16(1).U16(1).U32(60).U16(4).U32(1).SetAnswerCount(1);
    }
    DNSPacket shortHeader;
    shortHeader.U16(1).U16(0x8180).U16(1);
    DNSPacket cutQuestion;
    // Writes the type but not the class.
    cutQuestion.Header(1, 0x8180, 1, 0).Name("example.com").U16(1);

    const std::vector<Case> cases = {
        {"QDCOUNT beyond the datagram", manyQuestions, -3},
        {"ANCOUNT beyond the records", answerCountLies, -4},
        {"RDLENGTH over 256", bigRdata, -4},
        {"RDATA past the end", rdataPastEnd, -4},
        {"record cut in its fixed part", cutRecord, -4},
        {"pointer loop in an answer name", loopInAnswer, -4},
        {"header of 6 bytes", shortHeader, -1},
        {"question without QCLASS", cutQuestion, -3},
    };
    for (const auto& c : cases) {
        // The result tells which part was refused: -1 the header, -3 the questions, -4 the
        // answers. On failure r stays null, so the caller has nothing to free.
        Vanu_DNSClient_Response* r = nullptr;
        EXPECT_EQ(Vanu_DNSClient_ParseResponse(c.packet.b.data(), c.packet.b.size(), &r), c.result) << c.what;
        EXPECT_EQ(r, nullptr) << c.what;
    }
}

TEST(Vanu_DNSClient, ParseResponseWithoutAnswers) {
    DNSPacket p = DNSPacket::Reply(9, "example.com", 0x8183);  // NXDOMAIN
    Vanu_DNSClient_Response* r = nullptr;
    // An error code in a well-formed reply is not a parse error. The parser reports success with
    // no answer, and HandleResponse later judges the code in the low four bits of the flags.
    ASSERT_EQ(Vanu_DNSClient_ParseResponse(p.b.data(), p.b.size(), &r), 0);
    EXPECT_EQ(r->hasAnswer, 0);
    EXPECT_EQ(r->firstAnswerType, 0);
    EXPECT_EQ(r->header.flags & 0xF, 3);
    Vanu_DNSClient_FreeResponse(&r);
}

// A resolver record without socket or task: replies and cache rules need no network.
class DNSRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {1700000000000ull, 1000000, 0};
        SystemClock_UseManual(&clock_);
        // Zeroing leaves each item with a null host, which is how a free slot looks. The cast to
        // void* tells the compiler that overwriting the object's raw bytes is intended.
        std::memset(static_cast<void*>(&dns_), 0, sizeof(dns_));
        // After the memset the descriptor would be 0, a valid number that normally means standard
        // input; -1 makes every send fail.
        dns_.descriptor = -1;
        g_Vanu_DNSClient = &dns_;
    }
    void TearDown() override {
        // The items are disposed by hand because no resolver shutdown runs here. The global is
        // cleared as well, since dns_ ends with the fixture.
        for (auto& item : dns_.items) Vanu_DNSClient_DisposeItem(&item);
        g_Vanu_DNSClient = nullptr;
        SystemClock_SetSource(nullptr);
    }
    // NewItem makes the item in the New state; the fields are then overwritten to put it straight
    // into the state a case needs. The defaults of 0 mean that no address is known yet.
    Vanu_DNSClient_Item* Add(const char* host, int state, u16 id, u64 time, int ttl = 0, u32 address = 0) {
        Vanu_DNSClient_Item* item = nullptr;
        EXPECT_EQ(Vanu_DNSClient_NewItem(&dns_, host, time, &item), 0);
        item->state = state;
        item->queryID = id;
        item->TTL = ttl;
        item->address = address;
        return item;
    }
    int Handle(const DNSPacket& p) {
        Vanu_DNSClient_Response* r = nullptr;
        EXPECT_EQ(Vanu_DNSClient_ParseResponse(p.b.data(), p.b.size(), &r), 0);
        // 99 is a result no case expects, so a packet that fails to parse cannot pass for a reply
        // that was handled.
        if (r == nullptr) return 99;
        int rc = Vanu_DNSClient_HandleResponse(&dns_, r, clock_.monotonicMS);
        Vanu_DNSClient_FreeResponse(&r);
        return rc;
    }
    SystemClockManual clock_{};
    Vanu_DNSClient dns_;
};

TEST_F(DNSRecordTest, RepliesThatAreNotOursChangeNothing) {
    struct Case {
        const char* what;
        DNSPacket packet;
        int result;
    };
    DNSPacket qrClear = DNSPacket::Reply(0x4242, "example.com", 0x0100);
    qrClear.AnswerA(0xC0000207, 60).SetAnswerCount(1);
    DNSPacket wrongId = DNSPacket::Reply(0x4243, "example.com");
    wrongId.AnswerA(0xC0000207, 60).SetAnswerCount(1);
    DNSPacket otherName = DNSPacket::Reply(0x4242, "example.org");
    otherName.AnswerA(0xC0000207, 60).SetAnswerCount(1);
    DNSPacket otherType;
    // Type 28 is AAAA. The ID and name match and an A record is attached, so only the type of the
    // question gives it away.
    otherType.Header(0x4242, 0x8180, 1, 1).Question("example.com", 28).AnswerA(0xC0000207, 60);
    DNSPacket noQuestion;
    noQuestion.Header(0x4242, 0x8183, 0, 0);
    // 0x8000 sets QR and 2 << 11 sets the opcode, together 0x9000: a response, but not to a
    // standard query.
    DNSPacket notAQuery = DNSPacket::Reply(0x4242, "example.com", 0x8000 | (2 << 11));
    const std::vector<Case> cases = {
        {"QR clear", qrClear, -2},         {"unknown ID", wrongId, -1},
        {"other name", otherName, -3},     {"other QTYPE", otherType, -3},
        {"no question", noQuestion, -3},   {"opcode STATUS", notAQuery, -2},
    };
    // One item serves all cases, so a change made by any of them would still be there in the next
    // check. -2 stands for a header that is no reply to a query, -1 for an ID nobody waits for, -3
    // for a question that does not match.
    Vanu_DNSClient_Item* item = Add("example.com", Vanu_DNSClient_ItemState_Sent, 0x4242, clock_.monotonicMS);
    for (const auto& c : cases) {
        EXPECT_EQ(Handle(c.packet), c.result) << c.what;
        EXPECT_EQ(item->state, Vanu_DNSClient_ItemState_Sent) << c.what;
        EXPECT_EQ(item->address, 0u) << c.what;
    }
}

TEST_F(DNSRecordTest, GoodAnswerSetsAddressAndTTL) {
    struct Case {
        i32 ttl;
        int expectTTL;
    };
    // TTLs below 10, negative ones included, are raised to 10; the largest int is kept as it is.
    for (const Case c : {Case{300, 300}, Case{3, 10}, Case{-5, 10}, Case{INT_MAX, INT_MAX}}) {
        // The start time of 5 differs from the manual clock, so the check of the time below proves
        // that the reply stamped the item anew.
        Vanu_DNSClient_Item* item = Add("Example.COM", Vanu_DNSClient_ItemState_Sent, 0x4242, 5);
        DNSPacket p = DNSPacket::Reply(0x4242, "example.com");  // names compare without case
        p.AnswerA(0xC0000207, c.ttl).SetAnswerCount(1);
        EXPECT_EQ(Handle(p), 0);
        EXPECT_EQ(item->state, Vanu_DNSClient_ItemState_Resolved);
        EXPECT_EQ(item->address, 0xC0000207u);
        EXPECT_EQ(item->TTL, c.expectTTL);
        EXPECT_EQ(item->time, clock_.monotonicMS);
        // Frees the slot, so the next round's reply, with the same name and ID, can only match the
        // new item.
        Vanu_DNSClient_DisposeItem(item);
    }
}

TEST_F(DNSRecordTest, ErrorCodesAndEmptyAnswersFailAtOnce) {
    struct Case {
        const char* what;
        u16 flags;
        int answers;  // 0 none, 1 CNAME only, 2 an A record of 16 bytes
    };
    const std::vector<Case> cases = {
        {"NXDOMAIN", 0x8183, 0}, {"SERVFAIL", 0x8182, 0}, {"REFUSED", 0x8185, 0},
        {"CNAME only", 0x8180, 1}, {"A of 16 bytes", 0x8180, 2}, {"no records", 0x8180, 0},
    };
    for (const auto& c : cases) {
        Vanu_DNSClient_Item* item = Add("example.com", Vanu_DNSClient_ItemState_Sent, 0x77, 5);
        DNSPacket p = DNSPacket::Reply(0x77, "example.com", c.flags);
        if (c.answers == 1) p.AnswerCNAME("elsewhere.example.net", 60).SetAnswerCount(1);
        // The record is well formed and parses, but 16 bytes cannot be an IPv4 address, so
        // HandleResponse has to treat it as no answer.
        if (c.answers == 2) p.Pointer(12).U16(1).U16(1).U32(60).U16(16).Raw(Repeat('6', 16)).SetAnswerCount(1);
        EXPECT_EQ(Handle(p), 1) << c.what;
        EXPECT_EQ(item->state, Vanu_DNSClient_ItemState_Failed) << c.what;
        // answered records that a server really replied. The time is reset as well, so the hold
        // counts from the reply and not from the query.
        EXPECT_EQ(item->answered, 1) << c.what;
        EXPECT_EQ(item->time, clock_.monotonicMS) << c.what;
        // Held as failed: reported at once, not asked again.
        EXPECT_EQ(Vanu_DNSClient_Resolve("example.com", nullptr), Vanu_DNSClient_Result_Failed) << c.what;
        EXPECT_EQ(item->state, Vanu_DNSClient_ItemState_Failed) << c.what;
        Vanu_DNSClient_DisposeItem(item);
    }
}

TEST_F(DNSRecordTest, ErrorForAKnownAddressKeepsServingIt) {
    // A Sent item that already has an address is one whose refresh is out. An error reply still
    // gives 1, but the item goes back to Resolved, marked stale, instead of Failed.
    Vanu_DNSClient_Item* item = Add("example.com", Vanu_DNSClient_ItemState_Sent, 0x99, 5, 60, 0x0A000001);
    EXPECT_EQ(Handle(DNSPacket::Reply(0x99, "example.com", 0x8182)), 1);
    EXPECT_EQ(item->state, Vanu_DNSClient_ItemState_Resolved);
    EXPECT_EQ(item->stale, 1);
    EXPECT_EQ(item->address, 0x0A000001u);
}

TEST_F(DNSRecordTest, LocalNamesNeverEnterTheCache) {
    u32 address = 0;
    EXPECT_EQ(Vanu_DNSClient_Resolve("localhost", &address), Vanu_DNSClient_Result_Resolved);
    // 0x7F000001 is 127.0.0.1. Literal addresses are likewise answered without a query or a cache
    // slot, and the output pointer may be null.
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_EQ(Vanu_DNSClient_Resolve("192.0.2.7", &address), Vanu_DNSClient_Result_Resolved);
    EXPECT_EQ(address, 0xC0000207u);
    EXPECT_EQ(Vanu_DNSClient_Resolve("192.0.2.7", nullptr), Vanu_DNSClient_Result_Resolved);
    for (const auto& item : dns_.items) EXPECT_EQ(item.host, nullptr);
    // Without a resolver localhost still works, as it needs no lookup, while a name that needs a
    // query fails at once.
    g_Vanu_DNSClient = nullptr;
    EXPECT_EQ(Vanu_DNSClient_Resolve("localhost", &address), Vanu_DNSClient_Result_Resolved);
    EXPECT_EQ(Vanu_DNSClient_Resolve("example.com", &address), Vanu_DNSClient_Result_Failed);
    EXPECT_EQ(Vanu_DNSClient_Resolve("", &address), Vanu_DNSClient_Result_Failed);
    EXPECT_EQ(Vanu_DNSClient_Resolve(nullptr, &address), Vanu_DNSClient_Result_Failed);
}

TEST_F(DNSRecordTest, LongTTLDoesNotWrap) {
    // 2^31 - 1 s is about 68 years; a 32-bit product would expire it after 49.7 days.
    Add("example.com", Vanu_DNSClient_ItemState_Resolved, 1, clock_.monotonicMS, INT_MAX, 0x0A000001);
    // 50 days are 4320000000 ms. In 32 bits the lifetime of 2147483647 * 1000 would wrap to
    // 4294966296 ms, a little less, and the item would wrongly count as expired. The ull suffix
    // keeps this product itself from overflowing an int.
    clock_.monotonicMS += 50ull * 24 * 3600 * 1000;
    u32 address = 0;
    EXPECT_EQ(Vanu_DNSClient_Resolve("example.com", &address), Vanu_DNSClient_Result_Resolved);
    EXPECT_EQ(address, 0x0A000001u);
}

TEST_F(DNSRecordTest, NamesThatCannotBeSentFail) {
    // No socket here, so every send fails; the unsent item is freed by the next pass.
    EXPECT_EQ(Vanu_DNSClient_Resolve("example.com", nullptr), Vanu_DNSClient_Result_Failed);
    Vanu_DNSClient_Item* item = nullptr;
    ASSERT_EQ(Vanu_DNSClient_FindItemByHost(&dns_, "example.com", &item), 0);
    // The item stays New because its query never left. It keeps its slot until Work removes it,
    // which the second lookup shows by returning 1.
    EXPECT_EQ(item->state, Vanu_DNSClient_ItemState_New);
    Vanu_DNSClient_Work(nullptr, clock_.monotonicMS);
    EXPECT_EQ(Vanu_DNSClient_FindItemByHost(&dns_, "example.com", &item), 1);

    // Too long, a 64-character label: never sent whatever the socket.
    Vanu_DNSClient_Item dummy{};
    dummy.host = const_cast<char*>("");
    std::string longHost = Repeat('a', 60) + "." + Repeat('b', 60) + "." + Repeat('c', 60) + "." +
                           Repeat('d', 60) + "." + Repeat('e', 11);  // 255 characters
    ASSERT_EQ(longHost.size(), 255u);
    dummy.host = longHost.data();
    // The descriptor is -1 here, so these codes show that the name itself was refused: -2 for the
    // total length, -3 for a label that cannot be encoded.
    EXPECT_EQ(Vanu_DNSClient_Send(&dns_, &dummy, 1), -2);
    std::string wideLabel = Repeat('l', 64) + ".com";
    dummy.host = wideLabel.data();
    EXPECT_EQ(Vanu_DNSClient_Send(&dns_, &dummy, 1), -3);
}

TEST_F(DNSRecordTest, StaleNameServesOldAddressWhenSendingFails) {
    // Stamped at 0 with a TTL of 10 s, the item ran out at 10000 ms, long before the clock's
    // 1000000. Being stale, it still yields its old address although the refresh cannot be sent.
    Vanu_DNSClient_Item* item = Add("example.com", Vanu_DNSClient_ItemState_Resolved, 1, 0, 10, 0x0A000001);
    item->stale = 1;
    u32 address = 0;
    EXPECT_EQ(Vanu_DNSClient_Resolve("example.com", &address), Vanu_DNSClient_Result_Stale);
    EXPECT_EQ(address, 0x0A000001u);
}

TEST_F(DNSRecordTest, FullCacheGivesWayToNewNames) {
    // Sixteen names: resolved ones of different ages, one expired, one failed.
    const u64 now = clock_.monotonicMS;
    for (int i = 0; i < Vanu_DNSClient_MaxItems; ++i) {
        std::string host = "n" + std::to_string(i) + ".example.com";
        // The time stamps run from now - 1000 for n0 up to now - 985 for n15, so n0 is the oldest
        // and no two are equal. An hour of TTL keeps them all valid until the test changes two of
        // them.
        Add(host.c_str(), Vanu_DNSClient_ItemState_Resolved, static_cast<u16>(i + 1), now - 1000 + i, 3600,
            0x0A000000u + static_cast<u32>(i));
    }
    Vanu_DNSClient_Item* item = nullptr;
    ASSERT_EQ(Vanu_DNSClient_FindItemByHost(&dns_, "n9.example.com", &item), 0);
    item->TTL = 0;  // expired
    ASSERT_EQ(Vanu_DNSClient_FindItemByHost(&dns_, "n12.example.com", &item), 0);
    item->state = Vanu_DNSClient_ItemState_Failed;

    // Expired and failed names go first, the older one before the other.
    // (Each new name's query goes out at once, as Resolve does.)
    ASSERT_EQ(Vanu_DNSClient_NewItem(&dns_, "new1.example.com", now, &item), 0);
    // A Sent item is never evicted, so the next NewItem has to choose among the old names.
    item->state = Vanu_DNSClient_ItemState_Sent;
    EXPECT_EQ(Vanu_DNSClient_FindItemByHost(&dns_, "n9.example.com", nullptr), 1);
    ASSERT_EQ(Vanu_DNSClient_NewItem(&dns_, "new2.example.com", now, &item), 0);
    item->state = Vanu_DNSClient_ItemState_Sent;
    EXPECT_EQ(Vanu_DNSClient_FindItemByHost(&dns_, "n12.example.com", nullptr), 1);
    // Then the oldest address.
    ASSERT_EQ(Vanu_DNSClient_NewItem(&dns_, "new3.example.com", now, &item), 0);
    EXPECT_EQ(Vanu_DNSClient_FindItemByHost(&dns_, "n0.example.com", nullptr), 1);
    EXPECT_EQ(Vanu_DNSClient_FindItemByHost(&dns_, "n1.example.com", nullptr), 0);
    EXPECT_STREQ(item->host, "new3.example.com");
    EXPECT_EQ(item->state, Vanu_DNSClient_ItemState_New);
    EXPECT_EQ(item->address, 0u);

    // Names waiting for an answer are never taken.
    for (auto& it : dns_.items) it.state = Vanu_DNSClient_ItemState_Sent;
    // With all sixteen slots waiting, NewItem gives -1 instead of dropping a query that may still
    // be answered.
    EXPECT_EQ(Vanu_DNSClient_NewItem(&dns_, "new4.example.com", now, &item), -1);
}

}  // namespace
