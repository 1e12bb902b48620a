/*
 * Checks uuid_GenerateHash against the host's own md5sum: each name is piped through the shell,
 * the digest is cut into uuid groups, and the result must equal the text in the record.
 */
#include "VanuCore/Libs/uuid.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace {

// coreutils' md5sum of the name, arranged 8-4-4-4-12.
std::string Md5sumAsUuid(const std::string& name) {
    int status = -1;
    // printf adds no newline, which would change the digest. The name sits in single quotes, so it
    // must not contain one.
    const std::string out = RunCommand("printf '%s' '" + name + "' | md5sum", &status);
    EXPECT_EQ(status, 0);
    if (out.size() < 32) return "";
    const std::string h = out.substr(0, 32);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

TEST(uuidHost, HashEqualsMd5sumOfTheName) {
    const char* names[] = {"", "x", "cdb-5811b2ea-5730-6b93-ece5-6b3380a3d05c-Temperature", "metrics-device",
                           "spotprice-device", "a name with spaces and 55 characters to pad a block....",
                           "exactly sixty-four characters long, to fill one whole MD5 block"};
    for (const char* name : names) {
        uuid u;
        uuid_GenerateHash(&u, name);
        EXPECT_EQ(std::string(u.text), Md5sumAsUuid(name)) << name;
    }
}

}  // namespace
