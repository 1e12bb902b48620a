/*
 * Open series live in one linked list, keyed by UUID text and shared by counting. Acquire joins an
 * existing entry or opens the file and adds one, and Release counts down and closes the entry once
 * nobody holds it. Beside the list runs an array of file descriptors, rebuilt after each change of
 * the list, which is what the stop-signal handler reads instead of walking the list. A change to
 * the list must therefore be followed by PublishDescriptors, and before the file involved is
 * closed.
 */
#include "VanuCore/data/TimeSeriesRegistry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/TimeSeries.h"

LinkedList* g_TimeSeriesRegistry = nullptr;

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The descriptors the signal handler syncs: a count and that many descriptors,
// replaced whole whenever a series opens or closes, so the handler never sees a
// list in the middle of a change.
std::atomic<int*> g_signalDescriptors{nullptr};

// Uses just calls that POSIX permits in a signal handler, so no logging and no list access. The
// signal is blocked while its handler runs, so the raise at the end stays pending until the return
// and then ends the process by the default action, with the exit status a parent expects.
void OnStopSignal(int signalNumber) {
    const int saved = errno;
    const int* set = g_signalDescriptors.load();
    if (set != nullptr) {
        // Element 0 is the count and the descriptors start at 1: two files open on 5 and 7 give
        // {2, 5, 7}.
        for (int i = 1; i <= set[0]; i++) fsync(set[i]);
    }
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signalNumber, &standard, nullptr);
    errno = saved;
    raise(signalNumber);
}

// Reads entry->series of each listed entry, so an entry must have its series set before this is
// called. An empty or null list publishes {0}.
void PublishDescriptors() {
    int count = 0;
    if (g_TimeSeriesRegistry != nullptr) count = g_TimeSeriesRegistry->count;
    auto* set = static_cast<int*>(WAllocator_Alloc(sizeof(int) * (size_t)(count + 1)));
    if (set == nullptr) return;  // the previous set stays: a stale descriptor only fails its fsync
    int n = 0;
    if (g_TimeSeriesRegistry != nullptr) {
        for (LinkedListNode* node = g_TimeSeriesRegistry->head; node != nullptr; node = node->next) {
            const auto* entry = static_cast<TimeSeriesRegistry_Entry*>(node->item);
            const int fd = TimeSeries_GetDescriptor(entry->series);
            // A series without an open file reports -1 and is left out, so n can end below the
            // entry count; the stored count is n.
            if (fd >= 0 && n < count) set[1 + n++] = fd;
        }
    }
    set[0] = n;
    // Single thread: the handler runs to its end before the old set is freed here.
    WAllocator_Free(g_signalDescriptors.exchange(set));
}

// Each stop signal whose action is `from` gets `to` (empty mask, no flags).
void ReplaceHandlers(void (*from)(int), void (*to)(int)) {
    for (int signalNumber : kSignals) {
        struct sigaction current = {};
        if (sigaction(signalNumber, nullptr, &current) != 0) continue;
        // With SA_SIGINFO the handler sits in another member than sa_handler, so the comparison
        // would be meaningless. A signal that is ignored, such as SIGHUP under nohup, or that has
        // a handler from elsewhere keeps its action.
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != from) continue;
        struct sigaction next = {};
        next.sa_handler = to;
        sigemptyset(&next.sa_mask);
        sigaction(signalNumber, &next, nullptr);
    }
}

// A null registry or null text simply finds nothing, so Release, Find and HasWriter can be called
// before initialization.
TimeSeriesRegistry_Entry* FindEntry(const char* uuidText) {
    if (g_TimeSeriesRegistry == nullptr || uuidText == nullptr) return nullptr;
    for (LinkedListNode* node = g_TimeSeriesRegistry->head; node != nullptr; node = node->next) {
        auto* entry = static_cast<TimeSeriesRegistry_Entry*>(node->item);
        if (strcmp(entry->id.text, uuidText) == 0) return entry;
    }
    return nullptr;
}

