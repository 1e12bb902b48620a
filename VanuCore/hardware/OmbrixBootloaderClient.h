// OmbrixBootloaderClient: the controller's side of the I/O board's bootloader. Learns
// the board from its heartbeats, fetches the newest firmware number and the image over
// HTTP(S), checks the image file, then streams it line by line (erase, program, verify,
// reboot), each step with its deadline. The board link owns one client, routes the
// messages of function "OMB-BTL" to it and asks it first for what to send.
#pragma once
#include <cstddef>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/values/ComValue.h"

struct ComMessage;
struct SimpleHTTPClient;
struct wComSession;

constexpr const char* OmbrixBootloader_Function = "OMB-BTL";
constexpr const char* OmbrixBootloader_Channel = "BTL";
constexpr int OmbrixBootloader_ModelNameMax = 32;  // characters
constexpr int OmbrixBootloader_ReleaseMax = 16;    // characters

// The board's hardware and firmware; one per link, held by the link. The link also
// writes fwTarget and fwRelease from its device settings.
struct OmbrixBootloader_HWInfo {
    u8 mode;      // 1 bootloader, 2 firmware; 4 and above are stored as 0
    u8 modelID;
    char modelName[OmbrixBootloader_ModelNameMax + 1];
    u8 hwVersion;
    u8 hwBeta;    // the board takes beta firmware
    u32 fwVersion;
    u32 fwTarget;  // 0 newest, 1 updates off, 2 or more that version
    char fwRelease[OmbrixBootloader_ReleaseMax + 1];  // "develop", "stable", ...
};

void OmbrixBootloader_HWInfo_Print(const OmbrixBootloader_HWInfo* info);
void OmbrixBootloader_HWInfo_Clear(OmbrixBootloader_HWInfo* info);
// Reads a heartbeat body (after its method) into info: 0; -1 short or not version 1
// (info untouched); -2 a model name or release that is not a plain name (letters,
// digits, "-", "_", "."; info untouched). An empty model name is accepted.
int  OmbrixBootloader_HWInfo_Read(OmbrixBootloader_HWInfo* info, const u8* body, u32 length);
// 1 when text is a plain name (letters, digits, "-", "_", ".", no leading "."), else 0.
int  OmbrixBootloader_IsPlainName(const char* text);

enum OmbrixBootloaderClient_State : i32 {
    OmbrixBootloaderClient_State_Idle = 0,
    OmbrixBootloaderClient_State_GetLatest = 1,
    OmbrixBootloaderClient_State_GettingLatest = 2,
    OmbrixBootloaderClient_State_Starting = 3,
    OmbrixBootloaderClient_State_DownloadFirmware = 4,
    OmbrixBootloaderClient_State_DownloadingFirmware = 5,
    OmbrixBootloaderClient_State_Parse = 6,
    OmbrixBootloaderClient_State_Erase = 7,
    OmbrixBootloaderClient_State_Erasing = 8,
    OmbrixBootloaderClient_State_InitProgram = 9,
    OmbrixBootloaderClient_State_Program = 10,
    OmbrixBootloaderClient_State_Programing = 11,
    OmbrixBootloaderClient_State_Verify = 12,
    OmbrixBootloaderClient_State_Veryfing = 13,
    OmbrixBootloaderClient_State_Restart = 14,
    OmbrixBootloaderClient_State_Restarting = 15,
    OmbrixBootloaderClient_State_ERROR = 16,
    OmbrixBootloaderClient_State_ERRORWAIT = 17,
    OmbrixBootloaderClient_State_SPRCHALT = 18,
};
constexpr int OmbrixBootloaderClient_State_Count = 19;
// Indexed by state; ends with a null entry.
extern const char* const OmbrixBootloaderClient_State_Str[OmbrixBootloaderClient_State_Count + 1];

enum OmbrixBootloaderClient_Error : u32 {
    OmbrixBootloaderClient_Error_None = 0,
    OmbrixBootloaderClient_Error_HTTP = 1,        // a request did not start or failed
    OmbrixBootloaderClient_Error_Timeout = 5,
    OmbrixBootloaderClient_Error_NoList = 6,
    OmbrixBootloaderClient_Error_AckNoLength = 14,
    OmbrixBootloaderClient_Error_NoLength = 15,
    OmbrixBootloaderClient_Error_LineTooLong = 16,
    OmbrixBootloaderClient_Error_NoTarget = 17,
    OmbrixBootloaderClient_Error_BadImage = 18,   // a freshly downloaded image failed its check
};

constexpr u64 OmbrixBootloaderClient_StateTimeoutMS = 15000;
constexpr u64 OmbrixBootloaderClient_ResendMS = 500;
constexpr u64 OmbrixBootloaderClient_HTTPTimeoutMS = 5000;
constexpr u32 OmbrixBootloaderClient_MaxAttempts = 4;
// An image larger than this is refused before it is read (the whole image is held in memory).
constexpr u32 OmbrixBootloaderClient_ImageMax = 4u * 1024u * 1024u;

