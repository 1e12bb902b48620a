// Guards the emulated runs: a build that silently fell back to the host machine fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

TEST(Platform, ByteOrderAndWordSizeAreTheOnesThisBuildWasMadeFor) {
    const uint32_t value = 0x01020304u;
    unsigned char bytes[4];
    memcpy(bytes, &value, sizeof(bytes));
    const bool bigEndian = bytes[0] == 0x01;
    EXPECT_EQ(bigEndian ? "BIG_ENDIAN" : "LITTLE_ENDIAN", std::string(VANU_EXPECT_BYTE_ORDER));
    EXPECT_EQ((int)sizeof(void*), VANU_EXPECT_POINTER_SIZE);
    EXPECT_EQ((int)sizeof(size_t), VANU_EXPECT_POINTER_SIZE);
}
