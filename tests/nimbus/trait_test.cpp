/*
 * Exercises property definitions loaded from YAML, the conversion of their text values, and the
 * typed set built on them. TraitDef::Load turns rows into keys with a type and an optional getter,
 * TraitExec reads a text as a given type, and NetbNodeTrait stores plain text and converts it when
 * a getter is called. A failed conversion gives the zero value of the type beside an error.
 * Normalising happens on decoding, merging and encoding, not on setting. The mismatch hook is
 * process-wide, so the test that replaces it puts the default back.
 */
#include "nimbus/trait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nimbus {
namespace {

// Lists key=getter pairs, since the two names can differ: the key worktime is read through
// work_time. With setters true it keeps just the getters whose set flag is on. Collecting into a
// std::set makes the comparison independent of the order of keys().
std::set<std::string> GetterKeys(const TraitDef& def, bool setters) {
  std::set<std::string> out;
  for (const auto& [key, getter] : def.keys()) {
    // The getter is null for a key defined without an accessor, so it is tested before set or name
    // is read.
    if (getter && (!setters || getter->set)) out.insert(key + "=" + getter->name);
  }
  return out;
}

TEST(TraitDefTest, BuiltInNodeDefinition) {
  const TraitDef& def = *NetbNodeTrait::Def();
  EXPECT_EQ(def.Help(), "B网节点属性");
  // Of these 36 keys nine have a getter, as the set below shows; the other 27 are defined without
  // one.
  EXPECT_EQ(def.keys().size(), 36u);
  EXPECT_EQ(def.Text(), NetbNodeTrait::Spec());
  EXPECT_EQ(GetterKeys(def, false),
            (std::set<std::string>{"app_ver=app_ver", "mcu_ver=mcu_ver", "node_name=node_name",
                                   "node_type=node_type", "online=online", "runtime_id=runtime_id",
                                   "sys_ver=sys_ver", "worktime=work_time",
                                   "worktime_sum=work_time_sum"}));
  EXPECT_EQ(GetterKeys(def, true),
            (std::set<std::string>{"online=online", "sys_ver=sys_ver", "worktime=work_time",
                                   "worktime_sum=work_time_sum"}));
  EXPECT_EQ(def.Getter("online")->type, TraitType::kBool);
  EXPECT_EQ(def.Getter("node_type")->type, TraitType::kInt64);
  EXPECT_EQ(def.Getter("sys_ver")->type, TraitType::kString);
  EXPECT_TRUE(def.Defines("wf_hs_ssid"));
  EXPECT_EQ(def.Getter("wf_hs_ssid"), nullptr);
}

TEST(TraitDefTest, BuiltInDeviceDefinitionAndRegistry) {
  const auto [def, err] = TraitDef::Load(NetaDeviceSpec());
  // The test must stop here on failure, because def is dereferenced right below and a failed load
  // gives no definition.
  ASSERT_FALSE(err) << err->Ref;
  EXPECT_EQ(def->Help(), "A网设备属性");
  EXPECT_EQ(def->keys().size(), 50u);
  EXPECT_EQ(GetterKeys(*def, false).size(), 31u);
  EXPECT_EQ(GetterKeys(*def, true),
            (std::set<std::string>{"err_sd=err_sd", "freeDisk=free_disk", "usersn=usersn"}));
  EXPECT_EQ(def->Getter("latitude")->type, TraitType::kFloat64);
  EXPECT_EQ(def->Getter("online")->type, TraitType::kBool);

  const auto& registry = TraitRegistry();
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.at("NetaDeviceTrait").Help, "A网设备属性");
  EXPECT_EQ(registry.at("NetbNodeTrait").Help, "B网节点属性");
  EXPECT_EQ(registry.at("NetbNodeTrait").Spec, NetbNodeTrait::Spec());
  EXPECT_EQ(registry.at("NetbNodeTrait").ToJson()["name"], "NetbNodeTrait");
}

