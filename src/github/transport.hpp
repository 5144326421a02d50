// HTTP calls to GitHub over libcurl. Every call has a connect time-out and a
// whole-request time-out, so a hanging GitHub never holds a caller forever,
// and waits out GitHub's throttling (403/429 with Retry-After or an exhausted
// rate limit) a bounded number of times before giving its answer back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tavrin::github {

// GitHub's hosts, read at every use (GitHub Enterprise, loopback fakes):
// GITHUB_WEB_BASE_URL (default https://github.com) for the addresses people
// open and the OAuth endpoints, GITHUB_API_BASE_URL (default
// https://api.github.com) for the REST interface; trailing "/" removed.
std::string web_base_url();
std::string api_base_url();

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool has_body = false;
};

struct HttpAnswer {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    std::string header(std::string_view lower_name) const;
};

// Largest answer body read from GitHub. Its JSON answers are far smaller (a
// listing page of 100 repositories is well under a mebibyte); a peer that
// sends more fails the call rather than filling the server's memory.
inline constexpr std::size_t kMaxGitHubAnswerBytes = 16u << 20;

struct RetryPolicy {
    int max_retries = 4;
    std::chrono::seconds max_wait{60};  // per wait; a longer demand is cut to this
    std::chrono::seconds connect_timeout{10};
    std::chrono::seconds request_timeout{120};
    std::size_t max_answer_bytes = kMaxGitHubAnswerBytes;
};

// How long GitHub asks the caller to wait before trying again, or nothing
// when the answer is not a throttling answer. Pure, for tests.
std::optional<std::chrono::seconds> throttle_wait(const HttpAnswer& a, std::int64_t now_unix);

// A transport failure gives libcurl's error text (which never holds request
// headers, so never the token); an answer larger than the policy's bound
// gives "GitHub answer larger than N bytes". A throttled call is repeated after the wait;
// when the retries are spent the last answer is returned as it is.
Result<HttpAnswer> perform(const HttpCall& call, const RetryPolicy& policy = {});

}  // namespace tavrin::github
