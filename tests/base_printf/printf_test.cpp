/*
 * Compares the output of a Go-style formatter with exact expected strings. Most tests give a table
 * of formats, arguments and wanted texts to one shared runner, which calls Format for each row;
 * the later ones call the small helpers and the catalogue-backed Printer directly. A faulty
 * directive is expected to show up as text inside the result, so faults are table rows like the
 * others. Catalogues are stored by tag outside the Printer objects and are not removed after a
 * test, so a new test needs a tag of its own.
 */
#include "base/printf/printf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

// The arguments are a vector of Arg so that one row can mix types or pass none at all.
struct Case {
  std::string format;
  std::vector<Arg> args;
  std::string want;
};

// Uses EXPECT, so a failing row does not hide those after it. The format goes into the message
// because each failure reports the same source line.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.format, c.args), c.want) << "format: " << c.format;
  }
}

// Precision is a minimum digit count and switches off zero padding: %08.3d of 7 makes 007, then
// fills to eight columns with spaces. Zero with precision 0 prints no digits, so %5.0d leaves five
// blanks. The 0x prefix is not counted in a zero-padded width, which is why %#08x of 255 is ten
// characters long. Negative hex is a sign and a magnitude, -ff, not two's complement.
TEST(Format, IntegersAndFlags) {
  // The magnitude of the smallest int64 does not fit in an int64, so its rows catch a plain
  // negation. 0x110000 is one past the last code point and comes out as the three bytes of U+FFFD.
  RunTable({
      {"%v|%d", {42, -7}, "42|-7"},
      {"%5d|%-5d|%05d|%05d", {42, 42, 42, -42}, "   42|42   |00042|-0042"},
      {"%+d|% d|%+v", {5, 5, 5}, "+5| 5|5"},
      {"%x|%X|%#x|%#X|%x", {255, 255, 255, 255, -255}, "ff|FF|0xff|0XFF|-ff"},
      {"%o|%#o|%O|%b|%#b", {8, 8, 8, 5, 5}, "10|010|0o10|101|0b101"},
      {"%#08x|%-05d|", {255, 7}, "0x000000ff|7    |"},
      {"%.3d|%.0d|%5.0d|%08.3d", {7, 0, 0, 7}, "007||     |     007"},
      {"%v|%d",
       {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()},
       "18446744073709551615|-9223372036854775808"},
      {"%x|%#v|%#v",
       {std::numeric_limits<std::int64_t>::min(), 255u, 255},
       "-8000000000000000|0xff|255"},
      {"%c|%q|%U|%#U|%+q|%q|%q",
       {0x4E2D, 0x4E2D, 0x4E2D, 0x4E2D, 0x4E2D, 10, 39},
       "中|'中'|U+4E2D|U+4E2D '中'|'\\u4e2d'|'\\n'|'\\''"},
      {"%c|%3c", {0x110000, 0xE9}, "\xEF\xBF\xBD|  é"},
      {"%t|%v|%5t", {true, false, true}, "true|false| true"},
  });
}

TEST(Format, Strings) {
  RunTable({
      {"%s|%v|%q", {"a\"b", "x", "a\"b"}, "a\"b|x|\"a\\\"b\""},
      {"%q", {"\a\b\f\n\r\t\v\\"}, "\"\\a\\b\\f\\n\\r\\t\\v\\\\\""},
      {"%q|%q|%q",
       {std::string("\x01\x7f"), "\xff", "\xed\xa0\x80"},
       "\"\\x01\\x7f\"|\"\\xff\"|\"\\xed\\xa0\\x80\""},
      {"%q|%q|%q|%q", {"\u00a0", "中", "\u200b", "😀"}, "\"\\u00a0\"|\"中\"|\"\\u200b\"|\"😀\""},
      {"%+q|%+q|%#q|%#q", {"中", "😀", "ab", "a`b"}, "\"\\u4e2d\"|\"\\U0001f600\"|`ab`|\"a`b\""},
      {"%x|%X|% x|%#x|% #x|%.1x",
       {"hi", "hi", "hi", "hi", "hi", "hi"},
       "6869|6869|68 69|0x6869|0x68 0x69|68"},
      {"%#v", {"a"}, "\"a\""},
      // Widths and precisions count runes, not bytes.
      {"%5s|%-5s|%.2s|%5.1s|%-4s|",
       {"中文", "中文", "中文字", "中文", "é"},
       "   中文|中文   |中文|    中|é   |"},
      {"%05s|%-05s|%.1q", {"ab", "ab", "中文"}, "000ab|ab   |\"中\""},
      {"%s", {""}, ""},
  });
}

