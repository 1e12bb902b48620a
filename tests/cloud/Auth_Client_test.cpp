/*
 * Checks the key store behind Auth_Client: its entries and files, the handling of the service's
 * answers, the bound on its size, the installation of the server's key and the session to the
 * cloud. All tests share the global g_AuthClient, which comes into being on first use and is
 * disposed in TearDown, so an entry pointer is good only until then. The plain store tests call
 * the API directly in a temporary folder. The answer tests build a message and hand it to the
 * entry's callback without any network, and the session tests add a manual clock, the worker and a
 * cloud client, then call Auth_Client_Work by hand.
 */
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
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/cloud/KeySyncFixtures.h"
#include "tests/com/IdentityFiles.h"
#include "tests/com/KeyFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kOther[] = "7d41c0aa-93b2-4e6f-a1c8-0b5d2e9f6a34";

// Gives each test a temporary folder and an empty store. The store writes to relative paths such
// as "certs", so the folder keeps tests from seeing each other's files.
class KeyStoreTest : public TempFolderTest {
protected:
    void TearDown() override {
        Auth_Client_DisposeGlobal();
        StateMachineWorker_Dispose();  // the client's task goes with the worker
        TempFolderTest::TearDown();
    }
    static void WriteIdentity(const char* id, const unsigned char* der, size_t derLength, u8 wrapByte) {
        WriteLockedIdentity(id, der, derLength, wrapByte);
    }
    // Gives -1 when there is no client, which keeps that apart from a client with an empty store.
    static int Count() { return g_AuthClient != nullptr ? g_AuthClient->keys.count : -1; }
};

TEST_F(KeyStoreTest, HolderIsMadeOnFirstUseWithAPrivateFolder) {
    Auth_ClientKey* entry = nullptr;
    // A lookup that finds nothing returns 1, yet it still creates the client and its folder.
    EXPECT_EQ(Auth_Client_GetKey(kTestIDText, &entry), 1);
    ASSERT_NE(g_AuthClient, nullptr);
    // Initialising again while a client exists counts as success, so callers need not know who
    // came first.
    EXPECT_EQ(Auth_Client_InitializeGlobal(), 0);
    struct stat st;
    ASSERT_EQ(stat("certs", &st), 0);
    // The mask drops the file type bits; 0700 leaves the folder to its owner, since private
    // records lie in it.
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
    // In milliseconds. With lastRequest at 0, the first request falls due at 60 s of monotonic
    // time and not at once.
    EXPECT_EQ(first->lastRequest, 0u);
    const std::string upper = "3F2A910C-5B7E-4D11-8A02-C46E9D33705F";
    // Upper case, leading blanks or tabs and a trailing line end must all lead to the same entry;
    // two entries for one identity would poll twice and share the same files.
    const std::string texts[] = {kTestIDText, upper, " " + std::string(kTestIDText) + "\r\n", "\t" + upper};
    for (const std::string& t : texts) {
        Auth_ClientKey* again = nullptr;
        // Passes 1 where the first call passed 0, to show that a later call finds the entry
        // without changing its flag.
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
    // The typed form, one character too many, one too few, nothing and blanks. Surrounding blanks
    // are forgiven elsewhere, but what is left must be exactly a bare UUID.
    const std::string texts[] = {typed, std::string(kTestIDText) + "x", std::string(kTestIDText).substr(1), "", "   "};
    for (const std::string& t : texts) {
        // Adding reports such a text as an error with -2, while looking it up gives 1, the same as
        // for an unknown id. Both accept a null pointer for the entry.
        EXPECT_EQ(Auth_Client_AddKey(t.c_str(), 0, nullptr), -2) << t;
        EXPECT_EQ(Auth_Client_GetKey(t.c_str(), nullptr), 1) << t;
    }
    EXPECT_EQ(Auth_Client_AddKey(nullptr, 0, nullptr), -2);
    EXPECT_EQ(Count(), 0);
}

// An entry may exist before its files do. Its key objects are then present but not valid, so
// callers have to check validity and not the pointers.
TEST_F(KeyStoreTest, EntryWithoutFilesHasNoUsableKey) {
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 1, &entry), 0);
    EXPECT_EQ(ComPrivateKey_IsValid(entry->privateKey), 0);
    EXPECT_EQ(ComPublicKey_IsValid(entry->publicKey), 0);
    EXPECT_EQ(ComPublicKey_GetKey(entry->publicKey), nullptr);
    // Not finding a key is told apart from failing to unlock one: the Ex form gives the reason,
    // the plain form just returns null.
    int result = 0;
    EXPECT_EQ(Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result), nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_NoKey);
    EXPECT_EQ(Auth_Client_AddAndUnlockKey(kTestIDText, 0), nullptr);
}

