/*
 * Sends HTTP requests to GitHub through libcurl and repeats those that GitHub throttles. For each
 * attempt perform runs perform_once on the calling thread's own curl handle, then throttle_wait
 * reads the status and headers to decide whether to sleep and try again. Two callbacks fill the
 * answer while the transfer runs. The handle outlives the call, so its options are reset before
 * each use. A transport failure is returned as an error at once, while an HTTP error status is an
 * ordinary answer for the caller to judge.
 */
#include "github/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/settings.hpp"
#include "core/text.hpp"

namespace tavrin::github {

namespace {

// A setting of only spaces counts as unset. A value ending in "/v3//" comes back ending in "/v3",
// so a path starting with "/" can be appended.
std::string base_url(const char* name, const char* fallback) {
    std::string v(trim_ascii_space(settings::env(name)));
    if (v.empty()) v = fallback;
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
    return parse_decimal<std::int64_t>(trim_ascii_space(s));
}

// What on_body needs during one transfer. The flag tells a body stopped by the limit apart from
// other failed transfers.
struct BodySink {
    std::string* body;
    std::size_t limit;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * n;
    // Tested before appending, so the body never grows past the limit. With a limit of 10 and 8
    // bytes held, 2 more are taken and 3 are refused.
    if (sink->body->size() + bytes > sink->limit) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* answer = static_cast<HttpAnswer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        answer->headers.clear();  // a new answer (after a redirect or 100-continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Split at the first colon, so colons inside a value survive. A repeated header is stored
        // each time it comes, and HttpAnswer::header gives the first.
        answer->headers.emplace_back(to_lower_ascii(trim_ascii_space(line.substr(0, colon))),
                                     std::string(trim_ascii_space(line.substr(colon + 1))));
    }
    // libcurl aborts the transfer if fewer bytes are reported than it passed in, so ignored lines
    // are counted too.
    return size * n;
}

// One handle per thread: its connection cache keeps the TLS session to
// GitHub across the hundreds of calls of one publish.
CURL* thread_handle() {
    static std::once_flag once;
    // Global set-up must come before the first handle, and several threads may make their first
    // call at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    struct Handle {
        CURL* h = curl_easy_init();
        ~Handle() { curl_easy_cleanup(h); }
    };
    thread_local Handle handle;
    return handle.h;
}

Result<HttpAnswer> perform_once(const HttpCall& call, const RetryPolicy& policy) {
    CURL* h = thread_handle();
    if (h == nullptr) return make_error("cannot start an HTTP client");
    // Clears the options left by the previous call, such as its method and body, but keeps the
    // open connections.
    curl_easy_reset(h);
    HttpAnswer answer;
    curl_slist* headers = nullptr;
    for (const auto& line : call.headers) headers = curl_slist_append(headers, line.c_str());
    // No "Expect: 100-continue" pause before large blob bodies.
    headers = curl_slist_append(headers, "Expect:");
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    if (call.method == "GET") {
        // A renamed or moved repository answers a redirect. Only reads follow
        // one: a custom method would be repeated on the new address as it is.
        // libcurl drops the Authorization header when the host changes.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    if (call.has_body) {
        // libcurl does not copy this body, so it must live until the transfer ends. The size is
        // passed separately so that zero bytes inside the body do not cut it short.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tavrin");
    // Keeps libcurl from using signals for its time-outs, which does not work well with many
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(policy.connect_timeout.count()));
    // Bounds a single attempt; the sleeps between attempts in perform come on top.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(policy.request_timeout.count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    BodySink sink{&answer.body, policy.max_answer_bytes};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    // The handle keeps pointers to this call's buffers until the next reset.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // Tested before the result code, because stopping the transfer in on_body also makes libcurl
    // report a write error, with a less useful text.
    if (sink.too_large)
        return make_error("GitHub answer larger than " + std::to_string(policy.max_answer_bytes) +
                          " bytes");
    // libcurl does not fill the error buffer for every failure, hence the general text as a
    // fallback.
    if (rc != CURLE_OK) return make_error(error[0] != 0 ? error : curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace

std::string web_base_url() {
    return base_url("GITHUB_WEB_BASE_URL", "https://github.com");
}

std::string api_base_url() {
    return base_url("GITHUB_API_BASE_URL", "https://api.github.com");
}

// The name must be given in lower case, as on_header stores it. A missing header and an empty one
// both give "".
std::string HttpAnswer::header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return {};
}

// A plain 403, with neither Retry-After nor a spent rate limit, is a real refusal and gives
// nothing, so it is not repeated.
std::optional<std::chrono::seconds> throttle_wait(const HttpAnswer& a, std::int64_t now_unix) {
    if (a.status != 403 && a.status != 429) return std::nullopt;
    // Retry-After wins over the rate-limit headers. A value of 0 is raised to 1 second, so a retry
    // never follows without a pause.
    if (auto after = parse_int(a.header("retry-after")); after && *after >= 0)
        return std::chrono::seconds(std::max<std::int64_t>(*after, 1));
    if (auto left = parse_int(a.header("x-ratelimit-remaining")); left && *left == 0) {
        auto reset = parse_int(a.header("x-ratelimit-reset"));
        // The reset header is a Unix time: at 1000, a reset at 1030 means 30 seconds, and one at
        // 990 gives -10, raised to 1 below. Without a usable reset time the wait is 60 seconds.
        std::int64_t wait = reset ? *reset - now_unix : 60;
        return std::chrono::seconds(std::max<std::int64_t>(wait, 1));
    }
    return std::nullopt;
}

// Blocks the calling thread during the waits. With the default policy a call is sent at most five
// times, the first try and four retries, with up to 60 seconds between tries.
Result<HttpAnswer> perform(const HttpCall& call, const RetryPolicy& policy) {
    for (int attempt = 0;; ++attempt) {
        auto answer = perform_once(call, policy);
        if (!answer || attempt >= policy.max_retries) return answer;
        auto now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        auto wait = throttle_wait(*answer, now_unix);
        if (!wait) return answer;
        std::this_thread::sleep_for(std::min(*wait, policy.max_wait));
    }
}

}  // namespace tavrin::github
