// Streaming multipart/form-data parser: bytes are fed in chunks of any size and the parts are
// reported through callbacks as soon as they are known (part head, data pieces, part end), so
// a body never has to be held whole. One parser per body; not thread-safe. Feed and Finish
// throw MultipartError on a malformed body or one past the parser's limits; callbacks may
// throw too, which aborts the parse with their exception.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/header.h"

namespace platform::http {

class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The head of one part. name and filename come from Content-Disposition; filename is reduced
// to its last path element so that it can never name a directory.
struct PartHead {
  Header header;
  std::string name;
  std::string filename;
  bool has_filename = false;  // a filename parameter was present (maybe empty)
  std::string content_type;   // as sent, "" when absent
};

class MultipartParser {
 public:
  // Limits against hostile input: bytes of one part's head, and parts per body.
  static constexpr std::size_t kMaxPartHeadBytes = 16 * 1024;
  static constexpr std::size_t kMaxParts = 1000;

  struct Callbacks {
    std::function<void(const PartHead&)> on_part_begin;
    std::function<void(std::string_view)> on_part_data;
    std::function<void()> on_part_end;
  };

  // boundary: the boundary parameter of Content-Type (without the leading "--").
  MultipartParser(std::string boundary, Callbacks callbacks);

  // Parses the next bytes of the body. Bytes after the closing delimiter are ignored.
  void Feed(std::string_view chunk);
  // Declares the end of the body; throws when the closing delimiter was not seen.
  void Finish();
  // Whether the closing delimiter was seen.
  bool Done() const { return state_ == State::kEpilogue; }

  // The boundary parameter of a multipart Content-Type value, "" when there is none.
  static std::string BoundaryFromContentType(std::string_view content_type);

 private:
  enum class State { kPreamble, kAfterDelimiter, kHead, kBody, kEpilogue };

  void Run();
  bool RunPreamble();
  bool RunAfterDelimiter();
  bool RunHead();
  bool RunBody();
  void ParseHead(std::string_view head);

  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // "\r\n--" + boundary
  Callbacks cb_;
  State state_ = State::kPreamble;
  std::string buf_;  // bytes received but not yet consumed
  std::size_t pos_ = 0;
  std::size_t parts_ = 0;
  bool in_part_ = false;
  bool at_start_ = true;  // no preamble byte dropped yet
};

// Parameters of a header value such as Content-Disposition ("form-data; name=\"a\""):
// the lower-cased value before the first ";" and the parameters, names lower-cased,
// quoted strings unquoted, RFC 2231 "name*=utf-8''..." decoded. Returns false when the
// value is malformed.
bool ParseHeaderParams(std::string_view value, std::string* type,
                       std::vector<std::pair<std::string, std::string>>* params);

}  // namespace platform::http
