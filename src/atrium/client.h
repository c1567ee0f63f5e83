// The client of the central account service `atrium`: token exchange, privilege check, user
// and firmware look-ups, registration and one-time codes, scheduler addresses, and the
// dashboard's variant that answers with codes instead of errors.
//
// Every call goes to the base address "<proto>://<host>:<port>" of the configuration's
// `atrium` section; a call that carries "sched" sends `atrium.ident` there, even when empty.
// Replies are the JSON reply envelope; record members are matched without regard to letter
// case. Every call has a deadline of 9 s (Settings::deadline). Failure texts never carry a URL's
// query, where tokens and keys travel.
//
// A Client is immutable and safe for concurrent use. Default() is the process's client,
// made from the configuration at its first use (after the configuration is loaded).
// Which calls raise and which return their failure is said at each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nimbus/ident.h"
#include "nimbus/request.h"
#include "base/json/json.h"
#include "tiller/reply.h"

namespace atrium {

using nimbus::DataReader;
using nimbus::Values;

// The result of atriumGet and atriumPost: none, or the failure as a Reply (the central
// service's own code and message, or 500 for a failed exchange).
using Outcome = std::optional<tiller::Reply>;

struct Settings {
  std::string base;   // "<proto>://<host>:<port>"
  std::string ident;  // this server's identity at the central service ("sched")
  std::chrono::milliseconds deadline = nimbus::kDefaultDeadline;  // of every call
};

// The member of obj named name: the exact name first, then one that differs only in ASCII
// letter case; null when obj is not an object or has neither.
const platform::Json* Member(const platform::Json& obj, std::string_view name);

// "/api/privileged".
struct Privilege {
  std::int64_t ID = 0;
  std::uint8_t Level = 0;
};
// "/api/user/lookup" by user id.
struct UserName {
  std::string Name;
  std::string Login;
};

class Client {
 public:
  explicit Client(Settings settings) : s_(std::move(settings)) {}

  const Settings& settings() const { return s_; }

  // Exchanges a token of this service for one of the central service (GET "/api/access"
  // with "ident" and "token" as they are). Raises: a gavel::Failure for a failed exchange,
  // an envelope that does not read or data that is no text, or one whose text is the
  // envelope's message when its code is not 200; a tiller::Reply with the HTTP status as
  // code, the body as data and the status text as message for a status other than 200.
  std::string getATRIUMToken(std::string_view token) const;

  // GET (values in the query) or POST (values as the form body) of base + path; "data" goes
  // to output when given.
  Outcome atriumGet(std::string_view path, const Values& values,
                    const DataReader& output = {}) const;
  Outcome atriumPost(std::string_view path, const Values& values,
                     const DataReader& output = {}) const;

  // Whether the token's user is privileged ("/api/privileged" says Level 0). Raises the
  // failure Reply of atriumGet.
  bool isPrivileged(std::string_view token) const;
  // The record of "/api/privileged".
  Outcome Privileged(std::string_view token, Privilege& out) const;

  // The master firmware version of vers ("app:<app>,mcu:<mcu>", sent as given).
  Outcome FwVer(std::string_view token, std::string_view vers, std::string& out) const;
  // Name and login of user id uid.
  Outcome LookupUser(std::string_view token, std::int64_t uid, UserName& out) const;
  // The user id of a mobile number or e-mail address, asked with the caller's token.
  Outcome LookupIdent(std::string_view token, std::string_view ident, std::uint64_t& id) const;
  // Registers the account of kind ("mobile" or "email") and address with a one-time code.
  Outcome Register(std::string_view otp, std::string_view kind, std::string_view address,
                   std::uint64_t& id) const;
  // Sends a one-time code to the address of kind ("mobile" or "email").
  Outcome SendOTP(std::string_view kind, std::string_view address) const;
  // Checks a one-time code.
  Outcome VerifyOTP(std::string_view kind, std::string_view address, std::string_view code) const;
  // The scheduler address ("addr") of user uid, asked with a central-service token.
  Outcome Scheduler(std::string_view atriumToken, std::uint64_t uid, std::string& addr) const;

  // The dashboard's call: the reply's code and message, or 500 and the failure's text for a
  // failed exchange or data that does not fit output (left unchanged then). Raises only for
  // a request that cannot be built.
  std::pair<std::int64_t, std::string> atriumDo(std::string_view method, std::string_view path,
                                                const Values& values,
                                                const DataReader& output = {}) const;
  // The master firmware version of a version pair, "" when the central service knows none
  // (code 404). Each version is escaped before it goes into "vers", which the form encoding
  // escapes once more. Raises a failure with the message of any other code.
  std::string GetMasertVer(std::string_view mcu, std::string_view app) const;

 private:
  Outcome Call(std::string_view method, std::string_view path, const Values& values,
               const DataReader& output) const;

  Settings s_;
};

// The process's client, from cfg::ATRIUMAddr() and cfg::ATRIUMIdent() at the first call.
const Client& Default();

inline std::string getATRIUMToken(std::string_view token) {
  return Default().getATRIUMToken(token);
}
inline Outcome atriumGet(std::string_view path, const Values& values,
                         const DataReader& output = {}) {
  return Default().atriumGet(path, values, output);
}
inline Outcome atriumPost(std::string_view path, const Values& values,
                          const DataReader& output = {}) {
  return Default().atriumPost(path, values, output);
}
inline bool isPrivileged(std::string_view token) { return Default().isPrivileged(token); }
inline std::pair<std::int64_t, std::string> atriumDo(std::string_view method, std::string_view path,
                                                     const Values& values,
                                                     const DataReader& output = {}) {
  return Default().atriumDo(method, path, values, output);
}
inline std::string GetMasertVer(std::string_view mcu, std::string_view app) {
  return Default().GetMasertVer(mcu, app);
}

}  // namespace atrium
