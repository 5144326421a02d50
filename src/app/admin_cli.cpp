#include "app/admin_cli.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "auth/email.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "db/connect.hpp"
#include "db/record.hpp"
#include "models/staff.hpp"

namespace tavrin::app {

namespace {

constexpr const char* kUsage =
    "usage: tavrin-server                      start the server\n"
    "       tavrin-server staff list           list staff accounts\n"
    "       tavrin-server staff lock EMAIL     lock an account (its tokens stop working)\n"
    "       tavrin-server staff unlock EMAIL   unlock an account\n"
    "       tavrin-server staff rename EMAIL \"Full Name\"\n"
    "       tavrin-server staff delete EMAIL   delete an account and its reset codes and\n"
    "                                          GitHub connection\n"
    "\n"
    "Uses the same settings (.env, DB_*) and database as the server.\n";

int usage_error(const char* why) {
    std::fprintf(stderr, "error: %s\n\n%s", why, kUsage);
    return 2;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "error: %s\n", why.c_str());
    return 1;
}

std::string pad(std::string s, std::size_t width) {
    // Byte width is close enough for a console listing of addresses.
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

int list(db::Database& db) {
    auto rows = db::find<models::StaffAccount>(db, "ORDER BY email asc");
    if (!rows) return fail(rows.error().message);
    std::printf("%-6s %-40s %-8s %-8s %s\n", "ID", "EMAIL", "ACTIVE", "TEMP-PW", "FULL NAME");
    for (auto& a : *rows) {
        std::printf("%-6llu %s %-8s %-8s %s\n", static_cast<unsigned long long>(a.id),
                    pad(a.email, 40).c_str(), a.is_active ? "yes" : "LOCKED",
                    a.must_change_password ? "yes" : "no", a.full_name.c_str());
    }
    return 0;
}

}  // namespace

int run_admin_cli(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args[0] != "staff") return usage_error("unknown command");
    if (args.size() < 2) return usage_error("missing staff command");
    std::string_view cmd = args[1];
    bool needs_email = cmd == "lock" || cmd == "unlock" || cmd == "rename" || cmd == "delete";
    if (cmd != "list" && !needs_email) return usage_error("unknown staff command");
    std::size_t want = cmd == "list" ? 2 : cmd == "rename" ? 4 : 3;
    if (args.size() != want) return usage_error("wrong number of arguments");

    spdlog::set_level(spdlog::level::warn);
    auto cfg = settings::load_startup();
    auto db = db::ConnectDB(cfg.db_host, cfg.db_port, cfg.db_user, cfg.db_password, cfg.db_name);
    if (!db) return fail("Database connection failed: " + db.error().message);
    if (cmd == "list") return list(**db);

    std::string email = auth::normalizeEmail(args[2]);
    auto found = db::first<models::StaffAccount>(**db, "email = ?", {email});
    if (!found) return fail(found.error().message);
    if (!*found) return fail("no staff account with e-mail " + email);
    models::StaffAccount a = std::move(**found);

    if (cmd == "delete") {
        auto done = (*db)->transaction([&](db::Connection& c) -> Status {
            for (const char* sql : {"DELETE FROM password_reset_tokens WHERE staff_id = ?",
                                    "DELETE FROM staff_github_auth WHERE staff_id = ?",
                                    "DELETE FROM staff_accounts WHERE id = ?"}) {
                if (auto r = c.exec(sql, {a.id}); !r) return r.error();
            }
            return {};
        });
        if (!done) return fail(done.error().message);
        std::printf("deleted %s\n", email.c_str());
        return 0;
    }
    if (cmd == "lock" || cmd == "unlock") {
        a.is_active = cmd == "unlock";
    } else {
        a.full_name = std::string(args[3]);
    }
    if (auto st = db::save(**db, a); !st) return fail(st.error().message);
    if (cmd == "rename") {
        std::printf("renamed %s to \"%s\"\n", email.c_str(), a.full_name.c_str());
    } else {
        std::printf("%s %s\n", cmd == "lock" ? "locked" : "unlocked", email.c_str());
    }
    return 0;
}

}  // namespace tavrin::app