TEST_F(KeyStoreTest, UnlockGivesTheKeyOrTellsWhyNot) {
    WriteIdentity(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
    // Starts at a value other than the expected one, so the check for OK shows that the call wrote
    // it.
    int result = 99;
    ComKey* key = Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_OK);
    EXPECT_EQ(key->key.type, COMKEY_TYPE_PRIVATE);

    // Replaces the wrap key of 0x11 bytes with another one, under which the stored record cannot
    // be unlocked.
    u8 other[32];
    memset(other, 0x22, sizeof other);
    ASSERT_EQ(wrap_key_write(kTestIDText, other), 0);
    // The key unlocked from the unchanged record stays in use; a new unlock tells why not.
    EXPECT_EQ(Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result), key);
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_GetKey(kTestIDText, &entry), 0);
    // Drops the unlocked key, so the next call has to unlock the record again and meets the wrong
    // wrap key.
    ComPrivateKey_SoftLock(entry->privateKey);
    EXPECT_EQ(Auth_Client_AddAndUnlockKeyEx(kTestIDText, 0, &result), nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_Rejected);
    const std::string keyFile = std::string(kTestIDText) + ".key";
    unlink(keyFile.c_str());
    // A link that points to itself cannot be opened, so reading the wrap key fails outright. That
    // gives Failed, where a readable but wrong key gives Rejected. The unlink before it is needed
    // because symlink does not replace an existing name.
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
    // Same id, different key. The entry must notice the new files by itself, as nothing tells it
    // that they changed.
    WriteIdentity(kTestIDText, kKeyB2048Private, sizeof kKeyB2048Private, 0x44);
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, &entry), 0);
    EXPECT_EQ(entry->publicKey->keySize, 2);
    EXPECT_EQ(entry->publicKey->keyLength, 270);
    EXPECT_EQ(entry->privateKey->keySize, 2);
    // Fetches the key through the unlock path as well, which must not hand out the one from the
    // replaced record.
    ComKey* key = Auth_Client_AddAndUnlockKey(kTestIDText, 0);
    ASSERT_NE(key, nullptr);
    u8 der[1300];
    int n = 0;
    // Exports the unlocked key and compares it with the fixture byte for byte; the sizes above
    // would also match any other key of that length.
    ASSERT_EQ(ComKey_ToBytes(key, COMKEY_FORM_PRIVATE, der, sizeof der, &n), 0);
    EXPECT_EQ(std::vector<u8>(der, der + n), std::vector<u8>(kKeyB2048Private, kKeyB2048Private + sizeof kKeyB2048Private));
}

// Delete tries both files and returns one code: -2 when the private file was missing, whatever
// happened to the public one, and -1 when just the public file was missing. The entry itself
// stays, so it can be called again.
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
    // The content need not be a record, because deleting goes by the file name alone.
    ASSERT_TRUE(WriteWholeFile(priv, "x"));
    EXPECT_EQ(Auth_ClientKey_Delete(entry), -1);
    EXPECT_EQ(access(priv.c_str(), F_OK), -1);
}

TEST_F(KeyStoreTest, RemoveTakesTheEntryAndItsFiles) {
    WriteIdentity(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
    ASSERT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), 0);
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, nullptr), 0);
    // The upper-case text checks that removal matches ids in the same way as adding and finding
    // do.
    Auth_Client_RemoveKey("3F2A910C-5B7E-4D11-8A02-C46E9D33705F");
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(Auth_Client_GetKey(kTestIDText, nullptr), 1);
    EXPECT_EQ(Auth_Client_GetKey(kOther, nullptr), 0);
    EXPECT_EQ(access((std::string("certs/") + kTestIDText + ".private").c_str(), F_OK), -1);
    EXPECT_EQ(access((std::string("certs/") + kTestIDText + ".public").c_str(), F_OK), -1);
    Auth_Client_RemoveKey(kTestIDText);  // nothing left to remove
    EXPECT_EQ(Count(), 1);
}

