/*
 * Drives libcurl transfers from one worker task: each turn runs curl_multi_perform, then turns
 * finished transfers and passed deadlines into callbacks. Starting a handle puts it in both the
 * multi handle and the active list and wakes the task, which suspends itself once nothing is left
 * to run. Initialisation has to come first, and a started handle must be stopped before it is
 * disposed, since the list and the multi handle still point at it. All of this shares g_CurlGlobal
 * without a lock.
 */
#include "VanuCore/net/CurlGlobal.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

CurlGlobal g_CurlGlobal = {};

namespace {

constexpr u64 kSuspendUntilResumed = 0;

bool IsActive(CurlGlobal_Handle* handle) { return LinkedList_IndexOf(&g_CurlGlobal.active, handle) >= 0; }

// The process's open descriptors, sorted; empty when /proc cannot be read.
std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    // The listing contains the descriptor that opendir itself uses; it is closed before the
    // return, so it must not be reported.
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        // Drops "." and "..", which atoi would turn into 0, the standard input.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Older libcurl (7.88 among them) opens the multi handle's wake-up pair without close-on-exec,
// and so do its transfer sockets: children must not inherit them.
void MarkNewCloseOnExec(const std::vector<int>& before) {
    for (int fd : OpenDescriptors()) {
        // With 0, 1, 2 before and 0, 1, 2, 5, 6 now, only 5 and 6 get the flag. The search relies
        // on the sorting done by OpenDescriptors.
        if (std::binary_search(before.begin(), before.end(), fd)) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

int MarkSocketCloseOnExec(void*, curl_socket_t fd, curlsocktype) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

}  // namespace

int CurlGlobal_Initialize() {
    CurlGlobal* g = &g_CurlGlobal;
    if (g->initialized) return 1;
    memset(g, 0, sizeof(*g));
    g->task = StateMachineWorker_CreateTask(g, CurlGlobal_Work, "CurlGlobal", "");
    if (g->task == nullptr) return -1;
    CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        wrintf("CurlGlobal_Initialize: curl_global_init: %i\r\n", static_cast<int>(code));
        StateMachineWorker_DeleteTask(g->task);
        g->task = nullptr;
        return -3;
    }
    // Taken directly before curl_multi_init, so that the difference afterwards is what that call
    // opened.
    const std::vector<int> before = OpenDescriptors();
    g->multi = curl_multi_init();
    MarkNewCloseOnExec(before);
    if (g->multi == nullptr) {
        StateMachineWorker_DeleteTask(g->task);
        g->task = nullptr;
        curl_global_cleanup();
        return -2;
    }
    g->running = 0;
    LinkedList_Initialize(&g->active);
    // Set last: until then CurlGlobal_Work returns at once and CurlGlobal_StartHandle refuses.
    g->initialized = 1;
    return 0;
}

void CurlGlobal_Dispose() {
    CurlGlobal* g = &g_CurlGlobal;
    if (!g->initialized) return;
    // Handles still listed are not freed here; they belong to those who made them.
    LinkedList_Dispose(&g->active);
    if (g->multi != nullptr) curl_multi_cleanup(g->multi);
    if (g->task != nullptr) StateMachineWorker_DeleteTask(g->task);
    curl_global_cleanup();
    memset(g, 0, sizeof(*g));
}

CurlGlobal_Handle* CurlGlobal_NewHandle() {
    auto* h = static_cast<CurlGlobal_Handle*>(WAllocator_Calloc(sizeof(CurlGlobal_Handle)));
    if (h == nullptr) return nullptr;
    h->easy = curl_easy_init();
    if (h->easy == nullptr) {
        WAllocator_Free(h);
        return nullptr;
    }
    curl_easy_setopt(h->easy, CURLOPT_SOCKOPTFUNCTION, MarkSocketCloseOnExec);
    return h;
}

int CurlGlobal_StartHandle(CurlGlobal_Handle* handle, u64 timeoutMS, void* user, CurlGlobal_Callback callback) {
    CurlGlobal* g = &g_CurlGlobal;
    if (handle == nullptr || !g->initialized) return -1;
    CURLMcode code = curl_multi_add_handle(g->multi, handle->easy);
    if (code != CURLM_OK) {
        wrintf("curl_multi_add_handle: %i\r\n", static_cast<int>(code));
        return -1;
    }
    handle->timeout = timeoutMS;
    handle->user = user;
    handle->callback = callback;
    // Needs the timeout stored above: 5000 at monotonic time 20000 gives the deadline 25000. A
    // timeout of 0 is reported as passed on the next turn.
    CurlGlobal_ResetHandleTimeout(handle);
    if (LinkedList_AddLast(&g->active, handle) != 0) {
        // Undoes the add, so a handle is in both the multi handle and the list or in neither.
        curl_multi_remove_handle(g->multi, handle->easy);
        wrintf("CurlGlobal_StartHandle: no memory\r\n");
        return -1;
    }
    // An idle task has suspended itself and would not drive the new transfer without this.
    StateMachineWorker_ResumeTask(g->task);
    return 0;
}

void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* handle) {
    if (handle != nullptr) handle->deadline = SystemMonotonicMS() + handle->timeout;
}

int CurlGlobal_StopHandle(CurlGlobal_Handle* handle) {
    CurlGlobal* g = &g_CurlGlobal;
    if (handle == nullptr || !g->initialized) return CURLM_BAD_HANDLE;
    // Leaving the list is what makes a running CurlGlobal_Work pass skip this handle, so a
    // callback may stop its own handle or another.
    LinkedList_Remove(&g->active, handle);
    return curl_multi_remove_handle(g->multi, handle->easy);
}

void CurlGlobal_DisposeHandle(CurlGlobal_Handle* handle) {
    if (handle == nullptr) return;
    if (handle->easy != nullptr) curl_easy_cleanup(handle->easy);
    WAllocator_Free(handle);
}

void CurlGlobal_Work(StateMachineTask* task, u64 nowMS) {
    CurlGlobal* g = &g_CurlGlobal;
    if (!g->initialized) return;
    curl_multi_perform(g->multi, &g->running);
    int left = 0;
    // Takes at most one message per turn; further ones stay queued in libcurl for later turns.
    CURLMsg* message = curl_multi_info_read(g->multi, &left);

    // A callback may stop handles: walk a copy and skip those that left the list.
    std::vector<CurlGlobal_Handle*> handles;
    handles.reserve(static_cast<size_t>(g->active.count));
    for (LinkedListNode* n = g->active.head; n != nullptr; n = n->next)
        handles.push_back(static_cast<CurlGlobal_Handle*>(n->item));
    for (CurlGlobal_Handle* h : handles) {
        // Asked before h is dereferenced, because an earlier callback may have stopped and freed
        // it.
        if (!IsActive(h)) continue;
        // The deadline wins when a transfer also finishes in this turn: the callback then gets 1,
        // not 0.
        if (nowMS >= h->deadline) {
            if (h->callback != nullptr) h->callback(h->user, 1);
        } else if (message != nullptr && message->easy_handle == h->easy) {
            // Copied out before the callback runs: stopping the handle there invalidates what
            // message points to.
            const bool done = message->msg == CURLMSG_DONE;
            message = nullptr;  // used either way
            if (done && h->callback != nullptr) h->callback(h->user, 0);
        }
    }

    // running dates from before the callbacks, so a transfer stopped by its time-out callback
    // still counts and the task takes one more turn before it sleeps.
    if (g->active.count == 0 && g->running == 0) StateMachineWorker_SuspendTask(task, kSuspendUntilResumed);
}
