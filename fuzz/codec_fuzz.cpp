// Base64 and hex texts. The input is decoded as text by every decoder, with
// output room from the input's first byte, and encoded as bytes: the base64 of
// any bytes decodes to the same bytes, its URL escaping reverses, and hex text
// written from bytes parses back to them.
#include <cstdint>

#include "VanuCore/Libs/Base64.h"
#include "VanuCore/Libs/Hex.h"
#include "fuzz/FuzzKit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return -1;
    const int room = data[0];  // 0: the unbounded forms
    const std::string text = FuzzKit_Text(data + 1, size - 1);

    // As text, into exactly the room given: anything written past it is a fault.
    std::vector<u8> out(room > 0 ? static_cast<size_t>(room) : text.size() + 4);
    const int decoded = room > 0 ? base64_decode_s(text.c_str(), text.size(), out.data(), room)
                                 : base64_decode_w(text.c_str(), text.size(), out.data());
    if (decoded > static_cast<int>(out.size())) abort();
    std::vector<char> escaped(text.size() + 1);
    base64_unescape_url(escaped.data(), text.c_str());
    base64_escape_url(escaped.data(), escaped.data());
    const int limit = room > 0 ? room : static_cast<int>(text.size());
    std::vector<u8> hex(static_cast<size_t>(limit) + 1);
    int consumed = 0;
    if (hex_parse_string(text.c_str(), hex.data(), limit, &consumed) > limit) abort();
    if (consumed > static_cast<int>(text.size())) abort();
    if (hex_parse(text.c_str(), text.size(), hex.data(), limit) > limit) abort();
    if (hex_parse_ex(text.c_str(), text.size(), hex.data(), limit) > limit) abort();

    // As bytes: encode, decode, compare.
    const u8* bytes = data + 1;
    const size_t n = size - 1;
    const int length = base64_length(n);
    std::vector<char> encoded(static_cast<size_t>(length) + 1);
    if (length > 0 && base64_encode_s(bytes, n, encoded.data(), length) != -1) abort();  // no room for the NUL
    if (base64_encode_s(bytes, n, encoded.data(), length + 1) != length) abort();
    std::vector<u8> back(n + 3);
    const int got = base64_decode_s(encoded.data(), static_cast<size_t>(length), back.data(), static_cast<int>(back.size()));
    if (got != static_cast<int>(n) || memcmp(back.data(), bytes, n) != 0) {
        fprintf(stderr, "codec: base64 of %zu bytes decodes to %i others\n", n, got);
        abort();
    }
    const std::string plain(encoded.data());
    base64_escape_url(encoded.data(), encoded.data());
    base64_unescape_url(encoded.data(), encoded.data());
    if (plain != encoded.data()) abort();
    if (n < 2048) {
        const std::string digits = hex_toString(bytes, n);
        std::vector<u8> parsed(n + 1);
        if (hex_parse(digits.c_str(), digits.size(), parsed.data(), static_cast<int>(n)) != static_cast<int>(n) ||
            memcmp(parsed.data(), bytes, n) != 0) {
            fprintf(stderr, "codec: hex of %zu bytes does not parse back\n", n);
            abort();
        }
    }
    return 0;
}
