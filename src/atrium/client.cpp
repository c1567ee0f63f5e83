/*
 * Turns calls into HTTP requests to the central service and reads the "data" of the reply envelope
 * into the caller's variables. The methods that return an Outcome meet in Call, which passes a
 * DataReader to nimbus::ExecTillerRequest; getATRIUMToken and atriumDo run their own exchange
 * because they report failures in other ways. A reader checks the JSON type first and raises
 * through Mismatch when it does not fit. Readers hold references to the caller's variables, so
 * those must live until the call returns.
 */
#include "atrium/client.h"

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "cfg/cfg.h"
#include "gavel/gavel.h"
#include "platform/http_client/http_client.h"
#include "base/printf/printf.h"

namespace atrium {
namespace {

// Folds only A to Z, by hand, so the result does not depend on the locale; bytes outside ASCII
// must be equal as they are.
bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Names the JSON type and the field but not the value, which therefore stays out of failure texts.
// atriumDo catches this as a std::exception and answers 500.
[[noreturn]] void Mismatch(const platform::Json& value, std::string_view field,
                           std::string_view type) {
  throw std::runtime_error(platform::Sprintf("json: cannot unmarshal %s into field %s of type %s",
                                             value.type_name(), field, type));
}

void RequireObject(const platform::Json& data) {
  if (!data.is_object()) Mismatch(data, "data", "object");
}

// An absent or null member leaves out unchanged.
void ReadText(const platform::Json& data, std::string_view field, std::string& out) {
  const platform::Json* v = Member(data, field);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) Mismatch(*v, field, "string");
  out = v->get<std::string>();
}

// Stores a whole number only when T can hold it; any other value ends in Mismatch with out
// untouched. For the uint8_t Level, 255 is stored, while 256, -1 and 3.5 raise.
template <typename T>
void ReadInt(const platform::Json& data, std::string_view field, T& out) {
  const platform::Json* v = Member(data, field);
  if (v == nullptr || v->is_null()) return;
  // The unsigned form is asked first because is_number_integer is true for it as well, and a value
  // above the int64_t range would not survive the signed read below.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n);
      return;
    }
  } else if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    // A negative n must skip the upper bound: cast to uint64_t, -1 becomes 18446744073709551615
    // and would be refused even for a signed T.
    if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (n < 0 || static_cast<std::uint64_t>(n) <=
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      out = static_cast<T>(n);
      return;
    }
  }
  Mismatch(*v, field, std::is_signed_v<T> ? "int" : "uint");
}

// Unlike in ReadText, a null that reaches this reader is a misfit, not an absent value.
DataReader TextReader(std::string& out) {
  return [&out](const platform::Json& data) {
    if (!data.is_string()) Mismatch(data, "data", "string");
    out = data.get<std::string>();
  };
}

// Data without an "ID" member is no failure here: id then keeps the value the caller gave it.
DataReader IdReader(std::uint64_t& id) {
  return [&id](const platform::Json& data) {
    RequireObject(data);
    std::uint64_t got = id;
    ReadInt(data, "ID", got);
    id = got;
  };
}

}  // namespace

// The pointer refers into obj and holds only while obj lives unchanged. With {"id":1,"ID":2}, a
// search for "ID" gives 2 whatever the member order, because the folded scan runs only after the
// exact search fails.
const platform::Json* Member(const platform::Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (const auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameFolded(it.key(), name)) return &*it;
  }
  return nullptr;
}

std::string Client::getATRIUMToken(std::string_view token) const {
  platform::http_client::Request req;
  req.url = platform::Sprintf("%s/api/access?ident=%s&token=%s", s_.base, s_.ident, token);
  req.headers = {{"User-Agent", nimbus::UserAgent()}};
  // A hung central service must not hold the caller for ever.
  req.deadline = platform::http_client::Clock::now() + s_.deadline;
  platform::http_client::Response resp;
  // Given an error, Assert raises when the error is set; given a condition and a text, as further
  // down, it raises when the condition is false.
  gavel::Assert(platform::http_client::Do(req, resp));
  // The HTTP status is judged before the envelope is parsed, since the body of a failed answer
  // need not be JSON. It is kept as a plain JSON text instead.
  if (resp.status != 200) {
    tiller::Reply failed(resp.status);
    failed.WithData(platform::Json(resp.body));
    failed.WithHelp("%s", resp.status_text);
    throw failed;
  }
  tiller::Reply reply;
  gavel::Assert(reply.UnmarshalJSON(resp.body));
  // The envelope has a code of its own: HTTP status 200 with Code 403 inside ends here.
  if (reply.Code != 200) gavel::Raise(reply.Mesg());
  const auto* data = std::get_if<platform::Json>(&reply.Data);
  gavel::Assert(data != nullptr && data->is_string(), "getATRIUMToken: data is not a text");
  return data->get<std::string>();
}

// A request that cannot be built becomes a Reply with code 500, so callers handle it like any
// other failed Outcome.
Outcome Client::Call(std::string_view method, std::string_view path, const Values& values,
                     const DataReader& output) const {
  auto [req, err] = nimbus::MakeRequest(method, s_.base + std::string(path), values);
  if (err) {
    tiller::Reply failed(500);
    failed.WithHelp("%s", err.Text());
    return failed;
  }
  req->deadline = platform::http_client::Clock::now() + s_.deadline;
  return nimbus::ExecTillerRequest(*req, output);
}

Outcome Client::atriumGet(std::string_view path, const Values& values,
                          const DataReader& output) const {
  return Call("GET", path, values, output);
}

