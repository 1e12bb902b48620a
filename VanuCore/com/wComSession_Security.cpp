// Session security: signed bodies, AES bodies of encrypted spawns, the
// "Encrypt" / "EncryptRelease" exchange and remote validation ("Sign").
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/Libs/Encryption/TQX_RSA.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

namespace {

// The block in front of a signed payload is 16 id bytes, one length byte, then the signature,
// which therefore starts at offset 17. A 256-byte signature gives a block of 273 bytes.
constexpr int kSignatureBlockHead = 17;   // signer id and length byte
constexpr u8 kEncryptVersion = 1;
constexpr u8 kEncryptKind = 1;
constexpr u8 kTagLength = 16;
// One byte each for version, kind and key length, 32 for the key, one for the tag length and 16
// for the tag: 3 + 32 + 1 + 16 = 52. wComSession_WorkEncryption fills these offsets by hand, so a
// new field changes this size as well.
constexpr int kEncryptPlainSize = 52;
constexpr int kEncryptCipherBuffer = 308;
constexpr u8 kValidationVersion = 1;
constexpr u8 kChallengeLength = wComDevice_SignChallengeSize;

// The length byte of a signature block. A 2048-bit signature (256 bytes) does not
// fit the byte: it travels as its low byte, 0.
int SignatureLengthFromByte(u8 b) {
    if (b == ComKey_Sign_Size_Value[COMKEY_SIZE_1024]) return ComKey_Sign_Size_Value[COMKEY_SIZE_1024];
    // The cast turns 256 into 0, so a length byte of 0 stands for a 2048-bit signature and not for
    // an empty one. Bytes that match neither size give -1, and the message is dropped as
    // malformed.
    if (b == static_cast<u8>(ComKey_Sign_Size_Value[COMKEY_SIZE_2048])) {
        return ComKey_Sign_Size_Value[COMKEY_SIZE_2048];
    }
    return -1;
}

// The bare UUID text of a value, or empty when it is no UUID.
struct IdText {
    char text[37];
    explicit IdText(const ComValue* v) {
        text[0] = '\0';
        if (v != nullptr && v->type == ComValue_Type_UUID) uuid_ToString(v->value.uuid, text);
    }
    explicit IdText(const u8 bytes[16]) { uuid_ToString(bytes, text); }
    bool empty() const { return text[0] == '\0'; }
};

struct ValueText {
    char text[ComValue_StringMax + 32];
    explicit ValueText(const ComValue* v) { snprintf(text, sizeof(text), "%s", ComValue_ToString(v)); }
};

// Key bytes on the stack are cleared in a way the compiler keeps.
void Wipe(void* p, size_t n) {
    volatile u8* v = static_cast<volatile u8*>(p);
    while (n-- > 0) *v++ = 0;
}

void SetUUIDValue(ComValue* value, const u8 bytes[16]) {
    ComValue_Clear(value);
    value->type = ComValue_Type_UUID;
    value->size = 16;
    memcpy(value->value.uuid, bytes, 16);
}

bool SameTag(const wComSession* spawn, const ComValue* src, const u8 tag[16]) {
    // tagValid comes first, so a spawn granted without a tag matches nothing, whatever its tag
    // bytes hold. The remote is compared too: the same tag from another sender does not touch this
    // spawn.
    return spawn->tagValid == 1 && ComValue_Compare(&spawn->remoteID, src) == 0 &&
           memcmp(spawn->tag, tag, kTagLength) == 0;
}

// Reads an optional "16, 16 tag bytes" trailer: true with the tag.
bool ReadTag(ComMessage* m, u8 tag[16]) {
    u8 length = 0;
    // Absent, zero-length and malformed trailers all give false. The zero length is what
    // wComSession_SendEncryptRelease writes when it has no tag. The length byte is consumed even
    // when false is returned, so nothing further should be parsed from the message after a failed
    // read.
    if (m->buffer.unread == 0 || Buffer_ReadUInt8(&m->buffer, &length) != 0) return false;
    if (length != kTagLength || m->buffer.unread < kTagLength) return false;
    return Buffer_ReadBuffer(&m->buffer, tag, kTagLength) == kTagLength;
}

// The public key of a remote from the key store, or null (logged).
ComKey* RemotePublicKey(const char* id, bool* hasRecord) {
    // hasRecord separates two kinds of null: false means the store gave no usable record, true
    // with a null return means the record exists but its key cannot be had yet.
    // wComSession_WorkEncryption waits a set time only in the second case.
    if (hasRecord != nullptr) *hasRecord = false;
    Auth_ClientKey* entry = nullptr;
    if (Auth_Client_AddKey(id, 1, &entry) != 0 || entry == nullptr) {
        wrintf("No valid public key for id %s", id);
        return nullptr;
    }
    if (entry->publicKey == nullptr) return nullptr;
    if (hasRecord != nullptr) *hasRecord = true;
    return ComPublicKey_GetKey(entry->publicKey);
}

// Answers an "Encrypt" request plainly, whatever state this session is in.
void AnswerEncrypt(wComSession* session, ComMessage* request, i8 code, const ComValue* function, i8 hookResult) {
    // The answer goes straight to the device and not through wComSession_SendMessage, which may
    // route messages through an encrypted spawn. The requester holds no confirmed session yet and
    // must be able to read the code in the clear.
    if (session->device == nullptr) return;
    ComMessage* answer = nullptr;
    if (wComDevice_CreateResponseMessage(session->device, -1, request, &answer) != 0 || answer == nullptr) return;
    // The body is the code, followed by the spawn's function for 0 or the hook's result for -4.
    // The other codes travel alone: 1 the signature did not validate, -1 wrong key length, -2 key
    // cut short, -3 no spawn could be granted.
    int rc = Buffer_AddInt8(&answer->buffer, code);
    if (rc == 0 && code == 0 && function != nullptr) rc = Buffer_AddComValue(&answer->buffer, function);
    if (rc == 0 && code == -4) rc = Buffer_AddInt8(&answer->buffer, hookResult);
    if (rc != 0 || wComDevice_SendMessage(session->device, answer, wComSession_EncryptAnswerTimeoutMS, 1) != 0) {
        wComDevice_DestroyMessage(session->device, answer);
    }
}

int CountGranted(wComSession* session, const ComValue* remote, wComSession** oldest) {
    int count = 0;
    *oldest = nullptr;
    for (LinkedListNode* n = session->grantedSpawns.head; n != nullptr; n = n->next) {
        auto* spawn = static_cast<wComSession*>(n->item);
        if (ComValue_Compare(&spawn->remoteID, remote) != 0) continue;
        // The list is kept oldest first, so the first match is the one to give up. With no match
        // the count is 0 and oldest stays null.
        if (*oldest == nullptr) *oldest = spawn;
        count++;
    }
    return count;
}

int GrantedOnDevice(const wComDevice* device) {
    int count = 0;
    // Grants hang on the session that received the request, so the total for the device is the sum
    // over all its sessions. It is counted anew at each request, which leaves no separate counter
    // to keep in step with releases.
    for (LinkedListNode* n = device->sessions.head; n != nullptr; n = n->next)
        count += static_cast<wComSession*>(n->item)->grantedSpawns.count;
    return count;
}

}  // namespace

