/*
 * Updates a board's firmware: it settles on a version, fetches the image over HTTP, checks it
 * against the board's details and sends it line by line. One state variable drives all of this.
 * Work does the local steps and the timeouts, NextMessage produces the commands for the board, and
 * the board's answers and the HTTP callbacks move the state on. A heartbeat starts a run from
 * Idle, and a full run passes Starting, Parse, Erase, InitProgram, Program, Verify and Restart.
 * GetLatest comes before Parse when the board names no version, and DownloadFirmware when no valid
 * image is stored. No lock guards the state, so the calls must not overlap.
 */
#include "VanuCore/hardware/OmbrixBootloaderClient.h"

#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/Libs/StringBuffer.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/OTA.h"
#include "VanuCore/net/SimpleHTTPClient.h"

// Indexed by the state's number in Work's log line, so a new state needs its text at the matching
// position.
const char* const OmbrixBootloaderClient_State_Str[OmbrixBootloaderClient_State_Count + 1] = {
    "Idle",    "GetLatest",  "GettingLatest", "Starting",  "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",   "Erasing",    "InitProgram",   "Program",   "Programing",       "Verify",              "Veryfing",
    "Restart", "Restarting", "ERROR",         "ERRORWAIT", "SPRCHALT",         nullptr,
};

// Stands between a running request and the client. A callback that comes after the client was
// disposed finds null here instead of a pointer to freed memory.
struct OmbrixBootloaderClient_Ticket {
    OmbrixBootloaderClient* client;  // null once the client let go of the request
};

