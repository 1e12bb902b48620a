// Alarm definition documents and "ALARMS" session bodies. The input is one byte
// of choices (bit 0: the request counts as from a validated peer; bit 1: a
// session request, else a definition document), then for a request the method
// text up to a NUL, and the document or body. Checked on the way: a document
// that builds writes a form that builds again to the same form; a request that
// was not validated never changes a definition or its file.
#include <jansson.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/data/Alarms.h"
#include "fuzz/FuzzKit.h"

namespace {

constexpr char kPeer[] = "UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)";
constexpr char kBase[] =
    R"J({"title":"Base","delay":0,"eval_interval":100,"conditions":{"logic":"OR","conditions":[)J"
    R"J({"point":"5d6e7f80-1a2b-4c3d-8e9f-0a1b2c3d4e5f.t","operator":">","value":"FLOAT(1.00)"}]}})J";

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "alarms: %s\n", what);
    abort();
}

void Setup() {
    if (!FuzzKit_StartOnce()) return;
    g_Alarms_SpawnSession = nullptr;
    g_Alarms_UnspawnSession = nullptr;
}

std::string Dump(const json_t* value) {
    char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

// Every definition's file form and every file's bytes.
std::string Snapshot() {
    std::string s;
    for (LinkedListNode* n = g_Alarms->definitions.head; n != nullptr; n = n->next) {
        json_t* form = AlarmDefinition_ToJSON(static_cast<AlarmDefinition*>(n->item));
        s += Dump(form);
        json_decref(form);
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("alarms", ignored)) {
        s += entry.path().filename().string();
        FILE* f = fopen(entry.path().c_str(), "rb");
        if (f == nullptr) continue;
        char piece[4096];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, f)) > 0) s.append(piece, n);
        fclose(f);
    }
    return s;
}

void Document(const Bytes& body) {
    json_t* object = json_loadb(reinterpret_cast<const char*>(body.data()), body.size(), 0, nullptr);
    AlarmDefinition* d = nullptr;
    if (AlarmDefinition_Create(object, &d) == 0) {
        AlarmDefinition_Evaluate(d, FuzzKit_Clock().monotonicMS);
        json_t* first = AlarmDefinition_ToJSON(d);
        AlarmDefinition* again = nullptr;
        if (AlarmDefinition_Create(first, &again) != 0) Fail("a written form does not build");
        json_t* second = AlarmDefinition_ToJSON(again);
        if (Dump(first) != Dump(second)) Fail("a written form changes when built again");
        json_decref(first);
        json_decref(second);
        AlarmDefinition_Dispose(again);
        AlarmDefinition_Dispose(d);
    }
    Alarms_CreateDefinition(object);
    json_decref(object);
    // The same bytes as a stored file, loaded as at start.
    FILE* f = fopen("alarms/fuzzed.alarm", "wb");
    if (f != nullptr) {
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
    }
    Alarms_LoadFromDisk();
}

void Session(u8 choices, const std::string& method, const Bytes& body) {
    json_t* object = json_loadb(reinterpret_cast<const char*>(body.data()), body.size(), 0, nullptr);
    ComMessage request;
    FuzzKit_Request(&request, method.c_str(), kPeer, (choices & 1) != 0);
    const std::string before = Snapshot();
    json_t* out = nullptr;
    Alarms_JSONMessageReceived(nullptr, &request, object, &out, FuzzKit_Clock().monotonicMS);
    if (!(choices & 1) && Snapshot() != before) Fail("an unvalidated request changed an alarm");
    json_decref(out);
    json_decref(object);
    ComMessage_Dispose(&request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FuzzKit_ResetClock();
    std::error_code ignored;
    std::filesystem::remove_all("alarms", ignored);
    std::filesystem::create_directory("alarms", ignored);
    FILE* base = fopen("alarms/base.alarm", "wb");
    if (base == nullptr) Fail("no base file");
    fputs(kBase, base);
    fclose(base);
    if (Alarms_Initialize() != 0) Fail("no service");
    json_t* dynamic = json_pack("{s:s, s:b}", "id", "logic", "dynamic", 1);
    Alarms_CreateDefinition(dynamic);
    json_decref(dynamic);

    FuzzKit_Reader in(data, size);
    const u8 choices = in.U8();
    if (choices & 2) {
        const std::string method = in.Text();
        Session(choices, method, in.Rest());
    } else {
        Document(in.Rest());
    }
    for (int i = 0; i < 3; i++) {
        FuzzKit_Clock().monotonicMS += Alarms_RunMS;
        Alarms_Work(FuzzKit_Clock().monotonicMS);
    }
    Alarms_Dispose();
    return 0;
}
