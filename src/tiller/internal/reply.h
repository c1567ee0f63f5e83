// The result of every API action: a code, an optional payload and a message printed in the
// request's language, with its two wire forms (the JSON reply envelope and the raw form
// that sends bytes with the message in a header) and the read-back of a peer's envelope.
//
// A Reply is a value owned by one request; it is also an error value that actions raise
// (`throw reply`), which is why it derives from std::exception. The fixed reply fields are
// one process-wide store, safe for concurrent use, written at start-up.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "platform/http/response_writer.h"

namespace tiller::internal {

using platform::Json;

// A byte stream a raw reply copies to the response. Read returns 0 at the end and throws
// std::runtime_error on failure.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
};

// A byte string payload (raw replies), as opposed to a JSON text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// The payload: none, a JSON value (null is a value: a list never filled), bytes or a stream.
using Payload = std::variant<std::monostate, Json, Bytes, std::shared_ptr<Reader>>;

class Reply : public std::exception {
 public:
  explicit Reply(std::int64_t code = 0) : Code(code) {}
  // A raw reply: bytes and a header instead of the JSON envelope.
  static Reply RawReply(std::int64_t code);

  // Non-raw: stores the value. Raw: a JSON text is stored as its bytes; anything else raises
  // "data for raw Reply must be string, []byte or io.Reader".
  Reply& WithData(Json value);
  Reply& WithData(Bytes bytes);
  Reply& WithData(std::shared_ptr<Reader> stream);
  Reply& WithPayload(Payload payload);
  template <typename... A>
  Reply& WithHelp(std::string format, const A&... args) {
    mesg_ = std::move(format);
    marg_ = {platform::Arg(args)...};
    return *this;
  }
  Reply& WithHelpArgs(std::string format, std::vector<platform::Arg> args);
  Reply& WithMimeType(std::string mime);
  Reply& WithLocalizer(platform::Printer printer);
  const platform::Printer* Localizer() const { return fmt_ ? &*fmt_ : nullptr; }

  // The message: the format (translated by the printer when there is one) filled with args.
  std::string Mesg() const;
  const std::string& Format() const { return mesg_; }
  const std::vector<platform::Arg>& FormatArgs() const { return marg_; }
  // "HTTP/<code> <message>", or the status text of the code when the message is empty.
  std::string Error() const;
  const char* what() const noexcept override;

  bool IsRaw() const { return Raw; }
  std::string MimeType() const;

  // The JSON text of the reply (the envelope; for a raw reply its listing form), compact.
  std::string MarshalJSON() const;
  Json ToJson() const;
  // MarshalJSON's text, or the failure's text when writing fails.
  std::string String() const;
  // Reads a peer's envelope back; returns the failure or none.
  gavel::Error UnmarshalJSON(std::string_view text);

  // Writes the reply to a response (envelope with status 200, or the raw form).
  void Emit(platform::http::ResponseWriter& w);

  platform::Arg ToArg() const { return platform::Arg::Named(Error(), "*internal.Reply"); }

  Payload Data;
  std::int64_t Code = 0;
  bool Raw = false;

 private:
  std::optional<platform::Printer> fmt_;
  std::string mesg_;
  std::string mime_;
  std::vector<platform::Arg> marg_;
  mutable std::string what_;
};

// The envelope as a map: "code", "data" (when a value is present), "mesg" (when not empty),
// then the fixed reply fields except "code", "data" and "mesg". Keys in byte order.
Json MapReply(std::int64_t code, const Payload& data, const std::string& mesg);

// Copies each entry into the process-wide fixed reply fields, replacing same-named ones.
void FixedReplyFields(const std::map<std::string, Json>& fields);

// A value of any integer or float kind as a signed integer (floats toward zero); other
// values raise "Num: cannot cast '%T' into '%T'".
std::int64_t Num(const Json& value);

// Writes what, a blank and text as one line to standard error: the framework's reports of
// failures it cannot answer otherwise (a reply that cannot be written, a refused caller).
void StderrLine(std::string_view what, std::string_view text);

// The normal form of names: surrounding white space removed, letters lower-cased.
std::string Key(std::string_view name);

// The paragraphs of a help text.
std::vector<std::string> Segment(std::string_view text);

}  // namespace tiller::internal