namespace {

using Client = OmbrixBootloaderClient;

constexpr u32 kTrailerBytes = 10;  // start address, length, crc after the last line

// These names go into the URL and are compared with the image's build text. The local file name
// uses "stable" where this says "production".
const char* BuildName(const OmbrixBootloader_HWInfo* info) { return info->hwBeta == 1 ? "beta" : "production"; }

void SetState(Client* c, i32 state) { c->state = state; }

// Passing None keeps the error code that is already set. The ERROR state is handled by the next
// Work call, which lets go of the request and starts the pause.
void Fail(Client* c, u32 error) {
    if (error != OmbrixBootloaderClient_Error_None) c->error = error;
    SetState(c, OmbrixBootloaderClient_State_ERROR);
}

// Lets go of the pending request: its callback, whenever it comes, no longer reaches c.
void Detach(Client* c) {
    // The ticket itself is not freed here, because the running request still carries it as its
    // user pointer; TicketClient frees it on the last event.
    if (c->pending != nullptr) c->pending->client = nullptr;
    c->pending = nullptr;
}

// The client behind a callback's ticket, or null (the ticket is freed after the last event).
Client* TicketClient(void* user, int event) {
    auto* ticket = static_cast<OmbrixBootloaderClient_Ticket*>(user);
    if (ticket == nullptr) return nullptr;
    Client* c = ticket->client;
    // Both callbacks come through here before they look at the state, since a final event has to
    // free the ticket even when nobody wants its result any more. The client was read out above,
    // before the ticket goes.
    if (event == SimpleHTTPClient_Event_Success || event == SimpleHTTPClient_Event_Error) {
        if (c != nullptr && c->pending == ticket) c->pending = nullptr;
        WAllocator_Free(ticket);
    }
    return c;
}

OmbrixBootloaderClient_Ticket* NewTicket(Client* c) {
    auto* t = static_cast<OmbrixBootloaderClient_Ticket*>(WAllocator_Calloc(sizeof(OmbrixBootloaderClient_Ticket)));
    if (t != nullptr) t->client = c;
    return t;
}

// Starts the list request or the download with a ticket of its own: 0 (the ticket is
// pending), or the start call's failure (-3 no ticket).
int StartRequest(Client* c, SimpleHTTPClient_Config* config, bool download) {
    OmbrixBootloaderClient_Ticket* ticket = NewTicket(c);
    if (ticket == nullptr) return -3;
    config->user = ticket;
    config->callback = download ? OmbrixBootloaderClient_DownloadFirmware_Callback
                                : OmbrixBootloaderClient_GetLatest_Callback;
    config->timeout_ms = OmbrixBootloaderClient_HTTPTimeoutMS;
    const int rc = download ? SimpleHTTPClient_DOWNLOAD(config) : SimpleHTTPClient_GET(config);
    if (rc != 0) {
        // The ticket never became pending, so nothing else would free it.
        WAllocator_Free(ticket);
        return rc;
    }
    c->pending = ticket;
    return 0;
}

// "%s/%s/v%u/%s/%s/" with the base URL and the board's names.
int FormatFolderURL(const Client* c, char* out, size_t size) {
    const OmbrixBootloader_HWInfo* info = c->boardInfo;
    // With model "abc", ID 7, a board that is not beta and release "stable", the path after the
    // base URL is "/abc/v7/production/stable/".
    const int n = snprintf(out, size, "%s/%s/v%u/%s/%s/", c->baseURL.text, info->modelName,
                           static_cast<unsigned>(info->modelID), BuildName(info), info->fwRelease);
    // snprintf returns the length the whole text needs, so a result of size or more means that the
    // URL was cut.
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

// A text of the image at *at, NUL-terminated within [*at, end): moves *at past it.
const char* ReadText(const u8* data, u32* at, u32 end) {
    // The returned text points into data and lasts only as long as that buffer stays unchanged.
    // Null means that no NUL was found before end, and *at then stays where it was.
    if (*at >= end) return nullptr;
    const void* nul = std::memchr(data + *at, 0, end - *at);
    if (nul == nullptr) return nullptr;
    const char* text = reinterpret_cast<const char*>(data + *at);
    *at = static_cast<u32>(static_cast<const u8*>(nul) - data) + 1;
    return text;
}

// High byte first: 00 00 01 2C gives 300.
u32 ReadU32(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

// A heartbeat text field: at most max characters and its NUL within max + 1 bytes.
int ReadField(const u8* body, u32 length, u32* at, char* out, u32 max) {
    if (*at >= length) return -1;
    // Limits the search to what is left of the message and to what out can hold. With max 3 and 10
    // bytes left, the NUL must be among the next 4 bytes; with 2 bytes left, among those 2. So out
    // needs max + 1 bytes.
    const u32 window = (length - *at) < max + 1 ? (length - *at) : max + 1;
    const void* nul = std::memchr(body + *at, 0, window);
    if (nul == nullptr) return -1;
    const u32 n = static_cast<u32>(static_cast<const u8*>(nul) - (body + *at));
    std::memcpy(out, body + *at, n);
    out[n] = 0;
    *at += n + 1;
    return 0;
}

// Parse step: reads the local image, checks it against the board; 0 valid (image
// and line fields filled), else a failure already logged.
int CheckImage(Client* c, const char* path) {
    Buffer_Reset(&c->image);
    struct stat st{};
    int rc = -1;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        // The size is checked before reading, so an oversized file is never loaded into memory.
        if (static_cast<unsigned long long>(st.st_size) > OmbrixBootloaderClient_ImageMax) {
            wrintf("OmbrixBootloaderClient_State_Parse: image of %llu bytes is larger than %u\r\n",
                   static_cast<unsigned long long>(st.st_size), OmbrixBootloaderClient_ImageMax);
            rc = -4;
        } else {
            rc = Buffer_ReadFromFile(&c->image, path);
        }
    }
    wrintf("Buffer_ReadFromFile: %i\r\n", rc);
    if (rc != 0) {
        wrintf("OmbrixBootloaderClient_State_Parse: Buffer_ReadFromFile = %i\r\n", rc);
        // 1 stands for a file that is absent, too large or unreadable, 2 for one that fails the
        // format check and 3 for one that does not suit the board or the version. StateParse tells
        // 1 from the others only to choose its log line.
        return 1;
    }
    OmbrixBootloader_Image img{};
    rc = OmbrixBootloader_Image_Parse(c->image.storage, c->image.length, &img);
    if (rc == -3) wrintf("OmbrixBootloaderClient: Hash error!\r\n");
    // The line count is compared last in the parser, so with -6 the header fields are filled in
    // and can be logged as well.
    if (rc == 0 || rc == -6) {
        wrintf("compileTime: %u, release: %s, modelName: %s, swName: %s, modelID: %u, fwVersion: %u, build: %s, "
               "FirmwareLineCount: %u, \r\n",
               img.compileTime, img.release, img.modelName, img.swName, static_cast<unsigned>(img.modelID),
               img.fwVersion, img.build, img.lineCount);
    }
    if (rc == -6) {
        wrintf("OmbrixBootloaderClient: the header counts %u lines, the file holds %u\r\n", img.lineCount,
               img.linesCounted);
    }
    if (rc == -1 || rc == -2 || rc == -4 || rc == -5 || rc == -6) {
        wrintf("Failed to read data from update file!\r\n");
    }
    if (rc != 0) return 2;

    const OmbrixBootloader_HWInfo* info = c->boardInfo;
    // Mismatches are collected instead of returning at the first, so the log names each of them.
    int bad = 0;
    wrintf("Checking firmware info...\r\n");
    if (std::strcmp(img.release, info->fwRelease) != 0) {
        wrintf("Release mismatch! %s != %s\r\n", img.release, info->fwRelease);
        bad = 1;
    } else {
        wrintf("Release: %s OK\r\n", img.release);
    }
    if (std::strcmp(img.modelName, info->modelName) != 0) {
        wrintf("Model name mismatch! %s != %s\r\n", img.modelName, info->modelName);
        bad = 1;
    } else {
        wrintf("Model name: %s OK\r\n", img.modelName);
    }
    if (img.modelID != info->modelID) {
        wrintf("Model ID mismatch! %u != %u\r\n", static_cast<unsigned>(img.modelID),
               static_cast<unsigned>(info->modelID));
        bad = 1;
    } else {
        wrintf("Model ID: %u OK\r\n", static_cast<unsigned>(img.modelID));
    }
    if (std::strcmp(img.build, BuildName(info)) != 0) {
        wrintf("Build mismatch! %s != %s\r\n", img.build, BuildName(info));
        bad = 1;
    } else {
        wrintf("Build: %s OK\r\n", img.build);
    }
    // An image of another version than the one asked for would be installed again on
    // every heartbeat: the board would never reach the version it is told to run.
    if (img.fwVersion != c->latest) {
        wrintf("Version mismatch! %u != %u\r\n", img.fwVersion, c->latest);
        bad = 1;
    }
    if (bad != 0) return 3;
    wrintf("Firmware file is valid.\r\n");
    // The counted lines are kept for the percentage, and the two offsets bound the lines without
    // the trailer. The buffer's read address serves as the cursor: SendLine reads at it, and only
    // an acknowledged line moves it on.
    c->lineCount = img.linesCounted;
    c->linesStart = img.linesOffset;
    c->linesEnd = img.linesEnd;
    Buffer_SetReadAddress(&c->image, img.linesOffset);
    return 0;
}

// Tries the stored file first, so an image fetched earlier needs no new download. A file that
// fails is removed and fetched again, unless it has only just been downloaded.
void StateParse(Client* c) {
    const char* shared = OmbrixBootloaderClient_GetQWFPath(c, c->boardInfo);
    // The path comes back in the shared g_StringBuffer, which the next user of that buffer
    // overwrites, so it is copied before the check and the removal use it.
    char path[sizeof(g_StringBuffer)];
    snprintf(path, sizeof(path), "%s", shared);
    const u8 fresh = c->downloaded;
    // Taken once per download: on a later run the same stored file no longer counts as fresh, and
    // a failed check may then fetch it again.
    c->downloaded = 0;
    const int rc = CheckImage(c, path);
    if (rc == 0) {
        SetState(c, OmbrixBootloaderClient_State_Erase);
        return;
    }
    if (rc != 1) wrintf("Removing file and downloading it again.\r\n");
    File_Remove(path);
    Buffer_Reset(&c->image);
    // A file just fetched that fails its check would be fetched again at once, and
    // again: the next attempt waits for the error pause instead.
    if (fresh != 0) {
        wrintf("OmbrixBootloaderClient: the downloaded image failed its check\r\n");
        Fail(c, OmbrixBootloaderClient_Error_BadImage);
        return;
    }
    SetState(c, OmbrixBootloaderClient_State_DownloadFirmware);
}

void StateGetLatest(Client* c) {
    const OmbrixBootloader_HWInfo* info = c->boardInfo;
    // A target of 1 switches updates off, 0 asks for the newest version, and values from 2 name a
    // version, for which Starting skips the list request.
    if (info->fwTarget == 1) {
        wrintf("Firmware update disabled.\r\n");
        SetState(c, OmbrixBootloaderClient_State_Idle);
        return;
    }
    // The name is a folder in the URL; without it the request would go to another path.
    if (info->modelName[0] == 0) {
        wrintf("Cannot update firmware! No model name set!\r\n");
        SetState(c, OmbrixBootloaderClient_State_Idle);
        return;
    }
    SimpleHTTPClient_Config config{};
    char folderURL[sizeof(config.url)];
    // folderURL is as large as the URL field itself, so the text added below may no longer fit and
    // is checked separately. Either failure ends as an HTTP error without a request being sent.
    int rc = FormatFolderURL(c, folderURL, sizeof(folderURL));
    if (rc == 0) {
        const int n = snprintf(config.url, sizeof(config.url), "%s?json=true", folderURL);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(config.url)) rc = -1;
    }
    wrintf("Downloading firmware list from: %s\r\n", config.url);
    if (rc == 0) rc = StartRequest(c, &config, false);
    if (rc != 0) {
        wrintf("OmbrixBootloaderClient_GetLatest: SimpleHTTPClient_GET failed: %i\r\n", rc);
        Fail(c, OmbrixBootloaderClient_Error_HTTP);
        return;
    }
    SetState(c, OmbrixBootloaderClient_State_GettingLatest);
}

void StateDownload(Client* c) {
    // latest is set from the board's target in Starting or from the list callback; 0 means that
    // neither has named a version.
    if (c->latest == 0) {
        wrintf("Cannot update firmware! Unknown target version!\r\n");
        Fail(c, OmbrixBootloaderClient_Error_NoTarget);
        return;
    }
    SimpleHTTPClient_Config config{};
    char folderURL[sizeof(config.url)];
    int rc = FormatFolderURL(c, folderURL, sizeof(folderURL));
    if (rc == 0) {
        const int n = snprintf(config.url, sizeof(config.url), "%s%u.qfw", folderURL, c->latest);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(config.url)) rc = -1;
    }
    const char* path = OmbrixBootloaderClient_GetQWFPath(c, c->boardInfo);
    // The path has to fit together with its NUL, since a cut path would store the image under a
    // name that Parse does not look for.
    const size_t pathLength = strnlen(path, sizeof(config.file_path));
    if (pathLength >= sizeof(config.file_path)) {
        rc = -1;
    } else {
        memcpy(config.file_path, path, pathLength + 1);
    }
    if (rc == 0) rc = StartRequest(c, &config, true);
    if (rc != 0) {
        wrintf("OmbrixBootloaderClient_DownloadFirmware: SimpleHTTPClient_GET failed: %i\r\n", rc);
        Fail(c, OmbrixBootloaderClient_Error_HTTP);
        return;
    }
    // The download writes beside the file and renames it over once complete.
    struct stat st{};
    // The old file is removed only once the request has started, so a failed start does not cost
    // the stored image.
    if (stat(config.file_path, &st) == 0) File_Remove(config.file_path);
    SetState(c, OmbrixBootloaderClient_State_DownloadingFirmware);
}

