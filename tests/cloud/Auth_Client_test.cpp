#include "VanuCore/cloud/Auth_Client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"
#include "tests/com/IdentityFiles.h"
#include "tests/com/KeyFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kOther[] = "7d41c0aa-93b2-4e6f-a1c8-0b5d2e9f6a34";

class KeyStoreTest : public TempFolderTest {
protected:
    void TearDown() override {
        Auth_Client_DisposeGlobal();
        TempFolderTest::TearDown();
    }
    static void WriteIdentity(const char* id, const unsigned char* der, size_t derLength, u8 wrapByte) {
        WriteLockedIdentity(id, der, derLength, wrapByte);
    }
    static int Count() { return g_AuthClient != nullptr ? g_AuthClient->keys.count : -1; }
};

TEST_F(KeyStoreTest, HolderIsMadeOnFirstUseWithAPrivateFolder) {
    Auth_ClientKey* entry = nullptr;
    EXPECT_EQ(Auth_Client_GetKey(kTestIDText, &entry), 1);
    ASSERT_NE(g_AuthClient, nullptr);
    EXPECT_EQ(Auth_Client_InitializeGlobal(), 0);
    struct stat st;
    ASSERT_EQ(stat("certs", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_STREQ(ComValue_ToString(&g_AuthClient->serverID), "UUID(53455256-0000-0000-0000-ff2a05746b16)");
    EXPECT_STREQ(ComValue_ToString(&g_AuthClient->networkID), "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)");
}

TEST_F(KeyStoreTest, OneEntryPerIdentityWhateverTheTextsCase) {
    Auth_ClientKey* first = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, &first), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->noUpload, 0);
    EXPECT_EQ(first->pollInterval, 60000u);
    EXPECT_EQ(first->lastRequest, 0u);
    const std::string upper = "3F2A910C-5B7E-4D11-8A02-C46E9D33705F";
    const std::string texts[] = {kTestIDText, upper, " " + std::string(kTestIDText) + "\r\n", "\t" + upper};
    for (const std::string& t : texts) {
        Auth_ClientKey* again = nullptr;
        EXPECT_EQ(Auth_Client_AddKey(t.c_str(), 1, &again), 0) << t;
        EXPECT_EQ(again, first) << t;
        Auth_ClientKey* found = nullptr;
        EXPECT_EQ(Auth_Client_GetKey(t.c_str(), &found), 0) << t;
        EXPECT_EQ(found, first) << t;
    }
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(first->noUpload, 0);  // the first call's flag stays
    EXPECT_STREQ(first->ID.text, kTestIDText);
    ASSERT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), 0);
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(static_cast<Auth_ClientKey*>(g_AuthClient->keys.head->item), first);  // order of adding
}

TEST_F(KeyStoreTest, TextsThatAreNotABareUUIDFindAndMakeNothing) {
    const std::string typed = std::string("UUID(") + kTestIDText + ")";
    const std::string texts[] = {typed, std::string(kTestIDText) + "x", std::string(kTestIDText).substr(1), "", "   "};
    for (const std::string& t : texts) {
        EXPECT_EQ(Auth_Client_AddKey(t.c_str(), 0, nullptr), -2) << t;
        EXPECT_EQ(Auth_Client_GetKey(t.c_str(), nullptr), 1) << t;
    }
    EXPECT_EQ(Auth_Client_AddKey(nullptr, 0, nullptr), -2);
    EXPECT_EQ(Count(), 0);
}

TEST_F(KeyStoreTest, EntryWithoutFilesHasNoUsableKey) {
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 1, &entry), 0);
    EXPECT_EQ(ComPrivateKey_IsValid(entry->privateKey), 0);
    EXPECT_EQ(ComPublicKey_IsValid(entry->publicKey), 0);
    EXPECT_EQ(ComPublicKey_GetKey(entry->publicKey), nullptr);
    int result = 0;
    EXPECT_EQ(Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result), nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_NoKey);
    EXPECT_EQ(Auth_Client_AddAndUnlockKey(kTestIDText, 0), nullptr);
}

