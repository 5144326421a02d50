// Ordered routing: middleware and routes form one list, and a request runs
// through the matching entries in registration order until a route answers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace tavrin::http {

using Handler = std::function<Response(Request&)>;
// Gives an answer to stop the request, or nothing to pass it on.
using Middleware = std::function<std::optional<Response>(Request&)>;

class Router {
  public:
    // Middleware for every method on `prefix` and the paths below it.
    void use(std::string prefix, Middleware mw);
    void add(std::string method, std::string pattern, Handler h);
    void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
    void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
    void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
    void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
    void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }

    // Files under `root` for GET and HEAD below `prefix`; a directory serves
    // its index.html; nothing is listed.
    void static_files(std::string prefix, std::filesystem::path root);

    // Runs the list; answers the plain-text 405 or 404 when nothing answered.
    Response dispatch(Request& req) const;

    std::size_t route_count() const;

  private:
    struct Entry {
        enum class Kind { middleware, route, files } kind;
        std::string method;
        std::vector<std::string> segments;  // lower-cased pattern segments
        Middleware mw;
        Handler handler;
        std::filesystem::path root;
    };
    std::vector<Entry> entries_;
};

// Path and pattern helpers, exposed for tests.
std::vector<std::string> split_path(std::string_view path);
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    const std::vector<std::string>& rest);
std::string_view mime_type(const std::filesystem::path& file);

}  // namespace tavrin::http