// A pending HTTP request: its callback reaches the client only through this, so a
// client disposed meanwhile is never touched (the request frees the ticket).
struct OmbrixBootloaderClient_Ticket;

struct OmbrixBootloaderClient {
    i32 state;       // OmbrixBootloaderClient_State
    i32 lastState;   // seen by the previous work step
    wComSession* session;  // the link's session; not owned
    ComValue destination;  // NONE when none was given
    ComValue function;     // STRING "OMB-BTL"
    ComValue channel;      // STRING "BTL"
    wString folder;        // local folder of firmware files
    wString baseURL;       // firmware download base
    Buffer image;          // the firmware file while it is tested and sent
    u32 lineCount;         // lines in the image (counted from the file itself)
    u32 lineIndex;         // lines acknowledged so far
    float percent;         // progress sent with the current line
    u32 programAttempts;   // entries into InitProgram since the last verified update
    OmbrixBootloader_HWInfo* boardInfo;  // the link's record; not owned
    u64 resendTime;        // monotonic ms
    u64 stateDeadline;     // monotonic ms; 0: set at the next work step
    u32 latest;            // firmware version to install
    u32 error;             // OmbrixBootloaderClient_Error of the last error
    // Beyond the record: where the lines begin and end in the image (the end is the
    // offset of the last ten bytes), the pending request, the time of the last work
    // step, and whether the local image was just downloaded.
    u32 linesStart;
    u32 linesEnd;
    OmbrixBootloaderClient_Ticket* pending;
    u64 nowMS;
    u8 downloaded;
};

// The checked header of a firmware image file (texts point into the image bytes).
struct OmbrixBootloader_Image {
    u8 md5[16];
    u32 length;        // N: bytes after the length field covered by the MD5
    u32 compileTime;
    const char* release;
    const char* modelName;
    const char* swName;
    u8 modelID;
    u32 fwVersion;
    const char* build;   // "production" or "beta"
    u32 lineCount;       // as the header says
    u32 linesOffset;     // offset of the first line in the file
    u32 linesEnd;        // offset of the last ten bytes
    u32 linesCounted;    // lines actually found between the two
    u32 startAddress;
    u32 imageLength;
    u16 crc;
};

// Reads and checks a whole image file's bytes: 0 when the layout holds and the MD5
// matches; -1 shorter than its fixed parts; -2 N differs from the bytes that follow;
// -3 MD5 mismatch; -4 a text is missing or unterminated, or a zero modelID, fwVersion
// or line count; -5 the lines overrun the file or do not leave exactly its last ten
// bytes; -6 the header's line count differs from the lines found.
int  OmbrixBootloader_Image_Parse(const u8* data, u32 size, OmbrixBootloader_Image* out);

// Creates the folder (-2 when that fails) and the client in state Idle: 0; -1 out of
// memory. destination may be null (NONE); info is the link's record.
int  OmbrixBootloaderClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                       const ComValue* destination, OmbrixBootloader_HWInfo* info,
                                       OmbrixBootloaderClient** out);
// One step of the state machine; on every pass of the link. Returns the state.
int  OmbrixBootloaderClient_Work(OmbrixBootloaderClient* client, u64 nowMS);
// Fills out with the next command for the board: 1 when it did, else 0.
int  OmbrixBootloaderClient_NextMessage(OmbrixBootloaderClient* client, ComMessage* out, u64 nowMS);
// Takes a board message of function "OMB-BTL": 0.
int  OmbrixBootloaderClient_MessageReceived(OmbrixBootloaderClient* client, ComMessage* message, u64 nowMS);
// 1 in the states Erase to Restarting (the link then sends and works on nothing else).
int  OmbrixBootloaderClient_IsTransferring(const OmbrixBootloaderClient* client);
// Null allowed. A pending request's callback no longer reaches the client.
void OmbrixBootloaderClient_Dispose(OmbrixBootloaderClient* client);
// "%s/%s_v%u_%s_%s_%u.qfw" in the shared string buffer.
const char* OmbrixBootloaderClient_GetQWFPath(OmbrixBootloaderClient* client, const OmbrixBootloader_HWInfo* info);

// The download base the board link passes to Initialize: the firmware service's base
// URL (setting "services/firmwareURL") followed by "/VanuController/firmware2".
// 0, or -1 when it does not fit size.
int  OmbrixBootloaderClient_BaseURL(char* out, size_t size);

// HTTP client callbacks (user: the request's ticket).
void OmbrixBootloaderClient_GetLatest_Callback(void* user, int event, SimpleHTTPClient* http);
void OmbrixBootloaderClient_DownloadFirmware_Callback(void* user, int event, SimpleHTTPClient* http);
