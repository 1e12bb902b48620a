// The shell over HWFS: one command line at a time, answers on standard output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VanuCore/hardware/HWFS.h"

namespace {

// A path relative to the current directory becomes absolute.
std::string Resolve(HWFS_GUI* gui, const char* path) {
    // An absolute path is returned untouched, so the current directory matters for relative paths
    // alone.
    if (path[0] == '/') return path;
    const char* here = HWFS_GetPath(gui->hwfs, gui->directory);
    std::string base = here != nullptr ? here : "/";
    // Only the whole word ".." goes up; in a longer path the dots are passed on as written. From
    // "/a/b" the last slash is at 2 and "/a" remains; from "/a" it is at 0, and from "/" too, so
    // the answer is "/".
    if (strcmp(path, "..") == 0) {
        const size_t cut = base.find_last_of('/');
        return cut == 0 || cut == std::string::npos ? "/" : base.substr(0, cut);
    }
    // The root already ends in a slash: "/" and "x" give "/x", while "/a" needs one added to give
    // "/a/x".
    if (base.back() != '/') base += '/';
    return base + path;
}

// Reads errno, so it has to run right after the call that failed, before another call can change
// it. The fixed -1 lets a command return the result directly.
int Failed(const char* what) {
    printf("%s: %s\n", what, HWFS_Error_String(errno));
    return -1;
}

// Base 0 lets the text choose its notation: "16", "0x10" and "020" all give 16. The upper limit
// keeps the later casts to u32 from losing bits where unsigned long has 64. The output is written
// even when the answer is false.
bool ParseNumber(const char* text, unsigned long* out) {
    char* end = nullptr;
    // strtoul reports overflow through errno and leaves it alone on success, so an older error has
    // to be cleared first.
    errno = 0;
    *out = strtoul(text, &end, 0);
    // Empty text would pass the other tests as 0, hence the check of the first character; the
    // check of the end refuses trailing characters such as "12x".
    return text[0] != '\0' && end != nullptr && *end == '\0' && errno == 0 && *out <= 0xFFFFFFFFul;
}

int NeedFile(HWFS_GUI* gui) {
    if (gui->file >= 0) return 0;
    printf("No file open\n");
    return -1;
}

}  // namespace

// The root stays open as the current directory until cd, format or dispose replaces it. On failure
// the negative handle stays in the struct, which HWFS_GUI_Dispose checks for.
int HWFS_NewGUI(HWFS* hwfs, HWFS_GUI* gui) {
    if (gui == nullptr) return -1;
    gui->hwfs = hwfs;
    gui->file = -1;
    gui->directory = HWFS_Open(hwfs, "/", "d");
    if (gui->directory < 0) {
        errno = HWFS_RootNotFound;
        return -1;
    }
    return 0;
}

// Quotes group blanks and are not stored: a"b c"d becomes the one word ab cd, and "" gives an
// empty word. An open quote runs to the end of the line. Words beyond HWFS_GUI_MaxWords are
// ignored.
int HWFS_GUI_ParseWords(const char* line, char words[HWFS_GUI_MaxWords][HWFS_GUI_WordMax]) {
    int count = 0;
    const char* p = line != nullptr ? line : "";
    while (*p != '\0' && count < HWFS_GUI_MaxWords) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        if (*p == '\0') break;
        size_t n = 0;
        bool quoted = false;
        while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n'))) {
            if (*p == '"') {
                quoted = !quoted;
            } else if (n + 1 < HWFS_GUI_WordMax) {
                words[count][n++] = *p;
            }
            p++;
        }
        words[count][n] = '\0';
        count++;
    }
    return count;
}