// The header of a command to the board.
int BeginCommand(Client* c, ComMessage* out, const char* method) {
    // Emptied first because the senders add their payload after this returns; bytes left from an
    // earlier message would otherwise go out with it.
    Buffer_Reset(&out->buffer);
    if (ComMessage_SetMethodString(out, method) != 0) return -1;
    out->type = ComMessage_Type_NONE;
    out->content = ComMessage_Content_RAW;
    out->function = c->function;
    out->channel = c->channel;
    out->dst = c->destination;
    out->highSpeed = 1;
    return 0;
}

// Sends at once in Erase and, while no "Erased" has come, again after each resend pause. A resend
// keeps the state at Erasing, so Work's deadline does not move and the repeats end with its
// timeout. When the command cannot be built, the state stays as it is and the next call tries
// again.
int SendErase(Client* c, ComMessage* out, u64 now) {
    wrintf("Erasing firmware...\r\n");
    if (c->state == OmbrixBootloaderClient_State_Erasing && now < c->resendTime) {
        wrintf("Erase retry...\r\n");
        return 0;
    }
    if (BeginCommand(c, out, "Erase") != 0) return 0;
    c->resendTime = now + OmbrixBootloaderClient_ResendMS;
    SetState(c, OmbrixBootloaderClient_State_Erasing);
    wrintf("Erase command sent!\r\n");
    return 1;
}

