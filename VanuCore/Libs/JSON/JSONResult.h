// Result codes shared by the JSON getters of both parsers (jansson and
// json-parser), kept apart so that either family's header can use them
// without pulling in the other library.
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
