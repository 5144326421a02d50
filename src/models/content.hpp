// Public information content: guide links, app downloads, app guides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

// TAVRIN_FIELDS names the members in the order in which table() lists the columns; extend both
// together when adding one.
struct GuideLink {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::string title;
    std::string url;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, title, url)
};

// The description and platform columns are nullable, but plain strings cannot tell NULL from empty
// text.
struct AppDownload {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::string name;
    std::string description;
    std::string download_url;
    std::string platform;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, name, description, download_url, platform)
};

// A separate type from GuideLink despite equal members, because table() binds each type to its own
// table.
struct AppGuide {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::string title;
    std::string url;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, title, url)
};

}  // namespace tavrin::models