int wComSession_IsFromValidatedPeer(const ComMessage* message) {
    // The flag alone is not enough: the signer must be filled in and equal the src. This ties the
    // proof to the address that handlers act on, even if a message reaches here with only some of
    // these fields set.
    if (message == nullptr || message->cryptography.RSA_Validated != 1) return 0;
    if (uuid_IsEmpty(message->signer) == 1) return 0;
    if (message->src.type != ComValue_Type_UUID) return 0;
    return memcmp(message->src.value.uuid, message->signer, 16) == 0 ? 1 : 0;
}

// Consumes the block from the front, so on every return of 0 the read position stands at the
// payload, validated or not. A 0 therefore says only that the message is well formed; whoever
// needs proof must look at RSA_Validated or ask wComSession_IsFromValidatedPeer.
int wComSession_CheckSignature(wComSession* session, ComMessage* message) {
    (void)session;
    Buffer* body = &message->buffer;
    u8 id[16];
    if (body->unread < sizeof(id) || Buffer_ReadBuffer(body, id, sizeof(id)) != static_cast<int>(sizeof(id))) {
        wrintf("Failed to read signature id data from message!\r\n");
        return -1;
    }
    u8 lengthByte = 0;
    if (Buffer_ReadUInt8(body, &lengthByte) != 0) {
        wrintf("Failed to read signature size from message!\r\n");
        return -1;
    }
    const int length = SignatureLengthFromByte(lengthByte);
    if (length < 0) {
        wrintf("Invalid signature size: %i\r\n", lengthByte);
        return -1;
    }
    u8 signature[COMKEY_MAX_MODULUS_BYTES];
    if (body->unread < static_cast<u32>(length) ||
        Buffer_ReadBuffer(body, signature, static_cast<u32>(length)) != length) {
        wrintf("Failed to read signature from message!\r\n");
        return -1;
    }
    // "Sign" hands any peer the device's signature over a challenge, in this very
    // scheme: a payload of a challenge's length could be one, so it proves nothing.
    if (body->unread == wComDevice_SignChallengeSize) {
        wrintf("Signed body of %i bytes has a challenge's length: not validated\r\n", wComDevice_SignChallengeSize);
        return 0;
    }
    IdText signer(id);
    wrintf("Verifying signature with %s\r\n", signer.text);
    Auth_ClientKey* entry = nullptr;
    if (Auth_Client_AddKey(signer.text, 1, &entry) != 0 || entry == nullptr) {
        wrintf("No valid public key for id %s", signer.text);
        return 0;
    }
    ComKey* key = entry->publicKey != nullptr ? ComPublicKey_GetKey(entry->publicKey) : nullptr;
    if (key == nullptr) {
        wrintf("Failed to get rsaKey from ComPublicKey!");
        return 0;
    }
    // What is verified is the rest of the body after the block, the same bytes
    // wComSession_SendSignedMessage signed before it pushed the block in front. Reading any
    // payload byte before this point would shift the range and make good signatures fail.
    if (ComKey_VerifySignature(key, body->readPtr, static_cast<int>(body->unread), signature, length) != 0) return 0;
    // A signature proves the signer, and the signer must be the sender.
    if (message->src.type != ComValue_Type_UUID || memcmp(message->src.value.uuid, id, sizeof(id)) != 0) {
        ValueText src(&message->src);
        wrintf("Signature by %s does not belong to the source %s\r\n", signer.text, src.text);
        return 0;
    }
    // Signer and flag are written together, after both the signature and the source have matched.
    // Any earlier return leaves them as they came, and the message goes on as an unvalidated one.
    memcpy(message->signer, id, sizeof(id));
    message->cryptography.RSA_Validated = 1;
    return 0;
}

