// What the exam handlers share: the form of a spooled upload, file answers
// streamed from disk, and the hooks into the socket hub and the agents'
// cache.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "exams/delivery.hpp"
#include "exams/papers.hpp"
#include "handlers/services.hpp"
#include "http/message.hpp"

namespace tavrin::handlers {

// The request's multipart form, parsed from the spooled body when called.
exams::FormLoader form_of(const http::Request& req);

// The file for display in the browser: its type from the name, the name
// quoted in Content-Disposition; 404 "Không đọc được file" when unreadable.
http::Response sendExamFileInline(const std::filesystem::path& file, std::string_view name);
// The file as a download under `name` (URL-encoded in `filename`).
http::Response sendExamFileAttachment(const std::filesystem::path& file, std::string_view name);
// The answer {title, fileName, mime, data (base-64)} for the file, or
// nothing when it cannot be read. The JSON is written to a temporary file a
// chunk of base-64 at a time and streamed from there, so a large paper never
// sits in memory whole.
std::optional<http::Response> encodeExamFileViewPayload(const std::filesystem::path& file,
                                                        std::string name, std::string title);

// The data of the `exam:paper-sent` event.
boost::json::object paper_sent_json(const exams::PaperSent& sent);
// The hub's push of `exam:paper-sent`.
exams::PushFn exam_push(Services& s);
// Whether the student's agent has a live socket.
bool student_online(Services& s, std::int64_t student_rk_id);

}  // namespace tavrin::handlers
