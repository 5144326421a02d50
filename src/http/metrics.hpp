// Request figures per route for the metrics page. Each route gets its
// counters when it is registered and the request carries a pointer to them,
// so counting a request is a few relaxed atomic adds: no lookup, no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::http {

class RouteFigures {
  public:
    // Upper bounds of the latency histogram's buckets, in seconds.
    static constexpr std::array<double, 14> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,  10,    60};
    // Methods a label may name; any other is counted as "OTHER", so a
    // client cannot add series by inventing methods.
    static constexpr std::array<std::string_view, 8> kMethods{
        "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "OTHER"};
    // Statuses this server answers get a series each; any other is counted
    // under its class ("1xx" … "5xx").
    static constexpr std::array<int, 25> kStatuses{101, 200, 201, 204, 206, 301, 302, 304, 400,
                                                   401, 403, 404, 405, 408, 409, 410, 413, 415,
                                                   416, 422, 426, 429, 500, 502, 503};
    static constexpr std::size_t kStatusSlots = kStatuses.size() + 5;

    explicit RouteFigures(std::string label) : label_(std::move(label)) {}
    RouteFigures(const RouteFigures&) = delete;
    RouteFigures& operator=(const RouteFigures&) = delete;

    // The route's pattern ("/api/classes/:rkId"), or what stands for it.
    const std::string& label() const { return label_; }

    void record(std::string_view method, int status, std::chrono::microseconds took);

    static std::size_t method_slot(std::string_view method);
    static std::size_t status_slot(int status);
    // The label of a status slot: "200", or "4xx" for a status of no slot.
    static std::string status_label(std::size_t slot);

    struct PerMethod {
        std::array<std::atomic<std::uint64_t>, kStatusSlots> by_status{};
        // Non-cumulative counts per bucket; the last is above every bound.
        std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets{};
        std::atomic<std::uint64_t> micros{0};
    };
    const PerMethod& method(std::size_t slot) const { return methods_[slot]; }

  private:
    std::string label_;
    std::array<PerMethod, kMethods.size()> methods_{};
};

// Appends the request families (count by route, method and status; latency
// histogram by route and method) in the Prometheus text format.
// `for_each(f)` calls `f` with each route's figures.
template <class ForEach>
void write_request_metrics(std::string& out, ForEach&& for_each);

// Helpers of the text format, shared with the other families.
void write_family_head(std::string& out, std::string_view name, std::string_view type,
                       std::string_view help);
// A label value with backslash, quote and line feed escaped.
void append_label_value(std::string& out, std::string_view v);
void append_number(std::string& out, double v);

void write_request_series(std::string& out, const RouteFigures& f, bool histogram);

template <class ForEach>
void write_request_metrics(std::string& out, ForEach&& for_each) {
    write_family_head(out, "tavrin_http_requests_total", "counter",
                      "HTTP requests answered, by route pattern, method and status.");
    for_each([&](const RouteFigures& f) { write_request_series(out, f, false); });
    write_family_head(out, "tavrin_http_request_duration_seconds", "histogram",
                      "Time from a request's head to its answer written, by route pattern "
                      "and method.");
    for_each([&](const RouteFigures& f) { write_request_series(out, f, true); });
}

}  // namespace tavrin::http
