/*
 * Turns the reply text into a flat record, with flags telling which parts were present. The JSON
 * tree lives only inside the call, so the caller has nothing to free.
 */
#include "VanuCore/logics/blocks/ZLKBokningReply.h"

#include <json.h>

#include <cstring>

#include "VanuCore/Libs/JSON/json_extend.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/core/wrintf.h"

int Logics_ZLKBokning_ParseReply(const char* text, size_t length, Logics_ZLKBokning_Reply* out) {
    memset(out, 0, sizeof(*out));
    json_settings settings;
    memset(&settings, 0, sizeof(settings));
    char error[json_error_max];
    error[0] = '\0';
    json_value* json = json_parse_ex(&settings, text, length, error);
    if (json == nullptr) {
        wrintf("JSON error: %s\r\n", error);
        return -1;
    }
    json_value* node = nullptr;
    // The type is tested first, so a "success" sent as a string counts as missing.
    out->hasSuccess = json_extend_getNodeByName(json, "success", &node) == 0 && node->type == json_integer &&
                      json_extend_getIntValueByName(json, "success", &out->success) == 0;
    const char* title = nullptr;
    if (json_extend_getStringValueByName(json, "title", &title) == 0 && title != nullptr) {
        strcpyUtf8(out->title, sizeof(out->title) - 1, title);
        out->hasTitle = 1;
    }
    // If "end" is missing, start may already be filled, so the flag must be checked before either
    // is used.
    out->hasStartEnd = json_extend_getUIntValueByName(json, "start", &out->start) == 0 &&
                       json_extend_getUIntValueByName(json, "end", &out->end) == 0;
    if (json_extend_getIntValueByName(json, "heat", &out->heat) != 0) out->heat = 0;
    // Freed last, because title points into the tree until it is copied.
    json_value_free(json);
    return 0;
}
