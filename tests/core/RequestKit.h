// Requests as a session hands them to a JSON function: a method, a body, and the
// trust the session layer found (plain, decrypted only, or from a validated peer).
#pragma once
#include <jansson.h>

#include <cstring>
#include <string>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/values/ComValue.h"

enum class Trust { Plain, Decrypted, Validated };

struct Request {
    ComMessage m;
    json_t* body = nullptr;
    json_t* reply = nullptr;
    Request(const char* method, const char* bodyText = "{}", Trust trust = Trust::Validated) {
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        ComMessage_SetMethodString(&m, method);
        json_error_t error;
        body = json_loads(bodyText, 0, &error);
        if (trust != Trust::Plain) m.cryptography.AES_Decrypted = 1;
        if (trust == Trust::Validated) {
            ComValue_Parse("UUID(11111111-2222-4333-8444-555555555555)", &m.src);
            memcpy(m.signer, m.src.value.uuid, 16);
            m.cryptography.RSA_Validated = 1;
        }
    }
    ~Request() {
        json_decref(body);
        json_decref(reply);
        ComMessage_Dispose(&m);
    }
    // The reply's one-line dump ("" without one).
    std::string Reply() const {
        if (reply == nullptr) return "";
        char* text = json_dumps(reply, JSON_ENCODE_ANY | JSON_COMPACT);
        std::string out = text != nullptr ? text : "";
        free(text);
        return out;
    }
};
