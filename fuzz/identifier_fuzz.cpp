// Device and point identifiers (their 36-character text and 16-byte packed form)
// and UUID texts. Checked on the way: an identifier that reads packs and
// prints to a form that reads back to the same identifier, and a UUID text that
// validates parses to bytes whose text is the input in lower case.
#include <cctype>
#include <cstdint>

#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/values/ComID.h"
#include "fuzz/FuzzKit.h"

namespace {

void CheckComID(const ComID& id) {
    u8 packed[ComID_PackedSize];
    ComID_Pack(&id, packed);
    ComID again;
    ComID_Clear(&again);
    if (ComID_Unpack(packed, &again) != 1 || ComID_Compare(&id, &again) != 1) {
        fprintf(stderr, "identifier: a valid identifier does not unpack from its packed form\n");
        abort();
    }
    const std::string text = ComID_ToString(&id);
    ComID parsed;
    ComID_Clear(&parsed);
    if (ComID_Parse(text.c_str(), &parsed) != 1 || ComID_Compare(&id, &parsed) != 1) {
        fprintf(stderr, "identifier: %s does not read back\n", text.c_str());
        abort();
    }
    ComID_ToShortString(&id);
    ComValue v;
    ComValue_Clear(&v);
    if (ComID_ToComValue(&id, &v) > 0) {
        ComID fromValue;
        ComID_Clear(&fromValue);
        if (ComID_FromComValue(&fromValue, &v) != 0 || ComID_Compare(&id, &fromValue) != 1) {
            fprintf(stderr, "identifier: %s does not come back from its UUID value\n", text.c_str());
            abort();
        }
    }
}

void CheckUUIDText(const std::string& text) {
    uuid u;
    const int parsed = uuid_Parse(&u, text.c_str());
    uuid l;
    uuid_ParseL(&l, text.c_str());
    uuid_tryParse(&l, text.c_str());
    if (uuid_Validate(text.c_str()) != 1) return;
    if (parsed != 0) {
        fprintf(stderr, "uuid: \"%s\" validates but does not parse\n", text.c_str());
        abort();
    }
    std::string lower = text.substr(0, 36);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    char out[37];
    uuid_ToString(u.bytes, out);
    if (lower != out || lower != u.text) {
        fprintf(stderr, "uuid: \"%s\" gives \"%s\"\n", text.c_str(), out);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256) return -1;
    // The packed form: the first 16 bytes as they would come off the wire.
    if (size >= ComID_PackedSize) {
        ComID id;
        ComID_Clear(&id);
        if (ComID_Unpack(data, &id) == 1) CheckComID(id);
        uuid u;
        uuid_Set(&u, data);
        uuid_IsEmpty(u.bytes);
        uuid_ValidateData(data, size);
    }
    // The text form: the whole input.
    const std::string text = FuzzKit_Text(data, size);
    ComID id;
    ComID_Clear(&id);
    if (ComID_Parse(text.c_str(), &id) == 1) CheckComID(id);
    CheckUUIDText(text);
    u8 bytes[16];
    hex_parse_ex(text.c_str(), text.size(), bytes, sizeof(bytes));
    return 0;
}