// A repeated help is refused once a non-empty one is stored, so "one" then "" fails, while "" then
// "two" loads. The long key has 33 characters, one more than the 1 + 31 of the pattern. A getter
// needs at least two characters and may not end in an underscore, which is why x and work_ fail.
TEST(TraitDefTest, LoadChecksInRowOrder) {
  const struct {
    const char* text;
    std::string ref;  // empty: loads
  } cases[] = {
      {"- help: t\n- key: a\n  help: x\n", ""},
      {"", ""},
      {"- key: a\n- key: a\n", "key 'a' already defined"},
      {"- key: a\n  type: int32\n", "invalid property type 'int32'"},
      {"- help: one\n- help: two\n", "trait help already defined"},
      {"- help: one\n- help: \"\"\n", "trait help already defined"},
      {"- help: \"\"\n- help: two\n", ""},
      {"- key: 9lives\n", "key must match '^[A-Za-z]\\w{0,31}$' (9lives)"},
      {"- key: a-b\n", "key must match '^[A-Za-z]\\w{0,31}$' (a-b)"},
      {"- key: a23456789012345678901234567890123\n",
       "key must match '^[A-Za-z]\\w{0,31}$' (a23456789012345678901234567890123)"},
      // The key is checked before the type, the type before the getter.
      {"- key: 9x\n  type: int32\n", "key must match '^[A-Za-z]\\w{0,31}$' (9x)"},
      {"- key: a\n  type: int32\n  getter: A\n", "invalid property type 'int32'"},
      {"- key: a\n  getter: work_\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (work_)"},
      {"- key: a\n  getter: x\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (x)"},
      {"- key: a\n  getter: Online\n",
       "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (Online)"},
      // The first failing row stops the load.
      {"- key: a\n  type: int32\n- key: a\n", "invalid property type 'int32'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [def, err] = TraitDef::Load(c.text);
    if (c.ref.empty()) {
      EXPECT_TRUE(def);
      EXPECT_FALSE(err) << err->Ref;
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_FALSE(def);
    EXPECT_EQ(err->Error(), "invalid trait definition");
    EXPECT_EQ(err->Ref, c.ref);
    // Src is the whole text handed to Load, not the failing row alone.
    EXPECT_EQ(err->Src, c.text);
  }
}

TEST(TraitDefTest, MalformedYamlAndErrorJson) {
  const auto [def, err] = TraitDef::Load("- key: [a\n");
  ASSERT_TRUE(err);
  EXPECT_FALSE(def);
  EXPECT_FALSE(err->Ref.empty());
  const auto [def2, err2] = TraitDef::Load("key: a\n");  // a map, not a list of rows
  ASSERT_TRUE(err2);
  const auto [def3, err3] = TraitDef::Load("- key: a\n  type: int32\n");
  ASSERT_TRUE(err3);
  // The members come in the order err, ref, src. The raw string holds a backslash and an n, which
  // is how JSON writes the line breaks of the source.
  EXPECT_EQ(err3->ToJson().dump(),
            R"({"err":"invalid trait definition","ref":"invalid property type 'int32'",)"
            R"("src":"- key: a\n  type: int32\n"})");
}

TEST(TraitExecTest, Bool) {
  // Case matters: TRUE, True and true pass, but TRue fails further down.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    const auto [v, err] = TraitExec(TraitType::kBool, "k", t);
    EXPECT_FALSE(err) << t;
    EXPECT_EQ(v, TraitValue(true)) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    const auto [v, err] = TraitExec(TraitType::kBool, "k", t);
    EXPECT_FALSE(err) << t;
    EXPECT_EQ(v, TraitValue(false)) << t;
  }
  for (const char* t : {"yes", "TRue", "", " 1", "2", "on"}) {
    const auto [v, err] = TraitExec(TraitType::kBool, "k", t);
    // A refused text gives false along with the error, so the value alone cannot tell it from a
    // real false.
    EXPECT_EQ(v, TraitValue(false)) << t;
    EXPECT_EQ(err.Text(), std::string("value of 'k' (") + t + ") is not bool");
  }
}

TEST(TraitExecTest, Int64) {
  // The prefix picks the base, and a bare leading zero means octal, so 010 is 8 and 08 fails on
  // its second digit. A single underscore may stand between digits or after the prefix (0x_1F is
  // 31), but not first, last or doubled. Both ends of the 64-bit range convert; one past the upper
  // end fails and gives 0, not a clamped limit.
  const struct {
    const char* text;
    std::optional<std::int64_t> want;  // none: fails
  } cases[] = {
      {"0x1", 1},
      {"010", 8},
      {"08", std::nullopt},
      {"1_000", 1000},
      {"0", 0},
      {"-0b101", -5},
      {"0O17", 15},
      {"+7", 7},
      {"0x_1F", 31},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"0x", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [v, err] = TraitExec(TraitType::kInt64, "node_type", c.text);
    EXPECT_EQ(v, TraitValue(c.want.value_or(0)));
    if (c.want) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), std::string("value of 'node_type' (") + c.text + ") is not int64");
    }
  }
}

