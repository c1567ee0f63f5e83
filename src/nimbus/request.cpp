/*
 * Builds form-encoded HTTP requests, runs them and turns the outcome into errors or replies.
 * MakeRequest places the encoded values in the query or the body, ExecHttpRequest sends the
 * request and passes the response to a callback, and ExecTillerRequest supplies a callback that
 * unpacks a tiller reply. Failures inside these steps come back as return values.
 */
#include "nimbus/request.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "base/printf/printf.h"
#include "nimbus/util.h"
#include "nimbus/version.h"

namespace nimbus {
std::string QueryEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  // A blank becomes "+", and a literal "+" becomes "%2B", so the two stay distinct.
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

std::string UserAgent() { return ExeName() + " " + SysVer(); }

std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {  // std::map: names in byte order
    const std::string key = QueryEscape(name);
    // A name with several values is repeated, and one with an empty list adds nothing: a with "1"
    // and "x y" gives "a=1&a=x+y".
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::pair<std::optional<Request>, gavel::Error> MakeRequest(std::string_view method,
                                                            std::string_view url,
                                                            const Values& values) {
  gavel::Error err;
  std::optional<Request> req;
  gavel::Catch(
      [&] {
        const auto parsed = boost::urls::parse_uri(url);
        if (!parsed)
          gavel::Raise(platform::Sprintf("parse \"%s\": %s", url, parsed.error().message()));
        boost::urls::url u(*parsed);
        Request r;
        if (method == "GET" || method == "DELETE") {
          // The values replace any query the url already had, and without values that query is
          // removed. For POST the url's own query stays and the values go into the body.
          const std::string query = EncodeValues(values);
          if (query.empty())
            u.remove_query();
          else
            u.set_encoded_query(query);
        } else if (method == "POST") {
          r.body = EncodeValues(values);
        } else {
          gavel::Raise(platform::Sprintf("method '%s' not supported", method));
        }
        r.method = std::string(method);
        r.url = std::string(u.buffer());
        r.headers = {{"User-Agent", UserAgent()},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
        req = std::move(r);
      },
      err);
  if (err) return {std::nullopt, err};
  return {std::move(req), err};
}

gavel::Error ExecHttpRequest(const Request& request, const ResponseCallback& callback) {
  return gavel::Catch([&] {
    std::optional<Request> timed;
    // The caller's request is const, so the default deadline goes into a copy, made only when none
    // is set.
    if (!request.deadline) {
      timed = request;
      timed->deadline = platform::http_client::Clock::now() + kDefaultDeadline;
    }
    const Request& req = timed ? *timed : request;
    Response resp;
    gavel::Assert(platform::http_client::Do(req, resp));
    // Reached only after the exchange succeeded; an error from the callback becomes the result of
    // the whole call.
    if (callback) gavel::Assert(callback(req, resp));
  });
}

std::optional<tiller::Reply> ExecTillerRequest(const Request& request, const DataReader& output) {
  std::optional<tiller::Reply> peer;
  const gavel::Error err =
      ExecHttpRequest(request, [&](const Request&, const Response& resp) -> gavel::Error {
        if (resp.status != 200) return gavel::Error(resp.status_text);
        tiller::Reply reply;
        if (const gavel::Error bad = reply.UnmarshalJSON(resp.body)) return bad;
        if (reply.Code != 200) {
          // Keeps the peer's own reply, so that the caller gets its code and data instead of the
          // generic 500 built below.
          peer = reply;
          return gavel::Error(reply.Error());
        }
        const auto* data = std::get_if<platform::Json>(&reply.Data);
        // Null data or an empty output still counts as success, just without a call to the reader.
        if (output && data && !data->is_null()) {
          try {
            output(*data);
          } catch (const std::exception& e) {
            return gavel::Error(e.what());
          }
        }
        return {};
      });
  // No reply means success. Transport errors, a status other than 200, an unreadable body and a
  // throwing reader all end in the 500 reply.
  if (!err) return std::nullopt;
  if (peer) return peer;
  tiller::Reply failed(500);
  failed.WithHelp(platform::EscapePercent(err.Text()));
  platform::Json stack = platform::Json::array();
  for (std::string& line : gavel::Trace()) stack.push_back(std::move(line));
  failed.WithData(std::move(stack));
  return failed;
}

}  // namespace nimbus
