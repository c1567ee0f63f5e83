/*
 * Checks the reverse geocoder, which turns a longitude and latitude into country, province, city
 * and district, against a local HTTP server. The fixture sends the log to a capture and lets the
 * server answer for one key, with names built from the position it was asked for. Tests replace
 * that route to try malformed, refused and late answers, and count the recorded requests to see
 * whether a lookup took place. Errors come back as values beside the location, so each test looks
 * at the error first or at both.
 */
#include "network/geo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/capture.h"
#include "support/standin/standin.h"

namespace network {
namespace {

// The characters +, / and = change when escaped in a URL, so the key has two spellings that a text
// could carry.
constexpr char kKey[] = "k3y+S3CRET/=";

// An empty argument leaves its key out altogether, which is how the tests build half a position.
nimbus::Prop Pos(std::string lat, std::string lng) {
  nimbus::Prop p;
  if (!lat.empty()) p.Set("latitude", std::move(lat));
  if (!lng.empty()) p.Set("longitude", std::move(lng));
  return p;
}

class GeoTest : public ::testing::Test {
 protected:
  // The log writer is set outside the fixture and would outlast it, so TearDown takes it out
  // again.
  void SetUp() override {
    gavel::SetLogWriter(capture_);
    standin::ServeRegeo(server_, kKey);
  }
  void TearDown() override { gavel::SetLogWriter(nullptr); }

  standin::Server server_;
  std::shared_ptr<support::ReportCapture> capture_ = std::make_shared<support::ReportCapture>();
};

// The arguments go longitude first. The answer shows it: the province is built from the latitude
// 39.99, the city from the longitude 116.48, so swapped arguments would swap the names.
TEST_F(GeoTest, LookupSendsKeyAndLocationAndReadsNames) {
  const Geocoder geo(server_.BaseURL(), kKey);
  const auto [loc, err] = geo.geoLookup("116.48", "39.99");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(loc, (Location{"中国", "P39.99", "C116.48", "D116.48,39.99"}));
  ASSERT_EQ(server_.RequestCount(), 1u);
  const standin::Recorded r = server_.Requests()[0];
  EXPECT_EQ(r.path, "/v3/geocode/regeo");
  // The key's + must travel as %2B, since a bare + in a query is commonly read as a space.
  EXPECT_EQ(r.query, "key=k3y%2BS3CRET%2F%3D&location=116.48%2C39.99");
}

TEST_F(GeoTest, AnswerShapes) {
  struct Case {
    std::string name;
    standin::Answer answer;
    // A "*" asks for an error of whatever wording; other texts must match exactly.
    std::string error;  // "" : success with loc
    Location loc;
  };
  const auto json = [](const std::string& body) {
    return standin::Answer{200, "", {{"Content-Type", "application/json"}}, body};
  };
  // An empty list as the city takes the province's name, as for 北京市. Other parts that are not text
  // become empty names, but a missing or mistyped container is an error.
  const Case cases[] = {
      {"municipality: no city text",
       json(R"({"status":"1","info":"OK","regeocode":{"addressComponent":)"
            R"({"country":"中国","province":"北京市","city":[],"district":"朝阳区"}}})"),
       "",
       {"中国", "北京市", "北京市", "朝阳区"}},
      {"parts of any type",
       json(R"({"status":"1","regeocode":{"addressComponent":)"
            R"({"country":[],"province":7,"city":{},"district":null}}})"),
       "",
       {}},
      // Malformed: taken as empty names, they would blank the stored ones.
      {"no regeocode",
       json(R"({"status":"1","info":"OK"})"),
       R"(regeo: the answer has no "regeocode")",
       {}},
      {"regeocode a list",
       json(R"({"status":"1","regeocode":[]})"),
       R"(regeo: cannot read JSON array as "regeocode")",
       {}},
      {"no addressComponent",
       json(R"({"status":"1","regeocode":{"formatted_address":[]}})"),
       R"(regeo: the answer has no "addressComponent")",
       {}},
      {"addressComponent a text",
       json(R"({"status":"1","regeocode":{"addressComponent":""}})"),
       R"(regeo: cannot read JSON string as "addressComponent")",
       {}},
      {"status 0",
       json(R"({"status":"0","info":"DAILY_QUERY_OVER_LIMIT"})"),
       "AMAP/DAILY_QUERY_OVER_LIMIT",
       {}},
      {"HTTP status", standin::Status(503, "busy"), "503 Service Unavailable", {}},
      {"not JSON", json("<html>"), "*", {}},
      {"status not text", json(R"({"status":0,"info":"x"})"), "*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The route set here takes the place of the one from the case before.
    server_.Route("GET", "/v3/geocode/regeo", c.answer);
    const auto [loc, err] = Geocoder(server_.BaseURL(), kKey).geoLookup("1", "2");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(loc, c.loc);
    } else if (c.error == "*") {
      EXPECT_TRUE(err);
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

// Two failures whose texts could quote the request URL, and the key with it: a refused connection
// and a passed deadline.
TEST_F(GeoTest, KeyNeverInErrorsOrReports) {
  standin::ClosedPort closed;
  const auto [loc, err] = Geocoder(closed.BaseURL(), kKey).geoLookup("1", "2");
  ASSERT_TRUE(err);
  // The failure must have been logged, or the search for the key in the capture below would pass
  // on an empty log.
  EXPECT_TRUE(capture_->Contains(err.Text()));
  // An answer that comes too late: the transport's deadline text names the URL.
  server_.Route("GET", "/v3/geocode/regeo",
                standin::Slow(standin::Envelope(200), std::chrono::seconds(30)));
  // The limit of 200 ms ends the call long before the answer's 30 seconds.
  const auto [late, late_err] =
      Geocoder(server_.BaseURL(), kKey, std::chrono::milliseconds(200)).geoLookup("1", "2");
  ASSERT_TRUE(late_err);
  EXPECT_NE(late_err.Text().find("deadline exceeded"), std::string::npos) << late_err.Text();
  // The escaped form stops before the key's last two characters, so it is found however those are
  // written.
  for (const std::string& secret : {std::string(kKey), std::string("k3y%2BS3CRET")}) {
    EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
    EXPECT_EQ(late_err.Text().find(secret), std::string::npos) << late_err.Text();
    EXPECT_FALSE(capture_->Contains(secret)) << capture_->Text();
  }
}

// A lookup needs both coordinates and a change in at least one: moving from 116.4 to 116.5 at the
// same latitude asks once, an unchanged pair not at all.
TEST_F(GeoTest, SetGeoLocAsksOnlyForANewCompletePosition) {
  const Geocoder geo(server_.BaseURL(), kKey);
  struct Case {
    nimbus::Prop old, now;
    bool asks;
  };
  const Case cases[] = {
      {{}, Pos("39.9", ""), false},
      {{}, Pos("", "116.4"), false},
      {Pos("39.9", "116.4"), Pos("39.9", "116.4"), false},
      {Pos("39.9", "116.4"), Pos("39.9", "116.5"), true},
      {{}, Pos("39.9", "116.4"), true},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the count below is that case's own.
    server_.ClearRequests();
    const std::optional<Location> loc = geo.setGeoLoc(c.old, c.now);
    EXPECT_EQ(loc.has_value(), c.asks);
    EXPECT_EQ(server_.RequestCount(), c.asks ? 1u : 0u);
    if (loc) {
      EXPECT_EQ(loc->City, "C" + c.now.Get("longitude"));
    }
  }
  // A failed lookup gives nothing.
  EXPECT_FALSE(Geocoder(server_.BaseURL(), "other").setGeoLoc({}, Pos("1", "2")));
}

}  // namespace
}  // namespace network