TEST(TraitExecTest, Float64) {
  // The hexadecimal rows scale by a power of two: 0x1.8p1 is 1.5 * 2 = 3 and -0X1P-2 is -1 / 4.
  // Too small a number becomes zero, but too large a one is an error rather than infinity, which
  // has to be spelled out.
  const struct {
    const char* text;
    std::optional<double> want;  // none: fails
  } cases[] = {
      {"1.5", 1.5},
      {"-2e3", -2000},
      {".5", 0.5},
      {"5.", 5},
      {"+1E-2", 0.01},
      {"0x1.8p1", 3},
      {"-0X1P-2", -0.25},
      {"inf", HUGE_VAL},
      {"-Inf", -HUGE_VAL},
      {"+INFINITY", HUGE_VAL},
      {"1e-400", 0},  // underflow reads as zero
      {"1e400", std::nullopt},
      {"0x10", std::nullopt},  // hexadecimal needs its binary exponent
      {"infinit", std::nullopt},
      {"+nan", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"1,5", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [v, err] = TraitExec(TraitType::kFloat64, "lat", c.text);
    EXPECT_EQ(v, TraitValue(c.want.value_or(0.0)));
    if (c.want) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), std::string("value of 'lat' (") + c.text + ") is not float64");
    }
  }
  // NaN is unequal to itself, so these spellings cannot sit in the table, which compares with
  // EXPECT_EQ.
  for (const char* t : {"NaN", "nan", "nAN"}) {
    const auto [v, err] = TraitExec(TraitType::kFloat64, "lat", t);
    EXPECT_FALSE(err) << t;
    EXPECT_TRUE(std::isnan(std::get<double>(v))) << t;
  }
  const auto [s, err] = TraitExec(TraitType::kString, "k", " any,text ");
  EXPECT_FALSE(err);
  EXPECT_EQ(s, TraitValue(std::string(" any,text ")));
}

TEST(TraitExecTest, ReplaceableMismatchText) {
  SetTraitMismatch([](std::string_view key, std::string_view text, std::string_view type) {
    return gavel::Error(std::string(key) + "|" + std::string(text) + "|" + std::string(type));
  });
  const auto [v, err] = TraitExec(TraitType::kInt64, "k", "x");
  // Null brings back the built-in message, which the second call proves. A hook left in place
  // would change the error text that other tests compare.
  SetTraitMismatch(nullptr);
  EXPECT_EQ(err.Text(), "k|x|int64");
  EXPECT_EQ(TraitExec(TraitType::kInt64, "k", "x").second.Text(), "value of 'k' (x) is not int64");
}

