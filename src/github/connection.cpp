/*
 * Keeps a staff member's GitHub connection in the database, with the access token held there only
 * as cipher text. save_connection enciphers before it writes, and loadStaffGitHubToken reads the
 * row and deciphers again. connection_status reads the same row but leaves the token alone.
 */
#include "github/connection.hpp"

#include "auth/secret_cipher.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "models/github.hpp"

namespace tavrin::github {

using models::StaffGitHubAuth;

namespace {

Result<std::optional<StaffGitHubAuth>> read_row(db::Database& db, std::uint64_t staff_id) {
    return db::first<StaffGitHubAuth>(db, "staff_id = ?", {staff_id});
}

}  // namespace

std::variant<StaffToken, TokenFailure> loadStaffGitHubToken(db::Database& db,
                                                            std::uint64_t staff_id) {
    auto row = read_row(db, staff_id);
    // The outer Result fails when the read itself fails, while the inner optional is empty when
    // there is no row. Testing them in this order keeps a database error from being reported as
    // not_connected.
    if (!row) return TokenFailure::unreadable;
    if (!*row) return TokenFailure::not_connected;
    auto token = auth::DecryptSecret((*row)->access_token_enc);
    if (!token) return TokenFailure::unreadable;
    return StaffToken{std::move(*token), (*row)->github_login, (*row)->scope};
}

Status save_connection(db::Database& db, std::uint64_t staff_id, const std::string& login,
                       const std::string& token, const std::string& scope) {
    auto enc = auth::EncryptSecret(token);
    if (!enc) return make_error("Không lưu được token");
    // One stamp serves both time columns, so a new connection starts with them equal. connected_at
    // is also in the update list, so connecting again renews it.
    const Time stamp = round_ms(now());
    db::Upsert u{
        "staff_github_auth",
        {"staff_id", "github_login", "access_token_enc", "scope", "connected_at", "updated_at"},
        {{staff_id, login, *enc, scope, stamp, stamp}},
        {"github_login", "access_token_enc", "scope", "connected_at", "updated_at"},
        {}};
    if (!db::upsert(db, u)) return make_error("Lưu DB thất bại");
    return {};
}

std::optional<ConnectionStatus> connection_status(db::Database& db, std::uint64_t staff_id) {
    auto row = read_row(db, staff_id);
    if (!row || !*row) return std::nullopt;
    return ConnectionStatus{(*row)->github_login, (*row)->scope, (*row)->connected_at};
}

Status disconnect(db::Database& db, std::uint64_t staff_id) {
    auto removed = db::remove<StaffGitHubAuth>(db, "staff_id = ?", {staff_id});
    if (!removed) return removed.error();
    return {};
}

}  // namespace tavrin::github
