// A blocking HTTP client for tests (libcurl).
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;  // transport error, empty when a response came back

    std::string header(const std::string& name) const;
    boost::json::value json() const;  // null when the body is not JSON
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    long timeout_ms = 30000;
};

HttpResponse send(const HttpRequest& req);

// Shorthands against a base URL; `token` adds "Authorization: Bearer <token>".
class Client {
  public:
    explicit Client(std::string base) : base_(std::move(base)) {}
    void set_token(std::string token) { token_ = std::move(token); }

    HttpResponse get(const std::string& path) const;
    HttpResponse del(const std::string& path) const;
    HttpResponse post_json(const std::string& path, const std::string& json) const;
    HttpResponse put_json(const std::string& path, const std::string& json) const;
    HttpResponse patch_json(const std::string& path, const std::string& json) const;
    HttpResponse request(std::string method, const std::string& path, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) const;

  private:
    std::string base_, token_;
};

}  // namespace tavrin::test
