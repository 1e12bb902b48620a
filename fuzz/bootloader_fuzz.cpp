// The board's bootloader traffic and firmware image files. The first byte picks
// what the rest is:
//   0: a firmware image file: parsed; what parses must have its lines exactly
//      between the header and the last ten bytes, as many as the header says;
//   1: a heartbeat body: what is taken holds plain names and a mode below 4;
//   2: a board's answers to a client streaming a small valid image: records of
//      u8 method (0 Erased, 1 Programmed, 2 Verified, 3 Heartbeat, else a name
//      from the input), u8 time step in 100 ms, u8 body length, the body; the
//      client's commands are read back and their layouts checked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VanuCore/hardware/OmbrixBootloaderClient.h"
#include "fuzz/FuzzKit.h"
#include "tests/hardware/BootloaderKit.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "bootloader: %s\n", what);
    abort();
}

void Image(const u8* data, size_t size) {
    OmbrixBootloader_Image img{};
    if (OmbrixBootloader_Image_Parse(data, static_cast<u32>(size), &img) != 0) return;
    if (img.linesEnd != size - 10 || img.linesOffset > img.linesEnd) Fail("lines outside their place");
    if (img.linesCounted != img.lineCount || img.lineCount == 0) Fail("line count taken from the header alone");
    u32 at = img.linesOffset, n = 0;
    while (at < img.linesEnd) {
        at += 1u + data[at];
        n++;
    }
    if (at != img.linesEnd || n != img.lineCount) Fail("lines do not end at the trailer");
    for (const char* t : {img.release, img.modelName, img.swName, img.build}) {
        if (t == nullptr || t < reinterpret_cast<const char*>(data) ||
            t + strlen(t) >= reinterpret_cast<const char*>(data) + size) {
            Fail("a text outside the image");
        }
    }
}

void Heartbeat(const u8* data, size_t size) {
    OmbrixBootloader_HWInfo info{};
    snprintf(info.fwRelease, sizeof(info.fwRelease), "develop");
    if (OmbrixBootloader_HWInfo_Read(&info, data, static_cast<u32>(size)) != 0) return;
    if (info.mode >= 4) Fail("mode of 4 or more kept");
    if (memchr(info.modelName, 0, sizeof(info.modelName)) == nullptr) Fail("model name unterminated");
    if (info.modelName[0] != 0 && !OmbrixBootloader_IsPlainName(info.modelName)) Fail("model name not plain");
    if (!OmbrixBootloader_IsPlainName(info.fwRelease)) Fail("release not plain");
}

void Stream(const u8* data, size_t size) {
    static bool placed = false;
    bootkit::ImageSpec spec;
    spec.lines = bootkit::NumberedLines(6, 12);
    const bootkit::Bytes image = bootkit::BuildImage(spec);
    if (!placed) {
        FuzzKit_WorkFolder();
        system("mkdir -p HW");
        FILE* f = fopen("HW/IOB_v3_stable_develop_12.qfw", "wb");
        if (f == nullptr) Fail("image not written");
        fwrite(image.data(), 1, image.size(), f);
        fclose(f);
        placed = true;
    }
    OmbrixBootloader_HWInfo info{};
    OmbrixBootloaderClient* client = nullptr;
    if (OmbrixBootloaderClient_Initialize("HW", "https://127.0.0.1:1/f", nullptr, nullptr, &info, &client) != 0) {
        Fail("no client");
    }
    // Start with a fixed version, so the image in the folder is taken without HTTP.
    bootkit::Heartbeat h;
    h.fwTarget = 12;
    {
        bootkit::BoardMessage m("Heartbeat", bootkit::HeartbeatBody(h));
        OmbrixBootloaderClient_MessageReceived(client, &m.m, 1000);
    }
    u64 now = 1000;
    size_t at = 0;
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
    while (at + 3 <= size) {
        const u8 kind = data[at], step = data[at + 1], n = data[at + 2];
        at += 3;
        const size_t take = n < size - at ? n : size - at;
        const bootkit::Bytes body(data + at, data + at + take);
        at += take;
        now += 100ull * step;
        OmbrixBootloaderClient_Work(client, now);
        // Never reach the network from here: no state that starts a request.
        if (client->state == OmbrixBootloaderClient_State_GetLatest ||
            client->state == OmbrixBootloaderClient_State_DownloadFirmware) {
            break;
        }
        if (OmbrixBootloaderClient_NextMessage(client, &out, now) == 1) {
            bootkit::BootloaderPeer peer;
            peer.Handle(&out);
            if (!peer.wellFormed) Fail("a command with the wrong layout");
            if (!peer.received.empty() && peer.received[0].method == "Program" &&
                peer.received[0].line.size() != 12) {
                Fail("a line that is not the image's");
            }
        }
        const char* names[] = {"Erased", "Programmed", "Verified", "Heartbeat"};
        std::string method = kind < 4 ? names[kind] : std::string(body.begin(), body.end()).substr(0, 20);
        bootkit::BoardMessage m(method.c_str(), body);
        OmbrixBootloaderClient_MessageReceived(client, &m.m, now);
        if (client->lineIndex > client->lineCount) Fail("more lines confirmed than the image holds");
    }
    ComMessage_Dispose(&out);
    OmbrixBootloaderClient_Dispose(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        FuzzKit_Quiet();
        FuzzKit_Clock();
        ready = true;
    }
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0:
            Image(data + 1, size - 1);
            break;
        case 1:
            Heartbeat(data + 1, size - 1);
            break;
        default:
            Stream(data + 1, size - 1);
            break;
    }
    return 0;
}
