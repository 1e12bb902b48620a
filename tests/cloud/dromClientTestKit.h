// Shared by the file-transfer client's tests.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "VanuCore/cloud/dromClient.h"

// Disposes the client and the entries it leaves to their users. Disposing an entry
// clears its handles, which live in the test body: one still attached here belongs
// to a body that has returned, so it is reported and let go of without a write into
// its dead stack slot (that write had clobbered saved registers on s390x).
inline void DisposeDromClientAndEntries() {
    if (g_DromClient == nullptr) return;
    std::vector<dromClientFile*> files;
    for (LinkedListNode* n = g_DromClient->files.head; n != nullptr; n = n->next)
        files.push_back(static_cast<dromClientFile*>(n->item));
    for (dromClientFile* f : files) {
        if (f->handles.count != 0) {
            ADD_FAILURE() << "\"" << f->path.text << "\" is still held by " << f->handles.count
                          << " handle(s) of the finished test";
            LinkedList_Clear(&f->handles);
        }
        dromClientFile_DisposePtr(&f);
    }
    dromClient_Dispose();
}
