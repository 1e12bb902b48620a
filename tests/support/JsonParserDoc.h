// json-parser trees from a text, for tests that also use jansson (whose names
// clash with json-parser's header).
#pragma once
#include <string>

typedef struct _json_value json_value;

json_value* JsonParser_Parse(const std::string& text);  // null when not JSON
void JsonParser_Free(json_value* value);
