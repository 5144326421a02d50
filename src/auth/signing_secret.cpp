#include "auth/signing_secret.hpp"

#include "core/settings.hpp"

namespace tavrin::auth {

Result<std::string> signing_secret() {
    auto secret = settings::jwt_secret();
    if (secret.empty()) return make_error("JWT_SECRET is not set");
    return secret;
}

}  // namespace tavrin::auth
