// Strict decoding of JSON request bodies: unknown keys are ignored, a value
// of the wrong JSON type fails, null leaves the target untouched.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace tavrin {
class MemoryBudget;
}

namespace tavrin::http {

// Thrown by JsonBody::parse when the process-wide body budget stayed full
// for the whole wait; the request pipeline answers 503 with Retry-After.
struct BodyMemoryBusy {};

class JsonBody {
  public:
    // Fails unless the content type ends in "json" and the body (in memory
    // or spooled to a file) is a JSON object. Decoding draws on the
    // request's body budget, when it has one: it waits for room up to
    // kBudgetWait and then throws BodyMemoryBusy.
    static std::optional<JsonBody> parse(const Request& req);
    // Decoding may use at most memory_bound(text.size()) bytes, and never
    // more than the budget holds in all; a body that needs more is refused
    // like a malformed one.
    static std::optional<JsonBody> parse_text(std::string_view text,
                                              MemoryBudget* budget = nullptr);
    static std::optional<JsonBody> parse_file(const std::filesystem::path& file, std::uint64_t size,
                                              MemoryBudget* budget = nullptr);
    static std::size_t memory_bound(std::size_t text_size);
    static constexpr std::chrono::seconds kBudgetWait{10};
    // An object nested in a body, read with the same rules.
    static JsonBody of(boost::json::object o) { return JsonBody(std::move(o)); }

    const boost::json::object& object() const { return obj_; }
    bool has(std::string_view key) const;

    // Each reader gives false when the key holds a value of another type.
    bool get(std::string_view key, std::string& out) const;
    bool get(std::string_view key, std::int64_t& out) const;
    bool get(std::string_view key, std::uint64_t& out) const;
    bool get(std::string_view key, int& out) const;
    bool get(std::string_view key, bool& out) const;
    bool get(std::string_view key, double& out) const;
    bool get(std::string_view key, std::vector<std::string>& out) const;
    bool get(std::string_view key, std::vector<std::int64_t>& out) const;
    bool get(std::string_view key, std::vector<std::uint64_t>& out) const;
    template <class T>
    bool get(std::string_view key, std::optional<T>& out) const {
        if (!has(key) || obj_.at(key).is_null()) return true;
        T v{};
        if (!get(key, v)) return false;
        out = std::move(v);
        return true;
    }

  private:
    explicit JsonBody(boost::json::object o) : obj_(std::move(o)) {}
    boost::json::object obj_;
};

// Content types this server decodes as JSON: anything whose media type ends in "json".
bool is_json_content_type(std::string_view content_type);

}  // namespace tavrin::http
