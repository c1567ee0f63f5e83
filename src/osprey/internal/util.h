// Small helpers shared by the units of osprey: whole writes to a descriptor, owned
// descriptors, error texts of system calls and the frame filter of call stacks. Pure or
// per-object; safe for concurrent use.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gavel/gavel.h"

namespace osprey::internal {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes all of text to fd, retrying short writes; the first failure is returned.
gavel::Error WriteAll(int fd, std::string_view text);
// "op path: reason" for the errno value err, the reason in lower case as the system's
// error texts are.
std::string ErrnoText(std::string_view op, std::string_view path, int err);
std::vector<std::string> SplitAt(std::string_view text, char sep);
// True for a stack line "(file:line) function" of a function of this library.
bool IsOwnFrame(std::string_view line);

}  // namespace osprey::internal
