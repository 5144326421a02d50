/*
 * Reads and writes the portal token in its system_settings row, enciphered at rest, with the
 * environment as the fallback.
 */
#include "portal/token.hpp"

#include "auth/secret_cipher.hpp"
#include "core/settings.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "models/system_settings.hpp"

namespace tavrin::portal {

std::string GetQldtToken(db::Database& db) {
    auto row =
        db::first<models::SystemSetting>(db, "setting_key = ?", {std::string(kTokenSettingKey)});
    // The order matters: the lookup succeeded, then a row was found, and only then is its value
    // read.
    if (row && *row && !(*row)->setting_value.empty()) {
        const std::string& stored = (*row)->setting_value;
        auto plain = auth::DecryptSecret(stored);
        return plain ? std::move(*plain) : stored;
    }
    return settings::env(kTokenSettingKey);
}

Status SaveQldtToken(db::Database& db, const std::string& token) {
    std::string value;
    // Empty text is stored unenciphered because GetQldtToken tests the stored value for emptiness
    // before deciphering. A failed encipherment returns before the write, leaving the stored token
    // as it was.
    if (!token.empty()) {
        auto enciphered = auth::EncryptSecret(token);
        if (!enciphered) return enciphered.error();
        value = std::move(*enciphered);
    }
    db::Upsert u{"system_settings",
                 {"setting_key", "setting_value", "updated_at"},
                 {{std::string(kTokenSettingKey), std::move(value), round_ms(now())}},
                 {"setting_value", "updated_at"},
                 {}};
    auto res = db::upsert(db, u);
    if (!res) return res.error();
    return {};
}

}  // namespace tavrin::portal