// The answers of the authentication service to "GetKey", as the message stack
// hands them to the entry's callback.
class GetKeyAnswerTest : public KeyStoreTest {
protected:
    // An identity without an entry in the store. A record that carries this id must not be stored
    // under any name.
    static constexpr char kThird[] = "0c9e5d21-7a43-4b8f-9e16-3f2a8b7c6d50";
    void SetUp() override {
        KeyStoreTest::SetUp();
        RecordOptions other;
        other.wrapByte = 0x33;
        other.keepWrapKey = false;
        otherRecords_ = MakeRecords(kOther, kKeyB2048Private, sizeof kKeyB2048Private, other);
        RecordOptions newer;
        // Equal to the wrap byte Reset uses, so a newly stored private record can be unlocked with
        // the wrap key of the identity already on disk.
        newer.wrapByte = 0x11;
        newer.mail = "new@example.net";
        newer.expires = 1800000000000ull;
        ownNew_ = MakeRecords(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, newer);
        // The same record as ownNew_ except for the lock, so the two cases differ in that alone.
        newer.lockPrivate = false;
        ownUnlocked_ = MakeRecords(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, newer);
        thirdRecords_ = MakeRecords(kThird, kKeyA1024Private, sizeof kKeyA1024Private);
        // An empty record would let the cases that expect no file pass without testing anything.
        ASSERT_FALSE(otherRecords_.publicRecord.empty());
        ASSERT_FALSE(ownNew_.privateRecord.empty());
        ASSERT_FALSE(ownUnlocked_.privateRecord.empty());
        ASSERT_FALSE(thirdRecords_.publicRecord.empty());
        // These records were made with the default options, which leave a wrap key file behind;
        // the third identity is to have none here.
        unlink((std::string(kThird) + ".key").c_str());
    }
    // A fresh store: the own identity's files as the key set-up leaves them, none
    // for the other device.
    void Reset() {
        // Disposing frees the old entries, so own_ and other_ are stale from here until AddKey
        // sets them again below.
        Auth_Client_DisposeGlobal();
        for (const char* id : {kTestIDText, kOther, kThird})
            for (const char* kind : {"public", "private"}) unlink(CertFile(id, kind).c_str());
        WriteIdentity(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
        // Keeps the files as they were written, as the yardstick for the cases in which nothing
        // may change.
        ownPrivate_ = ReadBytes(CertFile(kTestIDText, "private"));
        ownPublic_ = ReadBytes(CertFile(kTestIDText, "public"));
        ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, &own_), 0);
        ASSERT_EQ(Auth_Client_AddKey(kOther, 1, &other_), 0);
    }
    // Builds a response as the message stack would deliver it and calls the entry's callback
    // directly. Without src it comes from the server, and decrypted stands for arrival through the
    // encrypted session. The return value is the callback's: 1 when the answer was accepted as
    // such, 0 when it was turned away unread.
    int Answer(Auth_ClientKey* entry, const std::vector<u8>& body, u8 decrypted = 1, const ComValue* src = nullptr) {
        ComMessage answer;
        ComMessage_Initialize(&answer, ComMessage_Type_Response, -1);
        answer.src = src != nullptr ? *src : g_AuthClient->serverID;
        answer.cryptography.AES_Decrypted = decrypted;
        Buffer_AddBuffer(&answer.buffer, body.data(), static_cast<u32>(body.size()));
        const int rc = Auth_ClientKet_GetKey_Callback(entry, ComMessage_Event_RESPONSE, nullptr, &answer, 0);
        ComMessage_Dispose(&answer);
        return rc;
    }
    static std::vector<u8> Cat(std::initializer_list<std::vector<u8>> parts) {
        std::vector<u8> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    RecordPair otherRecords_, ownNew_, ownUnlocked_, thirdRecords_;
    std::vector<u8> ownPrivate_, ownPublic_;
    Auth_ClientKey* own_ = nullptr;
    Auth_ClientKey* other_ = nullptr;
};

