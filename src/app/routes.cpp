// The route table. Order matters: a request runs through the entries in
// registration order, so the public routes come before the staff guard, and
// every other /api request meets the guard first. Routes of areas that are
// not built yet are simply absent.
#include "app/routes.hpp"

#include "core/settings.hpp"
#include "handlers/app_policy.hpp"
#include "handlers/attendance.hpp"
#include "handlers/auth.hpp"
#include "handlers/chat.hpp"
#include "handlers/directory.hpp"
#include "handlers/exam_delivery.hpp"
#include "handlers/exam_papers.hpp"
#include "handlers/exam_rooms.hpp"
#include "handlers/exam_submissions.hpp"
#include "handlers/github.hpp"
#include "handlers/network.hpp"
#include "handlers/operations.hpp"
#include "handlers/portal_sync.hpp"
#include "handlers/public_content.hpp"
#include "handlers/realtime.hpp"
#include "handlers/screen_views.hpp"
#include "handlers/staff_guard.hpp"
#include "handlers/student_agent.hpp"
#include "handlers/student_exam.hpp"
#include "handlers/timetable.hpp"
#include "http/app.hpp"

namespace tavrin::app {

using namespace handlers;

// Fills the app's own router through a reference. Where two entries could both take a request, the
// earlier one gets it first, so the place of a line is part of its meaning: an /api route above
// the staff guard answers callers without a staff token, and the same line below the guard does
// not.
void register_routes(http::App& app, handlers::Services& s) {
    auto& r = app.router();
    // Registered ahead of the /ws route so that it runs before the upgrade. The staff guard covers
    // /api alone and does not see socket requests.
    r.use("/ws", http::websocket_guard);
    // The upgrade is handed to the socket endpoint on the I/O thread.
    r.get("/ws", WebSocketHandler(s), http::kInline);

    // Public: the student agent, the sign-in pages and the public pages.
    r.post("/api/auth/provision", ProvisionStaffHandler(s));
    // A caller who is signing in has no staff token yet, so the guard would refuse this request if
    // the line stood below it.
    r.post("/api/auth/login", LoginStaffHandler(s));
    // Neither step of a password reset can ask for a token, since the caller has lost the means to
    // get one. Changing a known password is a different case and sits behind the guard.
    r.post("/api/auth/forgot-password", ForgotPasswordHandler(s));
    r.post("/api/auth/reset-password", ResetPasswordHandler(s));
    // GitHub sends the browser here by redirect, and that request cannot be made to carry a bearer
    // header, so the route stands above the guard. The handler therefore runs without the guard
    // having vouched for anyone.
    r.get("/api/auth/github/callback", GitHubOAuthCallbackHandler(s), http::kInline);
    // The lane is chosen route by route, not by the /api/student prefix: the chat routes below
    // leave it out and take the router's default. A new agent route has to name its lane itself.
    r.post("/api/student/sync-log", SyncStudentSessionLogHandler(s), http::kAgentLane);
    r.get("/api/student/status", GetStudentStatusHandler(s), http::kAgentLaneFromMemory);
    r.get("/api/student/wifi-policy", GetStudentWifiPolicyHandler(s), http::kAgentLane);
    r.post("/api/student/report-wifi", ReportWifiHandler(s), http::kAgentLane);
    r.post("/api/student/report-blocked-app", ReportBlockedAppHandler(s), http::kAgentLane);
    r.get("/api/student/chat/messages", StudentListChatHandler(s));
    r.post("/api/student/chat/messages", StudentSendChatHandler(s));
    r.get("/api/student/chat/conversations", StudentListChatConversationsHandler(s));
    r.get("/api/student/exam", GetStudentExamHandler(s), http::kAgentLane);
    r.get("/api/student/exam/paper-files", GetStudentExamPaperFilesHandler(s), http::kAgentLane);
    r.get("/api/student/exam/download", DownloadStudentExamFileHandler(s), http::kAgentLane);
    // Takes the spooled-body option in place of the agent lane, as the staff uploads of papers and
    // resources do. These three are the routes in the table that receive exam files.
    r.post("/api/student/exam/submit", SubmitStudentExamHandler(s), http::kSpoolBody);
    // Reading this list is open, while saving it is a staff route on the same path. GET
    // /api/classes/42/allowed-apps ends here; POST to that path does not match this method, goes
    // on to the guard, and reaches the save handler only with a valid token.
    r.get("/api/classes/:rkId/allowed-apps", GetAllowedAppsHandler(s), http::kAgentLane);
    // Uses neither the services nor a worker, so it still answers while the database is down or
    // the workers are busy. Keep it that way: whether the database can be reached is the question
    // /api/ready answers.
    r.get(
        "/api/health", [](http::Request&) { return http::ok(); }, http::kInline);
    // Readiness pings the database (up to a second), hence a worker.
    r.get("/api/ready", ReadyHandler(s));
    // The public lists have paths of their own under /api/public, apart from the guarded routes
    // that edit the same kinds of entry. Adding a route there does not open it by itself; it also
    // has to stand above the guard.
    r.get("/api/public/app-downloads", ListAppDownloadsPublicHandler(s));
    r.get("/api/public/guide-links", ListGuideLinksPublicHandler(s));
    r.get("/api/public/app-guides", ListAppGuidesPublicHandler(s));

    // Staff: everything below needs a valid staff token.
    r.use("/api", RequireStaff(s), http::kHeadGuard);
    // From here on a handler can count on the guard having passed the request. An unknown /api
    // path meets the guard too, before it can turn out to match nothing.
    r.get("/api/auth/me", MeStaffHandler(s));
    r.post("/api/auth/change-password", ChangePasswordHandler(s));
    // The flow starts behind the guard and comes back through the public callback, so the two
    // GitHub routes belong together although they stand in different parts of the table.
    r.get("/api/auth/github/authorize", GitHubAuthorizeURLHandler(s), http::kInline);
    r.get("/api/auth/github/status", GitHubStatusHandler(s));
    r.get("/api/auth/github/repos", GitHubListReposHandler(s));
    r.post("/api/auth/github/repos/bulk-delete", GitHubBulkDeleteReposHandler(s));
    r.del("/api/auth/github", GitHubDisconnectHandler(s));
    r.get("/api/stats", GetStatsHandler(s));
    r.get("/api/classes", ListClassesHandler(s));
    // Must stay above /api/classes/:rkId, which has the same number of segments: placed after it,
    // the word "schedules" would be taken as a class id.
    r.get("/api/classes/schedules", ListActiveSchedulesHandler(s));
    r.get("/api/classes/:rkId", GetClassHandler(s));
    r.patch("/api/classes/:rkId/studying", PatchClassStudyingHandler(s));
    r.get("/api/classes/:rkId/students", ListClassStudentsHandler(s));
    r.get("/api/students", ListAllStudentsHandler(s));
    r.get("/api/students/:rkId/screen-views", ListStudentScreenViewsHandler(s));
    r.post("/api/sync/classes/start", StartClassesSyncHandler(s));
    // An inline handler occupies the I/O thread while it runs, so it must not wait for a query or
    // another server. If this one ever needs to, drop the option so that it runs on a worker.
    r.get("/api/sync/classes/status", GetClassesSyncStatusHandler(s), http::kInline);
    r.post("/api/sync/students/start", StartStudentsSyncHandler(s));
    r.get("/api/sync/students/status", GetStudentsSyncStatusHandler(s), http::kInline);
    r.get("/api/classes/:rkId/schedule", GetClassScheduleHandler(s));
    r.post("/api/classes/:rkId/schedule", SaveClassScheduleHandler(s));
    r.del("/api/classes/:rkId/schedule", DeleteClassScheduleHandler(s));
    // The write half of the allowed-apps path, whose read half is public. Moving it up beside the
    // GET would let callers without a staff token change the list.
    r.post("/api/classes/:rkId/allowed-apps", SaveAllowedAppsHandler(s));
    r.get("/api/app-pool", ListAppPoolHandler(s));
    r.get("/api/app-templates", ListAppTemplatesHandler(s));
    r.post("/api/app-templates", CreateAppTemplateHandler(s));
    r.patch("/api/app-templates/:id", UpdateAppTemplateHandler(s));
    r.del("/api/app-templates/:id", DeleteAppTemplateHandler(s));
    r.get("/api/wifi-pool", ListWifiPoolHandler(s));
    r.get("/api/network/accepted-wifis", ListAcceptedWifisHandler(s));
    r.post("/api/network/accepted-wifis", SaveAcceptedWifisHandler(s));
    r.post("/api/network/accepted-wifis/add", AddAcceptedWifiHandler(s));
    r.del("/api/network/accepted-wifis/:id", DeleteAcceptedWifiHandler(s));
    r.get("/api/classes/:rkId/session-logs", ListClassSessionLogsHandler(s));
    // Inline, so the same limit on waiting applies. The exam-room route with the same ending is
    // not inline and may take its time.
    r.get("/api/classes/:rkId/online-students", GetOnlineStudentsHandler(s), http::kInline);
    r.get("/api/classes/:rkId/schedule-conflicts", GetClassScheduleConflictsHandler(s));
    r.get("/api/classes/:rkId/courses", GetClassCoursesHandler(s));
    r.post("/api/classes/:rkId/schedule/apply-template", ApplyScheduleTemplateHandler(s));
    r.get("/api/classes/:rkId/attendance", GetClassAttendanceHandler(s));
    r.get("/api/classes/:rkId/attendance/shifts", ListAttendanceShiftsHandler(s));
    r.put("/api/classes/:rkId/attendance/status", UpdateAttendanceStatusHandler(s));
    r.put("/api/classes/:rkId/attendance/bulk-status", UpdateAttendanceBulkStatusHandler(s));
    r.post("/api/classes/:rkId/attendance/push-qldt", PushAttendanceToQLDTHandler(s));
    r.get("/api/classes/:rkId/attendance/export", ExportClassAttendanceHandler(s));
    r.get("/api/chat/students", SearchChatStudentsHandler(s));
    r.get("/api/chat/conversations", ListChatConversationsHandler(s));
    r.get("/api/chat/messages/:studentRkId", ListChatMessagesHandler(s));
    r.post("/api/chat/messages", SendChatMessageHandler(s));
    r.get("/api/admin/email-domains", ListEmailDomainsHandler(s));
    r.post("/api/admin/email-domains", AddEmailDomainHandler(s));
    r.del("/api/admin/email-domains/:id", DeleteEmailDomainHandler(s));
    r.get("/api/admin/staff", ListStaffHandler(s));
    r.get("/api/admin/screen-views", ListScreenViewsHandler(s));
    r.get("/api/qldt-token", GetQldtTokenHandler(s));
    r.post("/api/qldt-token", SaveQldtTokenHandler(s));
    r.get("/api/exam-rooms", ListExamRoomsHandler(s));
    r.post("/api/exam-rooms", CreateExamRoomHandler(s));
    // Fixed word before parameter again: below /api/exam-rooms/:id this request would be read as a
    // room whose id is "search-students".
    r.get("/api/exam-rooms/search-students", SearchExamStudentsHandler(s));
    r.get("/api/exam-rooms/:id", GetExamRoomHandler(s));
    r.get("/api/exam-rooms/:id/online-students", GetExamRoomOnlineStudentsHandler(s));
    r.patch("/api/exam-rooms/:id", UpdateExamRoomHandler(s));
    r.del("/api/exam-rooms/:id", DeleteExamRoomHandler(s));
    r.post("/api/exam-rooms/:id/students", AddExamRoomStudentsHandler(s));
    r.del("/api/exam-rooms/:id/students/:studentRkId", RemoveExamRoomStudentHandler(s));
    // Paper and resource uploads both need the spooled-body option; a further upload route should
    // name it as well, since the default does not.
    r.post("/api/exam-rooms/:id/papers", UploadExamPaperHandler(s), http::kSpoolBody);
    r.post("/api/exam-rooms/:id/papers/:paperId/resources", UploadExamPaperResourceHandler(s),
           http::kSpoolBody);
    r.del("/api/exam-rooms/:id/papers/:paperId", DeleteExamPaperHandler(s));
    r.get("/api/exam-rooms/:id/papers/:paperId/view", ViewStaffExamPaperHandler(s));
    r.get("/api/exam-rooms/:id/papers/:paperId/resources/:resId/view",
          ViewStaffExamPaperResourceHandler(s));
    r.get("/api/exam-rooms/:id/papers/:paperId/download", DownloadStaffExamPaperFileHandler(s));
    r.post("/api/exam-rooms/:id/publish", PublishExamRoomHandler(s));
    r.post("/api/exam-rooms/:id/unpublish", UnpublishExamRoomHandler(s));
    r.post("/api/exam-rooms/:id/cancel", CancelExamRoomHandler(s));
    r.post("/api/exam-rooms/:id/assign-random", RandomAssignExamPapersHandler(s));
    r.post("/api/exam-rooms/:id/send-papers", SendExamPapersHandler(s));
    r.get("/api/exam-rooms/:id/submissions", ListExamSubmissionsHandler(s));
    // Cannot be confused with /submissions/:subId/download, which is one segment longer, so the
    // order of these two does not matter.
    r.get("/api/exam-rooms/:id/submissions/download-all", DownloadAllExamSubmissionsHandler(s));
    r.post("/api/exam-rooms/:id/submissions/publish-git", PublishExamSubmissionsGitHandler(s));
    r.post("/api/exam-rooms/:id/submissions/publish-git-students",
           PublishExamSubmissionsGitPerStudentHandler(s));
    r.patch("/api/exam-rooms/:id/git-settings", UpdateExamRoomGitSettingsHandler(s));
    r.get("/api/exam-rooms/:id/submissions/:subId/download", DownloadExamSubmissionHandler(s));
    // The staff side of the guide links. Its path differs from the public list, so the public
    // entry above does not catch this request first.
    r.get("/api/guide-links", ListGuideLinksHandler(s));
    r.post("/api/guide-links", CreateGuideLinkHandler(s));
    r.put("/api/guide-links/:id", UpdateGuideLinkHandler(s));
    r.del("/api/guide-links/:id", DeleteGuideLinkHandler(s));
    r.get("/api/app-downloads", ListAppDownloadsHandler(s));
    r.post("/api/app-downloads", CreateAppDownloadHandler(s));
    r.put("/api/app-downloads/:id", UpdateAppDownloadHandler(s));
    r.del("/api/app-downloads/:id", DeleteAppDownloadHandler(s));
    r.get("/api/app-guides", ListAppGuidesHandler(s));
    r.post("/api/app-guides", CreateAppGuideHandler(s));
    r.put("/api/app-guides/:id", UpdateAppGuideHandler(s));
    r.del("/api/app-guides/:id", DeleteAppGuideHandler(s));

    // Loopback or bearer token only; see MetricsHandler.
    r.get("/metrics", MetricsHandler(s, app));

    // The landing page, after every route.
    r.static_files("/", settings::landing_dir());
}

}  // namespace tavrin::app
