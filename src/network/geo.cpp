/*
 * Turns a longitude and latitude into administrative names with one HTTP GET and a reading of the
 * JSON answer. setGeoLoc decides from two property sets whether a lookup is needed, and geoLookup
 * makes it. Failures inside the lookup are raised and gavel::Catch turns them into the returned
 * error, so the steps run straight down. Errors from building or sending the request pass through
 * Redact first, as they may quote the URL with the key.
 */
#include "network/geo.h"

#include <chrono>
#include <exception>

#include "base/json/json.h"
#include "nimbus/request.h"
#include "platform/http_client/http_client.h"

namespace network {
namespace {

// Reads a member that must be a text when present.
std::string TextMember(const platform::Json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    gavel::Raise(std::string("regeo: cannot read JSON ") + it->type_name() + " as \"" + name +
                 "\"");
  return it->get<std::string>();
}

// A member that must be an object: an answer without it or with another value there is
// malformed, and taking it as empty names would blank the stored ones.
const platform::Json& ObjectMember(const platform::Json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end()) gavel::Raise(std::string("regeo: the answer has no \"") + name + "\"");
  if (!it->is_object())
    gavel::Raise(std::string("regeo: cannot read JSON ") + it->type_name() + " as \"" + name +
                 "\"");
  return *it;
}

// A member of any JSON type: its text when it is one, else "".
std::string AnyText(const platform::Json& obj, const char* name, bool* is_text = nullptr) {
  const auto it = obj.find(name);
  const bool text = it != obj.end() && it->is_string();
  if (is_text) *is_text = text;
  return text ? it->get<std::string>() : std::string();
}

}  // namespace

std::string Geocoder::Redact(std::string text) const {
  // An empty text is found at every position, so without this return the loop below would insert
  // stars without end.
  if (key_.empty()) return text;
  // Looks for the key as stored and as it appears in an encoded query; substr(2) drops the leading
  // "k=".
  for (const std::string& secret : {key_, nimbus::EncodeValues({{"k", {key_}}}).substr(2)}) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
      // Steps over the three stars just written; a key such as "*" would otherwise be found in
      // them again for ever.
      at += 3;
    }
  }
  return text;
}

std::pair<Location, gavel::Error> Geocoder::geoLookup(std::string_view longitude,
                                                      std::string_view latitude) const {
  Location loc;
  const gavel::Error err = gavel::Catch([&] {
    const nimbus::Values query{
        {"key", {key_}}, {"location", {std::string(longitude) + "," + std::string(latitude)}}};
    auto [req, bad] = nimbus::MakeRequest("GET", base_ + "/v3/geocode/regeo", query);
    if (bad) gavel::Raise(Redact(bad.Text()));
    req->deadline = platform::http_client::Clock::now() + timeout_;
    platform::http_client::Response resp;
    if (const gavel::Error failed = platform::http_client::Do(*req, resp))
      gavel::Raise(Redact(failed.Text()));
    if (resp.status != 200) gavel::Raise(resp.status_text);
    platform::Json body;
    try {
      body = platform::ParseJson(resp.body);
    } catch (const std::exception& e) {
      gavel::Raise(std::string("regeo: ") + e.what());
    }
    if (!body.is_object()) gavel::Raise("regeo: the answer is not a JSON object");
    const std::string status = TextMember(body, "status");
    const std::string info = TextMember(body, "info");
    // Comes before the shape checks so that the service's own reason is reported rather than a
    // lacking "regeocode".
    if (status == "0") gavel::Raise("AMAP/" + info);
    const platform::Json& parts = ObjectMember(ObjectMember(body, "regeocode"), "addressComponent");
    loc.Country = AnyText(parts, "country");
    loc.Province = AnyText(parts, "province");
    // Tells an empty city text, which stays empty, from a city that is absent or of another type,
    // which takes the province.
    bool city_text = false;
    loc.City = AnyText(parts, "city", &city_text);
    // A municipality has no city text: its province stands in.
    if (!city_text) loc.City = loc.Province;
    loc.District = AnyText(parts, "district");
  });
  if (err) return {Location{}, err};
  return {std::move(loc), {}};
}

std::optional<Location> Geocoder::setGeoLoc(const nimbus::Prop& old,
                                            const nimbus::Prop& now) const {
  const std::string lat = now.Get("latitude");
  const std::string lng = now.Get("longitude");
  if (lat.empty() || lng.empty()) return std::nullopt;
  // Compares texts, not numbers: "39.9" after "39.90" counts as a new position and is looked up.
  if (lat == old.Get("latitude") && lng == old.Get("longitude")) return std::nullopt;
  auto [loc, err] = geoLookup(lng, lat);
  if (err) return std::nullopt;
  return loc;
}

}  // namespace network