// Signs the body as it stands, then moves it forward to make room for the block. Once the block is
// in, a failed send returns -5 with the block still in the body, so the message must be destroyed
// and not passed in again: a second call would sign the first block as payload.
int wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* signer, ComMessage* message, u64 timeoutMS,
                                  int tries, ComMessage_Callback callback, void* userData) {
    if (signer == nullptr) return -1;
    if (session == nullptr || message == nullptr) return -5;
    ComKey* key = ComPrivateKey_SoftUnlock(signer);
    if (key == nullptr) return -2;
    u8 signature[COMKEY_MAX_MODULUS_BYTES];
    int length = sizeof(signature);
    Buffer* body = &message->buffer;
    if (body->unread == wComDevice_SignChallengeSize) {
        wrintf("wComSession_SendSignedMessage: a %i-byte body will not validate at the receiver\r\n",
               wComDevice_SignChallengeSize);
    }
    int rc = ComKey_CreateSignature(key, body->readPtr, static_cast<int>(body->unread), signature, &length);
    // The length must survive the trip through one byte. 256 becomes 0 and is read back as 256,
    // which is accepted; a 512-byte signature would also become 0, read back as 256, and is
    // refused here before the receiver could cut it at the wrong place.
    if (rc != 0 || SignatureLengthFromByte(static_cast<u8>(length)) != length) {
        wrintf("ComKey_CreateSignature(%i): size = %i\r\n", rc, length);
        return -3;
    }
    const u32 room = static_cast<u32>(length + kSignatureBlockHead);
    rc = Buffer_PushDataForward(body, room);
    if (rc != 0) {
        wrintf("Buffer_PushDataForward(%u): %i\r\n", room, rc);
        return -4;
    }
    Buffer_WriteBuffer(body, 0, signer->ID.bytes, 16);
    Buffer_WriteUInt8(body, 16, static_cast<u8>(length));
    Buffer_WriteBuffer(body, kSignatureBlockHead, signature, static_cast<u32>(length));
    message->cryptography.RSA_Signed = 1;
    rc = wComSession_SendMessage(session, message, timeoutMS, tries, callback, userData);
    if (rc != 0) {
        wrintf("wComSession_SendMessage: %i\r\n", rc);
        return -5;
    }
    return 0;
}

// This only arms the session; the request itself goes out from wComSession_WorkEncryption. A
// return of 0 therefore means that the exchange may start, not that anything is encrypted yet.
int wComSession_Encrypt(wComSession* session) {
    if (session == nullptr) return -1;
    if (session->encryptionState != wComSession_EncryptionState_None) return 1;
    if (session->remoteID.type != ComValue_Type_UUID) {
        wrintf("Cannot create encryped session! RemoteID is not a UUID: %s", ComValue_ToString(&session->remoteID));
        return -3;
    }
    session->encryptionState = wComSession_EncryptionState_NotEncrypted;
    session->encryptionRetryTime = 0;
    // Clearing this makes the next request draw a new key. Repeated requests after that keep the
    // same one.
    session->keyPresent = 0;
    return 0;
}

// Turns a session into an encrypted one, once: a session in any state but None keeps its key. Both
// ends call it on the spawn and not on the session that negotiated. No IV is set here because each
// message brings or draws its own.
int wComSession_SetEncryptionKey(wComSession* session, const u8 key[32]) {
    if (session == nullptr || key == nullptr) return -1;
    if (session->encryptionState != wComSession_EncryptionState_None) return -1;
    memcpy(session->sessionKey.key, key, TQX_AES_KEY_BYTES);
    session->sessionKey.keyLength = TQX_AES_KEY_BYTES;
    session->encryptionState = wComSession_EncryptionState_Encrypted;
    EventHooks_NewEvent(&session->hooks, wComSession_Event_Encrypted, session);
    // Zero makes the next "CF" due at the next work, so the new key is put to use at once and the
    // other end can renew its deadline.
    session->keepAliveTime = 0;
    return 0;
}

int wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** copy) {
    if (session == nullptr || message == nullptr || copy == nullptr) return 1;
    const ComMessage_Cryptography& c = message->cryptography;
    // An already decrypted copy counts as nothing to decrypt. wComSession_EncryptedMessageCallback
    // relies on this when it meets its own plain copy a second time.
    if ((c.RSA_Encrypted == 0 && c.AES_Encrypted == 0) || c.RSA_Decrypted == 1 || c.AES_Decrypted == 1) return 1;
    if (c.RSA_Encrypted == 1) {
        // Only an "Encrypt" request carries an RSA body; opening any other would let
        // every frame with the flag cost a private-key operation.
        if (message->type != ComMessage_Type_ServiceRequest || wComSession_MethodIs(message, "Encrypt") == 0) {
            wrintf("wComSession_DecryptMessage: RSA body outside an \"Encrypt\" request, dropped\r\n");
            return -7;
        }
        // The budget is taken before the copy is allocated and the private key unlocked, so a
        // refused request costs neither. It is kept by the device per sender; a session without a
        // device skips it and ends with -2 below, as it has no own id to find a key for.
        if (session->device != nullptr &&
            wComDevice_TakeKeyOperation(session->device, &message->src, SystemMonotonicMS()) == 0) {
            return -8;
        }
    }
    ComMessage* plain = nullptr;
    // The plaintext is no longer than its ciphertext, so the received length is room enough for
    // the copy. The received message keeps its header and its encrypted body bytes; only its read
    // position moves.
    if (ComMessage_InitializePtr(message->type, static_cast<int>(message->buffer.length), &plain) != 0) return -1;
    ComMessage_Set(plain, message);
    plain->time = message->time;
    Buffer* in = &message->buffer;
    int outLength = static_cast<int>(plain->buffer.capacity);
    if (c.RSA_Encrypted == 1) {
        IdText own(session->device != nullptr ? &session->device->ownID : nullptr);
        ComKey* key = own.empty() ? nullptr : Auth_Client_AddAndUnlockKey(own.text, 0);
        if (key == nullptr) {
            wrintf("Failed to SoftUnlock private key!\r\n");
            ComMessage_DisposePtr(&plain);
            return -2;
        }
        int rc = in->unread == 0 ? -2
                                 : ComKey_Decrypt(key, in->readPtr, static_cast<int>(in->unread),
                                                  plain->buffer.storage, &outLength);
        if (rc != 0) {
            wrintf("ComKey_Decrypt(%i): %i\r\n", rc, static_cast<int>(in->unread));
            ComMessage_DisposePtr(&plain);
            return -3;
        }
        plain->cryptography.RSA_Encrypted = 0;
        plain->cryptography.RSA_Decrypted = 1;
    } else {
        // Only the spawn reaches state Encrypted. The session that negotiated it ends in
        // Established and holds no session key, so an AES body that arrives there gives -4.
        if (session->encryptionState != wComSession_EncryptionState_Encrypted) {
            ComMessage_DisposePtr(&plain);
            return -4;
        }
        if (in->unread < TQX_AES_BLOCK) {
            ComMessage_DisposePtr(&plain);
            return -5;
        }
        // The first block of the body is the IV, as wComSession_EncryptBody wrote it. The IV field
        // is shared by both directions, but each operation fills it before use, so the order of
        // sending and receiving does not matter.
        Buffer_ReadBuffer(in, session->sessionKey.IV, TQX_AES_BLOCK);
        int rc = TQX_AESEncryption_QuickDecrypt(&session->sessionKey, in->readPtr, static_cast<int>(in->unread),
                                                plain->buffer.storage, &outLength);
        if (rc != 0) {
            wrintf("TQX_AESEncryption_QuickDecrypt(%i): %i\r\n", rc, static_cast<int>(in->unread));
            ComMessage_DisposePtr(&plain);
            return -6;
        }
        plain->cryptography.AES_Encrypted = 0;
        plain->cryptography.AES_Decrypted = 1;
    }
    // The cipher wrote straight into the storage, behind the buffer's back. Resetting it and then
    // moving the write position by the plaintext length makes just those bytes readable from the
    // start.
    Buffer_Reset(&plain->buffer);
    Buffer_ForwardWrite(&plain->buffer, static_cast<u32>(outLength));
    *copy = plain;
    return 0;
}