// %v prints the shortest digits that read back as the same value at the argument's own width, so
// 0.1f gives 0.1 and not the longer digits of its double value. It turns to an exponent between
// 100000 and 1e+06, and between 0.0001 and 1e-05. An explicit precision moves the upper limit:
// %.10g prints 1000000, %.3g turns 100000 into 1e+05.
TEST(Format, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // Exact halves go to the even digit, 2.5 to 2 and 3.5 to 4, but 0.05 gives 0.1 because the
  // stored double lies slightly above the half. Infinities are padded with spaces even under the 0
  // flag.
  RunTable({
      {"%v", {1e6}, "1e+06"},
      {"%v", {123456.0}, "123456"},
      {"%v", {1e20}, "1e+20"},
      {"%v", {1e21}, "1e+21"},
      {"%v", {100000.0}, "100000"},
      {"%v", {1234567.0}, "1.234567e+06"},
      {"%v", {123456789.0}, "1.23456789e+08"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {0.00001}, "1e-05"},
      {"%v", {2.5e-5}, "2.5e-05"},
      {"%v|%v|%v|%v", {1.5, 3.0, 0.0, -0.0}, "1.5|3|0|-0"},
      {"%v", {1.0 / 3}, "0.3333333333333333"},
      {"%v|%v", {0.1f, 16777216.0f}, "0.1|1.6777216e+07"},
      {"%v|%v|%v|%5.1f|%05v", {inf, -inf, std::nan(""), inf, -inf}, "+Inf|-Inf|NaN| +Inf| -Inf"},
      {"%+v|%+f|% .1f", {1.5, 1.5, 1.5}, "1.5|+1.500000| 1.5"},
      {"%6.2f|%06.2f|%-7.2f|", {3.14159, -3.14159, 3.14159}, "  3.14|-03.14|3.14   |"},
      {"%f|%.0f|%.0f|%.1f", {1.0, 2.5, 3.5, 0.05}, "1.000000|2|4|0.1"},
      {"%e|%E|%+.1e|%.0e",
       {1234.5678, 1234.5678, 1234.5, 5.0},
       "1.234568e+03|1.234568E+03|+1.2e+03|5e+00"},
      {"%g|%G|%.3g|%.3g|%.10g|%.0g",
       {1e-7, 1e-7, 3.14159, 100000.0, 1e6, 25.0},
       "1e-07|1E-07|3.14|1e+05|1000000|2e+01"},
      {"%8.3v|%g", {3.14159, 1e100}, "    3.14|1e+100"},
      {"%e", {1e-300}, "1.000000e-300"},
  });
}

