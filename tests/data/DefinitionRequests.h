// What every definition engine answers alike, whatever it keeps: the dispatcher's
// refusals and the body and id checks of get, create, update and delete.
#pragma once
#include <string>
#include <vector>

struct DefinitionCase {
    const char* method;
    std::string body;
    int rc;  // the handler's result
    std::string reply;
};

// notFound: the engine's error for an id it does not hold ("Metric not found").
inline std::vector<DefinitionCase> DefinitionRequestFailures(const char* notFound) {
    const std::string missing = R"({"id":"00000000-0000-4000-8000-000000000999"})";
    const std::string absent = std::string(R"({"ok":false,"error":")") + notFound + R"("})";
    return {
        {"", "{}", -2, R"({"ok":false,"error":"Missing 'method'"})"},
        {"", R"({"method":"explode"})", -3, R"({"ok":false,"error":"Unknown method"})"},
        {"get", "null", 0, R"({"ok":false,"error":"Missing request body"})"},
        {"get", "{}", 0, R"({"ok":false,"error":"Missing 'id'"})"},
        {"get", missing, 0, absent},
        {"create", "[]", 0, R"({"ok":false,"error":"Missing request body"})"},
        {"update", "7", 0, R"({"ok":false,"error":"Missing request body"})"},
        {"update", "{}", 0, R"({"ok":false,"error":"Missing 'id'"})"},
        {"update", missing, 0, absent},
        {"delete", "null", 0, R"({"ok":false,"error":"Missing request body"})"},
        {"delete", "{}", 0, R"({"ok":false,"error":"Missing 'id'"})"},
        {"delete", missing, 0, absent},
    };
}