int wComSession_EncryptBody(wComSession* session, ComMessage* message) {
    Buffer* body = &message->buffer;
    // Each message gets a fresh random IV. The key stays the same for the whole life of the spawn,
    // so without it equal bodies would give equal ciphertext.
    s_read_TQX_ChosenRandomFunc(session->sessionKey.IV, TQX_AES_BLOCK);
    u8 filler[15];
    const u8* plain = body->storage;
    int length = static_cast<int>(body->length);
    if (length == 0) {
        // An empty body would give the cipher nothing to pad.
        s_read_TQX_ChosenRandomFunc(filler, sizeof(filler));
        plain = filler;
        length = sizeof(filler);
    }
    // Padding adds at most one block: 32 plain bytes become 48 encrypted ones. The ciphertext
    // needs its own memory because the plaintext is still being read from the message's storage.
    const int capacity = length + TQX_AES_BLOCK;
    auto* cipher = static_cast<u8*>(WAllocator_Alloc(static_cast<size_t>(capacity)));
    if (cipher == nullptr) return -1;
    int cipherLength = capacity;
    int rc = TQX_AESEncryption_QuickEncrypt(&session->sessionKey, plain, length, cipher, &cipherLength);
    if (rc != 0) {
        wrintf("TQX_AESEncryption_QuickEncrypt: %i", rc);
        WAllocator_Free(cipher);
        return -6;
    }
    // From here on the plain body is gone. A message that fails after this point, including for
    // want of a callback slot, must be destroyed and cannot be encrypted again.
    Buffer_Reset(body);
    rc = Buffer_ValidateSize(body, 0, static_cast<u32>(cipherLength + TQX_AES_BLOCK));
    if (rc == 0) rc = Buffer_AddBuffer(body, session->sessionKey.IV, TQX_AES_BLOCK);
    if (rc == 0) rc = Buffer_AddBuffer(body, cipher, static_cast<u32>(cipherLength));
    WAllocator_Free(cipher);
    if (rc != 0) return -7;
    message->cryptography.AES_Encrypted = 1;
    // The answer to a request comes back encrypted, so the session hooks itself in to open it
    // before the caller's callback sees it. The session is the callback's context and has to
    // outlive the request or take its callbacks off first.
    if (message->type == ComMessage_Type_Request &&
        ComMessage_SetCallback(message, wComSession_EncryptedMessageCallback, session) != 0) {
        wrintf("wComSession_SendMessage: no free callback slot for decryption\r\n");
        return -1;
    }
    return 0;
}

int wComSession_EncryptedMessageCallback(void* context, u32 event, ComMessage* request, ComMessage* answer,
                                         u64 nowMS) {
    auto* session = static_cast<wComSession*>(context);
    if (event != ComMessage_Event_RESPONSE || session == nullptr || request == nullptr || answer == nullptr) return 0;
    ComMessage* plain = nullptr;
    int rc = wComSession_DecryptMessage(session, answer, &plain);
    if (rc == 1) return 0;
    if (rc != 0) {
        // The caller gets no ciphertext in place of an answer.
        wrintf("ComMessage_Event_DECRYPTION_ERROR: %i", rc);
        wComSession_PrintHeader("wComSession_EncryptedMessageCallback", answer);
        return wComSession_DecryptedDelivered;
    }
    // This walks the request's callbacks again with the plain copy, this one included. The second
    // time round, wComSession_DecryptMessage returns 1 for the decrypted copy and the callback
    // returns 0, which ends the recursion and lets the caller's callback have the answer.
    int result = ComMessage_EventCallback(request, ComMessage_Event_RESPONSE, plain, nowMS);
    // The plain copy lives only for the duration of the walk: it is cleared over its whole
    // capacity and released, so a callback that needs the answer later must copy it.
    if (plain->buffer.storage != nullptr) Wipe(plain->buffer.storage, plain->buffer.capacity);
    ComMessage_DisposePtr(&plain);
    // The walk that called us must not go on to hand out the undecrypted answer.
    return result != 0 ? result : wComSession_DecryptedDelivered;
}

