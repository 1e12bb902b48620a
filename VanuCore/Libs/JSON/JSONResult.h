// Result codes and the array-companion rule shared by the JSON getters of both
// parsers (jansson and json-parser), kept apart so that either family can use
// them without pulling in the other library.
#pragma once

// The error out of the path getters.
enum JSONLookupResult : int {
    JSONLookup_Found = 0,       // found with an accepted type
    JSONLookup_Missing = -1,    // nothing at that path
    JSONLookup_WrongType = -2,  // a value of another type is there
};

// The result of every direct-member getter.
enum JSONMemberResult : int {
    JSONMember_Found = 0,
    JSONMember_NotObject = -1,  // json-parser: not an object; jansson string getter: null or not a string
    JSONMember_Missing = -2,    // no member of that name
    JSONMember_WrongType = -3,  // null input, or a type the getter does not take
    JSONMember_BadText = -4,    // a string that is not wholly a number (or truth word)
};

// The getters' companions over an array of count values: null entries are
// skipped, the first 0 ends the search; -1 when no entry was tried, else the
// last call's result.
template <typename Value, typename T, typename Getter>
int JSONMember_FirstOf(Value* const* values, int count, const char* name, T* out, Getter getter) {
    int result = -1;
    for (int i = 0; values != nullptr && i < count; i++) {
        if (values[i] == nullptr) continue;
        result = getter(values[i], name, out);
        if (result == 0) break;
    }
    return result;
}
