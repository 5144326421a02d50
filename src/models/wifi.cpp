/*
 * Describes the tables of reported and accepted Wi-Fi networks, each built on first use and shared
 * afterwards. Both keep a readable and a normalised form of the network name and of the access
 * point address; the normalised forms are hidden from the JSON and carry the indexes. The address
 * key is unique and the name key is not, since several access points can serve one network name.
 */
#include "models/wifi.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

using db::JsonMode;

// The key indexes read "ss_id_key" and "bss_id_key": the databases created so
// far carry those names, and a rename would leave duplicates behind.

const db::Table& WifiPoolEntry::table() {
    // hit_count defaults to 1 in the database, so a row inserted without it already counts the
    // report that created it, whereas the struct member starts at 0.
    static const db::Table t{
        "wifi_pool",
        {col::id(),
         col::created_at(),
         col::updated_at(),
         {"ssid", "varchar(255)", true, {}, false, "ssid"},
         {"ssid_key", "varchar(255)", true, {}, false, "ssidKey", JsonMode::hidden},
         {"bssid", "varchar(32)", true, {}, false, "bssid"},
         {"bssid_key", "varchar(32)", true, {}, false, "bssidKey", JsonMode::hidden},
         {"hit_count", "bigint", false, "1", false, "hitCount"},
         {"last_seen_at", "datetime(3)", false, {}, false, "lastSeenAt"},
         {"last_student_rk_id",
          "bigint",
          false,
          {},
          false,
          "lastStudentRkId",
          JsonMode::omit_empty}},
        {"id"},
        {{"idx_wifi_pool_ss_id_key", false, {"ssid_key"}},
         {"idx_wifi_pool_bss_id_key", true, {"bssid_key"}}}};
    return t;
}

const db::Table& AcceptedWifi::table() {
    static const db::Table t{
        "accepted_wifis",
        {col::id(),
         {"ssid", "varchar(255)", true, {}, false, "ssid"},
         {"ssid_key", "varchar(255)", true, {}, false, "ssidKey", JsonMode::hidden},
         {"bssid", "varchar(32)", true, {}, false, "bssid"},
         {"bssid_key", "varchar(32)", true, {}, false, "bssidKey", JsonMode::hidden},
         col::created_at()},
        {"id"},
        {{"idx_accepted_wifis_ss_id_key", false, {"ssid_key"}},
         {"idx_accepted_wifis_bss_id_key", true, {"bssid_key"}}}};
    return t;
}

}  // namespace tavrin::models
