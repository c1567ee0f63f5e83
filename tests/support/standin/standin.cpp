/*
 * Runs a small HTTP/1.1 server on loopback sockets and fills it with ready-made routes. An accept
 * thread polls the listening socket together with a wake pipe and gives each connection a thread
 * of its own, which reads a request, records it, looks up its answer and writes the reply until
 * the connection ends. Routes, recorded requests, the connection list and the stop and release
 * flags share one mutex; handlers run outside it, so they may themselves call members such as
 * Requests. Stopping first wakes whatever may be blocked and only then joins. The route sets near
 * the end keep their data in the handlers' captures.
 */
#include "support/standin/standin.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse_query.hpp>
#include <cerrno>
#include <stdexcept>

#include "platform/http/util.h"

namespace standin {
namespace {

// Tested before each further read, so an unfinished head may pass it by up to one 16 KiB chunk
// before the connection is ended.
constexpr std::size_t kMaxHead = 64 << 10;
// A larger Content-Length ends the connection without a reply and without reading the rest of the
// body.
constexpr std::size_t kMaxBody = 16 << 20;

// The sizes are compared first because strncasecmp gets a single length, which must hold for both
// views; they need not end in a null.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The result is a view into s, so it must be copied before the text behind s changes.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection the peer has closed would raise SIGPIPE and by default end the whole test
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into buf; false at the end of the stream or on an error.
bool Fill(int fd, std::string& buf) {
  char chunk[16 << 10];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Parses the head (without the final blank line) into r; false when malformed.
bool ParseHead(std::string_view head, Recorded& r) {
  auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  // The target is what lies between the first and the last blank: in "GET /a?b=1 HTTP/1.1" these
  // are at 3 and 10, giving "/a?b=1". A line with fewer than two blanks is refused; the version
  // text is not looked at.
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == line.npos || sp2 == sp1) return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = r.target.find('?');
  // Tells "/a?" from "/a", which both leave query empty. Without a "?", q is npos and the path
  // below becomes the whole target.
  r.has_query = q != std::string::npos;
  r.path = r.target.substr(0, q);
  r.query = r.has_query ? r.target.substr(q + 1) : "";
  // The last header has no line end of its own, since the caller cuts the head before the blank
  // line; eol is then npos and ends the loop after that header is stored.
  while (eol != head.npos) {
    const auto start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view h = head.substr(start, eol == head.npos ? head.npos : eol - start);
    const auto colon = h.find(':');
    if (colon == h.npos) return false;
    r.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
  }
  return true;
}

}  // namespace

Values DecodeForm(std::string_view text) {
  Values out;
  const auto parsed = boost::urls::parse_query(text);
  // Malformed or empty text gives an empty map. Otherwise repeated names collect in order:
  // "a=1&a=2&b" gives a the values "1" and "2", and b one empty value.
  if (!parsed || text.empty()) return out;
  const boost::urls::encoding_opts plus(true);
  for (const auto& p : *parsed) {
    out[p.key.decode(plus)].push_back(p.has_value ? p.value.decode(plus) : std::string());
  }
  return out;
}

std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) return v;
  return "";
}

// The code goes into the body only: the HTTP status stays 200 even for Envelope(401, ...). A null
// data is left out, so Envelope(200) carries just the code.
Answer Envelope(std::int64_t code, const platform::Json& data, std::string mesg) {
  std::map<std::string, platform::Json> env{{"code", code}};
  if (!data.is_null()) env["data"] = data;
  if (!mesg.empty()) env["mesg"] = std::move(mesg);
  Answer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = platform::WriteJson(platform::SortedObject(env), platform::kReplyStyle);
  return a;
}