Outcome Client::atriumPost(std::string_view path, const Values& values,
                           const DataReader& output) const {
  return Call("POST", path, values, output);
}

// Both members are read into a copy, so a Level that does not fit cannot leave a new ID beside an
// old Level in out.
Outcome Client::Privileged(std::string_view token, Privilege& out) const {
  return atriumGet("/api/privileged", {{"t", {std::string(token)}}, {"sched", {s_.ident}}},
                   [&out](const platform::Json& data) {
                     RequireObject(data);
                     Privilege got = out;
                     ReadInt(data, "ID", got.ID);
                     ReadInt(data, "Level", got.Level);
                     out = got;
                   });
}

bool Client::isPrivileged(std::string_view token) const {
  Privilege p;
  if (Outcome failed = Privileged(token, p)) throw *failed;
  return p.Level == 0;
}

Outcome Client::FwVer(std::string_view token, std::string_view vers, std::string& out) const {
  return atriumGet(
      "/api/fwver",
      {{"t", {std::string(token)}}, {"sched", {s_.ident}}, {"vers", {std::string(vers)}}},
      TextReader(out));
}

Outcome Client::LookupUser(std::string_view token, std::int64_t uid, UserName& out) const {
  return atriumGet(
      "/api/user/lookup",
      {{"t", {std::string(token)}}, {"sched", {s_.ident}}, {"uid", {std::to_string(uid)}}},
      [&out](const platform::Json& data) {
        RequireObject(data);
        // Assigned back only after both reads succeed: a Login of the wrong type leaves the old
        // Name in place too.
        UserName got = out;
        ReadText(data, "Name", got.Name);
        ReadText(data, "Login", got.Login);
        out = std::move(got);
      });
}

// Shares its path with LookupUser; sending "ident" instead of "uid" makes it the reverse look-up,
// and only the ID is read from the data.
Outcome Client::LookupIdent(std::string_view token, std::string_view ident,
                            std::uint64_t& id) const {
  return atriumGet(
      "/api/user/lookup",
      {{"t", {std::string(token)}}, {"sched", {s_.ident}}, {"ident", {std::string(ident)}}},
      IdReader(id));
}

// kind itself becomes the name of the form field: with "mobile", the address travels as the field
// "mobile" beside "otp".
Outcome Client::Register(std::string_view otp, std::string_view kind, std::string_view address,
                         std::uint64_t& id) const {
  return atriumPost("/api/register",
                    {{"otp", {std::string(otp)}}, {std::string(kind), {std::string(address)}}},
                    IdReader(id));
}

Outcome Client::SendOTP(std::string_view kind, std::string_view address) const {
  return atriumPost("/api/sendotp", {{std::string(kind), {std::string(address)}}});
}

// No reader is passed, so the Outcome is the whole answer: none means the code was accepted.
Outcome Client::VerifyOTP(std::string_view kind, std::string_view address,
                          std::string_view code) const {
  return atriumGet("/api/vrfyotp",
                   {{std::string(kind), {std::string(address)}}, {"code", {std::string(code)}}});
}

// Sends no "sched", unlike the look-ups above. Data without "addr" leaves addr as it was.
Outcome Client::Scheduler(std::string_view atriumToken, std::uint64_t uid,
                          std::string& addr) const {
  return atriumGet("/api/scheduler",
                   {{"t", {std::string(atriumToken)}}, {"uid", {std::to_string(uid)}}},
                   [&addr](const platform::Json& data) {
                     RequireObject(data);
                     std::string got = addr;
                     ReadText(data, "addr", got);
                     addr = std::move(got);
                   });
}

std::pair<std::int64_t, std::string> Client::atriumDo(std::string_view method,
                                                      std::string_view path, const Values& values,
                                                      const DataReader& output) const {
  auto [req, err] = nimbus::MakeRequest(method, s_.base + std::string(path), values);
  gavel::Assert(err);
  req->deadline = platform::http_client::Clock::now() + s_.deadline;
  tiller::Reply reply;
  const gavel::Error failed =
      nimbus::ExecHttpRequest(*req, [&](const nimbus::Request&, const nimbus::Response& resp) {
        return reply.UnmarshalJSON(resp.body);
      });
  if (failed) return {500, failed.Text()};
  // The reader runs only for code 200 with data that is present and not null. A 200 without data
  // still returns 200, with the reader's target untouched, and any other code passes through with
  // its message.
  if (reply.Code == 200 && output) {
    const auto* data = std::get_if<platform::Json>(&reply.Data);
    try {
      if (data != nullptr && !data->is_null()) output(*data);
    } catch (const std::exception& e) {
      return {500, e.what()};
    }
  }
  return {reply.Code, reply.Mesg()};
}

// The parameters come in the other order than in the text sent: mcu "2.0" and app "1.3" give
// "app:1.3,mcu:2.0".
std::string Client::GetMasertVer(std::string_view mcu, std::string_view app) const {
  const std::string vers =
      platform::Sprintf("app:%s,mcu:%s", nimbus::QueryEscape(app), nimbus::QueryEscape(mcu));
  std::string out;
  const auto [code, mesg] = atriumDo("GET", "/api/fwver", {{"vers", {vers}}}, TextReader(out));
  // The 500 that atriumDo makes for a failed exchange is neither of these codes, so it raises
  // below with the failure's text.
  if (code == 200) return out;
  if (code == 404) return "";
  gavel::Raise(mesg);
}

// The settings are copied once, so later changes to the configuration do not reach this client.
const Client& Default() {
  static const Client client(Settings{cfg::ATRIUMAddr(), cfg::ATRIUMIdent()});
  return client;
}

}  // namespace atrium
