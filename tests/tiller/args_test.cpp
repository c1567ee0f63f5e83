/*
 * Checks the argument bag through its public calls: typed values stored by name and read with Get,
 * Gets and GetCSV, context values looked up by exact type, raw extras, and the JSON text of the
 * whole bag. Names are trimmed and lowercased, for arguments and context values alike. A bag is
 * taken with Args::Acquire and goes back through Args::Release or when its ArgsPtr is dropped. The
 * pool tests therefore check that nothing set by one holder reaches the next, on one thread and
 * across several.
 */
#include "tiller/arg/args.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tiller::arg {
namespace {

using platform::Json;

struct TokenInfo {
  std::string user;
};

// Absence does not raise but looks like zero, so code that must tell the two apart has to ask Has
// or Value.
TEST(Args, AbsentArgumentsReadAsZeroValues) {
  const ArgsPtr bag = Args::Acquire();
  EXPECT_EQ(Get<std::int64_t>(*bag, "page"), 0);
  EXPECT_EQ(Get<bool>(*bag, "on"), false);
  EXPECT_EQ(Get<std::string>(*bag, "t"), "");
  EXPECT_TRUE(Gets<std::string>(*bag, "t").empty());
  EXPECT_FALSE(bag->Has("t"));
  EXPECT_EQ(bag->Value("t"), nullptr);
}

TEST(Args, TypedReadsNameTheExactType) {
  const ArgsPtr bag = Args::Acquire();
  // The int literals are stored as int64, as the type named in the error below shows.
  bag->Set(" Page ", 2, 3);
  bag->Set("ids", std::string("a"), std::string("b"));
  // Get returns the first of several values, here 2 out of {2, 3}.
  EXPECT_EQ(Get<std::int64_t>(*bag, "page"), 2);
  EXPECT_EQ(Gets<std::int64_t>(*bag, "PAGE"), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(Gets<std::string>(*bag, "ids"), (std::vector<std::string>{"a", "b"}));

  // The text is compared too, so a plain EXPECT_THROW would not do: it names the normalized key,
  // the stored type and the requested one.
  try {
    Get<std::string>(*bag, "page");
    FAIL() << "no raise";
  } catch (const gavel::Failure& f) {
    EXPECT_STREQ(f.what(), "arg.gets: type of 'page' is 'int64', not 'string'");
  }
  EXPECT_THROW(Gets<bool>(*bag, "ids"), gavel::Failure);
  // A replaced value: present, readable as itself, not as text.
  bag->Set("props", Json{{"k", "v"}});
  EXPECT_TRUE(bag->Has("props"));
  ASSERT_NE(bag->Value("props"), nullptr);
  EXPECT_EQ(*bag->Value("props")->As<Json>(), (Json{{"k", "v"}}));
  EXPECT_THROW(Get<std::string>(*bag, "props"), gavel::Failure);
}

// Only the first text is split, so {"a,b", "c"} gives a and b. Spaces and empty parts are kept:
// "," gives two empty items, yet an empty text gives none.
TEST(Args, GetCSV) {
  struct Case {
    std::vector<std::string> texts;  // empty: no argument
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"a,,b"}, {"a", "", "b"}},
      {{" a, b"}, {" a", " b"}},
      {{"a,b", "c"}, {"a", "b"}},
      {{","}, {"", ""}},
      {{""}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const ArgsPtr bag = Args::Acquire();
    if (!c.texts.empty()) {
      arg values(c.texts.begin(), c.texts.end());
      bag->Set("x", std::move(values));
    }
    const auto [items, err] = GetCSV<std::string>(*bag, "x");
    EXPECT_FALSE(err);
    EXPECT_EQ(items, c.want) << (c.texts.empty() ? "<none>" : c.texts[0]);
  }

  const ArgsPtr bag = Args::Acquire();
  bag->Set("n", std::string("1,-2,+3"));
  EXPECT_EQ(GetCSV<std::int64_t>(*bag, "n").first, (std::vector<std::int64_t>{1, -2, 3}));
  // One bad item fails the whole list: the 1 before it is dropped, and the error quotes only
  // "0x2".
  bag->Set("n", std::string("1,0x2"));
  const auto [none, err] = GetCSV<std::int64_t>(*bag, "n");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(err.Text(), "parseInt: parsing \"0x2\": invalid syntax");
  bag->Set("b", std::string("true,F"));
  EXPECT_EQ(GetCSV<bool>(*bag, "b").first, (std::vector<bool>{true, false}));
  // Malformed text comes back as an error, but a value that is not text at all raises.
  bag->Set("i", 5);
  EXPECT_THROW(GetCSV<std::string>(*bag, "i"), gavel::Failure);
}

// A context value of another type reads as absent, whereas Get raises on such a mismatch.
TEST(Args, ContextValuesOfAnExactType) {
  const ArgsPtr bag = Args::Acquire();
  EXPECT_EQ(GetContext<std::shared_ptr<TokenInfo>>(*bag, "token"), nullptr);
  const auto info = std::make_shared<TokenInfo>(TokenInfo{"ann"});
  Args& same = bag->WithContext("Token ", info);
  EXPECT_EQ(&same, bag.get());
  EXPECT_EQ(GetContext<std::shared_ptr<TokenInfo>>(*bag, "token"), info);
  EXPECT_TRUE(bag->HasContext("TOKEN"));
  // Another type under the name gives the zero value.
  EXPECT_EQ(GetContext<std::shared_ptr<const TokenInfo>>(*bag, "token"), nullptr);
  EXPECT_EQ(GetContext<std::string>(*bag, "token"), "");
}

// Typed values replace an extra of the same name as a whole instead of joining it. Keys are sorted
// in their lowercased form, and each prints an array, even for a single value or none.
TEST(Args, String) {
  struct Case {
    std::string what;
    RawValues extras;
    std::vector<std::pair<std::string, arg>> typed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"extra and typed", {{"x", {"1"}}}, {{"page", {2}}}, R"({"page":[2],"x":["1"]})"},
      {"typed replaces extra", {{"page", {"9"}}}, {{"page", {2}}}, R"({"page":[2]})"},
      {"sorted keys, all kinds",
       {{"b", {}}, {"a", {"x", "y"}}},
       {{"on", {true}}, {"Z", {Json{{"k", nullptr}}}}},
       R"({"a":["x","y"],"b":[],"on":[true],"z":[{"k":null}]})"},
      {"html escapes", {{"q", {"<a&b>"}}}, {}, R"({"q":["\u003ca\u0026b\u003e"]})"},
      {"empty", {}, {}, "{}"},
  };
  for (const Case& c : cases) {
    const ArgsPtr bag = Args::Acquire();
    bag->SetExtras(c.extras);
    for (const auto& [name, values] : c.typed) bag->Set(name, values);
    EXPECT_EQ(bag->String(), c.want) << c.what;
  }