int SendLine(Client* c, ComMessage* out, u64 now) {
    const u32 at = static_cast<u32>(Buffer_GetReadAddress(&c->image));
    // The cursor has passed the last acknowledged line. Nothing is sent now; the next call sends
    // the verify command.
    if (at >= c->linesEnd) {
        wrintf("DONE PROGRAMING\r\n");
        SetState(c, OmbrixBootloaderClient_State_Verify);
        return 0;
    }
    if (c->state == OmbrixBootloaderClient_State_Programing) {
        // The cursor moves only on "Programmed", so after the pause this sends the same line
        // again.
        if (now < c->resendTime) return 0;
        wrintf("RETRY\r\n");
    }
    const u8* data = c->image.storage;
    const u32 length = data[at];
    if (at + 1 > c->linesEnd) {
        Fail(c, OmbrixBootloaderClient_Error_NoLength);
        return 0;
    }
    // A line is one length byte and that many data bytes. A length of 16 at offset 100 ends at
    // 117, so linesEnd must be at least 117.
    if (at + 1 + length > c->linesEnd) {
        Fail(c, OmbrixBootloaderClient_Error_LineTooLong);
        return 0;
    }
    // lineIndex counts acknowledged lines, so the first line goes out with 0 and the last with
    // less than 100: after 50 of 200 lines it is 25. The test for 0 avoids a division by zero.
    c->percent = c->lineCount == 0 ? 0.0f
                                   : static_cast<float>(static_cast<double>(c->lineIndex) / c->lineCount * 100.0);
    if (BeginCommand(c, out, "Program") != 0 || Buffer_AddFloat(&out->buffer, c->percent) != 0 ||
        Buffer_AddUInt8(&out->buffer, static_cast<u8>(length)) != 0 ||
        Buffer_AddBuffer(&out->buffer, data + at + 1, length) != 0) {
        wrintf("OmbrixBootloaderClient_NextMessage: a line of %u bytes does not fit the message\r\n", length);
        // Clears the half-built message and leaves the state alone, so later calls try again until
        // Work's timeout ends the step.
        Buffer_Reset(&out->buffer);
        return 0;
    }
    c->resendTime = now + OmbrixBootloaderClient_ResendMS;
    SetState(c, OmbrixBootloaderClient_State_Programing);
    return 1;
}

int SendVerify(Client* c, ComMessage* out, u64 now) {
    if (c->state == OmbrixBootloaderClient_State_Veryfing && now < c->resendTime) return 0;
    // The trailer begins at linesEnd: four bytes start address, four bytes length, two bytes CRC.
    // The parser has put linesEnd ten bytes before the end of the image, so these reads stay
    // inside it. The values are passed on as the file states them and are not recalculated here.
    const u8* tail = c->image.storage + c->linesEnd;
    const u32 start = ReadU32(tail);
    const u32 length = ReadU32(tail + 4);
    const u16 crc = static_cast<u16>((tail[8] << 8) | tail[9]);
    wrintf("startAddress: %u, length: %u, crc: %u\r\n", start, length, static_cast<unsigned>(crc));
    if (BeginCommand(c, out, "Verify") != 0 || Buffer_AddUInt32(&out->buffer, start) != 0 ||
        Buffer_AddUInt32(&out->buffer, length) != 0 || Buffer_AddUInt16(&out->buffer, crc) != 0) {
        Buffer_Reset(&out->buffer);
        return 0;
    }
    c->resendTime = now + OmbrixBootloaderClient_ResendMS;
    SetState(c, OmbrixBootloaderClient_State_Veryfing);
    return 1;
}

// No answer ends this step. The command is repeated after each resend pause until Work's deadline
// takes the client back to Idle.
int SendReboot(Client* c, ComMessage* out, u64 now) {
    if (c->state == OmbrixBootloaderClient_State_Restarting && now < c->resendTime) return 0;
    if (BeginCommand(c, out, "Reboot") != 0) return 0;
    c->resendTime = now + OmbrixBootloaderClient_ResendMS;
    SetState(c, OmbrixBootloaderClient_State_Restarting);
    return 1;
}

void HeartbeatReceived(Client* c, ComMessage* message) {
    OmbrixBootloader_HWInfo* info = c->boardInfo;
    const int rc = OmbrixBootloader_HWInfo_Read(info, Buffer_GetReadPtr(&message->buffer), message->buffer.unread);
    if (rc != 0) {
        wrintf("OmbrixBootloaderClient_MessageReceived: heartbeat refused: %i\r\n", rc);
        return;
    }
    OmbrixBootloader_HWInfo_Print(info);
    // The board's details are refreshed by each valid heartbeat, but a run starts only from Idle,
    // so heartbeats during an update do not restart it.
    if (c->state != OmbrixBootloaderClient_State_Idle) return;
    // A board in mode 1 gets firmware whatever its target says, unless the target is 1, which
    // StateGetLatest turns away. In other modes target 0 starts a look at the list, and a target
    // from 2 starts a run only when it differs: target 12 on version 11 does, target 12 on version
    // 12 does not.
    bool start = info->mode == 1;
    if (!start && (info->fwTarget == 0 || (info->fwTarget >= 2 && info->fwTarget != info->fwVersion))) {
        wrintf("fwVersion: %u, fwTarget: %u, fwRelease: %s\r\n", info->fwVersion, info->fwTarget, info->fwRelease);
        start = true;
    }
    if (start) SetState(c, OmbrixBootloaderClient_State_Starting);
}

}  // namespace

