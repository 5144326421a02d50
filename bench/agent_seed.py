#!/usr/bin/env python3
"""SQL for the agent benchmark: 60 classes with a full week of four slots a
day covering the whole clock (so some slot is always in progress), an
allowed-applications list each, and 2000 students (100001..102000), student
i in class 1 + i % 60. Written to standard output."""

CLASSES = 60
FIRST, STUDENTS = 100001, 2000
SLOTS = [(1, "00:00", "05:59"), (2, "06:00", "11:59"), (3, "12:00", "17:59"), (4, "18:00", "23:59")]


def rows(values):
    return ",\n".join("(" + ", ".join(v) + ")" for v in values)


def q(text):
    return "'" + text.replace("'", "''") + "'"


print("SET autocommit = 0;")
print("DELETE FROM classes; DELETE FROM students; DELETE FROM class_students;")
print("DELETE FROM class_schedules; DELETE FROM class_allowed_apps;")
print("DELETE FROM student_sessions; DELETE FROM attendance_results;")
print("INSERT INTO classes (created_at, updated_at, rk_id, name, class_code, type, student_count, is_studying) VALUES")
print(rows([["NOW(3)", "NOW(3)", str(c), q(f"Lớp {c}"), q(f"L{c:03d}"), q("LT"), "34", "FALSE"]
            for c in range(1, CLASSES + 1)]) + ";")
print("INSERT INTO class_allowed_apps (class_rk_id, keywords) VALUES")
print(rows([[str(c), q("code.exe, word, excel")] for c in range(1, CLASSES + 1)]) + ";")
print("INSERT INTO class_schedules (class_rk_id, day_of_week, period, start_time, end_time, course_id, course_name, is_active) VALUES")
print(rows([[str(c), str(d), str(p), q(s), q(e), str(1000 + p), q(f"Môn {p}"), "TRUE"]
            for c in range(1, CLASSES + 1) for d in range(7) for (p, s, e) in SLOTS]) + ";")
print("INSERT INTO students (created_at, updated_at, rk_id, student_code, full_name, email) VALUES")
print(rows([["NOW(3)", "NOW(3)", str(i), q(f"SV{i}"), q(f"Sinh viên {i}"), q(f"sv{i}@school.edu.vn")]
            for i in range(FIRST, FIRST + STUDENTS)]) + ";")
print("INSERT INTO class_students (class_rk_id, student_rk_id) VALUES")
print(rows([[str(1 + i % CLASSES), str(i)] for i in range(FIRST, FIRST + STUDENTS)]) + ";")
print("COMMIT;")