void wComSession_WorkEncryption(wComSession* session, u64 nowMS) {
    IdText remote(&session->remoteID);
    if (remote.empty()) return;
    bool hasRecord = false;
    ComKey* key = RemotePublicKey(remote.text, &hasRecord);
    // With no record the retry time is left as it was. Only a record without a usable key sets the
    // longer wait of 5000 ms below.
    if (!hasRecord) return;
    if (key == nullptr) {
        wrintf("Waiting for remote key to be set before establishing encrypted session to %s...\r\n", remote.text);
        session->encryptionRetryTime = nowMS + wComSession_EncryptWaitKeyMS;
        return;
    }
    wrintf("Establishing encrypted session to %s...", remote.text);
    // The time is moved before anything can fail, so a request that cannot be created or encrypted
    // also waits 8000 ms and is not tried again at every work.
    session->encryptionRetryTime = nowMS + wComSession_EncryptRetryMS;
    ComMessage* request = nullptr;
    if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_ServiceRequest, "Encrypt", -1, &request) != 0) {
        wrintf("Failed to create message for encrypting session!\r\n");
        return;
    }
    // A retry offers the same key as the request before it. wComSession_Encrypt_Callback installs
    // proposedKey without knowing which request was answered, so a new key per try would leave the
    // two ends with different keys when a late answer arrives.
    if (session->keyPresent == 0) {
        s_read_TQX_ChosenRandomFunc(session->proposedKey.key, TQX_AES_KEY_BYTES);
        session->proposedKey.keyLength = TQX_AES_KEY_BYTES;
        session->keyPresent = 1;
    }
    u8 plain[kEncryptPlainSize];
    plain[0] = kEncryptVersion;
    plain[1] = kEncryptKind;
    plain[2] = TQX_AES_KEY_BYTES;
    memcpy(plain + 3, session->proposedKey.key, TQX_AES_KEY_BYTES);
    plain[35] = kTagLength;
    // The tag goes out again with each request. The remote uses it to recognise a spawn left over
    // from an earlier attempt and to drop that before it grants a new one.
    memcpy(plain + 36, session->tag, kTagLength);
    u8 cipher[kEncryptCipherBuffer];
    int cipherLength = sizeof(cipher);
    int rc = ComKey_Encrypt(key, plain, sizeof(plain), cipher, &cipherLength);
    // Cleared before the result is looked at, so the key does not stay on the stack on either
    // path.
    Wipe(plain, sizeof(plain));
    if (rc != 0) {
        wrintf("ComKey_Encrypt: %i", rc);
        wComSession_DestroyMessage(session, request);
        return;
    }
    if (Buffer_AddBuffer(&request->buffer, cipher, static_cast<u32>(cipherLength)) != 0) {
        wComSession_DestroyMessage(session, request);
        return;
    }
    request->cryptography.RSA_Encrypted = 1;
    // Set before the send, so that whatever state the callback sets afterwards is not overwritten
    // here.
    session->encryptionState = wComSession_EncryptionState_Requesting;
    IdText own(session->device != nullptr ? &session->device->ownID : nullptr);
    Auth_ClientKey* ownEntry = nullptr;
    // The request is signed when the device's own private key can be unlocked, and it is the
    // ciphertext that gets signed, so the remote checks the signature before it spends a
    // decryption. Without that key the request still goes out, unsigned and with one try; the
    // spawn granted for it then does not vouch for who is behind it.
    if (!own.empty() && Auth_Client_AddKey(own.text, 0, &ownEntry) == 0 && ownEntry != nullptr &&
        ownEntry->privateKey != nullptr && ComPrivateKey_SoftUnlock(ownEntry->privateKey) != nullptr) {
        rc = wComSession_SendSignedMessage(session, ownEntry->privateKey, request, wComSession_EncryptTimeoutMS, 4,
                                           wComSession_Encrypt_Callback, session);
        if (rc != 0) {
            session->encryptionState = wComSession_EncryptionState_NotEncrypted;
            wComSession_DestroyMessage(session, request);
        }
        return;
    }
    rc = wComSession_SendMessage(session, request, wComSession_EncryptTimeoutMS, 1, wComSession_Encrypt_Callback,
                                 session);
    if (rc != 0) wComSession_DestroyMessage(session, request);
}