void OmbrixBootloader_HWInfo_Print(const OmbrixBootloader_HWInfo* info) {
    if (info == nullptr) return;
    wrintf("-----------OmbrixBootloader_HWInfo_HWInfo-----------\r\n");
    // Every mode other than 2 prints as Bootloader, including the 0 that stands for an
    // out-of-range mode.
    wrintf("mode: %s\r\n", info->mode == 2 ? "Firmware" : "Bootloader");
    wrintf("modelID: %u\r\n", static_cast<unsigned>(info->modelID));
    wrintf("modelName: \"%s\"\r\n", info->modelName);
    wrintf("hwVersion: %u\r\n", static_cast<unsigned>(info->hwVersion));
    wrintf("hwBeta: %s\r\n", info->hwBeta == 1 ? "True" : "False");
    wrintf("fwVersion: %u\r\n", info->fwVersion);
    wrintf("fwTarget: %u\r\n", info->fwTarget);
    wrintf("fwRelease: %s\r\n", info->fwRelease);
    wrintf("----------------------------------------------------\r\n");
}

void OmbrixBootloader_HWInfo_Clear(OmbrixBootloader_HWInfo* info) {
    if (info != nullptr) std::memset(info, 0, sizeof(*info));
}

// Refusing a leading dot rules out "." and "..", and the slash is not among the allowed
// characters, so a name cannot leave its folder. "v1.2-rc_3" passes and "a/b" fails. Empty text
// passes too, so callers that need a name must test for that themselves.
int OmbrixBootloader_IsPlainName(const char* text) {
    if (text == nullptr || text[0] == '.') return 0;
    for (const char* p = text; *p != 0; p++) {
        const char ch = *p;
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '_' || ch == '.';
        if (!ok) return 0;
    }
    return 1;
}

int OmbrixBootloader_HWInfo_Read(OmbrixBootloader_HWInfo* info, const u8* body, u32 length) {
    if (info == nullptr || body == nullptr || length < 3 || body[0] != 1) return -1;
    // Decoding works on a copy, so a refused message leaves info unchanged. Starting from the old
    // contents also keeps the last fwTarget when the mode is not 2, because such a message is not
    // read for a target.
    OmbrixBootloader_HWInfo next = *info;
    u32 at = 1;
    next.mode = body[at++];
    next.modelID = body[at++];
    if (ReadField(body, length, &at, next.modelName, OmbrixBootloader_ModelNameMax) != 0) return -1;
    // Six bytes follow the name: hwVersion, hwBeta and the four of fwVersion. ReadField never
    // moves at past length, so the subtraction cannot wrap.
    if (length - at < 6) return -1;
    next.hwVersion = body[at++];
    next.hwBeta = body[at++] == 1 ? 1 : 0;
    next.fwVersion = ReadU32(body + at);
    at += 4;
    if (next.mode == 2) {
        if (length - at < 4) return -1;
        next.fwTarget = ReadU32(body + at);
        at += 4;
        if (ReadField(body, length, &at, next.fwRelease, OmbrixBootloader_ReleaseMax) != 0) return -1;
    } else {
        // Only mode 2 has its release read from the message; the other modes get this fixed one,
        // which selects the URL folder and the file name.
        snprintf(next.fwRelease, sizeof(next.fwRelease), "%s", "stable");
    }
    if (next.mode >= 4) next.mode = 0;
    // Both names become part of a file path and a URL.
    if ((next.modelName[0] != 0 && !OmbrixBootloader_IsPlainName(next.modelName)) ||
        !OmbrixBootloader_IsPlainName(next.fwRelease) || next.fwRelease[0] == 0) {
        return -2;
    }
    *info = next;
    return 0;
}