// Each case gives one answer and the files expected afterwards. A result of 1 does not mean that
// something was stored: records are judged one by one after the answer has been accepted, while a
// wrong version, sender or channel gives 0.
TEST_F(GetKeyAnswerTest, RecordsAreStoredOnlyForTheirEntryLockedAndFromTheServer) {
    enum Who { Own, Other };
    // Old is the file Reset wrote, New the matching record of ownNew_, OtherKey the other device's
    // public record and None no file at all.
    enum Expect { Old, New, Unlocked, None, OtherKey };
    struct Case {
        const char* what;
        Who who;
        std::vector<u8> body;
        u8 decrypted;
        bool fromOther;
        int result;
        Expect privateFile;
        Expect publicFile;
    };
    // Cutting 9 bytes here and a single byte below shows that a record must be complete, not
    // merely begin well.
    const std::vector<u8> cut(ownNew_.privateRecord.begin(), ownNew_.privateRecord.end() - 9);
    const std::vector<u8> cutPublic(otherRecords_.publicRecord.begin(), otherRecords_.publicRecord.end() - 1);
    // Version 2 puts a presence flag before each record; version 1 has both records back to back.
    // Note how a bad private record affects the public one behind it: an unlocked one, or another
    // device's, is passed over and the public record is still stored, but one with the wrong id or
    // cut short ends the answer, so the good public record after it is dropped too.
    const Case cases[] = {
        {"other device, both records", Other,
         Cat({{2, 0, 1}, otherRecords_.privateRecord, {1}, otherRecords_.publicRecord}), 1, false, 1, None, OtherKey},
        {"other device, public only", Other, Cat({{2, 0, 0, 1}, otherRecords_.publicRecord}), 1, false, 1, None,
         OtherKey},
        {"own, private only", Own, Cat({{2, 0, 1}, ownNew_.privateRecord, {0}}), 1, false, 1, New, Old},
        {"own, version 1", Own, Cat({{1, 0}, ownNew_.privateRecord, ownNew_.publicRecord}), 1, false, 1, New, New},
        {"own, private unlocked", Own, Cat({{2, 0, 1}, ownUnlocked_.privateRecord, {1}, ownNew_.publicRecord}), 1,
         false, 1, Old, New},
        {"other device, a third one's public record", Other, Cat({{2, 0, 0, 1}, thirdRecords_.publicRecord}), 1, false,
         1, None, None},
        {"own, another id's private record", Own,
         Cat({{2, 0, 1}, otherRecords_.privateRecord, {1}, ownNew_.publicRecord}), 1, false, 1, Old, Old},
        {"own, private record cut short", Own, Cat({{2, 0, 1}, cut}), 1, false, 1, Old, Old},
        {"other device, public record cut short", Other, Cat({{2, 0, 0, 1}, cutPublic}), 1, false, 1, None, None},
        {"current", Own, {2, 1}, 1, false, 1, Old, Old},
        {"version 3", Own, Cat({{3, 0, 1}, ownNew_.privateRecord, {0}}), 1, false, 0, Old, Old},
        {"empty", Own, {}, 1, false, 0, Old, Old},
        {"not through the encrypted session", Own, Cat({{2, 0, 1}, ownNew_.privateRecord, {1}, ownNew_.publicRecord}),
         0, false, 0, Old, Old},
        {"not from the server", Other, Cat({{2, 0, 0, 1}, otherRecords_.publicRecord}), 1, true, 0, None, None},
    };
    ComValue stranger;
    // Cleared first because the variable starts with undefined content and parsing is about to set
    // it.
    ComValue_Clear(&stranger);
    ComValue_Parse("UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)", &stranger);
    for (const Case& c : cases) {
        // A fresh store for every case; otherwise a file stored by one case could satisfy the
        // next.
        Reset();
        Auth_ClientKey* entry = c.who == Own ? own_ : other_;
        EXPECT_EQ(Answer(entry, c.body, c.decrypted, c.fromOther ? &stranger : nullptr), c.result) << c.what;
        const char* id = c.who == Own ? kTestIDText : kOther;
        // A missing file reads as empty, which is how the None cases below recognise it.
        const std::vector<u8> priv = ReadBytes(CertFile(id, "private"));
        const std::vector<u8> pub = ReadBytes(CertFile(id, "public"));
        switch (c.privateFile) {
            case Old: EXPECT_EQ(priv, ownPrivate_) << c.what; break;
            case New: EXPECT_EQ(priv, ownNew_.privateRecord) << c.what; break;
            default: EXPECT_TRUE(priv.empty()) << c.what; break;
        }
        switch (c.publicFile) {
            case Old: EXPECT_EQ(pub, ownPublic_) << c.what; break;
            case New: EXPECT_EQ(pub, ownNew_.publicRecord) << c.what; break;
            case OtherKey: EXPECT_EQ(pub, otherRecords_.publicRecord) << c.what; break;
            default: EXPECT_TRUE(pub.empty()) << c.what; break;
        }
        EXPECT_FALSE(Exists(CertFile(kThird, "public"))) << c.what;
        // What was stored is what the entry now holds.
        if (c.publicFile == New) {
            EXPECT_STREQ(own_->publicKey->mail, "new@example.net") << c.what;
        }
        if (c.privateFile == New) {
            EXPECT_EQ(own_->privateKey->lock_type, COMPRIVATEKEY_LOCK_AES_256_CBC) << c.what;
            // A matching file is not enough: the entry must have reloaded the record, and it must
            // open with the wrap key on disk.
            EXPECT_NE(ComPrivateKey_SoftUnlock(own_->privateKey), nullptr) << c.what;
        }
        if (c.publicFile == OtherKey) {
            EXPECT_EQ(other_->publicKey->keySize, 2) << c.what;
        }
        // Holds for every case: another device's private key must not reach the entry in memory
        // either, even when the answer contained it.
        EXPECT_EQ(other_->privateKey->keySize, 0) << c.what;
    }
}

