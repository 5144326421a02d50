/*
 * Turns byte strings into base64 text and back. The encoders share one routine that takes the
 * alphabet and the padding choice; the decoders share one symbol loop driven by a reverse table,
 * which is built at compile time from the same alphabet, so both directions agree. Padding is
 * dealt with in base64_decode before that loop, which knows symbols only. Decoding failures come
 * back as an error naming the offending position.
 */
#include "auth/base64.hpp"

#include <array>
#include <cstdint>

namespace tavrin::auth {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

// Inverts an alphabet: the entry for a character is its 6-bit value, so under kStd 'A' gives 0 and
// '/' gives 63. Values end at 63, so kInvalid cannot clash with one.
constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kStdReverse = reverse(kStd);
constexpr auto kUrlReverse = reverse(kUrl);

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The step through unsigned char matters where char is signed: 0xff would otherwise widen to
    // 0xffffffff and overwrite its neighbours' bits in n.
    auto byte = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
    };
    // Three bytes become four 6-bit indexes: "Man" is 0x4d616e, split into 19, 22, 5, 46, written
    // "TWFu".
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = in.size() - i;
    // One byte fills a symbol and the top two bits of the next; the rest stay zero, as the decoder
    // demands: "M" gives 19, 16, so "TQ" or "TQ==".
    if (rest == 1) {
        std::uint32_t n = byte(i) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

Error illegal_at(std::size_t pos) {
    return make_error("illegal base64 data at input byte " + std::to_string(pos));
}

// `text` holds symbols only (padding already removed by the caller). A bad
// character is reported before a bad length, at its own position.
Result<std::string> decode_symbols(std::string_view text,
                                   const std::array<std::uint8_t, 256>& table) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) return illegal_at(i);
        // At most 12 bits are pending here, so cutting the accumulator to 24 loses nothing still
        // needed.
        acc = (acc << 6 | v) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    // A lone symbol carries no whole byte.
    if (text.size() % 4 == 1) return illegal_at(text.size() - 1);
    // Leftover bits belong to no byte; a canonical encoder writes them as zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return illegal_at(text.size() - 1);
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(bytes, kStd, true);
}

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, kUrl, false);
}

Result<std::string> base64_decode(std::string_view text) {
    std::size_t symbols = text.size();
    // At most two "=" come off; a third stays in the text and is refused as a non-symbol.
    if (symbols > 0 && text[symbols - 1] == '=') --symbols;
    if (symbols > 0 && text[symbols - 1] == '=') --symbols;
    auto out = decode_symbols(text.substr(0, symbols), kStdReverse);
    // Measured on the full text, so "TQ=" fails although its symbols decode. It comes after
    // decoding so that a bad symbol is reported first.
    if (out && text.size() % 4 != 0) return illegal_at(text.size());
    return out;
}

Result<std::string> base64url_decode(std::string_view text) {
    return decode_symbols(text, kUrlReverse);
}

}  // namespace tavrin::auth
