// The two files an attendance sheet is written to, a row at a time.
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "attendance/export.hpp"

namespace tavrin::attendance {

namespace {

namespace fs = std::filesystem;

class CsvWriter final : public SheetWriter {
  public:
    explicit CsvWriter(const fs::path& file)
        : file_(file), out_(file, std::ios::binary | std::ios::trunc) {}
    bool opened() const { return static_cast<bool>(out_); }

    Status write(const SheetRow& row) override {
        // The byte-order mark makes spreadsheet programs read the file as
        // UTF-8 instead of the system's code page.
        if (!started_) out_ << kUtf8Bom;
        started_ = true;
        out_ << csv_line(row);
        if (!out_) return failed();
        return {};
    }
    Status close() override {
        out_.close();
        if (!out_) return failed();
        return {};
    }

  private:
    Status failed() const { return make_error("cannot write " + file_.string()); }

    fs::path file_;
    std::ofstream out_;
    bool started_ = false;
};

// Excel's column width is in characters of the default font; a little room
// beside the longest cell, within bounds that keep a sheet readable.
constexpr double kMinWidth = 6, kMaxWidth = 60, kPadding = 2;

std::size_t display_length(std::string_view utf8) {
    // Code points: every byte that does not continue a sequence.
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

class XlsxWriter final : public SheetWriter {
  public:
    explicit XlsxWriter(const fs::path& file) : file_(file.string()) {
        // Constant memory: each row goes to a temporary file as soon as the
        // next one starts, next to the sheet being built.
        tmpdir_ = file.parent_path().string();
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = tmpdir_.data();
        book_ = workbook_new_opt(file_.c_str(), &options);
        if (book_) sheet_ = workbook_add_worksheet(book_, nullptr);
    }
    ~XlsxWriter() override {
        // A workbook abandoned on a failure is still closed, which frees it;
        // the caller removes the file.
        if (book_) (void)workbook_close(book_);
    }
    bool opened() const { return book_ && sheet_; }

    Status write(const SheetRow& row) override {
        if (!book_) return make_error("the workbook is already closed");
        if (row_ >= LXW_ROW_MAX) return make_error("too many rows for a worksheet");
        if (widths_.size() < row.size()) widths_.resize(row.size(), 0);
        for (std::size_t col = 0; col < row.size(); ++col) {
            if (col >= LXW_COL_MAX) return make_error("too many columns for a worksheet");
            lxw_error err;
            std::size_t length;
            const auto c = static_cast<lxw_col_t>(col);
            if (auto* text = std::get_if<std::string>(&row[col])) {
                if (text->empty()) continue;  // a blank cell stays unwritten
                err = worksheet_write_string(sheet_, row_, c, text->c_str(), nullptr);
                length = display_length(*text);
            } else {
                auto n = std::get<std::int64_t>(row[col]);
                err = worksheet_write_number(sheet_, row_, c, static_cast<double>(n), nullptr);
                length = std::to_string(n).size();
            }
            if (err != LXW_NO_ERROR) return make_error(lxw_strerror(err));
            widths_[col] = std::max(widths_[col], length);
        }
        ++row_;
        return {};
    }

    Status close() override {
        if (!book_) return make_error("the workbook is already closed");
        // The header row and the students' codes and names stay in view.
        worksheet_freeze_panes(sheet_, 1, 2);
        for (std::size_t col = 0; col < widths_.size(); ++col) {
            double width =
                std::clamp(static_cast<double>(widths_[col]) + kPadding, kMinWidth, kMaxWidth);
            const auto c = static_cast<lxw_col_t>(col);
            if (auto err = worksheet_set_column(sheet_, c, c, width, nullptr); err != LXW_NO_ERROR)
                return make_error(lxw_strerror(err));
        }
        lxw_error err = workbook_close(book_);
        book_ = nullptr;
        if (err != LXW_NO_ERROR) return make_error(lxw_strerror(err));
        return {};
    }

  private:
    std::string file_, tmpdir_;
    lxw_workbook* book_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
    lxw_row_t row_ = 0;
    std::vector<std::size_t> widths_;
};

}  // namespace

Result<std::unique_ptr<SheetWriter>> open_csv_writer(const fs::path& file) {
    auto w = std::make_unique<CsvWriter>(file);
    if (!w->opened())
        return make_error("cannot create " + file.string() + ": " + std::strerror(errno));
    return std::unique_ptr<SheetWriter>(std::move(w));
}

Result<std::unique_ptr<SheetWriter>> open_xlsx_writer(const fs::path& file) {
    auto w = std::make_unique<XlsxWriter>(file);
    if (!w->opened()) return make_error("cannot create the workbook " + file.string());
    return std::unique_ptr<SheetWriter>(std::move(w));
}

}  // namespace tavrin::attendance