TEST_F(GetKeyAnswerTest, EndOfAnExchangeStartsThePollInterval) {
    Reset();
    own_->requestState = Auth_ClientKey_GetKeyPending;
    // The end of an exchange carries no message, so the callback has to work with null here. The
    // last argument is the current time, and it becomes the start of the next interval.
    EXPECT_EQ(Auth_ClientKet_GetKey_Callback(own_, ComMessage_Event_REMOVED, nullptr, nullptr, 70000), 0);
    EXPECT_EQ(own_->requestState, Auth_ClientKey_Idle);
    EXPECT_EQ(own_->lastRequest, 70000u);
    // A "SetKey" started from the answer keeps the entry busy until it ends.
    own_->requestState = Auth_ClientKey_SetKeyPending;
    // The "GetKey" has ended, but the state already belongs to the "SetKey"; clearing it here
    // would allow a new request while the upload is still under way.
    Auth_ClientKet_GetKey_Callback(own_, ComMessage_Event_REMOVED, nullptr, nullptr, 71000);
    EXPECT_EQ(own_->requestState, Auth_ClientKey_SetKeyPending);
    // A timeout does not free the entry. The message is still with the stack until its REMOVED
    // event, which is the one that resets the state.
    Auth_ClientKet_SetKey_Callback(own_, ComMessage_Event_TIMEOUT, nullptr, nullptr, 72000);
    EXPECT_EQ(own_->requestState, Auth_ClientKey_SetKeyPending);
    Auth_ClientKet_SetKey_Callback(own_, ComMessage_Event_REMOVED, nullptr, nullptr, 75000);
    EXPECT_EQ(own_->requestState, Auth_ClientKey_Idle);
    EXPECT_EQ(own_->lastRequest, 75000u);
    // Without an encrypted session nothing is asked, due or not.
    Auth_ClientKey_Work(own_, 200000);
    EXPECT_EQ(own_->requestState, Auth_ClientKey_Idle);
    EXPECT_EQ(own_->lastRequest, 75000u);
}

// Identities named by their number.
std::string NumberedID(unsigned i) {
    // Room for 36 characters and the terminator. The number appears in the first and last group,
    // so 1 gives 00000001-0000-4000-8000-000000000001.
    char text[37];
    snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", i, i);
    return text;
}

