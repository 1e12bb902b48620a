// The key synchronisation's inputs from outside: the body of the authentication
// server's answer to "GetKey", handed to the entry's callback as the message stack
// does, and the server key file as its download leaves it (fuzz/KeySyncInput.h).
// Checked: only an answer decrypted through the session from the server changes
// certs/; nothing lands there but the entry's own files; a private file is the
// entry's, locked, and never one of another device; a public file is the entry's
// and parses. The server key is installed exactly when it is the server's own
// self-signed record, as the bytes downloaded, and the download never stays.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <set>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/KeySyncInput.h"
#include "tests/cloud/KeySyncFixtures.h"

namespace {

Auth_Client s_client;
RecordPair s_own;    // the device's records, the private one locked
RecordPair s_other;  // another device's (only its public record is ever on disk)
ComValue s_stranger;

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "keysync: %s\n", what);
    abort();
}

void RemoveFiles(const char* id) {
    for (const char* kind : {"public", "private"}) unlink(CertFile(id, kind).c_str());
}

std::set<std::string> CertsFolder() {
    std::set<std::string> names;
    DIR* d = opendir("certs");
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

void CheckPrivate(const char* id, const Bytes& bytes) {
    ComPrivateKey key;
    ComPrivateKey_Initialize(&key, nullptr);
    int n = static_cast<int>(bytes.size());
    if (ComPrivateKey_FromBytes(&key, bytes.data(), &n) <= 0) Fail("a private file that does not parse");
    if (strcmp(key.ID.text, id) != 0) Fail("a private file of another id");
    if (key.lock_type != COMPRIVATEKEY_LOCK_AES_256_CBC) Fail("a private file stored unlocked");
    ComPrivateKey_Dispose(&key);
}

void CheckPublic(const char* id, const Bytes& bytes) {
    ComPublicKey key;
    ComPublicKey_Initialize(&key, nullptr);
    int n = static_cast<int>(bytes.size());
    if (ComPublicKey_FromBytes(&key, bytes.data(), &n) <= 0) Fail("a public file that does not parse");
    if (strcmp(key.ID.text, id) != 0) Fail("a public file of another id");
    ComPublicKey_Dispose(&key);
}

void GetKeyAnswer(u8 flags, const Bytes& answerBody) {
    const bool other = (flags & KeySync_OtherDevice) != 0;
    const char* id = other ? KeySync_OtherID : kTestIDText;
    RemoveFiles(kTestIDText);
    RemoveFiles(KeySync_OtherID);
    if (flags & KeySync_FilesThere) {
        const RecordPair& r = other ? s_other : s_own;
        if (!WriteBytes(CertFile(id, "public"), r.publicRecord)) abort();
        if (!other && !WriteBytes(CertFile(id, "private"), r.privateRecord)) abort();
    }
    const Bytes privateBefore = ReadBytes(CertFile(id, "private"));
    const Bytes publicBefore = ReadBytes(CertFile(id, "public"));
    const std::set<std::string> before = CertsFolder();

    Auth_ClientKey* entry = nullptr;
    if (Auth_ClientKey_InitializePtr(&s_client, id, other ? 1 : 0, &entry) != 0) abort();
    entry->requestState = Auth_ClientKey_GetKeyPending;
    Bytes body = answerBody;
    ComMessage answer;
    ComMessage_Clear(&answer);
    FuzzKit_ReadBuffer(&answer.buffer, &body);
    answer.src = (flags & KeySync_FromStranger) ? s_stranger : s_client.serverID;
    answer.cryptography.AES_Decrypted = (flags & KeySync_NotDecrypted) ? 0 : 1;
    const u32 event = (flags & KeySync_Removed) ? ComMessage_Event_REMOVED : ComMessage_Event_RESPONSE;
    const int rc = Auth_ClientKet_GetKey_Callback(entry, event, nullptr, &answer, 0);
    if (rc != 0 && rc != 1) Fail("a callback result other than 0 or 1");
    if (event == ComMessage_Event_REMOVED && entry->requestState != Auth_ClientKey_Idle)
        Fail("a removed request left its entry pending");
    Auth_ClientKey_DisposePtr(&entry);

    const Bytes privateAfter = ReadBytes(CertFile(id, "private"));
    const Bytes publicAfter = ReadBytes(CertFile(id, "public"));
    const bool trusted = event == ComMessage_Event_RESPONSE && !(flags & (KeySync_FromStranger | KeySync_NotDecrypted));
    if (!trusted && (privateAfter != privateBefore || publicAfter != publicBefore))
        Fail("an answer not from the server's encrypted session changed the key files");
    if (other && !privateAfter.empty()) Fail("another device's private record was stored");
    if (privateAfter != privateBefore) CheckPrivate(id, privateAfter);
    if (publicAfter != publicBefore) CheckPublic(id, publicAfter);
    std::set<std::string> allowed = before;
    allowed.insert(std::string(id) + ".public");
    if (!other) allowed.insert(std::string(id) + ".private");
    for (const std::string& name : CertsFolder())
        if (allowed.count(name) == 0) Fail("a file in certs/ that is not the entry's");
}

void ServerKey(const Bytes& file) {
    const std::string key = CertFile(AUTH_CLIENT_SERVER_ID, "public");
    const std::string download = Auth_Client_ServerKeyDownloadPath();
    unlink(key.c_str());
    if (!WriteBytes(download, file)) abort();
    const int rc = Auth_Client_InstallServerKey(download.c_str());
    if (Exists(download)) Fail("the download was left behind");
    if (rc == 0) {
        if (ReadBytes(key) != file) Fail("the installed key is not the downloaded file");
        ComPublicKey record;
        ComPublicKey_Initialize(&record, nullptr);
        int n = static_cast<int>(file.size());
        if (ComPublicKey_FromBytes(&record, file.data(), &n) != static_cast<int>(file.size()) ||
            strcmp(record.ID.text, AUTH_CLIENT_SERVER_ID) != 0 || record.isSelfSigned != 1 || record.isVerified != 1)
            Fail("installed a key that is not the server's own self-signed record");
        ComPublicKey_Dispose(&record);
    } else if (Exists(key)) {
        Fail("a refused key was installed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    FuzzKit_Worker();
    if (Auth_Client_Initialize(&s_client) != 0) abort();
    // The device's wrap key stays in the working folder: its private record is locked under it.
    s_own = MakeRecords(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private);
    RecordOptions o;
    o.keepWrapKey = false;
    s_other = MakeRecords(KeySync_OtherID, kKeyB2048Private, sizeof kKeyB2048Private, o);
    if (s_own.privateRecord.empty() || s_other.publicRecord.empty()) abort();
    ComValue_Clear(&s_stranger);
    ComValue_Parse(KeySync_StrangerID, &s_stranger);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    FuzzKit_Reader in(data, size);
    const u8 flags = in.U8();
    if (flags & KeySync_ServerKey) {
        ServerKey(in.Rest());
    } else {
        GetKeyAnswer(flags, in.Rest());
    }
    return 0;
}
