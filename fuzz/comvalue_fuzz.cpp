// Typed values in their wire and text forms. The first input byte picks the
// form, the rest is read as values one after another. Checked on the way:
// what the wire reader takes, the writer writes in a form that reads back to the
// same bytes; and a value's text form parses back to an equal value for every
// type but BUFFER, FLOAT, DOUBLE and STRINGs holding ")".
#include <cstdint>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/values/ComValue.h"
#include "fuzz/FuzzKit.h"

namespace {

bool TextRoundTrips(const ComValue& v) {
    if (v.type == ComValue_Type_BUFFER || v.type == ComValue_Type_FLOAT || v.type == ComValue_Type_DOUBLE) return true;
    if (v.type >= ComValue_Type_Count) return true;
    if (v.type == ComValue_Type_STRING && memchr(v.value.string, ')', ComValue_StringMax) != nullptr) return true;
    return false;
}

void CheckText(const ComValue& v) {
    if (TextRoundTrips(v)) return;
    const std::string text = ComValue_ToString(&v);
    ComValue back;
    ComValue_Clear(&back);
    const int rc = ComValue_Parse(text.c_str(), &back);
    if (rc <= 0 || ComValue_Compare(&v, &back) != 0) {
        fprintf(stderr, "comvalue: text \"%s\" does not read back (%i)\n", text.c_str(), rc);
        abort();
    }
}

Bytes Wire(const ComValue& v) {
    u8 storage[ComValue_AreaSize + 16];
    Buffer b;
    Buffer_Set(&b, storage, sizeof(storage));
    Buffer_AddComValue(&b, &v);
    return Bytes(storage, storage + b.length);
}

void CheckWire(const ComValue& v) {
    const Bytes once = Wire(v);
    Bytes copy = once;
    Buffer b;
    FuzzKit_ReadBuffer(&b, &copy);
    ComValue back;
    ComValue_Clear(&back);
    if (Buffer_ReadComValue(&b, &back) != 0 || Wire(back) != once) {
        fprintf(stderr, "comvalue: the written form of a value read from the wire does not read back\n");
        abort();
    }
}

void FromWire(const u8* data, size_t size) {
    Bytes copy(data, data + size);
    Buffer b;
    FuzzKit_ReadBuffer(&b, &copy);
    for (int i = 0; i < 64 && b.unread > 0; i++) {
        ComValue v;
        ComValue_Clear(&v);
        if (Buffer_ReadComValue(&b, &v) != 0) break;
        CheckWire(v);
        CheckText(v);
        ComValue_ToString_ex(&v);
        ComValue_ToDouble(&v);
        ComValue_ToInt64(&v);
    }
    // The other readers over what is left.
    ComValue typed;
    ComValue_Clear(&typed);
    typed.type = static_cast<u8>(size % ComValue_Type_Count);
    Buffer_LoadFromBuffer(&b, &typed);
    const char* text = nullptr;
    Buffer_ReadString(&b, &text);
    char small[17];
    Buffer_ReadStringBuffer(&b, small, sizeof(small));
}

void FromText(const u8* data, size_t size) {
    const std::string text = FuzzKit_Text(data, size);
    const char* p = text.c_str();
    for (int i = 0; i < 64 && *p != 0; i++) {
        ComValue v;
        ComValue_Clear(&v);
        const int rc = ComValue_Parse(p, &v);
        if (rc <= 0) break;
        if (static_cast<size_t>(rc) > strlen(p)) abort();  // consumed more than there is
        CheckText(v);
        CheckWire(v);
        p += rc;
        while (*p == ' ' || *p == ',') p++;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return -1;
    if ((data[0] & 1) == 0) {
        FromWire(data + 1, size - 1);
    } else {
        FromText(data + 1, size - 1);
    }
    return 0;
}
