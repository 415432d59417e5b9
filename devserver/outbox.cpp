/*
 * Appends one line with the address and the code per delivery, opening and closing the file each
 * time; without a path it does nothing and reports success.
 */
#include "devserver/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavi::devserver {

Result<void> Outbox::deliver(std::string_view email, std::string_view code) const {
    if (!path_) return {};
    const std::string line = std::string(email) + " " + std::string(code) + "\n";
    // O_APPEND with one write keeps each line whole even if a reader races.
    const int fd = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error{"POSIX", errno, path_->string() + ": " + std::strerror(errno)});
    const ssize_t n = ::write(fd, line.data(), line.size());
    // Saved before close, which may overwrite errno and so hide why the write failed.
    const int writeErrno = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        return std::unexpected(Error{"POSIX", writeErrno, path_->string() + ": " + std::strerror(writeErrno)});
    }
    return {};
}

}  // namespace tavi::devserver
