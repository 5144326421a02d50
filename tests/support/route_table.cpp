/*
 * Builds the services that app::register_routes asks for, registers the routes into an http::App
 * and exposes that App read-only. Everything lives in one heap-allocated Parts, so the reference
 * from app() is valid as long as the RouteTable exists.
 */
#include "support/route_table.hpp"

#include "accounts/access.hpp"
#include "accounts/throttles.hpp"
#include "agent/policy_cache.hpp"
#include "app/routes.hpp"
#include "core/task_pool.hpp"
#include "db/database.hpp"
#include "handlers/services.hpp"
#include "mail/mail.hpp"
#include "mail/outbox.hpp"
#include "portal/client.hpp"
#include "realtime/ws_hub.hpp"
#include "sync/classes_job.hpp"
#include "sync/students_job.hpp"

namespace tavrin::test {

// Member order matters: members are built from top to bottom and destroyed in reverse. db,
// agent_cache and hub must come before the members constructed from them, and services after
// everything it lists. web is last, so it goes first, while the services its handlers refer to
// still exist.
struct RouteTable::Parts {
    db::Database db{db::Options{}};
    mail::Config mail_config;
    mail::Outbox outbox{mail_config, 1, 1};
    TaskPool outbound{"outbound", 1, 1};
    portal::Client portal_client{"http://127.0.0.1:9", ""};
    sync::ClassesSyncJob classes_sync;
    sync::StudentsSyncJob students_sync;
    agent::PolicyCache agent_cache{std::chrono::seconds(0)};
    ChangeHook policy_changed;
    ClassChangeHook attendance_changed;
    agent::PresenceWriter presence{db, agent_cache};
    agent::StatusReader status_reader{db, agent_cache};
    realtime::WsHub hub;
    accounts::TokenPolicyCache staff_tokens{db, std::chrono::seconds(3)};
    accounts::Throttles throttles{accounts::ThrottleLimits{}};
    handlers::Operations operations{db, hub, {}};
    // The values are matched by position, and db fills the first two places, so this list must
    // follow the order handlers::Services expects.
    handlers::Services services{db,
                                db,
                                mail_config,
                                outbox,
                                outbound,
                                portal_client,
                                classes_sync,
                                students_sync,
                                agent_cache,
                                policy_changed,
                                attendance_changed,
                                presence,
                                status_reader,
                                hub,
                                staff_tokens,
                                throttles,
                                operations};
    http::App web;
};

RouteTable::RouteTable() : parts_(std::make_unique<Parts>()) {
    app::register_routes(parts_->web, parts_->services);
}

// Defaulted here, where Parts is complete, because unique_ptr needs the full type to delete it.
RouteTable::~RouteTable() = default;

const http::App& RouteTable::app() const {
    return parts_->web;
}

}  // namespace tavrin::test