TEST(NetbNodeTraitTest, GettersReadTheZeroValueOnFailure) {
  const struct {
    const char* key;
    const char* text;  // null: absent
    TraitValue want;
  } cases[] = {
      {"online", "true", true},
      {"online", "yes", false},
      {"online", nullptr, false},
      {"node_type", "0x1", std::int64_t{1}},
      {"node_type", "010", std::int64_t{8}},
      {"node_type", "08", std::int64_t{0}},
      {"node_type", "1_000", std::int64_t{1000}},
      {"runtime_id", "4294967295", std::int64_t{4294967295}},
      {"worktime", "-3", std::int64_t{-3}},
      {"worktime_sum", "x", std::int64_t{0}},
      {"app_ver", "1.2", std::string("1.2")},
      {"mcu_ver", nullptr, std::string()},
      {"node_name", "东门", std::string("东门")},
      {"sys_ver", "V3", std::string("V3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.text ? c.text : "<absent>"));
    NetbNodeTrait t;
    if (c.text) t.prop().Set(c.key, c.text);
    // Wrapping each accessor's result in TraitValue gives the branches one type, as the
    // conditional operator needs. The last branch takes whatever key is left, so a row with a new
    // key needs a branch of its own or it would read SysVer.
    const TraitValue got = std::string_view(c.key) == "online"         ? TraitValue(t.Online())
                           : std::string_view(c.key) == "node_type"    ? TraitValue(t.NodeType())
                           : std::string_view(c.key) == "runtime_id"   ? TraitValue(t.RuntimeId())
                           : std::string_view(c.key) == "worktime"     ? TraitValue(t.WorkTime())
                           : std::string_view(c.key) == "worktime_sum" ? TraitValue(t.WorkTimeSum())
                           : std::string_view(c.key) == "app_ver"      ? TraitValue(t.AppVer())
                           : std::string_view(c.key) == "mcu_ver"      ? TraitValue(t.McuVer())
                           : std::string_view(c.key) == "node_name"    ? TraitValue(t.NodeName())
                                                                       : TraitValue(t.SysVer());
    EXPECT_EQ(got, c.want);
  }
  NetbNodeTrait t;
  t.prop().Set("ip_type", "1");   // defined, no accessor
  t.prop().Set("colour", "red");  // undefined
  for (const char* key : {"ip_type", "colour"}) {
    // A key without an accessor gives neither a value nor an error, whether it is defined or not.
    const auto [v, err] = t.value(key);
    EXPECT_FALSE(v) << key;
    EXPECT_FALSE(err) << key;
  }
  const auto [v, err] = t.value("online");  // absent: the empty text, which is no bool
  // The optional is filled here: the getter exists, so the failed conversion still yields false
  // next to its error.
  EXPECT_EQ(v, std::optional<TraitValue>(false));
  EXPECT_EQ(err.Text(), "value of 'online' () is not bool");
}

TEST(NetbNodeTraitTest, SettersWriteText) {
  NetbNodeTrait t;
  // Booleans are written as 0 and 1, not as words.
  t.SetOnline(false);
  t.SetWorkTime(3600);
  t.SetWorkTimeSum(-1);
  // The setter keeps the text as written. Encode then trims the ends and turns the ASCII comma
  // into the full-width one, while the inner blank stays.
  t.SetSysVer(" V1, 2 ");
  EXPECT_EQ(
      t.Export(),
      (Prop::Map{
          {"online", "0"}, {"sys_ver", " V1, 2 "}, {"worktime", "3600"}, {"worktime_sum", "-1"}}));
  // Stored as given, normalised on the way out.
  EXPECT_EQ(t.Encode(),
            R"({"online":"0","sys_ver":"V1， 2","worktime":"3600","worktime_sum":"-1"})");
  t.SetOnline(true);
  EXPECT_TRUE(t.Online());
  EXPECT_EQ(t.prop().Get("online"), "1");
}

// The values are a property map: decoding and merging normalise and are all-or-nothing.
TEST(NetbNodeTraitTest, DecodeAndMergeAsPropertyMap) {
  NetbNodeTrait t;
  // Key and value are both normalised on the way in: the key loses its outer blanks, the comma
  // becomes full-width and the two blanks shrink to one. The undefined key colour is kept.
  ASSERT_FALSE(t.Decode(R"({" node_name ":"a,  b","colour":"red"})"));
  EXPECT_EQ(t.NodeName(), "a， b");
  EXPECT_TRUE(t.Has("colour"));
  // The bad key rejects the whole object, so the valid online entry next to it is not stored.
  EXPECT_EQ(t.Decode(R"({"online":"1","bad key":"x"})").Text(), "key format error");
  EXPECT_FALSE(t.Has("online"));
  // The value must be a JSON string; the number 1 is refused.
  EXPECT_TRUE(t.Decode(R"({"online":1})"));
  EXPECT_FALSE(t.Has("online"));

  const auto [changed, err] = t.Merge(Prop(Prop::Map{{"node_name", "a,b"}, {"online", "1"}}));
  EXPECT_FALSE(err);
  EXPECT_TRUE(changed);
  EXPECT_EQ(t.Encode(), R"({"node_name":"a，b","online":"1"})");
  EXPECT_EQ(t.JsonValue(), platform::Json::parse(t.Encode()));
  // The first member tells whether something changed: " 1 " normalises to the 1 already held, so
  // it is false.
  EXPECT_FALSE(t.Merge(Prop(Prop::Map{{"online", " 1 "}})).first);
}

// A set is bound to its definition from the start: a fresh one keeps what is put into it
// when it is encoded, and a set without a definition cannot be made.
TEST(NetbNodeTraitTest, BoundFromConstruction) {
  NetbNodeTrait t;
  EXPECT_EQ(t.Help(), "B网节点属性");
  EXPECT_EQ(t.Encode(), "{}");
  t.SetOnline(true);
  EXPECT_EQ(t.Encode(), R"({"online":"1"})");
  EXPECT_THROW(Trait(nullptr), gavel::Failure);
}

TEST(NetbNodeTraitTest, EncodeFiltersWithoutErasing) {
  NetbNodeTrait t;
  t.prop() =
      Prop(Prop::Map{{"online", "1"}, {"colour", "red"}, {"node_name", ""}, {"app_ver", "<1&2>"}});
  const std::string want = R"({"app_ver":"\u003c1\u00262\u003e","online":"1"})";
  EXPECT_EQ(t.Encode(), want);
  EXPECT_EQ(t.MarshalJSON(), want);
  EXPECT_EQ(t.Len(), 4u);
  EXPECT_TRUE(t.Has("colour"));
  EXPECT_TRUE(t.Has("node_name"));
  EXPECT_EQ(t.Encode(), want);
}

// Cached node values are encoded by many requests at once; encoding reads only.
TEST(NetbNodeTraitTest, ConcurrentEncodingOfOneSharedSet) {
  NetbNodeTrait t;
  for (int i = 0; i < 64; ++i) t.prop().Set("undefined_" + std::to_string(i), "x");
  t.SetOnline(true);
  t.SetWorkTime(5);
  const NetbNodeTrait& shared = t;
  const std::string want = R"({"online":"1","worktime":"5"})";
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int n = 0; n < 8; ++n) {
    // n is captured by value, as the loop changes it while threads run. A thread writes just its
    // own element of bad, so the counters need no lock.
    threads.emplace_back([&, n] {
      for (int i = 0; i < 500; ++i) {
        if (shared.Encode() != want || !shared.Online()) ++bad[n];
      }
    });
  }
  // Joining has to come before bad is read, and before the vector is destroyed, since destroying a
  // joinable std::thread ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
  // 64 undefined entries plus online and worktime: the 8 * 500 encodings erased nothing.
  EXPECT_EQ(shared.Len(), 66u);
}

}  // namespace
}  // namespace nimbus
