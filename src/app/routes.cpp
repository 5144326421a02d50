// The route table. Order matters: a request runs through the entries in
// registration order, so the public routes come before the staff guard, and
// every other /api request meets the guard first. Routes of areas that are
// not built yet are simply absent.
#include "app/routes.hpp"

#include "handlers/auth.hpp"
#include "handlers/public_content.hpp"
#include "handlers/staff_guard.hpp"
#include "http/app.hpp"

namespace tavrin::app {

using namespace handlers;

void register_routes(http::App& app, Services& s) {
    auto& r = app.router();
    auto& db = s.db;
    r.use("/ws", http::websocket_guard);

    // Public: the student agent, the sign-in pages and the public pages.
    r.post("/api/auth/provision", ProvisionStaffHandler(db, s.mail));
    r.post("/api/auth/login", LoginStaffHandler(db));
    r.post("/api/auth/forgot-password", ForgotPasswordHandler(db, s.mail));
    r.post("/api/auth/reset-password", ResetPasswordHandler(db));
    r.get("/api/health", [](http::Request&) { return http::ok(); });
    r.get("/api/public/app-downloads", ListAppDownloadsPublicHandler(db));
    r.get("/api/public/guide-links", ListGuideLinksPublicHandler(db));
    r.get("/api/public/app-guides", ListAppGuidesPublicHandler(db));

    // Staff: everything below needs a valid staff token.
    r.use("/api", RequireStaff(db));
    r.get("/api/auth/me", MeStaffHandler(db));
    r.post("/api/auth/change-password", ChangePasswordHandler(db));
    r.get("/api/admin/email-domains", ListEmailDomainsHandler(db));
    r.post("/api/admin/email-domains", AddEmailDomainHandler(db));
    r.del("/api/admin/email-domains/:id", DeleteEmailDomainHandler(db));
    r.get("/api/admin/staff", ListStaffHandler(db));
    r.get("/api/guide-links", ListGuideLinksHandler(db));
    r.post("/api/guide-links", CreateGuideLinkHandler(db));
    r.put("/api/guide-links/:id", UpdateGuideLinkHandler(db));
    r.del("/api/guide-links/:id", DeleteGuideLinkHandler(db));
    r.get("/api/app-downloads", ListAppDownloadsHandler(db));
    r.post("/api/app-downloads", CreateAppDownloadHandler(db));
    r.put("/api/app-downloads/:id", UpdateAppDownloadHandler(db));
    r.del("/api/app-downloads/:id", DeleteAppDownloadHandler(db));
    r.get("/api/app-guides", ListAppGuidesHandler(db));
    r.post("/api/app-guides", CreateAppGuideHandler(db));
    r.put("/api/app-guides/:id", UpdateAppGuideHandler(db));
    r.del("/api/app-guides/:id", DeleteAppGuideHandler(db));

    // The landing page, after every route.
    r.static_files("/", "../landing_page");
}

}  // namespace tavrin::app
