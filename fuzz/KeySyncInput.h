// The layout of a keysync fuzz input, shared by the target and the seed generator:
// one flag byte, then the "GetKey" answer's body as the server sends it, or (with
// KeySync_ServerKey) the downloaded server key file.
#pragma once
#include "VanuCore/Libs/Types.h"

constexpr u8 KeySync_OtherDevice = 0x01;   // the entry of another device (no upload), else the device's own
constexpr u8 KeySync_FilesThere = 0x02;    // the entry's key files are in certs/ before the answer
constexpr u8 KeySync_NotDecrypted = 0x04;  // the answer did not come through the encrypted session
constexpr u8 KeySync_FromStranger = 0x08;  // the answer names another source than the server
constexpr u8 KeySync_Removed = 0x10;       // the request's end (removed) instead of its response
constexpr u8 KeySync_ServerKey = 0x80;     // the rest is a downloaded server key file

constexpr char KeySync_OtherID[] = "7d41c0aa-93b2-4e6f-a1c8-0b5d2e9f6a34";
constexpr char KeySync_StrangerID[] = "UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)";
