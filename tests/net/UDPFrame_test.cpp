#include "VanuCore/net/UDPFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/CRC.h"
#include "tests/support/FrameTestKit.h"
#include "tests/support/TestSupport.h"

namespace {

struct CheckResult {
    int rc;
    std::string log;
    std::vector<u8> payload;
};

CheckResult Check(std::vector<u8> d, int size, int emptySilent) {
    d.resize(d.size() + 8);  // room beyond the datagram: nothing may be read there
    u8* payload = nullptr;
    u16 length = 0;
    testing::internal::CaptureStdout();
    int rc = UDPFrame_Check(d.data(), size, emptySilent, &payload, &length);
    CheckResult r{rc, testing::internal::GetCapturedStdout(), {}};
    if (rc == 0) r.payload.assign(payload, payload + length);
    return r;
}

}  // namespace

TEST(UDPFrame, ReferenceFramesAreAccepted) {
    // CRC-16/X.25 values from an independent bitwise implementation (python).
    const std::vector<u8> abc = FromHex("ff 00 03 32 a4 61 62 63 9e 25");
    CheckResult r = Check(abc, 10, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.payload, (std::vector<u8>{'a', 'b', 'c'}));
    EXPECT_EQ(r.log, "");

    const std::vector<u8> empty = FromHex("ff 00 00 00 3f");  // length 0: no payload CRC
    r = Check(empty, 5, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.payload.empty());

    std::vector<u8> full(500);
    for (size_t i = 0; i < full.size(); i++) full[i] = static_cast<u8>(i * 7);
    r = Check(Frame(full), 507, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.payload, full);
}

TEST(UDPFrame, RefusesEveryMalformedDatagram) {
    std::vector<u8> good = Frame({1, 2, 3, 4});
    std::vector<u8> badBody = good;
    badBody.back() ^= 0x01;
    std::vector<u8> badHeader = good;
    badHeader[4] ^= 0x80;
    std::vector<u8> badMode = good;
    badMode[0] = 0xAA;
    std::vector<u8> zeroPlusTwo = Frame({});
    zeroPlusTwo.push_back(0);
    zeroPlusTwo.push_back(0);
    std::vector<u8> trailing = good;
    trailing.push_back(0x55);
    std::vector<u8> twoFrames = good;
    std::vector<u8> second = Frame({9});
    twoFrames.insert(twoFrames.end(), second.begin(), second.end());
    std::vector<u8> oversized = Frame(std::vector<u8>(500, 0x42));
    oversized.push_back(0);
    // A header announcing 501 bytes with a valid header CRC.
    std::vector<u8> announces501 = {0xFF, 0x01, 0xF5};
    u16 h = crc16(0xFFFF, announces501.data(), 3);
    announces501.push_back(static_cast<u8>(h >> 8));
    announces501.push_back(static_cast<u8>(h));
    announces501.resize(508, 0);

    struct Case {
        const char* what;
        std::vector<u8> bytes;
        int size;
        int emptySilent;
        int rc;
        const char* log;
    } cases[] = {
        {"empty (multicast)", {}, 0, 0, -2, "Read size error (0)!"},
        {"empty (broadcast)", {}, 0, 1, 1, nullptr},
        {"four bytes", {0xFF, 0, 0, 0}, 4, 1, -2, "Read size error (4)!"},
        {"mode byte not FF", badMode, static_cast<int>(badMode.size()), 0, -3, "Preamble error!"},
        {"header CRC", badHeader, static_cast<int>(badHeader.size()), 0, -4, "CRC_HEADER ERROR!"},
        {"length 0 plus two bytes", zeroPlusTwo, 7, 0, -5, "Size error!"},
        {"trailing byte", trailing, static_cast<int>(trailing.size()), 0, -5, "Size error!"},
        {"two frames in one datagram", twoFrames, static_cast<int>(twoFrames.size()), 0, -5, "Size error!"},
        {"508 bytes", oversized, 508, 0, -5, "Size error!"},
        {"length 501", announces501, 508, 0, -5, "Size error!"},
        {"short by one", good, static_cast<int>(good.size()) - 1, 0, -5, "Size error!"},
        {"payload CRC", badBody, static_cast<int>(badBody.size()), 0, -6, "CRC_BODY ERROR!"},
    };
    for (const Case& c : cases) {
        CheckResult r = Check(c.bytes, c.size, c.emptySilent);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        if (c.log == nullptr) {
            EXPECT_EQ(r.log, "") << c.what;
        } else {
            EXPECT_NE(r.log.find(c.log), std::string::npos) << c.what << ": " << r.log;
        }
    }
}

TEST(UDPFrame, RecognisesOnlyTheTimeMessage) {
    // version 1, presence, flags 0, hops, type, proto WCOM, content RAW, values, body.
    const std::string utc = "0c 55 54 43 00";            // STRING "UTC"
    const std::string body = "02 00 00 01 8b cf e5 68 00";  // form 2, u64 ms
    struct Case {
        const char* what;
        std::string hex;
        int expected;
    } cases[] = {
        {"time message", "01 82 00 00 01 01 00 00 " + utc + body, 1},
        {"with function and sequence", "01 a2 00 03 01 01 00 04 00 00 00 00 00 00 00 07 0c 43 6f 72 65 00 " + utc + body, 1},
        {"with a network", "01 86 00 00 01 01 00 00 01 05 " + utc + body, 0},
        {"with a destination", "01 92 00 00 01 01 00 00 01 05 " + utc + body, 0},
        {"another type", "01 82 00 00 08 01 00 00 " + utc + body, 0},
        {"another method", "01 82 00 00 01 01 00 00 0c 55 54 44 00" + body, 0},
        {"no method", "01 02 00 00 01 01 00 00 " + body, 0},
        {"method cut short", "01 82 00 00 01 01 00 00 0c 55 54", 0},
        {"version 0", "00 82 00 00 01 01 00 00 " + utc + body, 0},
        {"header only", "01 82 00 00 01 01", 0},
    };
    for (const Case& c : cases) {
        std::vector<u8> p = FromHex(c.hex);
        EXPECT_EQ(UDPFrame_IsTimeMessage(p.data(), static_cast<u16>(p.size())), c.expected) << c.what;
    }
}
