// Wi-Fi networks: those that agents reported and those that staff accepted.
// Both are keyed by the access point (BSSID); the network name alone is
// shared by too many access points to identify one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

struct WifiPoolEntry {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::string ssid;
    std::string ssid_key;   // lower-case, trimmed network name
    std::string bssid;      // canonical aa:bb:cc:dd:ee:ff
    std::string bssid_key;  // 12 hexadecimal digits
    std::int64_t hit_count = 0;
    std::optional<Time> last_seen_at;
    std::int64_t last_student_rk_id = 0;  // 0 when the report named no student

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, ssid, ssid_key, bssid, bssid_key, hit_count,
                  last_seen_at, last_student_rk_id)
};

struct AcceptedWifi {
    std::uint64_t id = 0;
    std::string ssid;
    std::string ssid_key;
    std::string bssid;
    std::string bssid_key;
    std::optional<Time> created_at;

    static const db::Table& table();
    TAVRIN_FIELDS(id, ssid, ssid_key, bssid, bssid_key, created_at)
};

}  // namespace tavrin::models
