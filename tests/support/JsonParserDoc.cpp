/*
 * Wraps json-parser so that a null tree may be freed without effect.
 */
#include "tests/support/JsonParserDoc.h"

#include <json.h>

json_value* JsonParser_Parse(const std::string& text) { return json_parse(text.c_str(), text.size()); }

void JsonParser_Free(json_value* value) {
    if (value != nullptr) json_value_free(value);
}