int wComSession_Encrypt_Callback(void* context, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS) {
    (void)request;
    auto* session = static_cast<wComSession*>(context);
    if (session == nullptr) return 0;
    if (event == ComMessage_Event_RESPONSE && answer != nullptr) {
        if (session->encryptedSpawn != nullptr) return 0;  // a late second answer
        i8 code = 0;
        // This and the failures below return with the state still at Requesting. The REMOVED
        // branch at the end is what turns it back to NotEncrypted and tells the hooks.
        if (Buffer_ReadInt8(&answer->buffer, &code) != 0) {
            wrintf("Failed to encrypt session! Remote returned errorcode: %i", -128);
            return 0;
        }
        if (code == 0) {
            ComValue function;
            ComValue_Clear(&function);
            if (ComMessage_ReadValue(answer, &function) != 0 || function.type != ComValue_Type_UUID) {
                wrintf("Failed to encrypt session! Failed to read sessionID from response.");
                return 0;
            }
            wComSession* spawn = nullptr;
            char ownText[37];
            memcpy(ownText, session->sessionUUID.text, sizeof(ownText));
            ownText[36] = '\0';
            // The function is the UUID the remote drew for its own spawn; using it here too is
            // what makes the two spawns find each other. The new session is bound to the sender of
            // the answer.
            if (session->device == nullptr ||
                wComDevice_CreateSession(session->device, ownText, &function, nullptr, &answer->src, &spawn) != 0 ||
                spawn == nullptr) {
                wrintf("Failed to encrypt session! Failed to create a new session.");
                return 0;
            }
            wComSession_SetEncryptionKey(spawn, session->proposedKey.key);
            // The spawn takes over this session's callbacks, so what arrives encrypted reaches the
            // same owner directly. On the granting side it is the other way round: there the spawn
            // feeds the session's own wComSession_MessageReceived.
            spawn->funcOut.context = session->funcOut.context;
            spawn->funcOut.NextMessage = session->funcOut.NextMessage;
            spawn->funcOut.MessageReceived = session->funcOut.MessageReceived;
            spawn->funcOut.json = session->funcOut.json;
            spawn->spawnDeadline = nowMS + wComSession_SpawnTimeoutMS;
            spawn->parent = session;
            session->encryptedSpawn = spawn;
            // Established means that the key lives in encryptedSpawn, Encrypted that the session
            // holds it itself. The pointer is set before the hooks are called, so a hook can
            // already send through the spawn, which is also the item it receives.
            session->encryptionState = wComSession_EncryptionState_Established;
            wrintf("Encrypted session spawned to %s", ComValue_ToString(&answer->src));
            EventHooks_NewEvent(&session->hooks, wComSession_Event_Encrypted, spawn);
        } else if (code == 1) {
            session->encryptionState = wComSession_EncryptionState_None;
            EventHooks_NewEvent(&session->hooks, wComSession_Event_RemoteMissingPublicKey, session);
        } else {
            wrintf("Failed to encrypt session! Remote returned errorcode: %i", code);
        }
        return 0;
    }
    // A request may also be removed after it succeeded. The check on Established keeps that from
    // undoing the session and reporting a failure.
    if (event == ComMessage_Event_REMOVED && session->encryptionState != wComSession_EncryptionState_Established) {
        wrintf("Failed to establish encrypted session to %s", ComValue_ToString(&session->remoteID));
        session->encryptionState = wComSession_EncryptionState_NotEncrypted;
        EventHooks_NewEvent(&session->hooks, wComSession_Event_EncryptFailed, session);
    }
    return 0;
}

// Expects the decrypted copy of a request whose signature was already checked, since that
// signature covers the ciphertext and can no longer be verified here. It returns 1 only when it
// refuses an unvalidated signature, otherwise 0, so 0 does not mean that a spawn was granted.
int wComSession_HandleEncryptRequest(wComSession* session, ComMessage* message, u64 nowMS) {
    if (message->cryptography.RSA_Decrypted != 1) {
        wrintf("Warning! Received non RSA encrypted message!");
        wComSession_PrintHeader("wComSession_MessageReceived", message);
        return 0;
    }
    // A signature that did not verify is refused outright and is not treated like a missing one.
    // An unsigned request goes on, with validated false.
    if (message->cryptography.RSA_Signed == 1 && message->cryptography.RSA_Validated == 0) {
        AnswerEncrypt(session, message, 1, nullptr, 0);
        return 1;
    }
    const bool validated = message->cryptography.RSA_Signed == 1 && wComSession_IsFromValidatedPeer(message) == 1;
    if (message->type != ComMessage_Type_ServiceRequest) return 0;
    u8 version = 0;
    u8 kind = 0;
    // A request of another version or kind gets no answer, so its sender runs into its timeout.
    // From the key length on, errors are answered with a code.
    if (Buffer_ReadUInt8(&message->buffer, &version) != 0 || Buffer_ReadUInt8(&message->buffer, &kind) != 0 ||
        version != kEncryptVersion || kind != kEncryptKind) {
        return 0;
    }
    u8 keyLength = 0;
    if (Buffer_ReadUInt8(&message->buffer, &keyLength) != 0 || keyLength != TQX_AES_KEY_BYTES) {
        AnswerEncrypt(session, message, -1, nullptr, 0);
        return 0;
    }
    u8 key[TQX_AES_KEY_BYTES];
    if (message->buffer.unread < TQX_AES_KEY_BYTES) {
        AnswerEncrypt(session, message, -2, nullptr, 0);
        return 0;
    }
    Buffer_ReadBuffer(&message->buffer, key, TQX_AES_KEY_BYTES);
    u8 tag[kTagLength];
    const bool hasTag = ReadTag(message, tag);
    LinkedListNode* next = nullptr;
    if (hasTag) {
        for (LinkedListNode* n = session->grantedSpawns.head; n != nullptr; n = next) {
            // The successor is read first because releasing the spawn takes its node off the list.
            // Matches go before the counting below, so a peer that starts over with the same tag
            // replaces its own spawn: with 4 held and one matching, 3 remain and no other has to
            // go.
            next = n->next;
            auto* spawn = static_cast<wComSession*>(n->item);
            if (!SameTag(spawn, &message->src, tag)) continue;
            wrintf("Disposing prior encrypted spawn %p for tag match\r\n", static_cast<void*>(spawn));
            wComSession_ReleaseSpawn(session, spawn);
        }
    }
    // Each remote holds a bounded number of spawns: the oldest makes room. A new
    // one beyond the device's bound is refused, before any spawn is released for it.
    wComSession* oldest = nullptr;
    // The device's bound matters only when the total would grow. With 32 granted, a remote that
    // holds 4 here trades its oldest and the total stays 32, while a remote that holds 1 is
    // refused with -3.
    if (session->device != nullptr &&
        CountGranted(session, &message->src, &oldest) < wComSession_MaxGrantedSpawnsPerRemote) {
        const int granted = GrantedOnDevice(session->device);
        if (granted >= wComSession_MaxGrantedSpawnsPerDevice) {
            Wipe(key, sizeof(key));
            wrintf("Encrypt from %s refused: %i encrypted spawns granted on this device\r\n",
                   ComValue_ToString(&message->src), granted);
            AnswerEncrypt(session, message, -3, nullptr, 0);
            return 0;
        }
    }
    // The loop ends because wComSession_ReleaseSpawn takes the spawn off the list at once, even
    // though it is disposed of later.
    while (CountGranted(session, &message->src, &oldest) >= wComSession_MaxGrantedSpawnsPerRemote) {
        wrintf("Disposing oldest encrypted spawn %p of %s\r\n", static_cast<void*>(oldest),
               ComValue_ToString(&message->src));
        wComSession_ReleaseSpawn(session, oldest);
    }
    uuid u;
    // A fresh UUID is the spawn's address. The remote learns it from the answer and creates its
    // own end under the same function.
    uuid_Generate(&u);
    ComValue function;
    SetUUIDValue(&function, u.bytes);
    char ownText[37];
    memcpy(ownText, session->sessionUUID.text, sizeof(ownText));
    ownText[36] = '\0';
    wComSession* spawn = nullptr;
    if (session->device == nullptr ||
        wComDevice_CreateSession(session->device, ownText, &function, nullptr, &message->src, &spawn) != 0 ||
        spawn == nullptr) {
        Wipe(key, sizeof(key));
        AnswerEncrypt(session, message, -3, nullptr, 0);
        return 0;
    }
    wComSession_SetEncryptionKey(spawn, key);
    Wipe(key, sizeof(key));
    if (hasTag) {
        memcpy(spawn->tag, tag, kTagLength);
        spawn->tagValid = 1;
    } else {
        spawn->tagValid = 0;
    }
    // Trust belongs to the spawn the signed request made, not to this session.
    spawn->remoteSigned = validated ? 1 : 0;
    if (validated) memcpy(spawn->remoteSigner, message->signer, sizeof(spawn->remoteSigner));
    // The hooks see a spawn that already has its key, tag and signer but is in no list yet. A
    // negative result vetoes it, and destroying the session is then enough to undo everything.
    int hook = EventHooks_NewEvent(&session->hooks, wComSession_Event_NewEncryptSpawn, spawn);
    if (hook < 0) {
        wrintf("EventHooks_NewEvent: %i", hook);
        wComDevice_DestroySession(session->device, spawn);
        AnswerEncrypt(session, message, -4, nullptr, static_cast<i8>(hook));
        return 0;
    }
    // Written after the hooks, so callbacks a hook put there are replaced. Messages that the spawn
    // receives go on into this session, which handles them next to its unencrypted ones.
    spawn->funcOut.context = session;
    spawn->funcOut.NextMessage = nullptr;
    spawn->funcOut.MessageReceived = wComSession_MessageReceived;
    spawn->funcOut.json = nullptr;
    // If the answer is lost, the remote sends no "CF" to this spawn and the deadline of 10000 ms
    // lets it expire.
    spawn->spawnDeadline = nowMS + wComSession_SpawnTimeoutMS;
    if (LinkedList_AddLast(&session->grantedSpawns, spawn) != 0) {
        wComDevice_DestroySession(session->device, spawn);
        AnswerEncrypt(session, message, -3, nullptr, 0);
        return 0;
    }
    spawn->parent = session;
    wrintf("Encrypted session(%p) spawned to %s\r\n", static_cast<void*>(spawn), ComValue_ToString(&spawn->function));
    // The answer comes last: when the remote's first encrypted message arrives, the spawn is ready
    // and registered.
    AnswerEncrypt(session, message, 0, &function, 0);
    return 0;
}

