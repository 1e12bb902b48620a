// The board link's hookup of the bootloader client, kept in one place: without the
// client's module the link runs as if the client could not be created.

#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/Hardware.h"

#if HARDWARE_WITH_BOOTLOADER

// Builds the base URL, creates the client for the session and stores it last, so a failed creation
// leaves the bootloader field as it was. The functions below take a null field to mean no client
// and then do nothing.
int Hardware_BootloaderCreate(Hardware* hardware) {
    char base[1100];  // the base URL setting is at most 511 characters
    if (OmbrixBootloaderClient_BaseURL(base, sizeof(base)) != 0) return -1;
    OmbrixBootloaderClient* client = nullptr;
    const int rc = OmbrixBootloaderClient_Initialize(Hardware_FirmwareFolder, base, hardware->session, nullptr,
                                                     &hardware->boardInfo, &client);
    // A zero result with a null client counts as a failure too and becomes -1, so a 0 from here
    // means that the field holds a client.
    if (rc != 0 || client == nullptr) {
        wrintf("Hardware: OmbrixBootloaderClient_Initialize: %i\r\n", rc);
        return rc != 0 ? rc : -1;
    }
    hardware->bootloader = client;
    return 0;
}

void Hardware_BootloaderWork(Hardware* hardware, u64 nowMS) {
    if (hardware->bootloader != nullptr) OmbrixBootloaderClient_Work(hardware->bootloader, nowMS);
}

int Hardware_BootloaderBusy(const Hardware* hardware) {
    if (hardware->bootloader == nullptr) return 0;
    // An answer of exactly 1 counts as busy; another value, such as a negative one, becomes 0.
    return OmbrixBootloaderClient_IsTransferring(hardware->bootloader) == 1 ? 1 : 0;
}

int Hardware_BootloaderNextMessage(Hardware* hardware, ComMessage* out, u64 nowMS) {
    if (hardware->bootloader == nullptr) return 0;
    return OmbrixBootloaderClient_NextMessage(hardware->bootloader, out, nowMS) == 1 ? 1 : 0;
}

// The 1 says that a client was handed the message, whatever it made of it; 0 tells the caller that
// there was no client to take it.
int Hardware_BootloaderMessageReceived(Hardware* hardware, ComMessage* message, u64 nowMS) {
    if (hardware->bootloader == nullptr) return 0;
    OmbrixBootloaderClient_MessageReceived(hardware->bootloader, message, nowMS);
    return 1;
}

void Hardware_BootloaderDispose(Hardware* hardware) {
    if (hardware->bootloader == nullptr) return;
    OmbrixBootloaderClient_Dispose(hardware->bootloader);
    // The null makes a second dispose return early and keeps the other functions off the disposed
    // client.
    hardware->bootloader = nullptr;
}

#else

int Hardware_BootloaderCreate(Hardware* hardware) {
    hardware->bootloader = nullptr;
    return -1;
}
void Hardware_BootloaderWork(Hardware*, u64) {}
int Hardware_BootloaderBusy(const Hardware*) { return 0; }
int Hardware_BootloaderNextMessage(Hardware*, ComMessage*, u64) { return 0; }
int Hardware_BootloaderMessageReceived(Hardware*, ComMessage*, u64) { return 0; }
void Hardware_BootloaderDispose(Hardware* hardware) { hardware->bootloader = nullptr; }

#endif
