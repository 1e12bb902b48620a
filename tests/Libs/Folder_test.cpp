/*
 * Exercises the folder functions on real directory entries: path clean-up, creation, iteration,
 * removal, copying and moving. Path tests work on the shared g_FolderBuffer alone, while the
 * FolderTest cases build small trees by relative name, call one operation and then inspect the
 * disk through std::filesystem. Iteration follows open, has-next, read, next, close, and
 * ListFolder wraps that loop for tests that need the entries by name. Capture collects standard
 * output where the log text is part of what is checked. Symbolic links get special attention,
 * since listing follows them but removal and copying must not descend through them.
 */
#include "VanuCore/Libs/Folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "VanuCore/Libs/File.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Tests use bare relative names and expect them to be absent at the start, so they depend on the
// base fixture for a fresh working directory.
class FolderTest : public TempFolderTest {};

// GoogleTest permits one stdout capture at a time, so calls must not be nested. Expectations
// inside the callback still count towards the running test.
std::string Capture(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

// Every entry of a folder, name to item, through the callers' usual loop. Items
// point into themselves, so each stays where it was filled.
std::map<std::string, FolderItem> ListFolder(const char* path) {
    std::map<std::string, FolderItem> items;
    Folder folder;
    // ASSERT_EQ needs a function returning void, so a failed open only gets recorded here;
    // has-next then gives 0 and the result is an empty map.
    EXPECT_EQ(Folder_Open(&folder, path), 0);
    while (Folder_HasNext(&folder)) {
        FolderItem probe;
        // Reading does not advance the iterator, so the same entry can be read twice: once to
        // learn its name, once straight into its map node. Copying probe instead would leave
        // pointers such as namePtr aimed at the local. Map nodes keep their address on later
        // inserts and when the map is returned.
        if (Folder_ReadItem(&folder, &probe) == 0) Folder_ReadItem(&folder, &items[probe.name]);
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    return items;
}

// Runs of slashes shrink to one, also at the start, and a single trailing slash stays. Dot
// segments and letter case pass through, so two spellings of one folder can still differ after
// this call.
TEST(FolderPath, NormalisesOnlySlashes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"apps//x///config.json", "apps/x/config.json"},
        {"/tmp//a", "/tmp/a"},
        {"a/./b/../c", "a/./b/../c"},
        {"../x", "../x"},
        {"dir/", "dir/"},
        {"//", "/"},
        {"Case/MiXed", "Case/MiXed"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(Folder_GetFullPath(c.in), c.out) << c.in;
}

TEST(FolderPath, SharesOneBufferThatEachCallReplaces) {
    char* first = Folder_GetFullPath("a//b");
    // The result is the global buffer itself, not a copy. A caller that needs a path beyond the
    // next call has to copy it: after the second call, first reads "c" as well.
    EXPECT_EQ(first, g_FolderBuffer);
    char* second = Folder_GetFullPath("c");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "c");
    // Its own buffer as input is allowed.
    strcpy(g_FolderBuffer, "x///y");
    EXPECT_STREQ(Folder_GetFullPath(g_FolderBuffer), "x/y");
    strcpy(g_FolderBuffer, "p//q");
    // Works in place on the global buffer, with no argument or copy.
    Folder_RemoveDoubleSlashes();
    EXPECT_STREQ(g_FolderBuffer, "p/q");
}

TEST(FolderPath, NullGivesEmptyAndLongPathsAreCut) {
    // Leaves text in the buffer, so the null call has to clear it rather than return the previous
    // path.
    Folder_GetFullPath("old");
    EXPECT_STREQ(Folder_GetFullPath(nullptr), "");

    const std::string longPath(1500, 'a');
    // 1023 bytes and the terminator make 1024.
    EXPECT_EQ(std::string(Folder_GetFullPath(longPath.c_str())), std::string(1023, 'a'));

    // 1022 ASCII bytes and a two-byte character: the character is not split.
    const std::string utf8 = std::string(1022, 'a') + "\xc3\xa9" + "tail";
    // The cut at 1023 bytes would fall between the two bytes of the last character, so the result
    // steps back to 1022 rather than end in half a character.
    EXPECT_EQ(std::string(Folder_GetFullPath(utf8.c_str())), std::string(1022, 'a'));
}

// Three results are told apart: 0 for a new folder, 1 for one already there, -1 for failure. The
// summary line shows the path as passed in, whereas the mkdir line shows it with slashes
// collapsed.
TEST_F(FolderTest, CreateReportsNewExistingAndFailed) {
    std::string log = Capture([] { EXPECT_EQ(Folder_Create("one"), 0); });
    EXPECT_NE(log.find("Folder_Create(one): 0"), std::string::npos);
    EXPECT_TRUE(fs::is_directory("one"));

    log = Capture([] { EXPECT_EQ(Folder_Create("one"), 1); });
    EXPECT_NE(log.find("Folder_Create(one): 1"), std::string::npos);
    EXPECT_EQ(log.find("mkdir("), std::string::npos);

    log = Capture([] { EXPECT_EQ(Folder_Create("missing//child"), -1); });
    EXPECT_NE(log.find("mkdir(missing/child) failed: "), std::string::npos);
    EXPECT_NE(log.find("Folder_Create(missing//child): -1"), std::string::npos);

    // A file of that name is not a folder that "already exists".
    ASSERT_TRUE(WriteWholeFile("plain", "x"));
    EXPECT_EQ(Folder_Create("plain"), -1);

    // The underscore variant creates the folder too but prints no summary line.
    log = Capture([] { EXPECT_EQ(_Folder_Create("two"), 0); });
    EXPECT_EQ(log.find("Folder_Create("), std::string::npos);
}

// Doubled and trailing slashes add no levels. In the absolute case the leading levels already
// exist, and that must not count as a failure.
TEST_F(FolderTest, CreateRecursiveMakesEveryLevel) {
    EXPECT_EQ(Folder_CreateRecursive("a//b/c/"), 0);
    EXPECT_TRUE(fs::is_directory("a/b/c"));
    EXPECT_EQ(Folder_CreateRecursive(""), -1);
    const std::string absolute = fs::current_path().string() + "/x/y";
    EXPECT_EQ(Folder_CreateRecursive(absolute.c_str()), 0);
    EXPECT_TRUE(fs::is_directory("x/y"));
}

// A file, a missing path and an empty string all count as empty, so a result of 1 from
// Folder_isEmpty does not prove that there is a folder.
TEST_F(FolderTest, ExistsAndEmpty) {
    fs::create_directories("full/sub");
    fs::create_directory("empty");
    ASSERT_TRUE(WriteWholeFile("file", "x"));
    const struct {
        const char* path;
        int exists;
        int empty;
    } cases[] = {
        {"full", 1, 0}, {"full/sub", 1, 1}, {"empty", 1, 1}, {"file", 0, 1}, {"missing", 0, 1}, {"", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Folder_Exists(c.path), c.exists) << c.path;
        EXPECT_EQ(Folder_isEmpty(c.path), c.empty) << c.path;
    }
}

TEST_F(FolderTest, IteratesEveryEntryWithPathsCallersCanUse) {
    fs::create_directories("apps/sub");
    ASSERT_TRUE(WriteWholeFile("apps/one.json", "{}"));
    ASSERT_TRUE(WriteWholeFile("apps/.hidden", "h"));
    ASSERT_TRUE(WriteWholeFile("apps/noext", "n"));

    auto items = ListFolder("apps/");
    std::set<std::string> names;
    for (const auto& [name, item] : items) names.insert(name);
    // The dot entries are delivered like others, so a caller that recurses must skip them itself.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "sub", "one.json", ".hidden", "noext"}));

    const FolderItem& json = items["one.json"];
    // The folder text, a slash and the name are joined without clean-up, so the trailing slash of
    // "apps/" shows up doubled.
    EXPECT_STREQ(json.path, "apps//one.json");
    EXPECT_STREQ(json.extension, "json");
    EXPECT_EQ(json.namePtr, json.name);
    EXPECT_EQ(json.isDir, 0);
    EXPECT_EQ(json.isRegularFile, 1);
    EXPECT_EQ(json.status.st_size, 2);
    FILE* handle = nullptr;
    ASSERT_EQ(File_Open(&handle, json.pathPtr, "rb"), 0);  // reached through the path rule
    File_Close(handle);

    // The extension is what follows the dot, even when that dot starts the name.
    EXPECT_STREQ(items[".hidden"].extension, "hidden");
    EXPECT_STREQ(items["noext"].extension, "");
    // Without a dot the pointer goes to the terminator of the five-letter name, not to null, so it
    // can be read as a string.
    EXPECT_EQ(items["noext"].extension, items["noext"].name + 5);
    EXPECT_EQ(items["sub"].isDir, 1);
    EXPECT_EQ(items["sub"].isDirectory, 1);
    EXPECT_EQ(items["sub"].isRegularFile, 0);
    EXPECT_EQ(items["."].isDir, 1);
}

TEST_F(FolderTest, AbsoluteFolderGivesAbsoluteItemPaths) {
    ASSERT_TRUE(WriteWholeFile("f.txt", "x"));
    const std::string here = fs::current_path().string();
    auto items = ListFolder(here.c_str());
    // operator[] would insert a blank item for a missing name, so presence is asserted first.
    ASSERT_TRUE(items.count("f.txt"));
    EXPECT_EQ(std::string(items["f.txt"].pathPtr), here + "/f.txt");

    auto root = ListFolder("/");
    ASSERT_TRUE(root.count("tmp"));
    // Joining "/" with a slash and the name gives "//tmp" in path; pathPtr gives the form with a
    // single slash.
    EXPECT_STREQ(root["tmp"].path, "//tmp");
    EXPECT_STREQ(root["tmp"].pathPtr, "/tmp");
}

TEST_F(FolderTest, FollowsLinksWhenTypingItems) {
    fs::create_directory("target");
    fs::create_directory("list");
    // A relative link target is resolved from the folder holding the link, hence the "../".
    fs::create_directory_symlink("../target", "list/link");
    auto items = ListFolder("list");
    ASSERT_TRUE(items.count("link"));
    // The type is that of the link's target, so isDir alone cannot tell a link from a real folder.
    EXPECT_EQ(items["link"].isDir, 1);
}

// A failed open must still leave the Folder in a state the other calls accept: nothing to iterate,
// -1 from read and next, and a close that does no harm. Callers may thus share one clean-up path.
TEST_F(FolderTest, OpenRefusesWhatIsNotAFolder) {
    ASSERT_TRUE(WriteWholeFile("file", "x"));
    for (const char* path : {"", "missing", "file"}) {
        Folder folder;
        EXPECT_EQ(Folder_Open(&folder, path), -1) << path;
        EXPECT_EQ(Folder_HasNext(&folder), 0);
        FolderItem item;
        EXPECT_EQ(Folder_ReadItem(&folder, &item), -1);
        EXPECT_EQ(Folder_Next(&folder), -1);
        Folder_Close(&folder);
    }
    EXPECT_EQ(Folder_Open(nullptr, "."), -1);
    EXPECT_EQ(Folder_Next(nullptr), -1);
    EXPECT_EQ(Folder_HasNext(nullptr), 0);
    Folder_Close(nullptr);
}

TEST_F(FolderTest, ExhaustedIteratorRefusesToMoveOn) {
    fs::create_directory("d");
    Folder folder;
    ASSERT_EQ(Folder_Open(&folder, "d"), 0);
    // Close-on-exec keeps the directory descriptor from leaking into a program started while a
    // listing is open.
    EXPECT_NE(fcntl(dirfd(folder.dir), F_GETFD) & FD_CLOEXEC, 0);
    int entries = 0;
    while (Folder_HasNext(&folder)) {
        ++entries;
        // Returns 0 even for the step past the last entry, so only Folder_HasNext tells whether
        // there is something to read.
        EXPECT_EQ(Folder_Next(&folder), 0);
    }
    EXPECT_EQ(entries, 2);  // "." and ".."
    EXPECT_EQ(Folder_Next(&folder), -1);
    FolderItem item;
    EXPECT_EQ(Folder_ReadItem(&folder, &item), -1);
    Folder_Close(&folder);
    // Closing also resets the handle and the path, so no stale pointer is left behind.
    EXPECT_EQ(folder.dir, nullptr);
    EXPECT_EQ(folder.path[0], '\0');
}

TEST_F(FolderTest, EntryWhosePathWouldNotFitIsSkipped) {
    fs::create_directory("d");
    ASSERT_TRUE(WriteWholeFile("d/abc", "x"));
    Folder folder;
    // The folder is opened under its real name first; the open handle goes on listing "d" while
    // only the path text is replaced below.
    ASSERT_EQ(Folder_Open(&folder, "d"), 0);
    // Folder path, "/" and the shortest name (".") reach 4096 characters.
    memset(folder.path, 'p', 4094);
    folder.path[4094] = '\0';
    int read = 0, visited = 0;
    while (Folder_HasNext(&folder)) {
        FolderItem item;
        if (Folder_ReadItem(&folder, &item) == 0) ++read;
        ++visited;
        // Must run even when the read failed, otherwise the loop would stay on that entry for
        // ever. Hence three visits (".", ".." and "abc") and no successful read.
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    EXPECT_EQ(visited, 3);
    EXPECT_EQ(read, 0);
}

TEST_F(FolderTest, RemoveTakesTheWholeTree) {
    fs::create_directories("tree/a/b");
    ASSERT_TRUE(WriteWholeFile("tree/top.txt", "1"));
    ASSERT_TRUE(WriteWholeFile("tree/a/b/deep.txt", "2"));
    // Looking up the target of a dangling link fails, yet the link itself has to go, because a
    // folder that still has entries cannot be removed.
    fs::create_symlink("missing-target", "tree/a/dangling");
    std::string log = Capture([] { EXPECT_EQ(Folder_Remove("tree"), 0); });
    EXPECT_FALSE(fs::exists(fs::symlink_status("tree")));
    EXPECT_EQ(log.find("Folder_RemoveAll: tree\r\n"), 0u);  // no time prefix
    EXPECT_NE(log.find("Removing folder: \"tree\""), std::string::npos);

    // A missing folder is an error here, whereas Folder_RemoveAll returns 0 for it.
    EXPECT_EQ(Folder_Remove("missing"), -2);
}

// An empty or null path must not be taken for the current folder; the file "keep" would show that.
TEST_F(FolderTest, RemoveAllOfNothingRemovesNothing) {
    ASSERT_TRUE(WriteWholeFile("keep", "x"));
    EXPECT_EQ(Folder_RemoveAll("missing"), 0);
    EXPECT_EQ(Folder_RemoveAll(""), 0);
    EXPECT_EQ(Folder_RemoveAll(nullptr), 0);
    EXPECT_TRUE(fs::exists("keep"));
}

// The file with this name must survive, and so must its folder. The codes depend on the call:
// Folder_RemoveAll gives -2, but Folder_Remove gives -1, as its own -2 stands for a missing
// folder.
TEST_F(FolderTest, RemoveAllStopsAtTheProtectedRecord) {
    fs::create_directory("certs");
    ASSERT_TRUE(WriteWholeFile("certs/53455256-0000-0000-0000-ff2a05746b16.public", "key"));
    EXPECT_EQ(Folder_RemoveAll("certs"), -2);
    EXPECT_TRUE(fs::exists("certs/53455256-0000-0000-0000-ff2a05746b16.public"));
    EXPECT_EQ(Folder_Remove("certs"), -1);
    EXPECT_TRUE(fs::exists("certs/53455256-0000-0000-0000-ff2a05746b16.public"));
}

TEST_F(FolderTest, RemoveNeverFollowsLinksOutOfTheTree) {
    fs::create_directories("outside/inner");
    ASSERT_TRUE(WriteWholeFile("outside/a.txt", "a"));
    ASSERT_TRUE(WriteWholeFile("outside/inner/b.txt", "b"));
    fs::create_directories("victim/sub");
    const std::string outside = fs::current_path().string() + "/outside";
    fs::create_directory_symlink(outside, "victim/link");
    fs::create_directory_symlink(outside, "victim/sub/link2");
    fs::create_symlink(outside + "/a.txt", "victim/filelink");

    EXPECT_EQ(Folder_Remove("victim"), 0);
    // symlink_status looks at the name itself; plain exists would follow a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status("victim")));
    EXPECT_EQ(ReadWholeFile("outside/a.txt"), "a");
    EXPECT_EQ(ReadWholeFile("outside/inner/b.txt"), "b");

    // A link named directly is not descended either.
    fs::create_directory_symlink(outside, "direct");
    EXPECT_EQ(Folder_RemoveAll("direct"), 0);
    // A trailing slash makes the system resolve the link to its target, so this spelling needs a
    // check of its own. Both calls return 0 although nothing behind the link is removed.
    EXPECT_EQ(Folder_RemoveAll("direct/"), 0);
    EXPECT_NE(Folder_Remove("direct"), 0);
    EXPECT_EQ(ReadWholeFile("outside/a.txt"), "a");
    EXPECT_EQ(ReadWholeFile("outside/inner/b.txt"), "b");
}

TEST_F(FolderTest, CopyReproducesTheTree) {
    fs::create_directories("src/a/b");
    ASSERT_TRUE(WriteWholeFile("src/top.txt", "top"));
    // The explicit length is needed because the data starts with a zero byte, which would
    // otherwise end the string at once.
    ASSERT_TRUE(WriteWholeFile("src/a/b/deep.bin", std::string("\0\1\2", 3)));
    ASSERT_TRUE(WriteWholeFile("src/a/empty", ""));
    EXPECT_EQ(Folder_Copy("src", "dst/"), 0);
    EXPECT_EQ(ReadWholeFile("dst/top.txt"), "top");
    EXPECT_EQ(ReadWholeFile("dst/a/b/deep.bin"), std::string("\0\1\2", 3));
    EXPECT_TRUE(fs::is_regular_file("dst/a/empty"));
    EXPECT_EQ(fs::file_size("dst/a/empty"), 0u);
    EXPECT_EQ(ReadWholeFile("src/top.txt"), "top");

    // A result of 0 therefore does not prove that the source existed.
    EXPECT_EQ(Folder_Copy("missing", "dst2"), 0);  // nothing to copy
}

TEST_F(FolderTest, CopyDoesNotDescendLinksOrItself) {
    fs::create_directories("outside");
    ASSERT_TRUE(WriteWholeFile("outside/x", "x"));
    fs::create_directories("src");
    fs::create_directory_symlink(fs::current_path().string() + "/outside", "src/link");
    // The linked folder is reported as an error rather than skipped silently, and its contents do
    // not reach the destination.
    EXPECT_EQ(Folder_Copy("src", "dst"), -3);
    EXPECT_FALSE(fs::exists("dst/link/x"));

    // A copy into its own subfolder ends once the paths grow too long.
    fs::create_directories("self");
    ASSERT_TRUE(WriteWholeFile("self/f", "f"));
    // Each level copied creates another "inner" to visit, so the path length is what ends the
    // recursion. The captured output is dropped; only the non-zero result matters.
    Capture([] { EXPECT_NE(Folder_Copy("self", "self/inner"), 0); });
}

// The steps build on each other: "from" becomes "to", then "again", and the file travels along. A
// missing source and a null path both give -1.
TEST_F(FolderTest, MoveAndRenameUseThePathsAsGiven) {
    fs::create_directory("from");
    ASSERT_TRUE(WriteWholeFile("from/f", "1"));
    EXPECT_EQ(Folder_Move("from", "to"), 0);
    EXPECT_EQ(ReadWholeFile("to/f"), "1");
    EXPECT_EQ(Folder_Rename("to", "again"), 0);
    EXPECT_TRUE(fs::is_directory("again"));
    EXPECT_EQ(Folder_Rename("missing", "x"), -1);
    EXPECT_EQ(Folder_Move(nullptr, "x"), -1);
}

}  // namespace