TEST_F(KeyStoreTest, UnlockGivesTheKeyOrTellsWhyNot) {
    WriteIdentity(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
    int result = 99;
    ComKey* key = Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_OK);
    EXPECT_EQ(key->key.type, COMKEY_TYPE_PRIVATE);

    u8 other[32];
    memset(other, 0x22, sizeof other);
    ASSERT_EQ(wrap_key_write(kTestIDText, other), 0);
    // The key unlocked from the unchanged record stays in use; a new unlock tells why not.
    EXPECT_EQ(Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result), key);
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_GetKey(kTestIDText, &entry), 0);
    ComPrivateKey_SoftLock(entry->privateKey);
    EXPECT_EQ(Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result), nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_Rejected);
    const std::string keyFile = std::string(kTestIDText) + ".key";
    unlink(keyFile.c_str());
    ASSERT_EQ(symlink(keyFile.c_str(), keyFile.c_str()), 0);
    EXPECT_EQ(Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result), nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_Failed);
    EXPECT_EQ(Count(), 1);
}

TEST_F(KeyStoreTest, ReplacedFilesAreInUseAtTheNextLookup) {
    WriteIdentity(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, &entry), 0);
    EXPECT_EQ(entry->publicKey->keySize, 1);
    WriteIdentity(kTestIDText, kKeyB2048Private, sizeof kKeyB2048Private, 0x44);
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, &entry), 0);
    EXPECT_EQ(entry->publicKey->keySize, 2);
    EXPECT_EQ(entry->publicKey->keyLength, 270);
    EXPECT_EQ(entry->privateKey->keySize, 2);
    ComKey* key = Auth_Client_AddAndUnlockKey(kTestIDText, 0);
    ASSERT_NE(key, nullptr);
    u8 der[1300];
    int n = 0;
    ASSERT_EQ(ComKey_ToBytes(key, COMKEY_FORM_PRIVATE, der, sizeof der, &n), 0);
    EXPECT_EQ(std::vector<u8>(der, der + n), std::vector<u8>(kKeyB2048Private, kKeyB2048Private + sizeof kKeyB2048Private));
}

TEST_F(KeyStoreTest, DeleteReportsThePrivateFileFirst) {
    WriteIdentity(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, &entry), 0);
    const std::string pub = std::string("certs/") + kTestIDText + ".public";
    const std::string priv = std::string("certs/") + kTestIDText + ".private";
    unlink(priv.c_str());
    EXPECT_EQ(Auth_ClientKey_Delete(entry), -2);
    EXPECT_EQ(access(pub.c_str(), F_OK), -1);
    EXPECT_EQ(Auth_ClientKey_Delete(entry), -2);
    ASSERT_TRUE(WriteWholeFile(priv, "x"));
    EXPECT_EQ(Auth_ClientKey_Delete(entry), -1);
    EXPECT_EQ(access(priv.c_str(), F_OK), -1);
}

TEST_F(KeyStoreTest, RemoveTakesTheEntryAndItsFiles) {
    WriteIdentity(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
    ASSERT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), 0);
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, nullptr), 0);
    Auth_Client_RemoveKey("3F2A910C-5B7E-4D11-8A02-C46E9D33705F");
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(Auth_Client_GetKey(kTestIDText, nullptr), 1);
    EXPECT_EQ(Auth_Client_GetKey(kOther, nullptr), 0);
    EXPECT_EQ(access((std::string("certs/") + kTestIDText + ".private").c_str(), F_OK), -1);
    EXPECT_EQ(access((std::string("certs/") + kTestIDText + ".public").c_str(), F_OK), -1);
    Auth_Client_RemoveKey(kTestIDText);  // nothing left to remove
    EXPECT_EQ(Count(), 1);
}

}  // namespace