Answer Status(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

Answer NotEnvelope(std::string body) {
  Answer a;
  a.headers = {{"Content-Type", "text/html"}};
  a.body = std::move(body);
  return a;
}

Answer Slow(Answer answer, std::chrono::milliseconds delay) {
  answer.delay = delay;
  return answer;
}

// Sets a different field from Slow, so the two combine: Held(Slow(a, 50ms)) waits 50 ms and then
// for Release.
Answer Held(Answer answer) {
  answer.held = true;
  return answer;
}

// Shared by conns_ and the connection's own thread. Once the thread runs, fd is closed and set to
// -1 under mu_, so Stop cannot shut down a descriptor number that has been reused. done tells the
// accept loop that the thread can be joined.
struct Server::Conn {
  int fd = -1;
  int id = 0;
  std::thread thread;
  std::atomic<bool> done{false};
};

Server::Server() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("standin: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The pipe is made last, so on a failure of any step the listening socket is the only descriptor
  // to close.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, kMaxConnections) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("standin: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the socket and the pipe at once. Clients may connect even
  // before it runs, as the kernel queues them after listen.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

std::string Server::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Server::Route(std::string method, std::string path, Handler handler) {
  const std::lock_guard lock(mu_);
  // Dispatch copies a handler before calling it, so replacing a route does not disturb a call
  // under way.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::Route(std::string method, std::string path, Answer answer) {
  Route(std::move(method), std::move(path), [answer](const Recorded&) { return answer; });
}

std::vector<Recorded> Server::Requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

std::size_t Server::RequestCount() const {
  const std::lock_guard lock(mu_);
  return requests_.size();
}

void Server::ClearRequests() {
  const std::lock_guard lock(mu_);
  requests_.clear();
}

void Server::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    const std::lock_guard lock(mu_);
    if (stopping_ && listen_fd_ < 0) return;
    // The accept loop tests this flag under the same lock before adding a connection. So a
    // connection is either in the list and shut down here, or closed by the accept loop. shutdown,
    // unlike close, wakes a thread blocked in recv and leaves the descriptor to its owner.
    stopping_ = true;
    for (const auto& c : conns_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  if (wake_[1] >= 0) {
    const char b = 'x';
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);
  }
  // Joined before the list is taken, since this thread is the one that adds to it.
  if (acceptor_.joinable()) acceptor_.join();
  {
    const std::lock_guard lock(mu_);
    // Moved out so that the joins below run without mu_: a connection thread needs that lock to
    // finish, and joining under it would deadlock.
    conns.swap(conns_);
  }
  for (const auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  const std::lock_guard lock(mu_);
  // Closed only after the joins, so the accept loop never polls a closed descriptor. The -1 makes
  // a later Stop return early.
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Nothing reads the byte from the pipe; its arrival alone ends the loop.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Reap the threads of finished connections; refuse beyond the bound.
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
      // Joining under mu_ cannot deadlock here, because Serve sets done after its last use of the
      // lock. Finished threads are reaped when the next connection arrives, or by Stop.
      if (!c->done) return false;
      c->thread.join();
      return true;
    });
    if (conns_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->id = ++next_conn_;
    conns_.push_back(conn);
    // The captured conn keeps the object alive until the thread ends, even after it has left the
    // list.
    conn->thread = std::thread([this, conn] { Serve(conn); });
  }
}

bool Server::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Release notifies the same condition variable, but the predicate looks at stopping_ alone, so a
  // delay runs its full time unless the server stops.
  return !stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

bool Server::Hold() {
  std::unique_lock lock(mu_);
  ++holding_;
  // A stop ends the wait too, but then the result is false, even if released, and Serve cuts the
  // connection without sending the answer.
  stopped_cv_.wait(lock, [this] { return stopping_ || released_; });
  --holding_;
  return !stopping_;
}

std::size_t Server::Holding() const {
  const std::lock_guard lock(mu_);
  return holding_;
}

void Server::Release() {
  {
    const std::lock_guard lock(mu_);
    released_ = true;
  }
  stopped_cv_.notify_all();
}

Answer Server::Dispatch(const Recorded& r) {
  Handler h;
  {
    const std::lock_guard lock(mu_);
    auto it = routes_.find({r.method, r.path});
    // A route for the exact method wins; the one with the empty method is tried only when there is
    // none.
    if (it == routes_.end()) it = routes_.find({"", r.path});
    if (it != routes_.end()) h = it->second;
  }
  if (!h) return Status(404, "404 page not found\n");
  try {
    // Called on a copy and without mu_, so a slow handler does not hold up other connections.
    return h(r);
  } catch (const std::exception& e) {
    return Status(500, std::string("stand-in handler failed: ") + e.what());
  }
}

