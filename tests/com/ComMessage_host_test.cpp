// Large JSON bodies are read back by an independent zlib decoder (python3's).
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "VanuCore/com/ComMessage.h"
#include "tests/support/TestSupport.h"

class ComMessageHost : public TempFolderTest {};

TEST_F(ComMessageHost, CompressedBodyDecodesWithPythonZlib) {
    json_t* j = json_object();
    // Each entry takes at least 33 characters, so the text reaches about 2,000 bytes, well above
    // the 500 checked below.
    for (int i = 0; i < 60; i++) {
        const std::string key = "point" + std::to_string(i);
        json_object_set_new(j, key.c_str(), json_pack("{s:i,s:s}", "value", i * 7, "unit", "kWh"));
    }
    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Request, -1));
    ASSERT_EQ(0, ComMessage_SetJSON(&m, j));
    char* text = json_dumps(j, JSON_COMPACT);
    const std::string expected(text);
    free(text);
    ASSERT_GE(expected.size(), 500u);

    // The body starts with a zero byte, then the uncompressed length in four bytes, highest first,
    // then the zlib stream. A length of 2100 would be stored as 00 00 08 34.
    ASSERT_EQ(0, m.buffer.storage[0]);
    const u32 stated = (static_cast<u32>(m.buffer.storage[1]) << 24) | (m.buffer.storage[2] << 16) |
                       (m.buffer.storage[3] << 8) | m.buffer.storage[4];
    EXPECT_EQ(expected.size(), stated);
    // The buffer length includes those five leading bytes.
    const std::string stream(reinterpret_cast<const char*>(m.buffer.storage + 5), m.buffer.length - 5);
    ASSERT_TRUE(WriteWholeFile("body.z", stream));

    int status = -1;
    const std::string decoded = RunCommand(
        "python3 -c 'import zlib,sys; sys.stdout.write(zlib.decompress(open(\"body.z\",\"rb\").read()).decode())'",
        &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(expected, decoded);
    json_decref(j);
    ComMessage_Dispose(&m);
}

TEST_F(ComMessageHost, BodyCompressedByPythonZlibIsRead) {
    int status = -1;
    // Builds the same layout from outside, for a 1091 byte text, and prints it as hex so that
    // binary bytes survive the text output.
    const std::string hex = RunCommand(
        "python3 -c 'import zlib,sys; t=(\"[\"+\",\".join(str(i) for i in range(300))+\"]\").encode(); "
        "sys.stdout.write((b\"\\x00\"+len(t).to_bytes(4,\"big\")+zlib.compress(t,9)).hex())'",
        &status);
    ASSERT_EQ(0, status);
    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Request, -1));
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        Buffer_AddUInt8(&m.buffer, static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // Set by hand because the bytes were added directly, without ComMessage_SetJSON.
    m.content = ComMessage_Content_JSON;
    json_t* j = ComMessage_ReadJSON(&m);
    ASSERT_NE(nullptr, j);
    ASSERT_EQ(300u, json_array_size(j));
    // The last element shows that the stream was unpacked to its end.
    EXPECT_EQ(299, json_integer_value(json_array_get(j, 299)));
    json_decref(j);
    ComMessage_Dispose(&m);
}