// Looks first for the spawn by its function, then by its tag alone. A release that names function
// F2 but carries the tag of the spawn under F1 finds nothing in the first pass and releases F1 in
// the second.
void wComSession_HandleEncryptRelease(wComSession* session, ComMessage* message, u64 nowMS) {
    (void)nowMS;
    if (message->type != ComMessage_Type_ServiceRequest) return;
    u8 version = 0;
    ComValue function;
    ComValue_Clear(&function);
    if (Buffer_ReadUInt8(&message->buffer, &version) != 0 || version != kEncryptVersion) return;
    if (ComMessage_ReadValue(message, &function) != 0) return;
    u8 tag[kTagLength];
    const bool hasTag = ReadTag(message, tag);
    for (LinkedListNode* n = session->grantedSpawns.head; n != nullptr; n = n->next) {
        auto* spawn = static_cast<wComSession*>(n->item);
        if (ComValue_Compare(&spawn->remoteID, &message->src) != 0 ||
            ComValue_Compare(&spawn->function, &function) != 0) {
            continue;
        }
        // A spawn made with a tag is released only by one who knows it.
        if (spawn->tagValid == 1 && (!hasTag || memcmp(spawn->tag, tag, kTagLength) != 0)) {
            wrintf("EncryptRelease: tag required for spawn %p\r\n", static_cast<void*>(spawn));
            // Leaving the loop and not the method lets the tag pass below still run: the tag that
            // failed here may belong to another spawn of the same remote.
            break;
        }
        wrintf("EncryptRelease: disposing spawn %p (id match)\r\n", static_cast<void*>(spawn));
        wComSession_ReleaseSpawn(session, spawn);
        // The node has left the list with its spawn, so the loop must not go on to read its
        // successor.
        return;
    }
    if (!hasTag) return;
    for (LinkedListNode* n = session->grantedSpawns.head; n != nullptr; n = n->next) {
        auto* spawn = static_cast<wComSession*>(n->item);
        if (!SameTag(spawn, &message->src, tag)) continue;
        wrintf("EncryptRelease: disposing spawn %p (tag match)\r\n", static_cast<void*>(spawn));
        wComSession_ReleaseSpawn(session, spawn);
        return;
    }
}

