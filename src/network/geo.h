// Reverse geocoding of a network's position: the administrative names (country, province,
// city, district) of the properties "latitude" and "longitude", from the AMap web service.
//
// Best effort: a failed lookup is reported through the error-flow helper and the caller goes
// on without new names. The service key travels only in the request's query and is kept out
// of every returned error and report.
//
// A Geocoder is an immutable value; its methods are safe for concurrent use. Each lookup is
// one blocking request with a 9 s limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gavel/gavel.h"
#include "nimbus/prop.h"

namespace network {

struct Location {
  std::string Country;
  std::string Province;
  std::string City;
  std::string District;
  bool operator==(const Location&) const = default;
};

class Geocoder {
 public:
  // base: scheme, host and port of the service (no path), e.g. "https://restapi.amap.com";
  // key: the service key (`amap_key`); timeout: the limit of one lookup.
  Geocoder(std::string base, std::string key,
           std::chrono::milliseconds timeout = std::chrono::seconds(9))
      : base_(std::move(base)), key_(std::move(key)), timeout_(timeout) {}

  // The names of a position, or the failure: the transport's (without the request's URL),
  // the status line of an answer other than 200, the JSON reader's, "AMAP/" + info for
  // status "0", or the answer's shape (no "regeocode" object holding an "addressComponent"
  // object). The failure is also reported (gavel::Catch).
  std::pair<Location, gavel::Error> geoLookup(std::string_view longitude,
                                              std::string_view latitude) const;

  // The names for the position of now: none when now lacks a non-empty latitude or
  // longitude, when both equal those of old, or when the lookup fails.
  std::optional<Location> setGeoLoc(const nimbus::Prop& old, const nimbus::Prop& now) const;

 private:
  std::string Redact(std::string text) const;

  std::string base_;
  std::string key_;
  std::chrono::milliseconds timeout_;
};

}  // namespace network