// Reads a 16-byte MD5, the length of everything after byte 20, and then the hashed part: compile
// time, three texts, model ID, version, build text, line count, the lines and a ten-byte trailer.
// Returns -1 for a null argument or too little data, -2 for a wrong length, -3 for a wrong hash,
// -4 for a bad header, -5 for broken lines and -6 for a wrong line count. The texts in out point
// into data, so data must outlive them.
int OmbrixBootloader_Image_Parse(const u8* data, u32 size, OmbrixBootloader_Image* out) {
    if (data == nullptr || out == nullptr) return -1;
    *out = OmbrixBootloader_Image{};
    // 24 bytes cover the hash, the length and the compile time, so the fixed reads below stay
    // inside and size - 20 cannot wrap.
    if (size < 24) return -1;
    std::memcpy(out->md5, data, 16);
    out->length = ReadU32(data + 16);
    // A file of 1020 bytes must state a length of 1000.
    if (out->length != size - 20) return -2;
    MD5Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, data + 20, out->length);
    u8 digest[16];
    MD5_Final(digest, &md5);
    if (std::memcmp(digest, out->md5, 16) != 0) return -3;
    out->compileTime = ReadU32(data + 20);
    u32 at = 24;
    out->release = ReadText(data, &at, size);
    out->modelName = out->release != nullptr ? ReadText(data, &at, size) : nullptr;
    out->swName = out->modelName != nullptr ? ReadText(data, &at, size) : nullptr;
    // Five bytes have to follow: one for the model ID and four for the version.
    if (out->swName == nullptr || size - at < 5) return -4;
    out->modelID = data[at++];
    out->fwVersion = ReadU32(data + at);
    at += 4;
    out->build = ReadText(data, &at, size);
    if (out->build == nullptr || size - at < 4) return -4;
    out->lineCount = ReadU32(data + at);
    at += 4;
    if (out->modelID == 0 || out->fwVersion == 0 || out->lineCount == 0) return -4;
    if (size - at < kTrailerBytes) return -5;
    out->linesOffset = at;
    const u32 end = size - kTrailerBytes;
    u32 lines = 0;
    while (at < end) {
        const u32 l = data[at];
        // Compared with what is left rather than by adding to at, so it cannot overflow. With 5
        // bytes left before end, a line may hold at most 4 data bytes after its length byte. The
        // lines must end exactly at the trailer.
        if (l > end - at - 1) return -5;
        at += 1 + l;
        lines++;
    }
    out->linesEnd = end;
    out->linesCounted = lines;
    out->startAddress = ReadU32(data + end);
    out->imageLength = ReadU32(data + end + 4);
    out->crc = static_cast<u16>((data[end + 8] << 8) | data[end + 9]);
    // Checked last, so that with -6 every field is filled and the caller can log both counts.
    if (lines != out->lineCount) return -6;
    return 0;
}

// Returns -2 when the folder cannot be created and -1 for a null argument or lack of memory. The
// client keeps the pointer to info and updates it from heartbeats, so info must outlive the
// client; the strings are put into the client's own buffers.
int OmbrixBootloaderClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                      const ComValue* destination, OmbrixBootloader_HWInfo* info,
                                      OmbrixBootloaderClient** out) {
    if (out == nullptr || folder == nullptr || baseURL == nullptr || info == nullptr) return -1;
    if (Folder_Create(folder) < 0) return -2;
    auto* c = static_cast<Client*>(WAllocator_Calloc(sizeof(Client)));
    if (c == nullptr) return -1;
    if (wString_Initialize(&c->folder, 16) != 0 || wString_Put(&c->folder, folder) != 0 ||
        wString_Initialize(&c->baseURL, 64) != 0 || wString_Put(&c->baseURL, baseURL) != 0 ||
        Buffer_Allocate(&c->image, 1024, 1) != 0) {
        // All three are released whichever step failed; those not reached yet are still all zero
        // from the calloc.
        wString_Dispose(&c->folder);
        wString_Dispose(&c->baseURL);
        Buffer_Free(&c->image);
        WAllocator_Free(c);
        return -1;
    }
    c->state = OmbrixBootloaderClient_State_Idle;
    c->lastState = OmbrixBootloaderClient_State_Idle;
    c->session = session;
    if (destination != nullptr) c->destination = *destination;
    ComValue_SetString(&c->function, OmbrixBootloader_Function, 0);
    ComValue_SetString(&c->channel, OmbrixBootloader_Channel, 0);
    c->boardInfo = info;
    *out = c;
    return 0;
}

int OmbrixBootloaderClient_Work(OmbrixBootloaderClient* c, u64 now) {
    if (c == nullptr) return 0;
    // Kept for the download callback, which is given no time of its own and uses it to extend the
    // deadline.
    c->nowMS = now;
    if (c->stateDeadline == 0) c->stateDeadline = now + OmbrixBootloaderClient_StateTimeoutMS;
    // The deadline counts from the first Work call that sees a new state, wherever the change was
    // made. A state that changes and returns between two calls goes unnoticed here.
    if (c->state != c->lastState) {
        c->stateDeadline = now + OmbrixBootloaderClient_StateTimeoutMS;
        c->lastState = c->state;
        // These two states alternate with every line and would flood the log.
        if (c->state != OmbrixBootloaderClient_State_Program && c->state != OmbrixBootloaderClient_State_Programing &&
            c->state >= 0 && c->state < OmbrixBootloaderClient_State_Count) {
            wrintf("OmbrixBootloaderClient_State_%s\r\n", OmbrixBootloaderClient_State_Str[c->state]);
        }
    }
    switch (c->state) {
        case OmbrixBootloaderClient_State_GetLatest:
            StateGetLatest(c);
            break;
        case OmbrixBootloaderClient_State_Starting:
            // A named version goes straight to Parse, which may find it already stored; for 0 and
            // 1 GetLatest decides.
            if (c->boardInfo->fwTarget >= 2) {
                c->latest = c->boardInfo->fwTarget;
                SetState(c, OmbrixBootloaderClient_State_Parse);
            } else {
                SetState(c, OmbrixBootloaderClient_State_GetLatest);
            }
            break;
        case OmbrixBootloaderClient_State_DownloadFirmware:
            StateDownload(c);
            break;
        case OmbrixBootloaderClient_State_Parse:
            StateParse(c);
            break;
        case OmbrixBootloaderClient_State_InitProgram:
            // Attempts add up over several runs, since only "Verified" sets the counter back. Once
            // the limit is reached the client enters SPRCHALT, which no step here leaves:
            // heartbeats start runs only from Idle.
            if (c->programAttempts < OmbrixBootloaderClient_MaxAttempts) {
                c->programAttempts++;
                c->lineIndex = 0;
                c->percent = 0;
                // Puts the cursor back to the first line, so an attempt after a fresh erase sends
                // the whole image again.
                Buffer_SetReadAddress(&c->image, c->linesStart);
                SetState(c, OmbrixBootloaderClient_State_Program);
            } else {
                wrintf("OmbrixBootloaderClient: %u programming attempts failed\r\n", c->programAttempts);
                Buffer_Reset(&c->image);
                SetState(c, OmbrixBootloaderClient_State_SPRCHALT);
            }
            break;
        case OmbrixBootloaderClient_State_Restarting:
        case OmbrixBootloaderClient_State_ERRORWAIT:
            // For these two states the deadline is the regular way out, not a failure: it is the
            // time given to the reboot and the pause after an error.
            if (now >= c->stateDeadline) SetState(c, OmbrixBootloaderClient_State_Idle);
            break;
        case OmbrixBootloaderClient_State_ERROR:
            wrintf("OmbrixBootloaderClient_State_Error: %i\r\n", static_cast<int>(c->error));
            // A request that is still running must not reach the client during a later run, so its
            // ticket is cut loose before the pause.
            Detach(c);
            SetState(c, OmbrixBootloaderClient_State_ERRORWAIT);
            break;
        case OmbrixBootloaderClient_State_GettingLatest:
        case OmbrixBootloaderClient_State_DownloadingFirmware:
        case OmbrixBootloaderClient_State_Erase:
        case OmbrixBootloaderClient_State_Erasing:
        case OmbrixBootloaderClient_State_Program:
        case OmbrixBootloaderClient_State_Programing:
        case OmbrixBootloaderClient_State_Verify:
        case OmbrixBootloaderClient_State_Veryfing:
        case OmbrixBootloaderClient_State_Restart:
            // These steps wait for the board, the server or the next NextMessage call, so only the
            // lack of progress is handled here.
            if (now >= c->stateDeadline) {
                wrintf("OmbrixBootloaderClient TIMEOUT!\r\n");
                Fail(c, OmbrixBootloaderClient_Error_Timeout);
            }
            break;
        default:
            break;
    }
    return c->state;
}