// Returns 1 to end the shell, 0 for success or a blank line, -1 after a failure.
int HWFS_GUI_RunCommand(HWFS_GUI* gui, const char* line) {
    if (gui == nullptr || gui->hwfs == nullptr) return -1;
    char w[HWFS_GUI_MaxWords][HWFS_GUI_WordMax];
    const int n = HWFS_GUI_ParseWords(line, w);
    // Just the first n words are filled in, so a command checks n before it reads w[1] or w[2].
    if (n == 0) return 0;
    const char* command = w[0];
    HWFS* fs = gui->hwfs;
    unsigned long a = 0;
    unsigned long b = 0;
    if (strcmp(command, "q") == 0 || strcmp(command, "quit") == 0 || strcmp(command, "exit") == 0) return 1;
    if (strcmp(command, "format") == 0) {
        if (HWFS_Format(fs) != 0) return Failed("format");
        gui->file = -1;
        gui->directory = HWFS_Open(fs, "/", "d");
        return gui->directory >= 0 ? 0 : Failed("format");
    }
    if (strcmp(command, "ls") == 0) return HWFS_LS(fs, gui->directory) == 0 ? 0 : Failed("ls");
    if (strcmp(command, "directory") == 0) {
        const char* path = HWFS_GetPath(fs, gui->directory);
        printf("%s\n", path != nullptr ? path : "?");
        return 0;
    }
    if (strcmp(command, "free") == 0) {
        printf("Free blocks: %i\n", HardwareMemory_CountFreeBlocks(fs->memory));
        return 0;
    }
    if (strcmp(command, "cd") == 0 || strcmp(command, "mkdir") == 0 || strcmp(command, "open") == 0) {
        if (n < 2) {
            printf("%s: a path is missing\n", command);
            return -1;
        }
        const std::string path = Resolve(gui, w[1]);
        if (strcmp(command, "mkdir") == 0) return HWFS_MakeDir(fs, path.c_str()) == 0 ? 0 : Failed("mkdir");
        if (strcmp(command, "cd") == 0) {
            // The new directory is opened before the old one is closed, so a failed cd leaves the
            // current directory as it was. The open command treats its file the same way.
            const int h = HWFS_Open(fs, path.c_str(), "d");
            if (h < 0) return Failed("cd");
            HWFS_Close(fs, gui->directory);
            gui->directory = h;
            return 0;
        }
        const int h = HWFS_Open(fs, path.c_str(), n >= 3 ? w[2] : "r");
        if (h < 0) return Failed("open");
        if (gui->file >= 0) HWFS_Close(fs, gui->file);
        gui->file = h;
        return 0;
    }
    // The rest works on the open file.
    const bool known = strcmp(command, "write") == 0 || strcmp(command, "read") == 0 || strcmp(command, "seek") == 0 ||
                       strcmp(command, "fill") == 0 || strcmp(command, "offset") == 0 ||
                       strcmp(command, "size") == 0 || strcmp(command, "block") == 0 ||
                       strcmp(command, "delete") == 0 || strcmp(command, "file") == 0 || strcmp(command, "close") == 0;
    // Tested before the open file, so a mistyped command is reported as unknown and not as "No
    // file open".
    if (!known) {
        printf("Unknown command \"%s\"\n", command);
        return -1;
    }
    if (NeedFile(gui) != 0) return -1;
    const int h = gui->file;
    if (strcmp(command, "write") == 0) {
        const char* text = n >= 2 ? w[1] : "";
        return HWFS_Write(fs, h, text, static_cast<u32>(strlen(text))) == 0 ? 0 : Failed("write");
    }
    if (strcmp(command, "read") == 0) {
        if (n >= 2 && !ParseNumber(w[1], &a)) return Failed("read");
        const i64 size = HWFS_GetSize(fs, h);
        const i64 offset = HWFS_GetOffset(fs, h);
        // Without a count the rest of the file is read, for example 30 bytes at offset 70 of 100;
        // at or past the end it is 0. The next line caps it to fit the buffer.
        u32 count = n >= 2 ? static_cast<u32>(a) : static_cast<u32>(size > offset ? size - offset : 0);
        if (count > HWFS_BufferSize - 1) count = HWFS_BufferSize - 1;
        u8 data[HWFS_BufferSize];
        const int got = HWFS_Read(fs, h, data, count);
        if (got < 0) return Failed("read");
        printf("Read %i bytes:", got);
        for (int i = 0; i < got; i++) printf(" %02x", data[i]);
        printf("\n");
        return 0;
    }
    if (strcmp(command, "seek") == 0) {
        if (n < 2 || !ParseNumber(w[1], &a)) return Failed("seek");
        return HWFS_Seek(fs, h, static_cast<u32>(a)) == 0 ? 0 : Failed("seek");
    }
    if (strcmp(command, "fill") == 0) {
        // The value comes before the count. Without the 0xFF limit the cast would cut 0x141 down
        // to 0x41.
        if (n < 3 || !ParseNumber(w[1], &a) || !ParseNumber(w[2], &b) || a > 0xFF) return Failed("fill");
        return HWFS_Fill(fs, h, static_cast<u8>(a), static_cast<u32>(b)) == 0 ? 0 : Failed("fill");
    }
    if (strcmp(command, "offset") == 0) {
        printf("Offset: %lli\n", static_cast<long long>(HWFS_GetOffset(fs, h)));
        return 0;
    }
    if (strcmp(command, "size") == 0) {
        printf("Size: %lli\n", static_cast<long long>(HWFS_GetSize(fs, h)));
        return 0;
    }
    if (strcmp(command, "block") == 0) {
        printf("Block: %i\n", HWFS_GetStartBlock(fs, h));
        return 0;
    }
    if (strcmp(command, "file") == 0) {
        const char* path = HWFS_GetPath(fs, h);
        printf("%s\n", path != nullptr ? path : "?");
        return 0;
    }
    if (strcmp(command, "delete") == 0) {
        // The result is taken, and an error printed, before the close can change errno. The handle
        // is given up even if the delete failed.
        const int rc = HWFS_Delete(fs, h) == 0 ? 0 : Failed("delete");
        HWFS_Close(fs, h);
        gui->file = -1;
        return rc;
    }
    // close
    gui->file = -1;
    return HWFS_Close(fs, h) == 0 ? 0 : Failed("close");
}

// Closes the handles but leaves the file system itself to its owner. Clearing hwfs turns a second
// call into a no-op.
void HWFS_GUI_Dispose(HWFS_GUI* gui) {
    if (gui == nullptr || gui->hwfs == nullptr) return;
    if (gui->file >= 0) HWFS_Close(gui->hwfs, gui->file);
    if (gui->directory >= 0) HWFS_Close(gui->hwfs, gui->directory);
    gui->file = -1;
    gui->directory = -1;
    gui->hwfs = nullptr;
}
