#include "core/temp_file.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavrin {

Result<std::shared_ptr<TempFile>> TempFile::create(std::string_view tag) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string pattern = (dir / (std::string(tag) + "-XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return make_error(std::strerror(errno));
    ::close(fd);
    return std::shared_ptr<TempFile>(new TempFile(pattern));
}

TempFile::~TempFile() {
    // What cannot be removed is only disk space in the temporary directory.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

}  // namespace tavrin
