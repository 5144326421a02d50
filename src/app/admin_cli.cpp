/*
 * Runs one staff account command from the command line and returns the exit status: 0 when done, 1
 * when refused or failed, 2 for a wrong command line. Arguments are checked against a table first,
 * so usage errors need neither settings nor a database. The account functions then do the work and
 * give back either a result or a Refused, which is turned into a message on stderr. Changes other
 * than add and rename are also passed on to the running servers through Redis.
 */
#include "app/admin_cli.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accounts/staff_accounts.hpp"
#include "auth/email.hpp"
#include "cluster/node.hpp"
#include "cluster/redis_url.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "db/connect.hpp"

namespace tavrin::app {

namespace {

// The running servers keep each account's token policy for a few seconds;
// with REDIS_URL they drop it at once when told. The change is stored
// either way, so a failure here only delays it.
void tell_servers(std::uint64_t staff_id) {
    // Without the setting there is nobody to tell, and nothing is printed.
    auto url = settings::env("REDIS_URL");
    if (url.empty()) return;
    auto endpoint = cluster::parse_redis_url(url);
    // A URL that cannot be parsed becomes a failed Status as well, so both kinds of failure end in
    // the one note below. The exit status of the command does not depend on it.
    auto told = endpoint ? cluster::announce_token_changed_once(*endpoint, staff_id,
                                                                std::chrono::seconds(2))
                         : Status(endpoint.error());
    if (!told)
        std::fprintf(stderr,
                     "note: the servers were not told (%s); they see the change within a few "
                     "seconds\n",
                     told.error().message.c_str());
}

using accounts::Refusal;
using accounts::Refused;

// Goes to stdout when asked for and to stderr after a usage error. A new command needs a line here
// as well as in kCommands.
constexpr const char* kUsage =
    "usage: tavrin-server                      start the server\n"
    "       tavrin-server staff list           list staff accounts\n"
    "       tavrin-server staff add EMAIL [\"Full Name\"]\n"
    "                                          create an account; prints its temporary\n"
    "                                          password once, to be changed at first sign-in\n"
    "       tavrin-server staff reset-password EMAIL\n"
    "                                          give an account a new temporary password\n"
    "                                          (printed once) and void its reset codes\n"
    "       tavrin-server staff lock EMAIL     lock an account (its tokens stop working)\n"
    "       tavrin-server staff unlock EMAIL   unlock an account\n"
    "       tavrin-server staff rename EMAIL \"Full Name\"\n"
    "       tavrin-server staff delete EMAIL   delete an account and its reset codes and\n"
    "                                          GitHub connection\n"
    "\n"
    "Uses the same settings (.env in the working directory, DB_*) and database as\n"
    "the server. The allow-list of e-mail domains does not apply here.\n";

int usage_error(const char* why) {
    std::fprintf(stderr, "error: %s\n\n%s", why, kUsage);
    return 2;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "error: %s\n", why.c_str());
    return 1;
}

// The reasons named here get a text built around the address; any other reason relies on the
// detail that came with the refusal. The address shown is the normalized one, which may differ
// from what was typed.
int refused(const Refused& r, const std::string& email) {
    switch (r.reason) {
        case Refusal::no_account:
            return fail("no staff account with e-mail " + email);
        case Refusal::duplicate:
            return fail("a staff account with e-mail " + email + " already exists");
        case Refusal::malformed_address:
            return fail("not a valid e-mail address: " + email);
        default:
            return fail(r.detail);
    }
}

// Text at or over the width is returned whole, never cut: a longer address pushes its row to the
// right but stays readable.
std::string pad(std::string s, std::size_t width) {
    // Byte width is close enough for a console listing of addresses.
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

int list(db::Database& db) {
    auto rows = accounts::list_accounts(db);
    if (!rows) return fail(rows.error().message);
    std::printf("%-6s %-40s %-8s %-8s %s\n", "ID", "EMAIL", "ACTIVE", "TEMP-PW", "FULL NAME");
    for (auto& a : *rows) {
        // The cast makes the id match %llu on platforms where the 64-bit type is a different one.
        std::printf("%-6llu %s %-8s %-8s %s\n", static_cast<unsigned long long>(a.id),
                    pad(a.email, 40).c_str(), a.is_active ? "yes" : "LOCKED",
                    a.must_change_password ? "yes" : "no", a.full_name.c_str());
    }
    return 0;
}

// The password goes to this terminal only: never to the log, never stored.
void print_temporary_password(const char* done, const accounts::TemporaryPassword& t) {
    std::printf(
        "%s %s\n"
        "temporary password: %s\n"
        "It is shown only this once. Sign in with it; it must be changed at the first "
        "sign-in.\n",
        done, t.account.email.c_str(), t.password.c_str());
}

// Both bounds are inclusive. For add they are 1 and 2, as the full name may be left out.
struct Command {
    std::string_view name;
    std::size_t min_args, max_args;  // after "staff <name>"
};

// The only gate for command names. A command added here also needs its own branch in
// run_admin_cli: whatever no branch names there falls through to the last one, which deletes the
// account.
constexpr Command kCommands[] = {
    {"list", 0, 0},   {"add", 1, 2},    {"reset-password", 1, 1}, {"lock", 1, 1},
    {"unlock", 1, 1}, {"rename", 2, 2}, {"delete", 1, 1},
};

}  // namespace

// Needs at least one argument after the program name, as args[0] is read without a check.
int run_admin_cli(int argc, char** argv) {
    // The views point into argv, so no text is copied.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args[0] != "staff") return usage_error("unknown command");
    if (args.size() < 2) return usage_error("missing staff command");
    std::string_view cmd = args[1];
    const Command* known = nullptr;
    for (auto& c : kCommands)
        if (c.name == cmd) known = &c;
    if (!known) return usage_error("unknown staff command");
    // The sizes are unsigned; the check for fewer than two arguments above keeps the subtraction
    // from wrapping. "staff rename EMAIL" has 3 arguments, leaving 1 where 2 are needed, so
    // args[3] is never read for a rename without a name.
    if (args.size() - 2 < known->min_args || args.size() - 2 > known->max_args)
        return usage_error("wrong number of arguments");

    // Empty only for list, the one command that may come without an address.
    std::string email = args.size() > 2 ? auth::normalizeEmail(args[2]) : std::string();
    // Refused before the database is even asked.
    if (cmd == "add" && !accounts::is_well_formed_address(email))
        return refused({Refusal::malformed_address, {}}, email);

    // Set before the settings are loaded and the database is opened, so informational log lines
    // from those steps do not mix with the command's output.
    spdlog::set_level(spdlog::level::warn);
    auto cfg = settings::load_startup();
    auto db = db::ConnectDB(cfg.db_host, cfg.db_port, cfg.db_user, cfg.db_password, cfg.db_name);
    if (!db) return fail("Database connection failed: " + db.error().message);
    // The first dereference opens the Result, the second the pointer in it. db keeps ownership and
    // has to outlive every use of d.
    db::Database& d = **db;
    if (cmd == "list") return list(d);

    if (cmd == "add") {
        std::string full_name = args.size() > 3 ? std::string(args[3]) : std::string();
        auto added = accounts::add_account(d, email, std::move(full_name));
        // Each outcome holds either a Refused or the value. Returning on the refusal first is what
        // makes the std::get below certain to succeed.
        if (auto* r = std::get_if<Refused>(&added)) return refused(*r, email);
        print_temporary_password("created", std::get<accounts::TemporaryPassword>(added));
        return 0;
    }
    if (cmd == "reset-password") {
        auto reset = accounts::reset_to_temporary_password(d, email);
        if (auto* r = std::get_if<Refused>(&reset)) return refused(*r, email);
        print_temporary_password("reset the password of",
                                 std::get<accounts::TemporaryPassword>(reset));
        // Told after the password is printed: it cannot be shown again, so a slow or failing
        // announcement must not come before it.
        tell_servers(std::get<accounts::TemporaryPassword>(reset).account.id);
        return 0;
    }

    // Each branch below assigns this, so the starting refusal is never reported.
    accounts::Outcome<models::StaffAccount> done = Refused{Refusal::failed, {}};
    if (cmd == "lock" || cmd == "unlock") {
        // The last argument is the new state: true for unlock, false for lock.
        done = accounts::set_active(d, email, cmd == "unlock");
    } else if (cmd == "rename") {
        done = accounts::rename(d, email, std::string(args[3]));
    } else {
        // Reached for delete alone, because the table let no other name through.
        done = accounts::remove_account(d, email);
    }
    if (auto* r = std::get_if<Refused>(&done)) return refused(*r, email);
    // For delete too, the id and the name come from the account handed back by the call, so
    // nothing is looked up again afterwards.
    const auto& a = std::get<models::StaffAccount>(done);
    if (cmd != "rename") tell_servers(a.id);
    if (cmd == "rename") {
        std::printf("renamed %s to \"%s\"\n", email.c_str(), a.full_name.c_str());
    } else {
        std::printf("%s %s\n",
                    cmd == "delete" ? "deleted"
                    : cmd == "lock" ? "locked"
                                    : "unlocked",
                    email.c_str());
    }
    return 0;
}

}  // namespace tavrin::app
