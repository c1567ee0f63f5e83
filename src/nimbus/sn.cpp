/*
 * Converts between a serial's text and its three parts. Parse trims and upper-cases the text,
 * splits it with one pattern and then checks the result through String, which also writes the
 * canonical form.
 */
#include "nimbus/sn.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>

#include "base/printf/printf.h"
#include "base/text/utf8.h"

namespace nimbus {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const RE2& SerialPattern() {
  // The model may itself contain "-", as the last two groups are fixed in shape: "AB-1-0A12-7"
  // gives model "AB-1", batch "0A12" and sequence 7.
  static const RE2 pattern(R"(^([0-9A-Z.-]+?)-([0-9AB]{4,5})-(\d{1,5})$)");
  return pattern;
}

}  // namespace

bool SerialFits(std::string_view text) {
  return platform::text::FitLength(text, kMaxSerialLength) == text.size();
}

gavel::Error SN::Parse(std::string_view text) {
  const std::string upper = Upper(TrimSpace(text));
  std::string model_part, batch_part, seq_part;
  if (!RE2::FullMatch(upper, SerialPattern(), &model_part, &batch_part, &seq_part)) {
    return gavel::Error("invalid serial");
  }
  int number = 0;  // at most five digits: always fits
  std::from_chars(seq_part.data(), seq_part.data() + seq_part.size(), number);
  model = std::move(model_part);
  batch = std::move(batch_part);
  seq = number;
  if (seq == 0) return gavel::Error("serial sequence overflow");
  // The canonical text is measured, not the input: padding "-7" to "-00007" adds four characters.
  // The pattern admits ASCII alone, so bytes equal characters.
  if (String().size() > kMaxSerialLength) return gavel::Error(kSerialTooLong);
  return {};
}

std::string SN::String() const { return Upper(platform::Sprintf("%s-%s-%05d", model, batch, seq)); }

}  // namespace nimbus
