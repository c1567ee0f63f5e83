// A programmable stand-in for an outside HTTP service, for tests.
//
// A Server listens on 127.0.0.1 on an ephemeral port and answers HTTP/1.1 requests
// (persistent connections, Content-Length bodies) with the routes a test programs: canned or
// computed replies, the JSON reply envelope, and injected failures (any HTTP status, a body
// that is not an envelope, a slow answer, a dropped connection). Every request is recorded.
// One thread per connection, at most kMaxConnections at once; the destructor stops the
// server, cutting open connections and slow answers short, and joins every thread.
//
// Route, Requests and the other members are safe to call from any thread while the server
// runs. Failures to set the server up raise std::runtime_error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace standin {

using Values = std::map<std::string, std::vector<std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Decodes application/x-www-form-urlencoded text ("+" is a blank).
Values DecodeForm(std::string_view text);

// One request as it arrived.
struct Recorded {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // the raw text after "?" ("" when none)
  bool has_query = false;
  HeaderList headers;  // in order, names as sent
  std::string body;
  int connection = 0;  // serial number of the connection it came on, from 1

  std::string Header(std::string_view name) const;  // first of that name, any case; or ""
  Values Query() const { return DecodeForm(query); }
  Values Form() const { return DecodeForm(body); }
};

struct Answer {
  int status = 200;
  std::string reason;  // "" : the standard phrase of status
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool drop = false;                   // close the connection without answering
  bool held = false;                   // wait for Server::Release (after the delay)
};

// An answer with status 200 and the JSON reply envelope {"code", "data", "mesg"}; data and
// mesg are left out when null or empty.
Answer Envelope(std::int64_t code, const platform::Json& data = nullptr, std::string mesg = "");
// An answer with the status and a plain-text body.
Answer Status(int status, std::string body = "");
// Status 200 with a body that is not a reply envelope.
Answer NotEnvelope(std::string body = "<html>not an envelope</html>");
// The same answer, sent after a delay.
Answer Slow(Answer answer, std::chrono::milliseconds delay);
// The same answer, held back until the server's Release.
Answer Held(Answer answer);

using Handler = std::function<Answer(const Recorded&)>;

class Server {
 public:
  static constexpr int kMaxConnections = 64;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // Serves requests for path (exact match, without the query) with method ("" for any) by
  // handler; a later route for the same method and path replaces the earlier one. Requests
  // with no route are answered 404 "404 page not found".
  void Route(std::string method, std::string path, Handler handler);
  // A route that always gives the same answer.
  void Route(std::string method, std::string path, Answer answer);

  std::vector<Recorded> Requests() const;
  std::size_t RequestCount() const;
  void ClearRequests();

  // How many held answers wait now.
  std::size_t Holding() const;
  // Sends every held answer, the waiting ones and those to come. Stop releases them too.
  void Release();

  // Stops accepting and cuts every connection; idempotent. The destructor calls it.
  void Stop();

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  Answer Dispatch(const Recorded& r);
  bool Sleep(std::chrono::milliseconds d);  // false when stopped
  bool Hold();                              // false when stopped

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::size_t holding_ = 0;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<Recorded> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int next_conn_ = 0;
  std::thread acceptor_;
};

// The master-key route of the central account service: GET "/api/masterkey" answers the
// envelope with code 200 and data mapping each slot (decimal text) to its key text.
void ServeMasterKeys(Server& server, const std::map<int, std::string>& keys);

// An account of the central service, as its stand-in knows it.
struct CentralUser {
  std::string token;        // the account's central-service token
  std::uint64_t uid = 0;    // the whole user word (role bits and account number)
  std::string name;         // display name
  std::string login;        // login name
  std::int64_t expire = 0;  // end of the token's validity, Unix seconds
  int level = 1;            // privilege level; 0 is privileged
};

// What the central service's stand-in answers.
struct Central {
  std::vector<CentralUser> users;
  std::map<std::string, std::string> firmware;  // "vers" text -> master firmware version
  // Tokens whose "/api/auth" answer is given here rather than by a user: refusals, failures,
  // slow or held answers.
  std::map<std::string, Answer> auth = {};
  // The one-time code that "/api/vrfyotp" and "/api/register" accept.
  std::string otp = {};
  // The account number that "/api/register" hands out.
  std::uint64_t registered = 0;
  // Account number (decimal) -> base address of the server that "/api/scheduler" names.
  std::map<std::string, std::string> scheduler = {};
  // The account that the tokens "/api/access" makes stand for at "/api/auth"; none: they
  // are unknown there.
  std::optional<CentralUser> access = {};
  // The account whose privilege "/api/privileged" tells for a token that is no user's here,
  // such as one the service issued itself (a local run has one user, whose every token that
  // is); none: such a token is not privileged.
  std::optional<CentralUser> others = {};
};

// The central service's routes besides the master keys, each answering the reply envelope:
//   GET /api/auth?t=            a token of auth: its answer; a user's token: {"uid" (decimal
//                               text), "name", "expire"}; any other: code 401 "invalid token"
//   GET /api/privileged?t=      {"ID", "Level"} of the user whose token it is, else of others;
//                               else Level 1
//   GET /api/fwver?vers=        the firmware entry as text; else code 404 "unknown version"
//   GET /api/user/lookup?uid=   {"Name", "Login"}; ?ident= (login) {"ID"}; else code 404
//   GET /api/access?ident=&token=  a central-service token made from both: "atrium-" + token
//   POST /api/sendotp           "mobile" or "email" given: code 200; else 400 "missing address"
//   GET /api/vrfyotp?code=      the otp and an address: code 200; else 403 "invalid code"
//   POST /api/register          otp= the otp and an address: {"ID": registered}; else 403
//   GET /api/scheduler?t=&uid=  a token of /api/access: {"addr"} of the scheduler entry ("" for
//                               none); else 401 "invalid token"
void ServeCentral(Server& server, Central central);

// The reverse-geocoding route: GET "/v3/geocode/regeo" with "key" and "location"
// ("<longitude>,<latitude>") answers status "1", info "OK" and regeocode.addressComponent
// computed from the position: country "中国", province "P<latitude>", city "C<longitude>",
// district "D<longitude>,<latitude>". Another key answers status "0", info
// "INVALID_USER_KEY"; a location without exactly one "," status "0", info "INVALID_PARAMS".
void ServeRegeo(Server& server, const std::string& key);

// A loopback port on which nothing listens: held bound (not listening) while the object
// lives, so that no one else takes it and every connection to it is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t Port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace standin