TEST_F(KeyStoreTest, StoreStaysBoundedAndGivesUpIdleEntriesOfOtherDevicesFirst) {
    WriteIdentity(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
    ASSERT_EQ(Auth_Client_AddKey(kTestIDText, 0, nullptr), 0);
    // Public files for many other devices: entries that the unknown-entry bound does not cover.
    Auth_ClientKey* own = nullptr;
    ASSERT_EQ(Auth_Client_GetKey(kTestIDText, &own), 0);
    // More than the store may hold, so that entries have to be given up while the loop below runs.
    const unsigned known = AUTH_CLIENT_MAX_KEYS + 20;
    for (unsigned i = 1; i <= known; i++) {
        // Copies the own public key and changes just the id, which gives every device a valid
        // public file without making a key for each.
        ComPublicKey pub = *own->publicKey;
        ASSERT_EQ(uuid_Parse(&pub.ID, NumberedID(i).c_str()), 0);
        pub.heap = 0;
        ASSERT_EQ(ComPublicKey_Save(&pub), 0);
    }
    Auth_ClientKey* busy = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(NumberedID(1).c_str(), 1, &busy), 0);
    // Set by hand, as no exchange is running; to the store the entry looks as if it were waiting
    // for an answer.
    busy->requestState = Auth_ClientKey_GetKeyPending;
    // Added before most of the others and without files, so it should be the first to go even
    // though busy is older.
    ASSERT_EQ(Auth_Client_AddKey(NumberedID(9999).c_str(), 1, nullptr), 0);  // no files
    for (unsigned i = 2; i <= known; i++) {
        ASSERT_EQ(Auth_Client_AddKey(NumberedID(i).c_str(), 1, nullptr), 0) << i;
        ASSERT_LE(Count(), AUTH_CLIENT_MAX_KEYS) << i;
    }
    // Adding the own entry, the busy one, the one without files and the numbers from 2 up makes
    // AUTH_CLIENT_MAX_KEYS + 22 in all, so 22 of them had to make room.
    EXPECT_EQ(Count(), AUTH_CLIENT_MAX_KEYS);
    EXPECT_EQ(Auth_Client_GetKey(kTestIDText, nullptr), 0) << "the own entry stays";
    EXPECT_EQ(Auth_Client_GetKey(NumberedID(1).c_str(), nullptr), 0) << "a busy entry stays";
    EXPECT_EQ(Auth_Client_GetKey(NumberedID(9999).c_str(), nullptr), 1) << "the one without files went first";
    EXPECT_EQ(Auth_Client_GetKey(NumberedID(2).c_str(), nullptr), 1) << "then the oldest idle one";
    EXPECT_EQ(Auth_Client_GetKey(NumberedID(known).c_str(), nullptr), 0);
    EXPECT_TRUE(Exists(CertFile(NumberedID(2).c_str(), "public"))) << "an evicted entry's files stay";
    // No exchange will ever end this request, so the test puts the state back itself before the
    // store is disposed.
    busy->requestState = Auth_ClientKey_Idle;
}

TEST_F(KeyStoreTest, AStoreOfOwnEntriesRefusesMore) {
    // Entries added with 0 are own ones and are not given up for others, so a store full of them
    // has no room to make.
    for (unsigned i = 1; i <= AUTH_CLIENT_MAX_KEYS; i++) ASSERT_EQ(Auth_Client_AddKey(NumberedID(i).c_str(), 0, nullptr), 0);
    EXPECT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), -2);
    EXPECT_EQ(Count(), AUTH_CLIENT_MAX_KEYS);
    // Finding an entry needs no free place, so a full store must still answer for the ids it
    // holds.
    EXPECT_EQ(Auth_Client_AddKey(NumberedID(5).c_str(), 1, nullptr), 0) << "an existing entry is still found";
}

