// Shared by the file-transfer client's tests.
#pragma once
#include <vector>

#include "VanuCore/cloud/dromClient.h"

// Disposes the client and the entries it leaves to their users.
inline void DisposeDromClientAndEntries() {
    if (g_DromClient == nullptr) return;
    std::vector<dromClientFile*> files;
    for (LinkedListNode* n = g_DromClient->files.head; n != nullptr; n = n->next)
        files.push_back(static_cast<dromClientFile*>(n->item));
    for (dromClientFile* f : files) dromClientFile_DisposePtr(&f);
    dromClient_Dispose();
}
