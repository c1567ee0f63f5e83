// One HTTP request as handlers of this system see it: the parsed head, a body that is read
// on demand, the peer address, the values the multiplexer matched for named path segments,
// and per-request context slots. Owned by the task serving the request; not thread-safe.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.h"

namespace platform::http {

// Ordered multimap of decoded names to values, as query strings and forms give them.
using Values = std::map<std::string, std::vector<std::string>>;

// A source of body bytes. Read returns the number of bytes placed in buf, 0 at the end;
// throws std::runtime_error on a broken connection or a body over its limit.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  // Replaces the limit on the bytes this body may deliver (the server's default is set
  // before the handler runs). Raising it only helps before the first Read.
  // The default ignores it (a reader of bytes already in memory needs no limit).
  virtual void SetLimit(std::size_t limit) { (void)limit; }
};

// Raised by a body read past its limit; the server answers 413 when the handler lets it
// escape before writing anything, and closes the connection.
class BodyTooLarge : public std::runtime_error {
 public:
  BodyTooLarge() : std::runtime_error("http: request body too large") {}
};

// A body served from memory, for requests built by tests or by code that holds the bytes.
std::unique_ptr<BodyReader> StringBody(std::string data);

// Decodes application/x-www-form-urlencoded text ("a=1&b=x+y") into out, appending values
// in order; "+" stands for a blank. A pair with a bad percent escape or a ";" is skipped and
// the rest kept. Returns the text of the first such fault ("" when none), worded as a Go
// peer words it ("invalid URL escape \"%zz\""). Past max_pairs pairs (empty ones between
// two "&" not counted) it stops and returns "form of more than <max_pairs> pairs" instead,
// the pairs before kept.
std::string ParseQuery(std::string_view raw, Values* out,
                       std::size_t max_pairs = std::numeric_limits<std::size_t>::max());

struct Cookie {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body that carries a file.
struct FilePart {
  std::string field;     // form name
  std::string filename;  // the client's name, reduced to its last path element
  std::string content_type;
  std::string data;  // the bytes (kept in memory up to the limit given to the parser)
};

class Request {
 public:
  std::string method;     // "GET", "POST", ...
  std::string target;     // request-target as sent ("/api/x?a=1")
  std::string path;       // percent-decoded path of the target
  std::string raw_query;  // the text after "?", undecoded
  std::string proto = "HTTP/1.1";
  std::string host;  // the Host header (which the server leaves out of header)
  Header header;
  // Peer as "ip:port" ("[ip]:port" for IPv6); an IPv4-mapped IPv6 peer is given as IPv4.
  std::string remote_addr;
  std::int64_t content_length = -1;  // -1: unknown
  std::unique_ptr<BodyReader> body;  // never null for a served request (may be empty)
  // Values of named path segments that the multiplexer matched.
  std::map<std::string, std::string> path_values;
  // Per-request context slots for upper layers (the trace record, the argument bag).
  std::map<std::string, std::any> context;

  // Sets target and the path and raw_query taken from it (origin form "/p?q", absolute form
  // "http://host/p?q" or "*"). Returns false for a target that is not one of those or whose
  // path holds a bad percent escape.
  bool SetTarget(std::string_view request_target);

  // The URL as text, as a Go server's r.URL.String() gives it for a request-target.
  std::string UrlString() const { return target; }
  // The peer's IP address without the port.
  std::string RemoteIp() const;

  // Query values decoded pair by pair; a pair with a bad escape is skipped.
  const Values& Query() const;
  // Cookies of the Cookie header(s), in order.
  std::vector<Cookie> Cookies() const;
  // The media type of Content-Type lower-cased, without parameters ("" when absent).
  std::string MediaType() const;
  // Reads the whole remaining body (up to limit bytes; throws BodyTooLarge past it, and
  // std::runtime_error on a broken connection).
  std::string ReadBody(std::size_t limit);
  // Sets the limit of the body reader; see BodyReader::SetLimit.
  void SetBodyLimit(std::size_t limit) {
    if (body) body->SetLimit(limit);
  }

  // Form bodies are read up to this size; past it Form throws BodyTooLarge.
  static constexpr std::size_t kMaxFormBytes = 10 << 20;
  // The most pairs of a form body. The largest real form, a heartbeat, carries at most 1,024
  // property lines (its endpoint refuses more, and says so) and a few fields besides; ten
  // thousand leaves it ample room. A parsed pair costs 32 bytes even when empty ("a&", 16
  // times its size), some 150 with a name of its own: a body of such pairs is refused
  // before they hold more than about 1.5 MB.
  static constexpr std::size_t kMaxFormPairs = 10000;

  // Form values: those of an application/x-www-form-urlencoded body of a POST, PUT or PATCH
  // (first in each list), then the query's. Throws BodyTooLarge for a body past
  // kMaxFormBytes, and std::runtime_error when the body cannot be read, holds more than
  // kMaxFormPairs pairs or a pair has a bad escape (the other pairs are kept; of a body
  // too large, none). Parsed once; later calls return the same values without throwing.
  const Values& Form();
  // The values of Form(), handed over: the request keeps none (Form() is empty afterwards),
  // so that they are not held twice. Throws as Form() does.
  Values TakeForm();
  // Parses a multipart/form-data body: text fields are appended to Form() after the query's
  // values; file parts are kept in Files(). Text fields may take max_memory + 10 MiB, files
  // max_memory bytes in all; past that it throws MultipartError "multipart: message too
  // large". Throws std::runtime_error when the body is not multipart or malformed. Parsed
  // once; later calls do nothing.
  void ParseMultipartForm(std::size_t max_memory);
  const std::vector<FilePart>& Files() const { return files_; }

 private:
  mutable std::optional<Values> query_;
  std::optional<Values> form_;
  bool multipart_parsed_ = false;
  std::vector<FilePart> files_;
};

}  // namespace platform::http
