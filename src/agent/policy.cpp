/*
 * Brings reported network and process names to the forms that are stored and compared, and
 * assembles the application lists for agents. Nothing here keeps state. normalizeNetwork chains
 * the Wi-Fi functions, and comma lists go through split_commas, which leaves trimming and empty
 * pieces to its callers.
 */
#include "agent/policy.hpp"

#include <unordered_set>
#include <vector>

#include "agent/unicode_text.hpp"

namespace tavrin::agent {

namespace {

// The pieces are views into text and must not outlive it. "a,,b" gives "a", "" and "b"; an empty
// text gives one empty piece.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        // For the last piece comma is npos, and npos - start is at least the length that remains,
        // so substr simply stops at the end.
        pieces.push_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return pieces;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The lower-cased hexadecimal digits of the text, in order.
std::string hex_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (is_hex_digit(c)) out += c;
    }
    return out;
}

}  // namespace

std::string normalizeSSID(std::string_view ssid) {
    return std::string(trim_space(ssid));
}

std::string ssidKey(std::string_view ssid) {
    return to_lower(trim_space(ssid));
}

std::string normalizeBSSID(std::string_view bssid) {
    std::string digits = hex_digits(bssid);
    if (digits.size() != 12) return std::string(trim_space(bssid));
    std::string out;
    for (std::size_t i = 0; i < 12; i += 2) {
        if (i) out += ':';
        out.append(digits, i, 2);
    }
    return out;
}

std::string bssidKey(std::string_view normalized_bssid) {
    return hex_digits(normalized_bssid);
}

Network normalizeNetwork(std::string_view ssid, std::string_view bssid) {
    Network n;
    n.ssid = normalizeSSID(ssid);
    n.ssid_key = ssidKey(n.ssid);
    n.bssid = normalizeBSSID(bssid);
    // A BSSID without twelve digits still gets a key: "cafe 1" gives "cafe1", whose length of 5
    // makes valid() false.
    n.bssid_key = bssidKey(n.bssid);
    return n;
}

std::optional<std::string> merge_ssid_list(std::string_view stored, std::string_view incoming) {
    if (incoming.empty()) return std::nullopt;
    // Only the stored pieces are trimmed here, so incoming must already be trimmed, as
    // normalizeSSID leaves it.
    for (auto piece : split_commas(stored))
        if (trim_space(piece) == incoming) return std::nullopt;
    if (stored.empty()) return std::string(incoming);
    std::string merged(stored);
    merged += ',';
    merged += incoming;
    return merged;
}

std::string processKey(std::string_view name) {
    return to_lower(trim_space(name));
}

std::string processKeyword(std::string_view name) {
    std::string key = processKey(name);
    constexpr std::string_view exe = ".exe";
    if (key.size() > exe.size() - 1 && key.ends_with(exe)) key.resize(key.size() - exe.size());
    return key;
}

std::string normalizeKeywordCSV(std::string_view text) {
    std::string out;
    std::unordered_set<std::string> seen;
    for (auto piece : split_commas(text)) {
        std::string k = to_lower(trim_space(piece));
        // insert reports false for a repeat, so "Chrome, ,chrome,Zoom" becomes "chrome, zoom".
        if (k.empty() || !seen.insert(k).second) continue;
        if (!out.empty()) out += ", ";
        out += k;
    }
    return out;
}

std::string agent_keyword_list(std::string_view configured, ListKind kind) {
    auto list = trim_space(configured);
    if (list.empty())
        return kind == ListKind::exam_list ? std::string(builtinAllowedKeywords) : std::string();
    std::string out;
    // The exact final length, with 1 for the comma, so the appends need no further allocation.
    out.reserve(list.size() + 1 + builtinAllowedKeywords.size());
    out += list;
    out += ',';
    out += builtinAllowedKeywords;
    return out;
}

}  // namespace tavrin::agent