// Must be called while device and encryptedSpawn are still set, as both are used without a check.
// It builds the message on the device directly, so that it does not travel through the very spawn
// it gives up, and addresses it to this session's function, where the remote keeps its list of
// grants.
void wComSession_SendEncryptRelease(wComSession* session) {
    wComDevice* device = session->device;
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(device, ComMessage_Type_ServiceRequest, -1, &m) != 0 || m == nullptr) return;
    m->dst = session->remoteID;
    m->function = session->function;
    m->channel = session->channel;
    int rc = ComMessage_SetMethodString(m, "EncryptRelease");
    if (rc == 0) rc = Buffer_AddUInt8(&m->buffer, kEncryptVersion);
    if (rc == 0) rc = Buffer_AddComValue(&m->buffer, &session->encryptedSpawn->function);
    // The length byte is written even without a tag, as 0, which ReadTag at the other end takes as
    // no tag.
    if (rc == 0) rc = Buffer_AddUInt8(&m->buffer, session->tagValid == 1 ? kTagLength : 0);
    if (rc == 0 && session->tagValid == 1) rc = Buffer_AddBuffer(&m->buffer, session->tag, kTagLength);
    if (rc != 0 || wComDevice_SendMessage(device, m, wComSession_EncryptAnswerTimeoutMS, 1) != 0) {
        wComDevice_DestroyMessage(device, m);
    }
}

// Starts the check and returns at once, usually with Validating; the result comes later through
// the callback, the state and, on success, a hook event. Further calls report the current state
// unless revalidate is set.
u32 wComSession_ValidateRemote(wComSession* session, int revalidate, u64 timeoutMS) {
    if (session == nullptr) return wComSession_RemoteValidationState_Error;
    if (session->validationState != wComSession_RemoteValidationState_None) {
        // A running check is not restarted even with revalidate: a new challenge would overwrite
        // the stored one, and the answer already on its way would then fail to verify.
        if (revalidate == 0 || session->validationState == wComSession_RemoteValidationState_Validating) {
            return session->validationState;
        }
        session->validationState = wComSession_RemoteValidationState_None;
    }
    ComMessage* m = nullptr;
    if (session->remoteID.type == ComValue_Type_NONE ||
        wComSession_CreateMessage(session, nullptr, ComMessage_Type_ServiceRequest, "Sign", -1, &m) != 0) {
        session->validationState = wComSession_RemoteValidationState_Error;
        return session->validationState;
    }
    s_read_TQX_ChosenRandomFunc(session->validationChallenge, kChallengeLength);
    int rc = Buffer_AddUInt8(&m->buffer, kValidationVersion);
    if (rc == 0) rc = Buffer_AddUInt8(&m->buffer, kChallengeLength);
    if (rc == 0) rc = Buffer_AddBuffer(&m->buffer, session->validationChallenge, kChallengeLength);
    if (timeoutMS < 1000) timeoutMS = 1000;
    // One try per full second, at least one: 2500 ms gives 2 tries, and 300 ms is raised to 1000
    // and gives 1.
    const int tries = static_cast<int>(timeoutMS / 1000);
    if (rc == 0) {
        rc = wComSession_SendMessage(session, m, timeoutMS, tries, wComSession_ValidateRemote_Callback, session);
    }
    if (rc != 0) {
        wComSession_DestroyMessage(session, m);
        session->validationState = wComSession_RemoteValidationState_Error;
        return session->validationState;
    }
    session->validationState = wComSession_RemoteValidationState_Validating;
    return session->validationState;
}

int wComSession_ValidateRemote_Callback(void* context, u32 event, ComMessage* request, ComMessage* answer,
                                        u64 nowMS) {
    (void)request;
    (void)nowMS;
    auto* session = static_cast<wComSession*>(context);
    if (session == nullptr) return 0;
    if (event == ComMessage_Event_REMOVED) {
        // Only a check that is still open becomes an error here. One that already ended as
        // Validated or Failed keeps its result when its request is removed.
        if (session->validationState == wComSession_RemoteValidationState_Validating) {
            session->validationState = wComSession_RemoteValidationState_Error;
        }
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr) return 0;
    i8 code = 0;
    // An answer that cannot be read, or for which no key is at hand, leaves the state at
    // Validating. The REMOVED event then turns it into Error.
    if (Buffer_ReadInt8(&answer->buffer, &code) != 0) return 0;
    if (code != 0) {
        wrintf("Failed to validate remote! Remote response error: %i\r\n", code);
        session->validationState = wComSession_RemoteValidationState_Error;
        return 0;
    }
    u8 length = 0;
    if (Buffer_ReadUInt8(&answer->buffer, &length) != 0 || length == 0 || answer->buffer.unread < length) return 0;
    IdText remote(&session->remoteID);
    if (remote.empty()) return 0;
    bool hasRecord = false;
    ComKey* key = RemotePublicKey(remote.text, &hasRecord);
    if (!hasRecord) return 0;
    if (key == nullptr) {
        wrintf("Failed to get rsaKey from ComPublicKey!");
        return 0;
    }
    // The challenge comes from the session and not from the answer, and the key is that of the
    // configured remote, whoever the answer names as its source. Only a signature made for this
    // very check can match.
    int rc = ComKey_VerifySignature(key, session->validationChallenge, kChallengeLength, answer->buffer.readPtr,
                                    length);
    if (rc == 0) {
        wrintf("REMOTE IS VERIFIED!\r\n");
        session->validationState = wComSession_RemoteValidationState_Validated;
        EventHooks_NewEvent(&session->hooks, wComSession_Event_RemoteValidated, session);
    } else {
        wrintf("ComKey_VerifySignature: %i\r\n", rc);
        // Failed means that the remote answered with a signature that does not match; Error means
        // that no usable answer was had. No hook event is raised for either.
        session->validationState = wComSession_RemoteValidationState_Failed;
    }
    return 0;
}