// Entries match by text: only the lower-case UUID text itself names a series, so
// that one file never gets two entries (and two writers) under different spellings.
bool CanonicalText(const char* uuidText) {
    uuid id;
    // Text with upper-case digits parses, but differs from the lower-case id.text and is refused.
    return uuid_Validate(uuidText) == 1 && uuid_Parse(&id, uuidText) == 0 && strcmp(id.text, uuidText) == 0;
}

// A reader must never make a file: true when one with at least a header is there.
bool HasSeriesFile(const char* uuidText) {
    uuid id;
    if (uuid_Parse(&id, uuidText) != 0) return false;
    char path[64];
    snprintf(path, sizeof path, "TS/%s.ts", id.text);
    struct stat status = {};
    if (stat(Folder_GetFullPath(path), &status) != 0) return false;
    // A file of 51 bytes counts as absent and one of 52 as present; whether the header is good is
    // left to the opening.
    return S_ISREG(status.st_mode) && (u64)status.st_size >= TimeSeries_HeaderSize;
}

// The order matters: the entry leaves the list and a set without its descriptor is published while
// the file is still open, and only then is the series disposed. The handler thus has no closed
// descriptor in its set.
void CloseEntry(TimeSeriesRegistry_Entry* entry) {
    LinkedList_Remove(g_TimeSeriesRegistry, entry);
    PublishDescriptors();
    TimeSeries_DisposePtr(&entry->series);
    WAllocator_Free(entry);
}

}  // namespace

// Acquire calls this too, so an explicit call beforehand is optional. A set is published before
// the handlers are installed.
int TimeSeriesRegistry_Initialize() {
    if (g_TimeSeriesRegistry != nullptr) return 1;
    auto* list = static_cast<LinkedList*>(WAllocator_Alloc(sizeof(LinkedList)));
    if (list == nullptr) return -1;
    LinkedList_Initialize(list);
    g_TimeSeriesRegistry = list;
    PublishDescriptors();
    ReplaceHandlers(SIG_DFL, OnStopSignal);
    wrintf("TimeSeriesRegistry: Initialized\r\n");
    return 0;
}

// An open entry is looked up first, so the text check and the file check are paid only on a first
// opening.
int TimeSeriesRegistry_Acquire(const char* uuidText, int writer, TimeSeries** out) {
    if (uuidText == nullptr || out == nullptr) return -3;
    const bool asWriter = writer == 1;
    if (TimeSeriesRegistry_Initialize() < 0) return -2;
    TimeSeriesRegistry_Entry* entry = FindEntry(uuidText);
    if (entry != nullptr) {
        if (asWriter) {
            if (entry->writer) {
                wrintf("TimeSeriesRegistry: Writer already exists for %s\r\n", uuidText);
                return -1;
            }
            entry->writer = 1;
        } else {
            entry->readers++;
        }
        *out = entry->series;
        return 0;
    }

    if (!CanonicalText(uuidText)) {
        if (!asWriter) return -4;
        wrintf("TimeSeriesRegistry: Failed to open TimeSeries %s: %i\r\n", uuidText, -2);
        return -2;
    }
    // Has to come before TimeSeries_InitializePtr, which would make the missing file.
    if (!asWriter && !HasSeriesFile(uuidText)) {
        *out = nullptr;
        return -4;
    }
    TimeSeries* series = nullptr;
    const int opened = TimeSeries_InitializePtr(uuidText, &series);
    if (opened < 0) {
        wrintf("TimeSeriesRegistry: Failed to open TimeSeries %s: %i\r\n", uuidText, opened);
        return -2;
    }
    // Catches a file that was removed or emptied between the check above and the opening.
    if (opened == 1 && !asWriter) {
        TimeSeries_DisposePtr(&series);
        *out = nullptr;
        return -4;
    }
    entry = static_cast<TimeSeriesRegistry_Entry*>(WAllocator_Alloc(sizeof(TimeSeriesRegistry_Entry)));
    if (entry == nullptr || LinkedList_AddLast(g_TimeSeriesRegistry, entry) != 0) {
        WAllocator_Free(entry);
        TimeSeries_DisposePtr(&series);
        return -2;
    }
    // The entry is already in the list but unfilled, so its fields must be set before
    // PublishDescriptors walks over it.
    entry->series = series;
    entry->id = series->id;
    entry->readers = asWriter ? 0 : 1;
    entry->writer = asWriter ? 1 : 0;
    PublishDescriptors();
    *out = series;
    return opened;
}

