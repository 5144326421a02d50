/*
 * Gathers the table descriptions of the models into one list, which the start-up passes to the
 * database migration. A new model's table has to be added here to be part of that migration.
 */
#include "models/all_tables.hpp"

#include "models/apps.hpp"
#include "models/attendance.hpp"
#include "models/chat.hpp"
#include "models/classes.hpp"
#include "models/content.hpp"
#include "models/coordination.hpp"
#include "models/exams.hpp"
#include "models/github.hpp"
#include "models/screen_views.hpp"
#include "models/staff.hpp"
#include "models/system_settings.hpp"
#include "models/wifi.hpp"

namespace tavrin::models {

const std::vector<const db::Table*>& all_tables() {
    // Built on the first call, which the language makes safe between threads, and shared by later
    // calls. It holds pointers, not copies, so every table() must return a reference to an object
    // that lasts as long as the program uses the list.
    static const std::vector<const db::Table*> tables{
        &Class::table(),
        &Student::table(),
        &ClassStudent::table(),
        &ClassSchedule::table(),
        &ClassCourse::table(),
        &ClassAllowedApp::table(),
        &AppPoolEntry::table(),
        &AppTemplate::table(),
        &WifiPoolEntry::table(),
        &AcceptedWifi::table(),
        &StudentSession::table(),
        &AttendanceResult::table(),
        &StaffAccount::table(),
        &EmailDomain::table(),
        &PasswordResetToken::table(),
        &ChatMessage::table(),
        &ExamRoom::table(),
        &ExamPaper::table(),
        &ExamPaperResource::table(),
        &ExamRoomStudent::table(),
        &ExamSubmission::table(),
        &StaffGitHubAuth::table(),
        &StaffGitHubRepo::table(),
        &SystemSetting::table(),
        &GuideLink::table(),
        &AppDownload::table(),
        &AppGuide::table(),
        // Beyond the data model's 27: who watched which screen.
        &ScreenViewAudit::table(),
        // Instances sharing the database: who runs what, and how it goes.
        &Lease::table(),
        &JobStatus::table(),
    };
    return tables;
}

}  // namespace tavrin::models
