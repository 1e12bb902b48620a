/*
 * Gives tests their helpers for process-wide state, files, commands and hex. Working folder and TZ
 * belong to the whole process, so the fixture and the scoped zone save the old state, change it,
 * and put it back when they end. File and command helpers report trouble by their return value and
 * leave the verdict to the test.
 */
#include "tests/support/TestSupport.h"

#include <dirent.h>
#include <jansson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

void TempFolderTest::SetUp() {
    char pattern[] = "/tmp/vanu-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Saved before the chdir, because TearDown takes a non-empty value as the sign that there is a
    // folder to go back to.
    previous_ = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(folder_.c_str()), 0);
}

void TempFolderTest::TearDown() {
    if (!previous_.empty()) {
        EXPECT_EQ(chdir(previous_.c_str()), 0);
    }
    // With an error code remove_all does not throw for a file it cannot delete.
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    const int rc = pclose(pipe);
    // A shell that exits with 3 gives 3; one ended by a signal gives -1.
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

std::string ToHex(const void* bytes, size_t n, const char* separator) {
    static const char digits[] = "0123456789abcdef";
    const u8* b = static_cast<const u8*>(bytes);
    std::string out;
    for (size_t i = 0; i < n; i++) {
        if (i > 0) out += separator;
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

std::vector<u8> FromHex(const std::string& text) {
    std::vector<u8> out;
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    // Pairs are formed after the other characters are dropped: "0a:0b" gives 0a 0b. An odd last
    // digit is ignored.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<u8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    hadTZ_ = old != nullptr;
    // Copied, because setenv may invalidate the pointer from getenv.
    if (hadTZ_) oldTZ_ = old;
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (hadTZ_) {
        setenv("TZ", oldTZ_.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

JsonDoc::JsonDoc(const char* text) : v(json_loads(text, 0, nullptr)) {}

JsonDoc::~JsonDoc() { json_decref(v); }

i64 LocalEpochSeconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return (i64)mktime(&tm);
}

int OpenDescriptorCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}