void Server::Serve(std::shared_ptr<Conn> conn) {
  const int fd = conn->fd;
  std::string buf;
  for (;;) {
    std::size_t head_end;
    // buf lives across requests: bytes read beyond one request are the start of the next, so
    // pipelined requests are answered in order.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !Fill(fd, buf)) goto done;
    }
    Recorded r;
    if (!ParseHead(std::string_view(buf).substr(0, head_end), r)) {
      SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    buf.erase(0, head_end + 4);
    std::size_t length = 0;
    if (const std::string cl = r.Header("Content-Length"); !cl.empty()) {
      try {
        // Text that does not begin with a number, or one too large, throws and ends the connection
        // without a reply. A missing header leaves the length at 0.
        length = std::stoul(cl);
      } catch (const std::exception&) {
        break;
      }
    }
    if (length > kMaxBody) break;
    while (buf.size() < length)
      if (!Fill(fd, buf)) goto done;
    r.body = buf.substr(0, length);
    buf.erase(0, length);
    r.connection = conn->id;
    {
      const std::lock_guard lock(mu_);
      // Recorded before the answer is worked out, so requests that are later delayed, held,
      // dropped or without a route are counted as well. Malformed ones never get here.
      requests_.push_back(r);
    }

    const Answer a = Dispatch(r);
    // The order is delay, hold, drop, so a dropped connection can also be delayed or held first.
    if (a.delay.count() > 0 && !Sleep(a.delay)) break;
    if (a.held && !Hold()) break;
    if (a.drop) break;
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) + " " +
        std::string(a.reason.empty() ? platform::http::StatusText(a.status) : a.reason) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : a.headers) {
      // A route that gives its own Content-Length keeps it, even where it differs from the body's
      // size.
      has_length = has_length || SameName(k, "Content-Length");
      out += k + ": " + v + "\r\n";
    }
    if (!has_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "\r\n";
    // A HEAD reply still states the length of the body it leaves out.
    if (r.method != "HEAD") out += a.body;
    if (!SendAll(fd, out) || SameName(r.Header("Connection"), "close")) break;
  }
done : {
  const std::lock_guard lock(mu_);
  ::close(conn->fd);
  conn->fd = -1;
}
  // Set after the lock is released: the accept loop may join this thread as soon as it sees the
  // flag, while holding mu_.
  conn->done = true;
}

void ServeMasterKeys(Server& server, const std::map<int, std::string>& keys) {
  std::map<std::string, platform::Json> data;
  for (const auto& [slot, key] : keys) data[std::to_string(slot)] = key;
  // The answer is built once here, so later changes to keys do not show.
  server.Route("GET", "/api/masterkey", Envelope(200, platform::SortedObject(data)));
}

