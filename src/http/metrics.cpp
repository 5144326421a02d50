/*
 * Counts requests and their latency per route and writes the counts as Prometheus text. record()
 * turns method, status and duration into array slots and bumps relaxed atomics there;
 * write_request_series() reads the same arrays and turns slots back into labels. Slot order and
 * label tables must therefore stay in step. Writing takes no lock and may overlap with record(),
 * so the two families can differ by a few requests.
 */
#include "http/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tavrin::http {

std::size_t RouteFigures::method_slot(std::string_view method) {
    // The last name is left out because it is the fallback: "GET" gives 0, while an unlisted
    // method or a lower-case "get" gives 7.
    for (std::size_t i = 0; i + 1 < kMethods.size(); ++i)
        if (kMethods[i] == method) return i;
    return kMethods.size() - 1;
}

std::size_t RouteFigures::status_slot(int status) {
    for (std::size_t i = 0; i < kStatuses.size(); ++i)
        if (kStatuses[i] == status) return i;
    // An unlisted status goes to its class slot after the 25 exact ones: 418 has class 4 and gets
    // slot 28. Values such as 0 or 700 fall into class 5, which keeps the index inside by_status.
    int cls = status / 100;
    if (cls < 1 || cls > 5) cls = 5;
    return kStatuses.size() + static_cast<std::size_t>(cls - 1);
}

std::string RouteFigures::status_label(std::size_t slot) {
    if (slot < kStatuses.size()) return std::to_string(kStatuses[slot]);
    // Inverse of status_slot(): slot 28 gives 28 - 25 + 1, so "4xx".
    return std::to_string(slot - kStatuses.size() + 1) + "xx";
}

void RouteFigures::record(std::string_view method, int status, std::chrono::microseconds took) {
    auto& m = methods_[method_slot(method)];
    m.by_status[status_slot(status)].fetch_add(1, std::memory_order_relaxed);
    double seconds = static_cast<double>(took.count()) / 1e6;
    // Bounds are inclusive, as the "le" label says: 1000 microseconds is 0.001 s and lands in
    // bucket 1. Above 60 s the loop ends at 14, the extra bucket.
    std::size_t b = 0;
    while (b < kBounds.size() && seconds > kBounds[b]) ++b;
    m.buckets[b].fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds 0; cast to unsigned it would add a huge number to the sum.
    m.micros.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())),
                       std::memory_order_relaxed);
}

void write_family_head(std::string& out, std::string_view name, std::string_view type,
                       std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Writes the surrounding quotes too, so callers add none.
void append_label_value(std::string& out, std::string_view v) {
    out += '"';
    for (char c : v) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_number(std::string& out, double v) {
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else if (std::isnan(v)) {
        out += "NaN";
    } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
        // The 1e15 limit keeps the cast within long long, and whole values such as 60 come out as
        // plain digits.
        fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(v));
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

namespace {

// Leaves the braces to the caller, who can then append a further label such as status or le.
void route_labels(std::string& out, const RouteFigures& f, std::size_t method) {
    out += "route=";
    append_label_value(out, f.label());
    out += ",method=\"";
    out += RouteFigures::kMethods[method];
    out += '"';
}

}  // namespace

// Only series that counted something are written: a route table of a
// hundred routes times every method and status would be mostly zeros.
void write_request_series(std::string& out, const RouteFigures& f, bool histogram) {
    for (std::size_t m = 0; m < RouteFigures::kMethods.size(); ++m) {
        const auto& per = f.method(m);
        if (!histogram) {
            for (std::size_t s = 0; s < RouteFigures::kStatusSlots; ++s) {
                auto n = per.by_status[s].load(std::memory_order_relaxed);
                if (n == 0) continue;
                out += "tavrin_http_requests_total{";
                route_labels(out, f, m);
                out += ",status=\"";
                out += RouteFigures::status_label(s);
                out += "\"} ";
                append_number(out, static_cast<double>(n));
                out += '\n';
            }
            continue;
        }
        // Read each bucket once; the count is their sum, so the series stay
        // consistent with one another while requests keep coming.
        std::array<std::uint64_t, RouteFigures::kBounds.size() + 1> counts{};
        std::uint64_t total = 0;
        for (std::size_t b = 0; b < counts.size(); ++b) {
            counts[b] = per.buckets[b].load(std::memory_order_relaxed);
            total += counts[b];
        }
        if (total == 0) continue;
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < counts.size(); ++b) {
            // Buckets are stored separately and summed up here: counts 2, 0, 3 are written as 2,
            // 2, 5. The "+Inf" line thus equals the count below.
            cumulative += counts[b];
            out += "tavrin_http_request_duration_seconds_bucket{";
            route_labels(out, f, m);
            out += ",le=\"";
            if (b < RouteFigures::kBounds.size()) {
                append_number(out, RouteFigures::kBounds[b]);
            } else {
                out += "+Inf";
            }
            out += "\"} ";
            append_number(out, static_cast<double>(cumulative));
            out += '\n';
        }
        out += "tavrin_http_request_duration_seconds_sum{";
        route_labels(out, f, m);
        out += "} ";
        // Read after the buckets, so it may already include a request that the count lacks.
        // 1500000 microseconds become 1.5.
        append_number(out, static_cast<double>(per.micros.load(std::memory_order_relaxed)) / 1e6);
        out += "\ntavrin_http_request_duration_seconds_count{";
        route_labels(out, f, m);
        out += "} ";
        append_number(out, static_cast<double>(total));
        out += '\n';
    }
}

}  // namespace tavrin::http
