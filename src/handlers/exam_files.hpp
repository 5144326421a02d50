// What the exam handlers share: refusals as answers, the form of a spooled
// upload, file answers streamed from disk, and the hooks into the socket hub
// and the agents' cache.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/services.hpp"
#include "exams/delivery.hpp"
#include "exams/outcome.hpp"
#include "exams/papers.hpp"
#include "http/message.hpp"

namespace tavrin::handlers {

http::Response refusal(const exams::Refusal& r);

// The request's multipart form, parsed from the spooled body when called.
exams::FormLoader formOf(const http::Request& req);

// The file for display in the browser: its type from the name, the name
// quoted in Content-Disposition; 404 "Không đọc được file" when unreadable.
http::Response sendExamFileInline(const std::filesystem::path& file, std::string_view name);
// The file as a download under `name` (URL-encoded in the header).
http::Response sendExamFileAttachment(const std::filesystem::path& file, std::string_view name);
// {title, fileName, mime, data (base-64)}, or nothing when unreadable.
std::optional<boost::json::object> encodeExamFileViewPayload(const std::filesystem::path& file,
                                                             std::string name, std::string title);

// The hub's push of `exam:paper-sent`.
exams::PushFn examPush(app::Services& s);
// Whether the student's agent has a live socket.
bool studentOnline(app::Services& s, std::int64_t student_rk_id);
// After every committed write to rooms, enrolments or allowed applications.
void examsChanged(app::Services& s);

}  // namespace tavrin::handlers
