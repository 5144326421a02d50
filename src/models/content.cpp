/*
 * Describes three independent tables of links and downloads, none of which refers to another.
 * Their only key is the generated id, and no further index is declared, so the same title or URL
 * may be stored more than once. Each description is built on first use and shared from then on.
 */
#include "models/content.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

const db::Table& GuideLink::table() {
    static const db::Table t{"guide_links",
                             {col::id(),
                              col::created_at(),
                              col::updated_at(),
                              {"title", "varchar(512)", true, {}, false, "title"},
                              {"url", "varchar(1024)", true, {}, false, "url"}},
                             {"id"},
                             {}};
    return t;
}

// A name and a download URL are required, while description and platform may be NULL in the
// database.
const db::Table& AppDownload::table() {
    static const db::Table t{"app_downloads",
                             {col::id(),
                              col::created_at(),
                              col::updated_at(),
                              {"name", "varchar(255)", true, {}, false, "name"},
                              {"description", "varchar(512)", false, {}, false, "description"},
                              {"download_url", "varchar(1024)", true, {}, false, "downloadUrl"},
                              {"platform", "varchar(64)", false, {}, false, "platform"}},
                             {"id"},
                             {}};
    return t;
}

// The columns match those of GuideLink, but the table is separate, so the same id in both tables
// denotes unrelated entries.
const db::Table& AppGuide::table() {
    static const db::Table t{"app_guides",
                             {col::id(),
                              col::created_at(),
                              col::updated_at(),
                              {"title", "varchar(512)", true, {}, false, "title"},
                              {"url", "varchar(1024)", true, {}, false, "url"}},
                             {"id"},
                             {}};
    return t;
}

}  // namespace tavrin::models
