// The OAuth web flow that connects a staff member's GitHub account: settings,
// the authorize address, the code exchange and the popup's result page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/database.hpp"

namespace tavrin::github {

struct OAuthConfig {
    std::string client_id, client_secret, redirect_uri;
};

// GITHUB_OAUTH_CLIENT_ID, GITHUB_OAUTH_CLIENT_SECRET (both required) and
// GITHUB_OAUTH_REDIRECT_URI, read and trimmed at every use.
Result<OAuthConfig> githubOAuthConfig();

inline constexpr std::string_view kOAuthScope = "repo delete_repo";

// The web host's authorize address; query keys in a fixed order.
std::string authorize_url(const OAuthConfig& config, std::string_view state);

// The popup's page: the message line HTML-escaped, and a script that posts
// the notice to the opener and closes the window.
std::string oauthCallbackHTML(bool ok, std::string_view detail);
// The notice as JSON safe inside a script: keys sorted; "<", ">", "&",
// U+2028 and U+2029 written as \u escapes.
std::string oauth_notice_json(bool ok, std::string_view detail);
std::string html_escape(std::string_view s);

// The callback: exchanges the code, learns the login, stores the token
// enciphered. Gives the login, or the failure text the page shows.
Result<std::string> complete_oauth(db::Database& db, std::string_view error, std::string_view code,
                                   std::string_view state);

}  // namespace tavrin::github
