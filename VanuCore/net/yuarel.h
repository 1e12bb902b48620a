// yuarel: splits a URL text into its parts, in place on a private copy.
#pragma once
#include "VanuCore/Libs/Types.h"

struct yuarel {
    char* scheme;    // without ":" and "//"; null when absent
    char* username;
    char* password;
    char* host;
    int port;        // as written, else 443 for https and 80 otherwise
    char* path;      // without its leading "/"
    char* query;     // without "?"
    char* fragment;  // without "#"
    char* copy;      // the private heap copy the fields point into
};

struct yuarel_param {
    char* key;
    char* val;  // null when the pair has no "="
};

// 0; -1 null text; -2 shorter than 9 characters; -3 no memory; -4 not a valid URL
// (this includes control characters, spaces and a bad port).
int yuarel_init(yuarel* url, const char* text);
void yuarel_dispose(yuarel* url);
// Splits text in place: 0 or -1.
int yuarel_parse(yuarel* url, char* text);
// Non-empty "/" segments into parts (at most max): their number, -1 for a null or empty path.
int yuarel_split_path(char* path, char** parts, int max);
// Pairs cut at delimiter, each at its first "=": their number, -1 for a null or empty query.
int yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int max);
