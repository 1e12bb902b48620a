// The member getters over json-parser trees (schedule files, a logic block's web
// replies): a document, a NUL, then the member name to ask each getter for,
// at the top and inside every object of the top array.
#include <json.h>

#include <cstdint>

#include "VanuCore/Libs/JSON/json_extend.h"
#include "fuzz/FuzzKit.h"

namespace {

// Runs each typed getter for one name on one value, whatever that value's type. The results are
// dropped, so apart from the string check below, a getter fails here only by crashing or tripping
// a sanitizer.
void Ask(const json_value* v, const char* name) {
    json_value* node = nullptr;
    i32 i = 0;
    u32 u = 0;
    u64 u64v = 0;
    long l = 0;
    unsigned long ul = 0;
    double d = 0;
    float f = 0;
    u8 b = 0;
    const char* s = nullptr;
    json_extend_getNodeByName(v, name, &node);
    json_extend_getIntValueByName(v, name, &i);
    json_extend_getUIntValueByName(v, name, &u);
    json_extend_getUInt64ValueByName(v, name, &u64v);
    json_extend_getLngValueByName(v, name, &l);
    json_extend_getULngValueByName(v, name, &ul);
    json_extend_getDblValueByName(v, name, &d);
    json_extend_getFloatValueByName(v, name, &f);
    json_extend_getBoolValueByName(v, name, &b);
    // A return of 0 means found, and callers may then use the string, so success with a null
    // pointer is a failure.
    if (json_extend_getStringValueByName(v, name, &s) == 0 && s == nullptr) abort();
    json_extend_getArrayByName(v, name, &node);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // -1 tells libFuzzer to keep the input out of the corpus.
    if (size > 16384) return -1;
    const std::string input = FuzzKit_Text(data, size);
    const size_t nul = input.find('\0');
    const std::string text = input.substr(0, nul);
    // Without a NUL the whole input is the document and "a" is asked for; `{"b":2}`, NUL, `b` asks
    // for "b". A trailing NUL gives an empty name.
    const std::string name = nul == std::string::npos ? "a" : input.substr(nul + 1);
    json_value* root = json_parse(text.c_str(), text.size());
    if (root == nullptr) return 0;
    Ask(root, name.c_str());
    if (root->type == json_array) {
        // Copies only the pointers; root still owns the elements.
        std::vector<json_value*> values(root->u.array.values, root->u.array.values + root->u.array.length);
        for (json_value* v : values) Ask(v, name.c_str());
        const int count = static_cast<int>(values.size());
        json_value* node = nullptr;
        i32 i = 0;
        double d = 0;
        const char* s = nullptr;
        // An empty array passes count 0, and data() may then be null.
        json_extend_getNodeByName_(values.data(), count, name.c_str(), &node);
        json_extend_getIntValueByName_(values.data(), count, name.c_str(), &i);
        json_extend_getDblValueByName_(values.data(), count, name.c_str(), &d);
        json_extend_getStringValueByName_(values.data(), count, name.c_str(), &s);
    }
    // Frees the elements too, so it must follow the last getter.
    json_value_free(root);
    return 0;
}
