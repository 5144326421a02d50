#!/usr/bin/env python3
"""SQL for the school-day benchmark, written to standard output.

   school_seed.py STUDENTS

STUDENTS students (100001 on) in STUDENTS/35 classes (student i in class
1 + i % classes), each class with a timetable of four slots a day, every
day, covering the whole clock (so a slot is always in progress) and an
allowed-applications list; STUDENTS/100 teachers (teacher1@school.edu.vn
on) who sign in with the password "school-day-bench"; and two exam rooms,
published and live from an hour ago for three hours, of 40 students each
(the first 80 students)."""

import datetime
import sys

FIRST = 100001
SLOTS = [(1, "00:00", "05:59"), (2, "06:00", "11:59"), (3, "12:00", "17:59"), (4, "18:00", "23:59")]
# bcrypt (cost 10) of "school-day-bench": the sign-in does the real check.
PASSWORD_HASH = "$2b$10$SchoolDayBenchSaltSaluOvaar2n9y4/uXR/PAB0MWf5FWB5w3im"
ROOM_SIZE = 40
CHUNK = 2000  # rows per INSERT, well under max_allowed_packet


def q(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"


def insert(table, columns, values):
    values = list(values)
    for at in range(0, len(values), CHUNK):
        print(f"INSERT INTO {table} ({', '.join(columns)}) VALUES")
        print(",\n".join("(" + ", ".join(v) + ")" for v in values[at:at + CHUNK]) + ";")


def main():
    students = int(sys.argv[1])
    classes = max(1, students // 35)
    teachers = max(1, students // 100)
    # The server reads stored times as local time, as this clock gives them.
    now = datetime.datetime.now().replace(microsecond=0)
    start, end = now - datetime.timedelta(hours=1), now + datetime.timedelta(hours=3)

    print("SET autocommit = 0;")
    for table in ("classes", "students", "class_students", "class_schedules", "class_allowed_apps",
                  "student_sessions", "attendance_results", "staff_accounts", "exam_rooms",
                  "exam_room_students", "exam_submissions"):
        print(f"DELETE FROM {table};")
    insert("classes", ["created_at", "updated_at", "rk_id", "name", "class_code", "type",
                       "student_count", "is_studying"],
           (["NOW(3)", "NOW(3)", str(c), q(f"Lớp {c}"), q(f"L{c:04d}"), q("LT"), "35", "TRUE"]
            for c in range(1, classes + 1)))
    insert("class_allowed_apps", ["class_rk_id", "keywords"],
           ([str(c), q("code.exe, word, excel")] for c in range(1, classes + 1)))
    insert("class_schedules", ["class_rk_id", "day_of_week", "period", "start_time", "end_time",
                               "course_id", "course_name", "is_active"],
           ([str(c), str(d), str(p), q(s), q(e), str(1000 + p), q(f"Môn {p}"), "TRUE"]
            for c in range(1, classes + 1) for d in range(7) for (p, s, e) in SLOTS))
    insert("students", ["created_at", "updated_at", "rk_id", "student_code", "full_name", "email"],
           (["NOW(3)", "NOW(3)", str(i), q(f"SV{i}"), q(f"Sinh viên {i}"), q(f"sv{i}@school.edu.vn")]
            for i in range(FIRST, FIRST + students)))
    insert("class_students", ["class_rk_id", "student_rk_id"],
           ([str(1 + i % classes), str(i)] for i in range(FIRST, FIRST + students)))
    insert("staff_accounts", ["created_at", "updated_at", "email", "password_hash", "full_name",
                              "must_change_password", "is_active"],
           (["NOW(3)", "NOW(3)", q(f"teacher{t}@school.edu.vn"), q(PASSWORD_HASH),
             q(f"Giáo viên {t}"), "FALSE", "TRUE"] for t in range(1, teachers + 1)))
    insert("exam_rooms", ["id", "created_at", "updated_at", "name", "start_time", "end_time",
                          "allowed_apps", "quiz_url", "git_repo_url", "git_branch",
                          "git_publish_url", "status"],
           ([str(r), "NOW(3)", "NOW(3)", q(f"Phòng thi {r}"), q(str(start)), q(str(end)),
             q("code.exe"), q(""), q(""), q("main"), q(""), q("ready")] for r in (1, 2)))
    insert("exam_room_students", ["exam_room_id", "student_rk_id"],
           ([str(1 + k // ROOM_SIZE), str(FIRST + k)] for k in range(min(students, 2 * ROOM_SIZE))))
    print("COMMIT;")


if __name__ == "__main__":
    main()
