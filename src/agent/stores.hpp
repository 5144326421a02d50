// The pools that agents feed (reported networks, blocked applications), the
// accepted networks, the class lists and the keyword templates staff keep.
// A first report racing another first report for the same key counts both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/policy.hpp"
#include "agent/snapshot.hpp"
#include "core/change_hook.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "models/apps.hpp"
#include "models/classes.hpp"
#include "models/wifi.hpp"

namespace tavrin::agent {

// --- Wi-Fi -----------------------------------------------------------------

// Adds a hit to the network's pool entry (creating it), the entry after.
Result<models::WifiPoolEntry> report_wifi(db::Database& db, const Network& n,
                                          std::int64_t student_rk_id, Time now = tavrin::now());
// Accepted networks with a usable key, by SSID: the policy agents enforce.
Result<std::vector<models::AcceptedWifi>> accepted_policy(db::Database& db);
// Pool entries with a usable key, most reported first; `q` matches names
// and addresses.
Result<std::vector<models::WifiPoolEntry>> list_wifi_pool(db::Database& db, const std::string& q,
                                                          std::int64_t limit);
Result<std::vector<models::AcceptedWifi>> list_accepted(db::Database& db);
// Replaces the whole accepted list in one transaction; the number stored.
Result<std::int64_t> replace_accepted(db::Database& db, const std::vector<Network>& items,
                                      Time now = tavrin::now());
// The accepted network with that access point, created when missing (an
// existing one keeps its SSID).
Result<models::AcceptedWifi> add_accepted(db::Database& db, const Network& n,
                                          Time now = tavrin::now());
Status delete_accepted(db::Database& db, std::uint64_t id);

// Text with "%" around it for LIKE; "%" and "_" inside keep their meaning.
std::string like_pattern(std::string_view q);
// A listing limit: 1..200, anything else 50.
std::int64_t list_limit(std::string_view text);

// --- Applications ----------------------------------------------------------

struct BlockedApp {
    std::string process_name;  // trimmed
    std::string key, keyword;
    std::string window_title;
};
Result<models::AppPoolEntry> report_blocked_app(db::Database& db, const BlockedApp& app,
                                                std::int64_t student_rk_id,
                                                std::int64_t class_rk_id, Time now = tavrin::now());
Result<std::vector<models::AppPoolEntry>> list_app_pool(db::Database& db, const std::string& q,
                                                        std::int64_t limit);

// Stores the class's list as sent, replacing any earlier one.
Result<models::ClassAllowedApp> save_class_apps(db::Database& db, std::int64_t class_rk_id,
                                                const std::string& keywords,
                                                const ChangeHook& changed);

// What an agent enforces for a class now.
struct AppPolicy {
    enum class Kind { exam, class_list, none } kind = Kind::none;
    std::int64_t class_rk_id = 0;
    std::string keywords;
    std::string reason;  // when no restriction applies
    std::uint64_t exam_room_id = 0;
};
// `snapshot` is the student's, or null when the agent named no student.
AppPolicy class_app_policy(db::Database& db, const StudentSnapshot* snapshot,
                           std::int64_t path_class_rk_id, Time now = tavrin::now());

Result<std::vector<models::AppTemplate>> list_templates(db::Database& db);
Result<models::AppTemplate> create_template(db::Database& db, models::AppTemplate t);
Result<std::optional<models::AppTemplate>> find_template(db::Database& db, std::uint64_t id);
Status update_template(db::Database& db, models::AppTemplate& t);
Status delete_template(db::Database& db, std::uint64_t id);

}  // namespace tavrin::agent
