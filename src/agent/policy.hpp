// What the student agents report and what they are told to enforce: network
// and process names brought to the forms the server stores and compares, and
// the allowed-application lists sent to an agent. Plain functions of values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::agent {

extern const std::string_view builtinAllowedKeywords;

// --- Wi-Fi -------------------------------------------------------------

// Blanks trimmed at both ends.
std::string normalizeSSID(std::string_view ssid);
// The trimmed name in lower case, for searching.
std::string ssidKey(std::string_view ssid);
// Twelve hexadecimal digits found anywhere in the text (in any case, whatever
// surrounds them) give "aa:bb:cc:dd:ee:ff"; any other count gives the text
// trimmed, its case kept.
std::string normalizeBSSID(std::string_view bssid);
// The hexadecimal digits of a normalised BSSID, lower case.
std::string bssidKey(std::string_view normalized_bssid);

struct Network {
    std::string ssid, ssid_key, bssid, bssid_key;
    // A name, and an access point given by exactly twelve hexadecimal digits.
    bool valid() const { return !ssid_key.empty() && bssid_key.size() == 12; }
};
Network normalizeNetwork(std::string_view ssid, std::string_view bssid);

// The SSID list of a presence record after a report with `incoming`, or
// nothing when it stays as it is: an empty SSID adds nothing, and one equal
// to a stored entry (entries compared trimmed, exactly, case included) is
// already there.
std::optional<std::string> merge_ssid_list(std::string_view stored, std::string_view incoming);

// --- Applications ------------------------------------------------------

// The process name trimmed and lower-cased: one pool entry per key, however
// the name was spelt.
std::string processKey(std::string_view name);
// The key without a trailing ".exe" (when something is left before it).
std::string processKeyword(std::string_view name);
// Template lists: pieces trimmed and lower-cased, empty and repeated pieces
// dropped (the first keeps its place), joined with ", ".
std::string normalizeKeywordCSV(std::string_view text);

// The list an agent enforces: the configured list trimmed, then "," and the
// built-in list. Without a configured list a class enforces nothing (empty
// text) and an exam enforces the built-in list alone.
enum class ListKind { class_list, exam_list };
std::string agent_keyword_list(std::string_view configured, ListKind kind);

}  // namespace tavrin::agent
