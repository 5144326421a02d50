// Entry point: settings, database, route table, ticker, listen.
#include <cstdio>
#include <memory>
#include <optional>

#include "agent/policy_cache.hpp"
#include "app/admin_cli.hpp"
#include "app/exam_schedule.hpp"
#include "app/routes.hpp"
#include "app/socket_lookups.hpp"
#include "app/ticker.hpp"
#include "audit/screen_views.hpp"
#include "cluster/node.hpp"
#include "cluster/redis_url.hpp"
#include "core/dotenv.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/stop_signals.hpp"
#include "core/task_pool.hpp"
#include "core/time.hpp"
#include "db/connect.hpp"
#include "db/migrate.hpp"
#include "handlers/services.hpp"
#include "http/server.hpp"
#include "lease/lease.hpp"
#include "mail/mail.hpp"
#include "mail/outbox.hpp"
#include "models/all_tables.hpp"
#include "portal/client.hpp"
#include "realtime/endpoint.hpp"
#include "realtime/ws_hub.hpp"
#include "sync/classes_job.hpp"
#include "sync/students_job.hpp"

using namespace tavrin;

int main(int argc, char** argv) {
    pin_local_time_zone();
    log::init();
    bool dotenv_loaded = dotenv::load(".env").ok();
    if (auto st = settings::load_credentials(); !st) log::fatal(st.error().message);
    if (argc > 1) return app::run_admin_cli(argc, argv);
    keep_freed_heap();
    // Before any thread starts, so that only the watcher sees them.
    StopSignals stop_signals;
    if (!dotenv_loaded) {
        log::info("Note: .env file not found or couldn't be loaded, using system environments.");
    }

    auto cfg = settings::load_startup();
    // Read before the database is touched, so a mistyped setting stops the
    // start at once rather than after a migration.
    auto transport = settings::load_transport();
    if (!transport) log::fatal(transport.error().message);
    if (cfg.qldt_token.empty()) {
        log::info(
            "WARNING: QLDT_TOKEN is empty! Sync features will fail until QLDT_TOKEN is configured "
            "in environment.");
    }
    if (settings::jwt_secret().empty()) {
        log::fatal(
            "JWT_SECRET is empty or unset: refusing to start without a key for staff tokens");
    }

    // Several instances behind a load balancer meet in Redis; without it the
    // hub and the caches are this process's alone.
    std::optional<cluster::RedisEndpoint> redis;
    if (auto url = settings::env("REDIS_URL"); !url.empty()) {
        auto parsed = cluster::parse_redis_url(url);
        if (!parsed) log::fatal(parsed.error().message);
        redis = *parsed;
    }

    auto db = db::ConnectDB(cfg.db_host, cfg.db_port, cfg.db_user, cfg.db_password, cfg.db_name);
    if (!db) log::fatal("Database connection failed: " + db.error().message);
    {
        // Altering a large table may take far longer than a request may wait.
        db::Options migration_options = (*db)->options();
        migration_options.io_timeout = std::chrono::hours(24);
        db::Database migration_db(migration_options);
        if (auto st = db::AutoMigrate(migration_db, models::all_tables()); !st) {
            log::fatal("Database migration failed: " + st.error().message);
        }
    }

    // Rows of the screen-view record that a previous run of this instance
    // left open (it crashed or was killed) end now.
    const std::string instance = audit::instance_id();
    if (auto closed = audit::close_left_open(**db, instance, now()); !closed) {
        log::error("screen-view audit: closing the rows left open failed: {}",
                   closed.error().message);
    } else if (*closed > 0) {
        log::info("screen-view audit: {} rows left open by {} closed", *closed, instance);
    }

    // Jobs and the ticker get a few connections of their own.
    db::Options background_options = (*db)->options();
    background_options.max_open = 4;
    background_options.max_idle = 4;
    db::Database background_db(background_options);
    // Readiness pings: a couple of connections bounded to a second each.
    db::Options probe_options = (*db)->options();
    probe_options.max_open = 2;
    probe_options.max_idle = 2;
    probe_options.io_timeout = std::chrono::seconds(1);
    probe_options.acquire_timeout = std::chrono::seconds(1);
    db::Database probe_db(probe_options);

    mail::Config mail_config = mail::LoadConfigFromEnv();
    mail::Outbox outbox(mail_config);
    TaskPool outbound("outbound", 8);
    portal::Client portal_client(cfg.qldt_base_url, cfg.qldt_origin);
    sync::ClassesSyncJob classes_sync;
    sync::StudentsSyncJob students_sync;
    agent::PolicyCache agent_cache(agent::agent_cache_seconds());
    std::unique_ptr<cluster::Node> cluster_node;
    const ChangeHook policy_changed = [&agent_cache, &cluster_node] {
        agent_cache.invalidate();
        if (cluster_node) cluster_node->announce_policy_changed();
    };
    // Today's kept records of the class go here and, through the cache's
    // announcements, on every instance.
    const ClassChangeHook attendance_changed = [&agent_cache](std::int64_t class_rk_id) {
        agent_cache.today().forget_class(class_rk_id);
    };
    classes_sync.OnChange(policy_changed);
    classes_sync.Share(background_db);
    students_sync.Share(background_db);
    agent::PresenceWriter presence(**db, agent_cache);
    agent::StatusReader status_reader(**db, agent_cache);
    realtime::WsHub hub;
    accounts::TokenPolicyCache staff_tokens(**db, std::chrono::seconds(3));
    accounts::Throttles throttles(accounts::throttle_limits_from_env());
    handlers::Operations operations{probe_db, hub, settings::metrics_token()};
    // The screen-view record writes on a connection of its own, off the I/O
    // threads; the hub hands it events after releasing its lock.
    db::Options audit_options = (*db)->options();
    audit_options.max_open = 1;
    audit_options.max_idle = 1;
    db::Database audit_db(audit_options);
    audit::Writer screen_views(audit_db, instance, operations.screen_view_writes_lost);
    hub.set_view_audit(&screen_views);
    if (redis) {
        cluster_node = std::make_unique<cluster::Node>(
            cluster::Node::Options{.endpoint = *redis,
                                   .instance = cluster::make_instance_id(lease::process_holder())},
            hub);
        // What another instance changed is dropped here without telling on.
        cluster_node->on_policy_changed([&agent_cache] { agent_cache.invalidate(); });
        cluster_node->on_today_changed(
            [&agent_cache](std::int64_t class_id, const std::vector<std::int64_t>& students) {
                if (class_id != 0)
                    agent_cache.today().drop_class(class_id);
                else
                    agent_cache.today().drop_students(students);
            });
        agent_cache.today().set_announce(
            [node = cluster_node.get()](const agent::TodayCache::Change& c) {
                node->announce_today_changed(c.class_rk_id, c.students);
            });
        cluster_node->on_token_changed(
            [&staff_tokens](std::uint64_t id) { staff_tokens.drop(id); });
        staff_tokens.set_on_forget(
            [node = cluster_node.get()](std::uint64_t id) { node->announce_token_changed(id); });
        hub.set_link(cluster_node.get());
        cluster_node->start();
    }
    handlers::Services services{**db,
                                background_db,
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
    // Connecting sockets look up their class or account here, off the I/O
    // threads; a reconnecting classroom queues rather than fails.
    TaskPool socket_lookups("socket-lookups", 4, 100000);

    http::App web;
    app::register_routes(web, services);

    // The scheduled work runs on one instance of those sharing the database:
    // the holder of the "ticker" lease, which lasts three ticks. Retention
    // runs on its first run, then once a day.
    auto next_retention = std::chrono::steady_clock::now();
    const auto tick_period = app::ticker_period();
    app::LeasedWork scheduled_work(
        background_db, "ticker", lease::process_holder(), 3 * tick_period, [&] {
            operations.ticker_runs.fetch_add(1, std::memory_order_relaxed);
            operations.scheduled_papers_sent.fetch_add(app::ProcessScheduledExamSends(services),
                                                       std::memory_order_relaxed);
            if (std::chrono::steady_clock::now() >= next_retention) {
                next_retention = std::chrono::steady_clock::now() + std::chrono::hours(24);
                audit::apply_retention(background_db, now());
            }
        });
    auto ticker = std::make_unique<app::Ticker>("scheduled exam sends", tick_period, [&] {
        scheduled_work.tick();
        operations.ticker_lease_held = scheduled_work.holding();
    });

    std::printf("\n  Tavrin Sync Backend\n  http://0.0.0.0:%s\n\n", cfg.port.c_str());
    std::fflush(stdout);
    log::info("Server starting on port {}...", cfg.port);
    http::ServerOptions opts;
    opts.port = cfg.port;
    opts.body_memory = transport->body_memory_bytes;
    opts.header_timeout = transport->header_timeout;
    opts.body_timeout = transport->body_timeout;
    opts.keepalive_timeout = transport->keepalive_timeout;
    opts.access_log = transport->access_log;
    opts.trusted_proxies = transport->trusted_proxies;
    {
        http::Server server(web, opts);
        server.set_upgrade_handler(
            realtime::make_socket_endpoint(hub, app::socket_lookups(services, socket_lookups)));
        if (auto st = server.listen(); !st)
            log::fatal("Failed to start web server: " + st.error().message);
        const auto grace = transport->shutdown_grace;
        stop_signals.watch([&server, grace](int) {
            server.shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(grace));
        });
        server.run();
        // A peer that never answered the close is still in the hub; its
        // socket goes now, before the server's event loops are destroyed.
        hub.DropAll();
        // Shutting down: no request runs any more, and the sockets are gone.
        // What still writes to the database stops where its work is whole.
        ticker.reset();
        scheduled_work.release();
        log::info("shutdown: ticker stopped");
        classes_sync.Stop();
        students_sync.Stop();
        log::info("shutdown: sync jobs stopped");
    }
    if (cluster_node) {
        cluster_node->stop();
        log::info("shutdown: left the cluster");
    }
    // The server's workers are joined. What remains goes in the reverse
    // order of its making, which closes the database pools last.
    log::info("shutdown: closing the outbound pools and the database pools; exit status 0");
    return 0;
}
