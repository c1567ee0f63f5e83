/*
 * Turns a connection description into resolved settings and then into the driver's text. Resolve
 * fills in defaults and refuses descriptions it can't serve; String starts from its result, so
 * both apply the same defaults and return the same errors.
 */
#include "tabula/dsn.h"

#include <vector>

namespace tabula {

namespace {

// Escapes text as a URL path segment: unreserved characters and "$&+:=@" stay.
std::string PathEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15 for bytes above 0x7F too; '/' (0x2F) becomes "%2F".
  for (const unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::pair<Resolved, gavel::Error> Resolve(const DSN& d) {
  Resolved r;
  r.host = d.Host.empty() ? "127.0.0.1" : d.Host;
  if (d.User.empty() && r.host != "127.0.0.1" && r.host != "localhost" && r.host != "::1") {
    return {Resolved{}, gavel::Error("invalid DSN: missing 'user'")};
  }
  if (d.Params) r.params = *d.Params;
  if (d.Driver == "mysql") {
    // try_emplace leaves a value already given in Params alone.
    r.params.try_emplace("loc", "Local");
    r.params.try_emplace("parseTime", "true");
    r.port = d.Port == 0 ? 3306 : d.Port;
    r.user = d.User.empty() ? "root" : d.User;
  } else if (d.Driver == "postgres") {
    r.params.try_emplace("sslmode", "disable");
    r.port = d.Port == 0 ? 5432 : d.Port;
    r.user = d.User.empty() ? "postgres" : d.User;
  } else {
    return {Resolved{}, gavel::Error("invalid DSN: unknown driver '" + d.Driver + "'")};
  }
  return {std::move(r), gavel::Error()};
}

std::pair<std::string, gavel::Error> String(const DSN& d) {
  auto [r, err] = Resolve(d);
  if (err) return {std::string(), err};
  const std::string port = std::to_string(r.port);
  if (d.Driver == "mysql") {
    std::string user = r.user;
    if (!d.Pass.empty()) user += ":" + d.Pass;
    // An IPv6 host needs brackets to keep its colons apart from the port's, as in "[::1]:3306".
    const std::string addr =
        r.host.find(':') != std::string::npos ? "[" + r.host + "]:" + port : r.host + ":" + port;
    std::string text = user + "@tcp(" + addr + ")/" + d.Name + "?";
    bool first = true;
    // The map iterates in key order, so equal descriptions give equal texts.
    for (const auto& [k, v] : r.params) {
      if (!first) text += '&';
      first = false;
      text += k + "=" + PathEscape(v);
    }
    return {text, gavel::Error()};
  }
  std::vector<std::string> parts = {"host=" + r.host, "port=" + port, "user=" + r.user};
  if (!d.Pass.empty()) parts.push_back("password=" + d.Pass);
  parts.push_back("dbname=" + d.Name);
  for (const auto& [k, v] : r.params) parts.push_back(k + "=" + v);
  std::string text;
  for (const std::string& p : parts) {
    if (!text.empty()) text += ' ';
    text += p;
  }
  return {text, gavel::Error()};
}

}  // namespace tabula
