/*
 * Builds the list, create, update and delete handlers for three kinds of content record over one
 * shared template, content::Endpoints. Each kind is a stateless struct of static members that
 * gives the template a record type, six messages and the rules for reading, checking and copying
 * fields. The two kinds made of a title and an address inherit those rules from TitledLink and add
 * messages alone; AppDownloads spells out its own. The factories at the bottom just pair a kind
 * with an operation and hand over s.db, the request pool, so a change in behaviour belongs in the
 * structs or in the template.
 */
#include "handlers/public_content.hpp"

#include "handlers/content_resource.hpp"
#include "models/content.hpp"

namespace tavrin::handlers {

namespace {

// Title and address, both required (a blank counts as content).
template <class R>
struct TitledLink {
    using Record = R;
    // Stops at the first field that get rejects, which can leave r partly filled, so r is fit for
    // use only when this returns true.
    static bool read(const http::JsonBody& b, Record& r) {
        return b.get("title", r.title) && b.get("url", r.url);
    }
    static bool complete(const Record& r) { return !r.title.empty() && !r.url.empty(); }
    // Copies just these two fields; whatever else the stored record holds stays as it was.
    static void assign(Record& into, const Record& sent) {
        into.title = sent.title;
        into.url = sent.url;
    }
};

struct GuideLinks : TitledLink<models::GuideLink> {
    // The texts are matched by position: list failed, required field blank, save failed, not
    // found, update failed, delete failed. The other two kinds keep the same order.
    static constexpr content::Messages messages{"Không thể tải danh sách tài liệu",
                                                "Tiêu đề và đường dẫn không được để trống",
                                                "Lưu tài liệu thất bại",
                                                "Không tìm thấy tài liệu",
                                                "Cập nhật tài liệu thất bại",
                                                "Xóa tài liệu thất bại"};
};

struct AppGuides : TitledLink<models::AppGuide> {
    static constexpr content::Messages messages{"Không thể tải danh sách tài liệu hướng dẫn",
                                                "Tiêu đề và đường dẫn không được để trống",
                                                "Lưu tài liệu hướng dẫn thất bại",
                                                "Không tìm thấy tài liệu hướng dẫn",
                                                "Cập nhật tài liệu hướng dẫn thất bại",
                                                "Xóa tài liệu hướng dẫn thất bại"};
};

struct AppDownloads {
    using Record = models::AppDownload;
    static constexpr content::Messages messages{"Không thể tải danh sách ứng dụng",
                                                "Tên ứng dụng và đường dẫn tải không được để trống",
                                                "Lưu ứng dụng thất bại",
                                                "Không tìm thấy ứng dụng",
                                                "Cập nhật ứng dụng thất bại",
                                                "Xóa ứng dụng thất bại"};
    static bool read(const http::JsonBody& b, Record& r) {
        return b.get("name", r.name) && b.get("description", r.description) &&
               b.get("downloadUrl", r.download_url) && b.get("platform", r.platform);
    }
    // Description and platform may stay empty: a name with a download address passes, a name alone
    // does not.
    static bool complete(const Record& r) { return !r.name.empty() && !r.download_url.empty(); }
    // An update replaces all four fields; one left out becomes empty.
    static void assign(Record& into, const Record& sent) {
        into.name = sent.name;
        into.description = sent.description;
        into.download_url = sent.download_url;
        into.platform = sent.platform;
    }
};

}  // namespace

// Same call as the staff list below, so both give the same answer; who may reach each one is not
// decided here.
http::Handler ListGuideLinksPublicHandler(Services& s) {
    return content::Endpoints<GuideLinks>::list(s.db);
}
http::Handler ListGuideLinksHandler(Services& s) {
    return content::Endpoints<GuideLinks>::list(s.db);
}
http::Handler CreateGuideLinkHandler(Services& s) {
    return content::Endpoints<GuideLinks>::create(s.db);
}
http::Handler UpdateGuideLinkHandler(Services& s) {
    return content::Endpoints<GuideLinks>::update(s.db);
}
http::Handler DeleteGuideLinkHandler(Services& s) {
    return content::Endpoints<GuideLinks>::remove(s.db);
}

http::Handler ListAppDownloadsPublicHandler(Services& s) {
    return content::Endpoints<AppDownloads>::list(s.db);
}
http::Handler ListAppDownloadsHandler(Services& s) {
    return content::Endpoints<AppDownloads>::list(s.db);
}
http::Handler CreateAppDownloadHandler(Services& s) {
    return content::Endpoints<AppDownloads>::create(s.db);
}
http::Handler UpdateAppDownloadHandler(Services& s) {
    return content::Endpoints<AppDownloads>::update(s.db);
}
http::Handler DeleteAppDownloadHandler(Services& s) {
    return content::Endpoints<AppDownloads>::remove(s.db);
}

http::Handler ListAppGuidesPublicHandler(Services& s) {
    return content::Endpoints<AppGuides>::list(s.db);
}
http::Handler ListAppGuidesHandler(Services& s) {
    return content::Endpoints<AppGuides>::list(s.db);
}
http::Handler CreateAppGuideHandler(Services& s) {
    return content::Endpoints<AppGuides>::create(s.db);
}
http::Handler UpdateAppGuideHandler(Services& s) {
    return content::Endpoints<AppGuides>::update(s.db);
}
http::Handler DeleteAppGuideHandler(Services& s) {
    return content::Endpoints<AppGuides>::remove(s.db);
}

}  // namespace tavrin::handlers