namespace {

// What the tokens of "/api/access" begin with.
const std::string kAccessPrefix = "atrium-";

// A missing parameter and an empty one both give "", which is why handlers treat "" as not given.
std::string First(const Values& values, const std::string& name) {
  const auto it = values.find(name);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

void ServeCentral(Server& server, Central central) {
  // Const and shared by the handlers, so connection threads can read it without a lock, and the
  // pointers byToken returns stay valid while a handler holds it.
  auto state = std::make_shared<const Central>(std::move(central));
  const auto byToken = [state](const std::string& token) -> const CentralUser* {
    for (const CentralUser& u : state->users)
      if (!token.empty() && u.token == token) return &u;
    return nullptr;
  };
  server.Route("GET", "/api/auth", [state, byToken](const Recorded& r) {
    const std::string token = First(r.Query(), "t");
    // Looked up before the users, so an entry here overrides the normal answer for a user's token.
    if (const auto it = state->auth.find(token); it != state->auth.end()) return it->second;
    const CentralUser* u = byToken(token);
    if (u == nullptr && state->access && token.starts_with(kAccessPrefix)) u = &*state->access;
    if (u == nullptr) return Envelope(401, nullptr, "invalid token");
    return Envelope(
        200,
        platform::Json{{"uid", std::to_string(u->uid)}, {"name", u->name}, {"expire", u->expire}});
  });
  server.Route("GET", "/api/privileged", [state, byToken](const Recorded& r) {
    const CentralUser* u = byToken(First(r.Query(), "t"));
    if (u == nullptr && state->others) u = &*state->others;
    // The mask keeps the low 40 bits of uid: 0x10000000007 gives ID 7. "/api/auth" sends the whole
    // word instead.
    return Envelope(200,
                    platform::Json{{"ID", u ? static_cast<std::int64_t>(u->uid & 0xFFFFFFFFFF) : 0},
                                   {"Level", u ? u->level : 1}});
  });
  server.Route("GET", "/api/fwver", [state](const Recorded& r) {
    const auto it = state->firmware.find(First(r.Query(), "vers"));
    if (it == state->firmware.end()) return Envelope(404, nullptr, "unknown version");
    return Envelope(200, it->second);
  });
  server.Route("GET", "/api/user/lookup", [state](const Recorded& r) {
    const Values q = r.Query();
    const std::string uid = First(q, "uid");
    const std::string ident = First(q, "ident");
    for (const CentralUser& u : state->users) {
      // Compared as decimal text, so "07" does not find 7. With both uid and ident given, the
      // first user matching either one decides.
      if (!uid.empty() && std::to_string(u.uid & 0xFFFFFFFFFF) == uid)
        return Envelope(200, platform::Json{{"Name", u.name}, {"Login", u.login}});
      if (!ident.empty() && u.login == ident)
        return Envelope(200, platform::Json{{"ID", u.uid & 0xFFFFFFFFFF}});
    }
    return Envelope(404, nullptr, "user not found");
  });
  server.Route("GET", "/api/access", [](const Recorded& r) {
    const Values q = r.Query();
    // The reply depends on token alone: "abc" gives "atrium-abc", whatever ident says.
    if (First(q, "token").empty()) return Envelope(401, nullptr, "invalid token");
    return Envelope(200, kAccessPrefix + First(q, "token"));
  });
  const auto address = [](const Values& v) {
    return First(v, "mobile").empty() ? First(v, "email") : First(v, "mobile");
  };
  server.Route("POST", "/api/sendotp", [address](const Recorded& r) {
    if (address(r.Form()).empty()) return Envelope(400, nullptr, "missing address");
    return Envelope(200);
  });
  server.Route("GET", "/api/vrfyotp", [state, address](const Recorded& r) {
    const Values q = r.Query();
    // An empty otp refuses every code; otherwise a request without a code would equal it and pass.
    if (address(q).empty() || state->otp.empty() || First(q, "code") != state->otp)
      return Envelope(403, nullptr, "invalid code");
    return Envelope(200);
  });
  server.Route("POST", "/api/register", [state, address](const Recorded& r) {
    const Values f = r.Form();
    // The same rule as "/api/vrfyotp", but the code is the form field "otp" rather than the
    // query's "code".
    if (address(f).empty() || state->otp.empty() || First(f, "otp") != state->otp)
      return Envelope(403, nullptr, "invalid code");
    return Envelope(200, platform::Json{{"ID", state->registered}});
  });
  server.Route("GET", "/api/scheduler", [state](const Recorded& r) {
    const Values q = r.Query();
    // The prefix is all that is checked, so any text beginning with it is accepted.
    if (!First(q, "t").starts_with(kAccessPrefix)) return Envelope(401, nullptr, "invalid token");
    const auto it = state->scheduler.find(First(q, "uid"));
    return Envelope(200, platform::Json{{"addr", it == state->scheduler.end() ? "" : it->second}});
  });
}

void ServeRegeo(Server& server, const std::string& key) {
  server.Route("GET", "/v3/geocode/regeo", [key](const Recorded& r) {
    const Values q = r.Query();
    const auto first = [&q](const char* name) {
      const auto it = q.find(name);
      return it == q.end() || it->second.empty() ? std::string() : it->second.front();
    };
    // Failures keep HTTP status 200; a client has to look at "status" in the body.
    const auto failed = [](const char* info) {
      return Answer{200,
                    "",
                    {{"Content-Type", "application/json"}},
                    platform::WriteJson({{"status", "0"}, {"info", info}, {"infocode", "10001"}})};
    };
    if (first("key") != key) return failed("INVALID_USER_KEY");
    const std::string loc = first("location");
    const std::size_t comma = loc.find(',');
    if (comma == std::string::npos || loc.find(',', comma + 1) != std::string::npos)
      return failed("INVALID_PARAMS");
    // For "116.4,39.9" the comma is at 5, giving province "P39.9", city "C116.4" and district
    // "D116.4,39.9". The parts are used as text and need not be numbers.
    const std::string lng = loc.substr(0, comma);
    const std::string lat = loc.substr(comma + 1);
    platform::Json comp = {{"country", "中国"},
                           {"province", "P" + lat},
                           {"city", "C" + lng},
                           {"district", "D" + lng + "," + lat}};
    platform::Json body = {
        {"status", "1"}, {"info", "OK"}, {"regeocode", {{"addressComponent", comp}}}};
    return Answer{200, "", {{"Content-Type", "application/json"}}, platform::WriteJson(body)};
  });
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("standin: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the kernel picks a free one. listen is left out on
  // purpose: being bound reserves the port, while connections to it are refused.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("standin: cannot bind 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

// From here on the port is free for others, so the object must outlive every use of its address.
ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace standin
