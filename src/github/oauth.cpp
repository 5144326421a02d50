/*
 * Runs the server side of GitHub's OAuth web flow. authorize_url builds the address that starts
 * it, and complete_oauth handles the return: it checks the state, exchanges the code for a token,
 * asks GitHub whose token it is and hands both to save_connection. oauthCallbackHTML then presents
 * the outcome in the popup and passes it to the window that opened it. Settings are read afresh
 * through githubOAuthConfig, so no configuration is kept between the two halves.
 */
#include "github/oauth.hpp"

#include <boost/json.hpp>

#include "auth/token.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "github/connection.hpp"
#include "github/names.hpp"
#include "github/transport.hpp"

namespace tavrin::github {

namespace json = boost::json;

namespace {

std::string setting(const char* name) {
    return std::string(trim_ascii_space(settings::env(name)));
}

// A missing key, a value that is not a string and a document that is not an object all give an
// empty string, so callers need only one test for emptiness.
std::string member(const json::value& v, std::string_view key) {
    if (!v.is_object()) return {};
    const auto* m = v.as_object().if_contains(key);
    return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

// The error_code overload reports malformed text without throwing. The null value returned then
// makes member give empty strings, so a broken reply ends in the same branches as one lacking the
// field.
json::value parse_or_null(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    return ec ? json::value() : v;
}

}  // namespace

Result<OAuthConfig> githubOAuthConfig() {
    OAuthConfig c{setting("GITHUB_OAUTH_CLIENT_ID"), setting("GITHUB_OAUTH_CLIENT_SECRET"),
                  setting("GITHUB_OAUTH_REDIRECT_URI")};
    // Values are already trimmed, so a variable holding only blanks counts as unset.
    if (c.client_id.empty() || c.client_secret.empty())
        return make_error(
            "Server chưa cấu hình GITHUB_OAUTH_CLIENT_ID / GITHUB_OAUTH_CLIENT_SECRET");
    if (c.redirect_uri.empty()) c.redirect_uri = "http://127.0.0.1:8080/api/auth/github/callback";
    return c;
}

std::string authorize_url(const OAuthConfig& config, std::string_view state) {
    return web_base_url() + "/login/oauth/authorize?client_id=" + query_escape(config.client_id) +
           "&redirect_uri=" + query_escape(config.redirect_uri) +
           "&scope=" + query_escape(kOAuthScope) + "&state=" + query_escape(state);
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each source character is looked at once, so the "&" of an entity just written is not escaped
    // again: "<b>" becomes "&lt;b&gt;".
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string oauth_notice_json(bool ok, std::string_view detail) {
    json::object notice;
    // boost::json objects keep insertion order, so the sorted keys in the output come from the
    // order of these three assignments.
    notice["detail"] = detail;
    notice["ok"] = ok;
    notice["type"] = "tavrin-github-connected";
    const std::string plain = json::serialize(notice);
    // Only the detail can hold these, and only inside its string, so
    // replacing them after serialising keeps the JSON valid.
    std::string out;
    out.reserve(plain.size() + 16);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const char c = plain[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The length test comes
            // before the two bytes ahead are read, and i += 2 together with the loop's ++i steps
            // over all three.
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
                   (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
            out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string oauthCallbackHTML(bool ok, std::string_view detail) {
    const std::string message = (ok ? "Đã kết nối GitHub: @" : "Lỗi: ") + std::string(detail);
    return "<!DOCTYPE html>\n"
           "<html lang=\"vi\">\n"
           "<head><meta charset=\"utf-8\"><title>GitHub</title></head>\n"
           "<body style=\"font-family:'Segoe UI',sans-serif;padding:2rem;text-align:center\">\n"
           "<p>" +
           html_escape(message) +
           "</p>\n"
           "<script>\n"
           "(function () {\n"
           "  var notice = " +
           oauth_notice_json(ok, detail) +
           ";\n"
           "  if (window.opener) {\n"
           "    try { window.opener.postMessage(notice, \"*\"); } catch (e) {}\n"
           "    setTimeout(function () { window.close(); }, 800);\n"
           "  }\n"
           "})();\n"
           "</script>\n"
           "</body>\n"
           "</html>\n";
}

Result<std::string> complete_oauth(db::Database& db, std::string_view error, std::string_view code,
                                   std::string_view state) {
    // Checked first because a refused authorization comes back without a code, and the user should
    // see GitHub's reason rather than the message about a missing code.
    if (auto e = trim_ascii_space(error); !e.empty())
        return make_error("GitHub từ chối: " + std::string(e));
    code = trim_ascii_space(code);
    state = trim_ascii_space(state);
    if (code.empty() || state.empty()) return make_error("Thiếu mã xác thực từ GitHub");
    // The staff id comes from the state alone; no other argument says who started the flow.
    // Parsing it before the exchange means a rejected state costs no request to GitHub.
    auto staff_id = auth::ParseGitHubOAuthState(state);
    if (!staff_id) return make_error("Phiên OAuth hết hạn — thử kết nối lại");
    auto config = githubOAuthConfig();
    if (!config) return config.error();

    HttpCall exchange;
    exchange.method = "POST";
    exchange.url = web_base_url() + "/login/oauth/access_token";
    exchange.headers = {"Content-Type: application/x-www-form-urlencoded",
                        "Accept: application/json"};
    // OAuth requires the redirect_uri here to match the one sent to the authorize address. Both
    // come from githubOAuthConfig, so changing the setting while a flow is under way breaks that
    // flow.
    exchange.body = "client_id=" + query_escape(config->client_id) +
                    "&client_secret=" + query_escape(config->client_secret) +
                    "&code=" + query_escape(code) +
                    "&redirect_uri=" + query_escape(config->redirect_uri);
    exchange.has_body = true;
    auto exchanged = perform(exchange);
    if (!exchanged) return make_error("Không đổi được token GitHub");
    const json::value grant = parse_or_null(exchanged->body);
    const std::string token = member(grant, "access_token");
    const std::string scope = member(grant, "scope");
    // GitHub can report a bad or expired code in the JSON body of an ordinary reply, so the
    // missing token is the sign of failure. The readable description is preferred to the short
    // error code.
    if (token.empty()) {
        if (auto d = member(grant, "error_description"); !d.empty()) return make_error(d);
        if (auto e = member(grant, "error"); !e.empty()) return make_error(e);
        return make_error("Không nhận được access token");
    }

    HttpCall who;
    who.url = api_base_url() + "/user";
    who.headers = {"Authorization: Bearer " + token, "Accept: application/vnd.github+json"};
    auto user = perform(who);
    if (!user) return make_error("Không lấy được thông tin GitHub");
    const std::string login = member(parse_or_null(user->body), "login");
    if (login.empty()) return make_error("Tài khoản GitHub không hợp lệ");

    // Saving comes last, so a failure in any earlier step leaves an existing connection as it was.
    if (auto saved = save_connection(db, *staff_id, login, token, scope); !saved)
        return saved.error();
    return login;
}

}  // namespace tavrin::github