// Returns 1 when out holds a message to send and 0 when there is nothing to send; out is then not
// to be used. Each sender keeps its own resend pause, so this can be called as often as wanted.
int OmbrixBootloaderClient_NextMessage(OmbrixBootloaderClient* c, ComMessage* out, u64 now) {
    if (c == nullptr || out == nullptr) return 0;
    switch (c->state) {
        case OmbrixBootloaderClient_State_Erase:
        case OmbrixBootloaderClient_State_Erasing:
            return SendErase(c, out, now);
        case OmbrixBootloaderClient_State_Program:
        case OmbrixBootloaderClient_State_Programing:
            return SendLine(c, out, now);
        case OmbrixBootloaderClient_State_Verify:
        case OmbrixBootloaderClient_State_Veryfing:
            return SendVerify(c, out, now);
        case OmbrixBootloaderClient_State_Restart:
        case OmbrixBootloaderClient_State_Restarting:
            return SendReboot(c, out, now);
        default:
            return 0;
    }
}

int OmbrixBootloaderClient_MessageReceived(OmbrixBootloaderClient* c, ComMessage* message, u64 now) {
    if (c == nullptr || message == nullptr) return 0;
    if (wComSession_MethodIs(message, "Heartbeat") || wComSession_MethodIs(message, "HeartBeat")) {
        HeartbeatReceived(c, message);
    } else if (wComSession_MethodIs(message, "Erased")) {
        // An answer counts only while its own command is waiting for it; a late or repeated one
        // changes nothing.
        if (c->state == OmbrixBootloaderClient_State_Erasing) SetState(c, OmbrixBootloaderClient_State_InitProgram);
    } else if (wComSession_MethodIs(message, "Programmed")) {
        // A second "Programmed" that arrives before the next line has gone out is dropped here;
        // otherwise the cursor would skip a line that was never sent.
        if (c->state != OmbrixBootloaderClient_State_Programing) return 0;
        const u32 at = static_cast<u32>(Buffer_GetReadAddress(&c->image));
        if (at >= c->linesEnd) {
            Fail(c, OmbrixBootloaderClient_Error_AckNoLength);
            return 0;
        }
        // Steps over the length byte and the data: a line of 16 bytes moves the cursor by 17.
        Buffer_ForwardRead(&c->image, 1u + c->image.storage[at]);
        c->lineIndex++;
        wrintf("\rUpdating firmware %2.2f%%...\r\n", static_cast<double>(c->percent));
        // Extended here as well, because the state can pass through Program and back to Programing
        // between two Work calls, and Work would then see no change and let a long transfer time
        // out.
        c->stateDeadline = now + OmbrixBootloaderClient_StateTimeoutMS;
        SetState(c, OmbrixBootloaderClient_State_Program);
    } else if (wComSession_MethodIs(message, "Verified")) {
        if (c->state != OmbrixBootloaderClient_State_Veryfing) return 0;
        wrintf("Firmware verified\r\n");
        c->programAttempts = 0;
        SetState(c, OmbrixBootloaderClient_State_Restart);
    }
    return 0;
}

// A range test that relies on the order of the enum: the states from Erase to Restarting have to
// stay together, with the download states and the error states outside.
int OmbrixBootloaderClient_IsTransferring(const OmbrixBootloaderClient* client) {
    return client != nullptr && client->state >= OmbrixBootloaderClient_State_Erase &&
           client->state <= OmbrixBootloaderClient_State_Restarting;
}