// A downloaded file is checked in stages, and the code names the stage that failed: -1 for a
// missing, empty or oversized file, -2 for bytes that are not exactly one intact record, -3 for
// another id and -4 for a signature that is absent or does not verify.
TEST_F(KeyStoreTest, ServerKeyIsInstalledOnlyWhenItIsTheServersOwnSelfSignedRecord) {
    RecordOptions o;
    o.selfSign = true;
    o.expires = 1900000000000ull;
    o.keepWrapKey = false;
    const RecordPair good = MakeRecords(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, o);
    const RecordPair otherID = MakeRecords(kOther, kKeyB2048Private, sizeof kKeyB2048Private, o);
    o.selfSign = false;
    const RecordPair unsigned_ = MakeRecords(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, o);
    ASSERT_FALSE(good.publicRecord.empty());
    // Signed by another key under the server's id as signer: the signature does not verify.
    std::vector<u8> forged = good.publicRecord;
    // Turns one bit near the end, ahead of the two CRC bytes. The CRC is left as it was, so this
    // record already fails there and does not reach the signature check.
    forged[forged.size() - 20] ^= 0x40;
    std::vector<u8> recrc = forged;  // and with a CRC made to fit
    {
        // The CRC covers everything but the first 3 and the last 2 bytes and is stored high byte
        // first. For a record of 300 bytes that is 295 bytes, 3 to 297, with the CRC in 298 and
        // 299. With the CRC made to fit, the signature is what must refuse the record.
        const size_t n = recrc.size() - 5;
        const u16 crc = TestCrc16(0xAFAF, recrc.data() + 3, n);
        recrc[recrc.size() - 2] = static_cast<u8>(crc >> 8);
        recrc[recrc.size() - 1] = static_cast<u8>(crc);
    }
    std::vector<u8> trailing = good.publicRecord;
    // Even one byte after a good record is refused, so the file has to end where the record ends.
    trailing.push_back(0);
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        bool present;
        int rc;
    };
    const Case cases[] = {
        {"self-signed record of the server", good.publicRecord, true, 0},
        {"missing", {}, false, -1},
        {"empty", {}, true, -1},
        {"an HTTP error page", std::vector<u8>({'<', 'h', 't', 'm', 'l', '>', '4', '0', '4'}), true, -2},
        {"cut short", std::vector<u8>(good.publicRecord.begin(), good.publicRecord.end() - 30), true, -2},
        {"trailing byte", trailing, true, -2},
        {"too large", std::vector<u8>(AUTH_CLIENT_SERVER_KEY_MAX + 1, 2), true, -1},
        {"bad CRC", forged, true, -2},
        {"signature does not verify", recrc, true, -4},
        {"unsigned", unsigned_.publicRecord, true, -4},
        {"self-signed by another id", otherID.publicRecord, true, -3},
    };
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    const std::string key = CertFile(AUTH_CLIENT_SERVER_ID, "public");
    for (const Case& c : cases) {
        // The first case installs a key; it has to go, or the later cases would find it and take
        // it for their own result.
        unlink(key.c_str());
        const std::string download = Auth_Client_ServerKeyDownloadPath();
        if (c.present) {
            ASSERT_TRUE(WriteBytes(download, c.bytes)) << c.what;
        }
        EXPECT_EQ(Auth_Client_InstallServerKey(download.c_str()), c.rc) << c.what;
        // The download is removed whether it was accepted or not, so a refused file cannot be
        // picked up later.
        EXPECT_FALSE(Exists(download)) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(ReadBytes(key), c.bytes) << c.what;
            struct stat st;
            ASSERT_EQ(stat(key.c_str(), &st), 0);
            // Readable and writable for the owner alone, even though the record is public.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(Auth_Client_CheckServerKey(g_AuthClient), 1);
        } else {
            EXPECT_FALSE(Exists(key)) << c.what;
            // The check does more than report: finding no key, it also marks the client as wanting
            // one, which is what starts a new download.
            EXPECT_EQ(Auth_Client_CheckServerKey(g_AuthClient), 0);
            EXPECT_EQ(g_AuthClient->serverKeyWanted, 1);
        }
    }
}

// The client on a cloud client whose link stays down: its network, its session and
// the session's events.
class AuthSessionTest : public KeyStoreTest {
protected:
    // Goes from the bottom up: clock, worker, bridge, key file, cloud client and finally the
    // client under test, as each step relies on those before it.
    void SetUp() override {
        KeyStoreTest::SetUp();
        SystemClock_UseManual(&clock_);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
        // The server's key is there: no download is wanted.
        RecordOptions o;
        o.keepWrapKey = false;
        // Creates the certs folder, which does not exist yet because no client has been
        // initialised; the file below could not be written without it.
        ASSERT_EQ(ComPublicKey_SecureFolder(), 0);
        ASSERT_TRUE(WriteBytes(CertFile(AUTH_CLIENT_SERVER_ID, "public"),
                               MakeRecords(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, o).publicRecord));
        ComValue own;
        ComValue_Clear(&own);
        ComValue_Parse("UUID(3f2a910c-5b7e-4d11-8a02-c46e9d33705f)", &own);
        ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 9, &own), 0);
        ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    }
    // The base class disposes the authentication client a second time, so that call has to cope
    // with none being there.
    void TearDown() override {
        Auth_Client_DisposeGlobal();
        CloudClient_DisposeGlobal();
        // The clock is a member of this fixture, so the system clock has to let go of it before
        // the fixture is destroyed.
        SystemClock_SetSource(nullptr);
        KeyStoreTest::TearDown();
    }
    // The 10000 is the monotonic start, which the tests also pass to their first Auth_Client_Work.
    SystemClockManual clock_{1700000000000ull, 10000, 0};
};

