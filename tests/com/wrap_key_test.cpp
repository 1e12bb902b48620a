/*
 * Pins how a 32-byte key is kept in a file named after an id: the return code for each state of
 * that file, the owner-only mode of a written key, and a generate step that fills only the
 * caller's buffer. The tests look at the file through a relative path, so they depend on the
 * working folder their fixture sets up.
 */
#include "VanuCore/com/wrap_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace {

constexpr char kID[] = "5e0a0b7c-1d2e-4f30-8a41-b52c63d74e85";
const std::string kPath = std::string(kID) + ".key";

class WrapKeyTest : public TempFolderTest {};

TEST_F(WrapKeyTest, ReadTellsMissingWrongSizeAndUnreadable) {
    u8 key[32];
    EXPECT_EQ(wrap_key_read(kID, key), 1);
    for (size_t size : {0u, 31u, 33u}) {
        ASSERT_TRUE(WriteWholeFile(kPath, std::string(size, 'k')));
        EXPECT_EQ(wrap_key_read(kID, key), -2) << size;
    }
    // A file that is there but cannot be opened is an I/O fault, not a lost key.
    unlink(kPath.c_str());
    // A link that points at itself fails to open even for root, which taking away the read
    // permission would not achieve.
    ASSERT_EQ(symlink(kPath.c_str(), kPath.c_str()), 0);
    EXPECT_EQ(wrap_key_read(kID, key), -3);
}

TEST_F(WrapKeyTest, WriteReplacesAtomicallyWithOwnerOnlyMode) {
    u8 key[32], back[32];
    for (int i = 0; i < 32; i++) key[i] = static_cast<u8>(0xA0 + i);
    ASSERT_TRUE(WriteWholeFile(kPath, "old content of another size"));
    chmod(kPath.c_str(), 0644);
    ASSERT_EQ(wrap_key_write(kID, key), 0);
    struct stat st;
    ASSERT_EQ(stat(kPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(wrap_key_read(kID, back), 0);
    EXPECT_EQ(ToHex(back, 32), ToHex(key, 32));
    EXPECT_EQ(RunCommand("ls -a | wc -l"), "3\n");  // ".", ".." and the key: no temporary file

    // Making and removing the folder leaves a path whose parent is surely absent, so the write has
    // nowhere to put its file.
    ASSERT_EQ(mkdir("nofolder", 0700), 0);
    ASSERT_EQ(rmdir("nofolder"), 0);
    EXPECT_EQ(wrap_key_write("nofolder/x", key), -1);
}

TEST_F(WrapKeyTest, GenerateKeepsAnExistingKeyAndWritesNothing) {
    u8 fresh[32] = {0}, again[32] = {0};
    EXPECT_EQ(wrap_key_generate(kID, fresh), 1);
    EXPECT_NE(ToHex(fresh, 32), std::string(64, '0'));
    // Code 1 hands out a key that exists in memory only; storing it is a separate wrap_key_write
    // by the caller.
    EXPECT_EQ(access(kPath.c_str(), F_OK), -1);
    ASSERT_EQ(wrap_key_write(kID, fresh), 0);
    EXPECT_EQ(wrap_key_generate(kID, again), 0);
    EXPECT_EQ(ToHex(again, 32), ToHex(fresh, 32));
    ASSERT_TRUE(WriteWholeFile(kPath, std::string(31, 'x')));
    EXPECT_EQ(wrap_key_generate(kID, again), 1);  // a broken file gets a new key
    EXPECT_NE(ToHex(again, 32), ToHex(fresh, 32));
}

}  // namespace
