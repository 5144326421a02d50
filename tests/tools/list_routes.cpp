// Prints the route table, one "METHOD pattern" line per route in registration
// order, by registering it into an App that never serves. The services are
// real objects that are never used: building a handler only keeps a reference.
#include <cstdio>

#include "accounts/access.hpp"
#include "accounts/throttles.hpp"
#include "agent/policy_cache.hpp"
#include "app/operations.hpp"
#include "app/routes.hpp"
#include "app/services.hpp"
#include "core/task_pool.hpp"
#include "db/database.hpp"
#include "http/app.hpp"
#include "mail/mail.hpp"
#include "mail/outbox.hpp"
#include "portal/client.hpp"
#include "realtime/ws_hub.hpp"
#include "sync/classes_job.hpp"
#include "sync/students_job.hpp"

using namespace tavrin;

int main() {
    db::Database db(db::Options{});
    mail::Config mail_config;
    mail::Outbox outbox(mail_config, 1, 1);
    TaskPool outbound("outbound", 1, 1);
    portal::Client portal_client("http://127.0.0.1:9", "");
    sync::ClassesSyncJob classes_sync;
    sync::StudentsSyncJob students_sync;
    agent::PolicyCache agent_cache(std::chrono::seconds(0));
    realtime::WsHub hub;
    accounts::TokenPolicyCache staff_tokens(db, std::chrono::seconds(3));
    accounts::Throttles throttles(accounts::ThrottleLimits{});
    app::Operations operations{db, hub, {}};
    app::Services services{db,           db,
                           mail_config,  outbox,
                           outbound,     portal_client,
                           classes_sync, students_sync,
                           agent_cache,  hub,
                           staff_tokens, throttles,
                           operations};

    http::App web;
    app::register_routes(web, services);
    web.router().for_each_route([](std::string_view method, std::string_view pattern) {
        std::printf("%.*s %.*s\n", static_cast<int>(method.size()), method.data(),
                    static_cast<int>(pattern.size()), pattern.data());
    });
    return 0;
}
