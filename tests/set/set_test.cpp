/*
 * Exercises a string set through its public calls: membership and length, the two difference
 * operations, joined text, and JSON in both directions. The set promises no order, so results are
 * sorted first, compared as sets, or accepted in either order.
 */
#include "set/set.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace set {
namespace {

// Slice may give the members in any order; sorting the local vector makes the comparison with a
// fixed list stable.
std::vector<std::string> Sorted(const Set& s) {
  auto v = s.Slice();
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Set, MembersAndLength) {
  Set s = Set::New();
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_FALSE(s.Has(""));
  s.Add("a", std::string("b"), std::string_view("a"));
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Has("a"));
  EXPECT_TRUE(s.Has("b"));
  EXPECT_FALSE(s.Has("c"));
  EXPECT_EQ(Sorted(s), (std::vector<std::string>{"a", "b"}));
}

TEST(Set, Algebra) {
  const Set a{"1", "2"}, b{"2", "3"};
  // Diff is symmetric: 2 is in both operands and drops out, leaving 1 and 3 whichever side is
  // asked. Sub is one-sided, so 3 does not appear there.
  EXPECT_EQ(a.Diff(b), (Set{"1", "3"}));
  EXPECT_EQ(b.Diff(a), (Set{"1", "3"}));
  EXPECT_EQ(a.Sub(b), Set{"1"});
  EXPECT_EQ(a.Sub(Set()), a);
  EXPECT_EQ(Set().Diff(a), a);
  EXPECT_EQ(a.Len(), 2u);  // operands are left alone
}

TEST(Set, StringJoinsWithComma) {
  const std::string two = Set{"1", "2"}.String();
  EXPECT_TRUE(two == "1,2" || two == "2,1") << two;
  EXPECT_EQ(Set{"x"}.String(), "x");
  EXPECT_EQ(Set().String(), "");
}

TEST(Set, MarshalJSON) {
  EXPECT_EQ(Set().MarshalJSON(), "[]");
  EXPECT_EQ(Set{"a<"}.MarshalJSON(), "[\"a\\u003c\"]");
  const std::string two = Set{"1", "2"}.MarshalJSON();
  EXPECT_TRUE(two == R"(["1","2"])" || two == R"(["2","1"])") << two;
  platform::Json j = {{"nodes", Set()}};
  EXPECT_EQ(platform::WriteJson(j), R"({"nodes":[]})");
}

TEST(Set, UnmarshalJSON) {
  Set s{"old"};
  // A false error means success. Input replaces the old members instead of adding to them, and the
  // repeated "a" counts once.
  EXPECT_FALSE(s.UnmarshalJSON(R"(["a","a","b"])"));
  EXPECT_EQ(s, (Set{"a", "b"}));
  EXPECT_FALSE(s.UnmarshalJSON("null"));
  EXPECT_EQ(s.Len(), 0u);

  // Anything else is refused and leaves the set as it was.
  for (const char* bad : {"42", R"({"a":1})", R"(["a",1])", "[\"a\"", "", "\"a\""}) {
    SCOPED_TRACE(bad);
    Set t{"keep"};
    const gavel::Error err = t.UnmarshalJSON(bad);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.Text().empty());
    EXPECT_EQ(t, Set{"keep"});
  }
}

TEST(Set, RoundTrip) {
  const Set s{"1", "22", "ä"};
  Set back;
  ASSERT_FALSE(back.UnmarshalJSON(s.MarshalJSON()));
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace set
