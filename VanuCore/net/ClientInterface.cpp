/*
 * Tears down a transport once; a repeated call finds the handle cleared.
 */
#include "VanuCore/net/ClientInterface.h"

void ClientInterface_Dispose(ClientInterface* ci) {
    if (ci == nullptr) return;
    if (ci->handle != nullptr && ci->dispose != nullptr) ci->dispose(&ci->handle);
    *ci = ClientInterface{};
}
