// Why an exam operation was refused, as a value. Nothing here knows of HTTP:
// each handler maps the reasons it can meet to its own status and text.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace tavrin::exams {

enum class Refusal {
    // The body or form could not be decoded, or carries a wrong type.
    invalid_body,
    room_not_found,
    paper_not_found,
    resource_not_found,
    // Publish: the stored status is not "draft".
    not_draft,
    // Publish: the checks failed; `issues` holds their texts in order.
    not_ready_to_publish,
    cannot_unpublish,
    cannot_cancel,
    // Update: the stored status allows no edit at all.
    not_editable,
    // Update: a published room may change only its allowed applications.
    only_apps_editable,
    name_required,
    // Create: a start or end that is not RFC 3339.
    bad_times,
    bad_start_time,
    bad_end_time,
    end_not_after_start,
    // Delete: the room is running, or published and not yet running.
    room_live,
    room_published,
    // Enrolments: the room has started.
    room_started,
    // Papers, resources and assignments: a paper was sent or the room is
    // over.
    papers_frozen,
    unreadable_form,
    missing_pdf,
    not_pdf,
    missing_resources,
    directory_failed,
    pdf_save_failed,
    resources_save_failed,
    no_papers,
    no_students,
    // Send: the room is not published, or is over.
    not_sendable,
    bad_schedule,
    // Submit: the student has no live exam.
    not_in_exam,
    missing_submission,
    submission_save_failed,
    // A database or file-system step failed; `detail` holds its text.
    failed,
};

struct Refused {
    Refusal reason;
    std::string detail;
    std::vector<std::string> issues;
};

template <class T>
using Outcome = std::variant<T, Refused>;

inline Refused refuse(Refusal reason, std::string detail = {}) {
    return Refused{reason, std::move(detail), {}};
}

// A write that gives nothing back but its success.
struct Done {};

}  // namespace tavrin::exams