// A fault is written where it occurs and formatting carries on. A wrong verb shows type and value,
// a null shows only <nil>, and arguments left over are listed once at the end. A directive without
// a verb takes no argument, so the 1 after "%-" is reported as extra.
TEST(Format, Faults) {
  // A star uses up its argument even when refused: "x" is dropped as a width and 42 is still
  // printed. After the refused precision 2.5, 1.0 gets the default six decimals.
  RunTable({
      {"%d|%s|%d|%z|%d|%s|%x",
       {1.5, 5, "x", 5, nullptr, true, true},
       "%!d(float64=1.5)|%!s(int=5)|%!d(string=x)|%!z(int=5)|%!d(<nil>)|%!s(bool=true)|"
       "%!x(bool=true)"},
      {"%5z", {5}, "%!z(int=    5)"},
      {"%中", {1}, "%!中(int=1)"},
      {"%v %v", {1}, "1 %!v(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%v", {1, "a", nullptr, 2.5}, "1%!(EXTRA string=a, <nil>, float64=2.5)"},
      {"x", {5}, "x%!(EXTRA int=5)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%-", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%%|100%%|%5%", {}, "%|100%|%"},
      {"%v%%", {1}, "1%"},
      {"%*d|%.*f", {"x", 42, 2.5, 1.0}, "%!(BADWIDTH)42|%!(BADPREC)1.000000"},
  });
}

// Indexes count from 1, and a directive without one goes on after the argument last used: "%[2]d
// %d" over 1, 2, 3 prints 2 3. A star may have its own index, so "%[2]*[1]d" over 12, 5 prints 12
// in five columns. A negative star width means left-justify, so -5 gives 42 and three blanks.
TEST(Format, ArgumentIndexes) {
  RunTable({
      {"%[2]v %[1]v", {"a", "b"}, "b a"},
      {"%[2]v", {1, 2}, "2"},  // an index turns off the EXTRA complaint
      {"%[1]d %d", {1, 2}, "1 2"},
      {"%[2]d %d", {1, 2, 3}, "2 3"},
      {"%[3]v|%[0]v|%[x]v|%[1]v", {1, 2}, "%!v(BADINDEX)|%!v(BADINDEX)|%!v(BADINDEX)|1"},
      {"%[1]2d", {5}, "%!d(BADINDEX)"},
      {"%[1]v %v", {1}, "1 %!v(MISSING)"},
      {"%*d|%-*d|%*d", {5, 42, 5, 42, -5, 42}, "   42|42   |42   "},
      {"%[2]*[1]d", {12, 5}, "   12"},
      {"%.*f", {2, 3.14159}, "3.14"},
      {"%[3]*.[2]*[1]f", {12.0, 2, 6}, " 12.00"},
  });
}

// Cases whose outputs are those of Go's fmt, where its rules are least obvious.
TEST(Format, FollowsGoCornerCases) {
  // Infinity and NaN rows show that the zero flag has no effect on them, while width, sign and
  // minus still do.
  const double inf = std::numeric_limits<double>::infinity();
  // Zeros pad outside the quotes: %010q puts seven before the three characters of the quoted sign,
  // and a minus flag turns them into trailing spaces. A bad index does not move the position, so
  // "%d %[3]d %d" over 1, 2 still prints 2 last. In lists the flags go to each element, so %06v
  // makes -10 and 10 into -00010 and 000010.
  RunTable({
      {"%010q|%+010q|%-010q|%#8q|%#-8q",
       {"⌘", "⌘", "⌘", "\n", "\t"},
       "0000000\"⌘\"|00\"\\u2318\"|\"⌘\"       |    \"\\n\"|`\t`     "},
      {"%q|%#q|%c|%c|%q|%q",
       {"\U0010ffff", "\U0010ffff", 0xDC80, -1, 0xDC80, 0x0e00},
       "\"\\U0010ffff\"|`\U0010ffff`|\xEF\xBF\xBD|\xEF\xBF\xBD|'\xEF\xBF\xBD'|'\\u0e00'"},
      {"%-#20.8x|%020.8d|%#04x",
       {0x1234abc, -1234, 256},
       "0x01234abc          |           -00001234|0x0100"},
      {"%U|%#14.6U|%#014.6U",
       {-1, 0x2318, 0x2318},
       "U+FFFFFFFFFFFFFFFF|  U+002318 '⌘'|  U+002318 '⌘'"},
      {"%+07.2f|%-+07.2f|% 07.2f|%-05.1f|%0-5s",
       {-1.0, 1.0, 1.0, 1.0, "abc"},
       "-001.00|+1.00  | 001.00|1.0  |abc  "},
      {"% 20F|% -20g|%+020e",
       {inf, std::nan(""), inf},
       "                 Inf| NaN                |                +Inf"},
      {"%g|%f|%20f",
       {1234.5678e3f, -1e-9, 12345678901.23456789},
       "1.2345678e+06|-0.000000|  12345678901.234568"},
      {"%.", {3}, "%!.(int=3)"},
      {"%s %.2", {"hello"}, "hello %!(NOVERB)"},
      {"%010.2", {"12345"}, "%!(NOVERB)%!(EXTRA string=12345)"},
      {"%184467440737095516170v", {0}, "%!(NOVERB)%!(EXTRA int=0)"},
      {"%☠|%☠", {nullptr, "hello"}, "%!☠(<nil>)|%!☠(string=hello)"},
      // Argument indexes.
      {"%[2]*[1]d", {2, 5}, "    2"},
      {"%[1]*.[2]*[3]f|%[1]*[3]f", {6, 2, 12.0}, " 12.00|12.000000"},
      {"%d %d %d %#[1]o %#o %#o %#o", {11, 12, 13}, "11 12 13 013 014 015 %!o(MISSING)"},
      {"%[d", {2, 1}, "%!d(BADINDEX)"},
      {"%]d", {2, 1}, "%!](int=2)d%!(EXTRA int=1)"},
      {"%[]d|%[-3]d|%[99]d", {2, 1}, "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {"%[3]", {2, 1}, "%!(NOVERB)"},
      {"%[1].2d|%3.[2]d", {5, 6}, "%!d(BADINDEX)|  6"},
      {"%3.[2]d|%.[2]d", {7}, "%!d(BADINDEX)|%!d(BADINDEX)"},
      {"%[5]d %[2]d %d", {1, 2, 3}, "%!d(BADINDEX) 2 3"},
      {"%d %[3]d %d", {1, 2}, "1 %!d(BADINDEX) 2"},
      {"%.[]", {}, "%!](BADINDEX)"},
      {"%.-3d", {42}, "%!-(int=42)3d"},
      {"%2147483648d|", {42}, "%!(NOVERB)%!(EXTRA int=42)"},
      {"%0*d|%*d|%*d", {4u, 42, nullptr, 42, 10000000, 42}, "0042|%!(BADWIDTH)42|%!(BADWIDTH)42"},
      // Element verbs inside lists: each element padded on its own.
      {"%06v|%03.6v|%03.0v",
       {ParseJson("[-10.0,10]"), ParseJson(R"([1,2.0,"x"])"), ParseJson(R"([0,2.0,"x"])")},
       "[-00010 000010]|[000001 002 00x]|[    002 000]"},
      {"% v|%+v|%+d",
       {ParseJson("[1,11,111]"), ParseJson("[1,11,111]"), ParseJson("[1,11,111]")},
       "[ 1  11  111]|[1 11 111]|[+1 +11 +111]"},
  });
}

// Verbs apply to the elements of a JSON value, not to the whole: %5v pads each number and leaves
// the brackets outside, and %s on an object faults only its number. JSON integers are reported as
// int64, whereas a literal 1 is int.
TEST(Format, TypesAndJson) {
  // The keys are given with b first, so the sorted a, b, c in the output cannot be the source
  // order.
  const Json object = ParseJson(R"({"b":"x","a":1,"c":[1,2.5,null,true]})");
  RunTable({
      {"%T %T %T %T %T %T %T",
       {1, "s", 1.5, true, nullptr, std::int64_t{1}, 'c'},
       "int string float64 bool <nil> int64 uint8"},
      {"%T|%T|%T|%10T|",
       {object, Json::array(), Json(nullptr), 1.5f},
       "map[string]interface {}|[]interface {}|<nil>|   float32|"},
      {"%v", {object}, "map[a:1 b:x c:[1 2.5 <nil> true]]"},
      {"%d|%5v|%s",
       {ParseJson("[1,2]"), ParseJson("[1,2]"), ParseJson(R"({"a":1,"b":"y"})")},
       "[1 2]|[    1     2]|map[a:%!s(int64=1) b:y]"},
      {"%v|%d|%v|%q",
       {Json("s"), Json(7), Json(nullptr), ParseJson(R"(["a","b"])")},
       "s|7|<nil>|[\"a\" \"b\"]"},
      {"%v", {ParseJson(R"({"z":{},"y":[]})")}, "map[y:[] z:map[]]"},
  });
}

// A named value acts as its text under the string verbs, so %x gives 453432, the bytes of E, 4 and
// 2. Its type name appears in %T and in fault texts, in the place where int or string would stand.
TEST(Format, NamedValues) {
  const Arg named = Arg::Named("E42", "*gavel.Error");
  RunTable({
      {"%v|%s|%q|%x|%T",
       {named, named, named, named, named},
       "E42|E42|\"E42\"|453432|*gavel.Error"},
      {"%d|%-5v|", {named, named}, "%!d(*gavel.Error=E42)|E42  |"},
      {"%s", {1, named}, "%!s(int=1)%!(EXTRA *gavel.Error=E42)"},
  });
}

TEST(Format, Helpers) {
  EXPECT_EQ(DefaultText(1.5), "1.5");
  EXPECT_EQ(DefaultText(nullptr), "<nil>");
  EXPECT_EQ(DefaultText(ParseJson(R"({"b":2,"a":1})")), "map[a:1 b:2]");
  EXPECT_EQ(EscapePercent("100% %d"), "100%% %%d");
  // Escaped text must survive formatting with no arguments. Unescaped, "%" would give a NOVERB
  // fault and "%d" a MISSING one.
  for (const char* text : {"100% %d %[1]v", "%", "plain", ""}) {
    EXPECT_EQ(Format(EscapePercent(text), {}), text);
  }
  EXPECT_EQ(Sprintf("%s=%d", "n", 3), "n=3");
  EXPECT_EQ(Sprintf("no args"), "no args");
}

// The key is itself a format, and both it and its translation pick arguments by index. Callers can
// therefore pass name, value and limit in one fixed order while each language shows them in its
// own.
TEST(Printer, TranslatesWithItsOwnVerbsAndOrder) {
  const std::string key = "value (%[2]v) less than min (%[3]v) (arg: %[1]s)";
  SetCatalog("zz-Test", {{key, "参数'%[1]s'的值（%[2]d）太小，至少应为%[3]d"}});
  const Printer zz("zz-Test");
  EXPECT_EQ(zz.Tag(), "zz-Test");
  EXPECT_EQ(zz.Sprintf(key, "name", 3, 5), "参数'name'的值（3）太小，至少应为5");
  // With no entry for the key, the key serves as the format, so untranslated text still gets its
  // arguments.
  EXPECT_EQ(Printer("en").Sprintf(key, "name", 3, 5), "value (3) less than min (5) (arg: name)");
  EXPECT_EQ(Printer().Sprintf(key, "name", 3, 5), "value (3) less than min (5) (arg: name)");
  // A key outside the catalogue, such as an already translated help text, prints unchanged.
  EXPECT_EQ(zz.Sprintf("帮助：%s", "x"), "帮助：x");
  EXPECT_EQ(zz.Translate("missing key"), "missing key");
  // A longer tag finds the catalogue of its shorter form.
  EXPECT_EQ(Printer("zz-Test-CN").Translate(key), "参数'%[1]s'的值（%[2]d）太小，至少应为%[3]d");
  // The fallback only shortens a tag: "zz" does not find what was stored under "zz-Test".
  EXPECT_EQ(Printer("zz").Translate(key), key);
}

// A Printer is tied to the catalogue present when it was built. Replacing the catalogue under the
// same tag affects printers built afterwards, so a message in progress does not change language
// data halfway.
TEST(Printer, KeepsItsCatalogueWhenReplaced) {
  SetCatalog("zz-Swap", {{"k", "old"}});
  const Printer before("zz-Swap");
  SetCatalog("zz-Swap", {{"k", "new"}});
  EXPECT_EQ(before.Translate("k"), "old");
  EXPECT_EQ(Printer("zz-Swap").Translate("k"), "new");
}

}  // namespace
}  // namespace platform