void OmbrixBootloaderClient_Dispose(OmbrixBootloaderClient* c) {
    if (c == nullptr) return;
    wrintf("OmbrixBootloaderClient_Dispose\r\n");
    // Comes first, so that a request still running finds no client when its callback arrives. The
    // session and the board info are not owned and stay untouched.
    Detach(c);
    Buffer_Free(&c->image);
    wString_Dispose(&c->folder);
    wString_Dispose(&c->baseURL);
    WAllocator_Free(c);
}

const char* OmbrixBootloaderClient_GetQWFPath(OmbrixBootloaderClient* c, const OmbrixBootloader_HWInfo* info) {
    if (c == nullptr || info == nullptr) return "";
    // With folder "/data", model "abc", ID 7, no beta, release "stable" and latest 12, this gives
    // "/data/abc_v7_stable_stable_12.qfw". latest must be set before the call, and the result
    // lasts only until the shared buffer is used again.
    snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s/%s_v%u_%s_%s_%u.qfw", c->folder.text, info->modelName,
             static_cast<unsigned>(info->modelID), info->hwBeta == 1 ? "beta" : "stable", info->fwRelease, c->latest);
    return g_StringBuffer;
}

int OmbrixBootloaderClient_BaseURL(char* out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    const int n = snprintf(out, size, "%s/VanuController/firmware2", OTA_GetBaseURL());
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

void OmbrixBootloaderClient_GetLatest_Callback(void* user, int event, SimpleHTTPClient* http) {
    Client* c = TicketClient(user, event);
    // The client may have timed out and moved on in the meantime; the result is then dropped.
    if (c == nullptr || c->state != OmbrixBootloaderClient_State_GettingLatest) return;
    if (event == SimpleHTTPClient_Event_Progress) return;
    if (event != SimpleHTTPClient_Event_Success || http == nullptr) {
        wrintf("Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error\r\n");
        Fail(c, OmbrixBootloaderClient_Error_HTTP);
        return;
    }
    json_error_t error;
    json_t* root = json_loadb(reinterpret_cast<const char*>(Buffer_GetReadPtr(&http->response)),
                              http->response.unread, 0, &error);
    if (root == nullptr) {
        wrintf("OmbrixBootloaderClient_GetLatest_Callback: Failed to parse JSON response.\r\n");
        Fail(c, OmbrixBootloaderClient_Error_HTTP);
        return;
    }
    char* dump = json_dumps(root, JSON_COMPACT);
    if (dump != nullptr) {
        wrintf("%.1900s\r\n", dump);
        free(dump);
    }
    json_t* list = json_object_get(root, "list");
    if (!json_is_array(list)) {
        json_decref(root);
        Fail(c, OmbrixBootloaderClient_Error_NoList);
        return;
    }
    u32 best = 0;
    size_t i;
    json_t* entry;
    json_array_foreach(list, i, entry) {
        if (json_is_true(json_object_get(entry, "dir"))) continue;
        const char* name = json_string_value(json_object_get(entry, "name"));
        if (name == nullptr) continue;
        const size_t n = std::strlen(name);
        // Five characters are the least that can match: one digit and ".qfw".
        if (n < 5 || std::strcmp(name + n - 4, ".qfw") != 0) continue;
        // Decimal digits only: "%u" alone would take "+7" or " 7".
        u64 v = 0;
        size_t k = 0;
        // Stops at the first character that is not a digit or once v exceeds 32 bits, and one step
        // beyond that still fits 64 bits. "12.qfw" uses up both characters and gives 12, while
        // "12a.qfw" stops after two of three and is skipped.
        for (; k < n - 4 && name[k] >= '0' && name[k] <= '9' && v <= 0xFFFFFFFFull; k++) v = v * 10 + (name[k] - '0');
        if (k != n - 4 || v > 0xFFFFFFFFull) continue;
        // Compares numbers, not text, so 10 wins over 9 and the order of the list does not matter.
        if (v > best) best = static_cast<u32>(v);
    }
    json_decref(root);
    // Returns to Idle and not to ERROR, so the next heartbeat may ask again without the error
    // pause. A file named "0.qfw" counts as no version.
    if (best == 0) {
        wrintf("Failed to fetch latest firmware! Didnt find an update greater than zero.\r\n");
        SetState(c, OmbrixBootloaderClient_State_Idle);
        return;
    }
    c->latest = best;
    wrintf("Latest Firmware: %u\r\n", best);
    // An equal version needs no work unless the board is in mode 1. Any other version goes on,
    // even a lower one than the board runs.
    if (c->boardInfo->mode != 1 && c->boardInfo->fwVersion == best) {
        SetState(c, OmbrixBootloaderClient_State_Idle);
    } else {
        SetState(c, OmbrixBootloaderClient_State_Parse);
    }
}

void OmbrixBootloaderClient_DownloadFirmware_Callback(void* user, int event, SimpleHTTPClient* http) {
    (void)http;
    Client* c = TicketClient(user, event);
    if (c == nullptr || c->state != OmbrixBootloaderClient_State_DownloadingFirmware) return;
    if (event == SimpleHTTPClient_Event_Progress) {
        // Bytes still arrive: the step has not stalled.
        c->stateDeadline = c->nowMS + OmbrixBootloaderClient_StateTimeoutMS;
        return;
    }
    if (event == SimpleHTTPClient_Event_Success) {
        wrintf("Firmware downloaded!\r\n");
        // Tells StateParse that this file is new, so a failed check leads to the error pause
        // instead of another download.
        c->downloaded = 1;
        SetState(c, OmbrixBootloaderClient_State_Parse);
        return;
    }
    wrintf("OmbrixBootloaderClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error\r\n");
    Fail(c, OmbrixBootloaderClient_Error_HTTP);
}