TEST_F(AuthSessionTest, NetworkThenEncryptedSessionOnTheOneSecondSteps) {
    Auth_Client* c = g_AuthClient;
    Auth_Client_Work(c, 10000);
    ASSERT_NE(c->network, nullptr);
    // The cloud client has one network of its own; the second is the one just opened for
    // authentication.
    EXPECT_EQ(g_CloudClient->networks.count, 2);
    ASSERT_NE(c->session, nullptr) << "opened in the same step once the network stands";
    wComSession* s = c->session->session;
    EXPECT_STREQ(ComValue_ToString(&s->function), "STRING(Core)");
    EXPECT_STREQ(ComValue_ToString(&s->channel), "STRING(Auth)");
    EXPECT_STREQ(ComValue_ToString(&s->remoteID), "UUID(53455256-0000-0000-0000-ff2a05746b16)");
    EXPECT_EQ(s->encryptionState, wComSession_EncryptionState_NotEncrypted);
    EXPECT_NE(c->hook, nullptr);
    // One second after the step at 10000, which sets the pace for the next attempt.
    EXPECT_EQ(c->nextWork, 11000u);
    // The events that carry the encrypted spawn in and out.
    wComSession* spawn = reinterpret_cast<wComSession*>(0x1);
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Encrypted, spawn);
    EXPECT_EQ(c->encryptedSession, spawn);
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Uncrypted, s);
    EXPECT_EQ(c->encryptedSession, nullptr);
    // Sets the pointer again, so that the failure event has something to clear; otherwise the last
    // check would pass by itself.
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Encrypted, spawn);
    EventHooks_NewEvent(&s->hooks, wComSession_Event_EncryptFailed, s);
    EXPECT_EQ(c->encryptedSession, nullptr);
}

TEST_F(AuthSessionTest, ASessionDisposedElsewhereClosesItsWrapperOnce) {
    Auth_Client* c = g_AuthClient;
    Auth_Client_Work(c, 10000);
    ASSERT_NE(c->session, nullptr);
    CloudClientNetwork* network = c->network;
    ASSERT_EQ(network->sessions.count, 1);
    wComSession* s = c->session->session;
    // Fills encryptedSession first, so that the test can see it being cleared when the session
    // goes.
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Encrypted, s);
    // Ends the session through the device, past the client, which learns of it through its event
    // hook alone. It must drop its pointers there, or the next step would use freed memory.
    wComDevice_DestroySession(network->device, s);
    EXPECT_EQ(c->session, nullptr);
    EXPECT_EQ(c->hook, nullptr);
    EXPECT_EQ(c->encryptedSession, nullptr);
    // The wrapper has to leave the network's list exactly once: left in, it would point to a dead
    // session, and removed twice it would damage the list.
    EXPECT_EQ(network->sessions.count, 0) << "the wrapper is gone with its session";
    Auth_Client_Work(c, 11000);
    ASSERT_NE(c->session, nullptr) << "a new session at the next step";
    EXPECT_EQ(network->sessions.count, 1);
    // Teardown in both orders must not touch what is gone.
    Auth_Client_DisposeGlobal();
    // The authentication network went with its client; the cloud client's own is still there for
    // TearDown to dispose.
    EXPECT_EQ(g_CloudClient->networks.count, 1);
}

TEST_F(AuthSessionTest, CloudClientGoneFirstLeavesNothingDangling) {
    Auth_Client_Work(g_AuthClient, 10000);
    ASSERT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), 0);
    // The reverse of the usual order: the network and session go away underneath the client, which
    // still holds pointers to both.
    CloudClient_DisposeGlobal();
    // This step runs after the one at 10000 has fallen due again, so the client really tries to
    // open a network and has to accept that there is none to be had.
    Auth_Client_Work(g_AuthClient, 11000);  // asks again for a network, finds no client
    EXPECT_EQ(g_AuthClient->network, nullptr);
    EXPECT_EQ(g_AuthClient->session, nullptr);
}

}  // namespace
