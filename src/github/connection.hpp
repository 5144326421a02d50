// A staff member's stored GitHub connection. The access token is deciphered
// only where a call needs it and never leaves the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"

namespace tavrin::github {

struct StaffToken {
    std::string token, login, scope;
};

enum class TokenFailure {
    not_connected,  // no stored connection
    unreadable,     // the stored text does not decipher (or cannot be read)
};

std::variant<StaffToken, TokenFailure> loadStaffGitHubToken(db::Database& db,
                                                            std::uint64_t staff_id);

// Enciphers the token and writes the connection, replacing an earlier one.
// The error texts are those the callback page shows.
Status save_connection(db::Database& db, std::uint64_t staff_id, const std::string& login,
                       const std::string& token, const std::string& scope);

struct ConnectionStatus {
    std::string login, scope;
    Time connected_at{};
};
// Nothing when not connected or unreadable.
std::optional<ConnectionStatus> connection_status(db::Database& db, std::uint64_t staff_id);

// Failures are ignored: the answer is the same either way.
Status disconnect(db::Database& db, std::uint64_t staff_id);

}  // namespace tavrin::github
