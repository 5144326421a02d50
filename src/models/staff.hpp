// Staff accounts, the e-mail domain allow-list and password-reset codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

// The field list names the members in the same order as the columns of table(); keep both in step
// when adding one.
struct StaffAccount {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::string email;
    std::string password_hash;
    std::string full_name;
    // Both flags start as false here although their columns default to true, so a
    // default-constructed account does not mirror the database defaults.
    bool must_change_password = false;
    bool is_active = false;
    // Has no value while the column is null, which leaves no instant to compare a token with.
    std::optional<Time> password_changed_at;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, email, password_hash, full_name, must_change_password,
                  is_active, password_changed_at)
};

struct EmailDomain {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::string domain;
    bool is_active = false;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, domain, is_active)
};

struct PasswordResetToken {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::uint64_t staff_id = 0;
    std::string token;
    Time expires_at{};
    // No value means that the token has not been used; expiry is held separately in expires_at.
    std::optional<Time> used_at;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, staff_id, token, expires_at, used_at)
};

}  // namespace tavrin::models