// The writer argument must match the one given to Acquire, since only counts are kept and not who
// holds them.
int TimeSeriesRegistry_Release(const char* uuidText, int writer) {
    TimeSeriesRegistry_Entry* entry = FindEntry(uuidText);
    if (entry == nullptr) {
        wrintf("TimeSeriesRegistry: Release for unknown UUID %s\r\n", uuidText != nullptr ? uuidText : "(null)");
        return -1;
    }
    if (writer == 1) {
        if (!entry->writer) {
            wrintf("TimeSeriesRegistry: Release writer but no writer exists for %s\r\n", uuidText);
            return -2;
        }
        entry->writer = 0;
    } else {
        if (entry->readers <= 0) {
            wrintf("TimeSeriesRegistry: Release reader but readerCount is 0 for %s\r\n", uuidText);
            return -3;
        }
        entry->readers--;
    }
    // With one writer and two readers it takes three releases to get here. After the close,
    // pointers handed out by Acquire are dangling.
    if (!entry->writer && entry->readers == 0) {
        wrintf("TimeSeriesRegistry: Closing TimeSeries %s (no references)\r\n", uuidText);
        CloseEntry(entry);
    }
    return 0;
}

// Takes no reference: the pointer lasts only until the holders' last release.
int TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** out) {
    TimeSeriesRegistry_Entry* entry = FindEntry(uuidText);
    if (entry == nullptr) return 1;
    if (out != nullptr) *out = entry->series;
    return 0;
}

int TimeSeriesRegistry_HasWriter(const char* uuidText) {
    const TimeSeriesRegistry_Entry* entry = FindEntry(uuidText);
    return entry != nullptr && entry->writer ? 1 : 0;
}

void TimeSeriesRegistry_FlushAll() {
    if (g_TimeSeriesRegistry == nullptr) return;
    for (LinkedListNode* node = g_TimeSeriesRegistry->head; node != nullptr; node = node->next) {
        auto* entry = static_cast<TimeSeriesRegistry_Entry*>(node->item);
        FileEEPROM_Flush(&entry->series->storage);
    }
}

void TimeSeriesRegistry_Dispose() {
    if (g_TimeSeriesRegistry == nullptr) return;
    // CloseEntry removes the head, so the loop reads the head anew each time instead of stepping
    // from a removed node.
    while (g_TimeSeriesRegistry->head != nullptr) {
        auto* entry = static_cast<TimeSeriesRegistry_Entry*>(g_TimeSeriesRegistry->head->item);
        wrintf("TimeSeriesRegistry: Dangling entry for %s at shutdown (writer=%i, readers=%i)\r\n", entry->id.text,
               (int)entry->writer, entry->readers);
        CloseEntry(entry);
    }
    // The handlers go first, then the list, and last the descriptor set, which is swapped for null
    // before it is freed.
    ReplaceHandlers(OnStopSignal, SIG_DFL);
    LinkedList_Dispose(g_TimeSeriesRegistry);
    WAllocator_Free(g_TimeSeriesRegistry);
    g_TimeSeriesRegistry = nullptr;
    WAllocator_Free(g_signalDescriptors.exchange(nullptr));
    wrintf("TimeSeriesRegistry: Disposed\r\n");
}