  // A type without a JSON form makes String return the error as its text instead of raising.
  struct Opaque {
    int n;
  };
  const ArgsPtr bag = Args::Acquire();
  bag->Set("o", Opaque{1});
  EXPECT_TRUE(bag->String().starts_with("json: unsupported type: ")) << bag->String();
}

// The checks precede the sets, so from the second round on they can catch leftovers of the round
// before. A new kind of state in the bag needs a line in both halves.
TEST(Args, ReleasedBagsComeBackEmpty) {
  for (int i = 0; i < 3; ++i) {
    ArgsPtr bag = Args::Acquire();
    EXPECT_FALSE(bag->Has("page"));
    EXPECT_FALSE(bag->HasContext("token"));
    EXPECT_EQ(bag->Extra("x"), "");
    EXPECT_EQ(bag->Localizer(), nullptr);
    EXPECT_EQ(bag->String(), "{}");
    bag->Set("page", 2);
    bag->WithContext("token", 1);
    bag->SetExtras({{"x", {"1"}}});
    bag->WithLocalizer(platform::Printer("zh-Hans"));
    EXPECT_EQ(bag->Extra("x"), "1");
    ASSERT_NE(bag->Localizer(), nullptr);
    EXPECT_EQ(bag->Localizer()->Tag(), "zh-Hans");
    Args::Release(std::move(bag));
  }
}

TEST(Args, KeysAndDel) {
  const ArgsPtr bag = Args::Acquire();
  // Set in the order b, a, to show that Keys sorts.
  bag->Set("b", 1);
  bag->Set("a", 2);
  EXPECT_EQ(bag->Keys(), (std::vector<std::string>{"a", "b"}));
  bag->Del(" B");
  EXPECT_EQ(bag->Keys(), std::vector<std::string>{"a"});
}

TEST(Args, PoolIsSafeForConcurrentUse) {
  std::atomic<int> dirty = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&dirty, t] {
      for (int i = 0; i < 2000; ++i) {
        // No Release here: the bag goes back when the pointer leaves scope at the end of each
        // round.
        ArgsPtr bag = Args::Acquire();
        if (bag->Has("n") || bag->HasContext("c")) ++dirty;
        bag->Set("n", t);
        bag->WithContext("c", i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(dirty.load(), 0);
}

// Bags handed from the threads that took them to others that drop them, as a request whose
// reply ends on another thread does: each comes back empty to whoever takes it next.
TEST(Args, BagsDroppedOnAnotherThreadComeBackEmpty) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so that each one grows only its own element and the outer
  // vector never moves.
  std::vector<std::vector<ArgsPtr>> handed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&handed, t] {
      for (int i = 0; i < 200; ++i) {
        ArgsPtr bag = Args::Acquire();
        bag->Set("n", i);
        bag->WithContext("c", t);
        handed[t].push_back(std::move(bag));
      }
    });
  }
  // All filling must end before the lists are cleared by other threads, since nothing else
  // synchronizes access to them.
  for (auto& th : threads) th.join();
  threads.clear();
  std::atomic<int> dirty = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&handed, &dirty, t] {
      // Each list is cleared by the neighbour of the thread that filled it; thread 7 takes (7 + 1)
      // % 8 = 0.
      handed[(t + 1) % kThreads].clear();
      for (int i = 0; i < 400; ++i) {
        const ArgsPtr bag = Args::Acquire();
        if (bag->Has("n") || bag->HasContext("c")) ++dirty;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(dirty.load(), 0);
}

}  // namespace
}  // namespace tiller::arg
