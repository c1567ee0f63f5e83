// The system's one JSON writer and its JSON value type.
//
// Values are nlohmann::ordered_json: records keep their declared field order, and maps are
// built with sorted keys (see SortedObject) so they come out in byte order. The writer
// follows the wire rules every reply and record of the system shares: integers stay exact,
// floats print in their shortest round-trip form without a forced ".0" ("42", "0.5",
// "1e+21"), invalid UTF-8 in texts is replaced by U+FFFD instead of failing, and with
// `escape_html` the characters "<", ">", "&", U+2028 and U+2029 are written as \u escapes.
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = -1;          // blanks per level; -1: compact
  bool escape_html = true;  // "<" ">" "&" U+2028 U+2029 as \u escapes
  bool newline = false;     // end the text with "\n"
};

// Writes value as JSON text. Never throws.
std::string WriteJson(const Json& value, const JsonStyle& style = {});
void AppendJson(std::string& out, const Json& value, const JsonStyle& style = {});

// Writes value as the member value of an object nested depth levels deep (for writers that
// stream an object's members themselves); no final newline.
void AppendJsonAt(std::string& out, const Json& value, const JsonStyle& style, int depth);
// Starts member number index (from 0) of an object at depth: the separator, the line break
// and indent, the key and the colon.
void AppendJsonKey(std::string& out, std::string_view key, const JsonStyle& style, int depth,
                   std::size_t index);
// Starts item number index (from 0) of an array at depth: the separator, the line break and
// indent; the item follows with AppendJsonAt at depth + 1.
void AppendJsonItem(std::string& out, const JsonStyle& style, int depth, std::size_t index);
// Ends an object or array at depth whose members were written one by one (at least one): the
// line break and indent, then bracket ('}' or ']'); no final newline.
void AppendJsonClose(std::string& out, char bracket, const JsonStyle& style, int depth);

// The style of emitted replies: four-blank indent, HTML-safe escapes, final newline.
inline constexpr JsonStyle kReplyStyle{4, true, true};

// An object whose members are in byte order of their keys, as maps are written.
Json SortedObject(const std::map<std::string, Json>& members);
// Re-orders every object inside value (recursively) by byte order of its keys.
Json SortKeys(const Json& value);

// The bounds of outside JSON: the writer, copies and key sorting recurse once per level, a
// member costs its object's whole look-up when it is inserted by key, and every value is a
// heap node: up to 80 bytes for one of two or three bytes of text ("[]," or "\"\","), with its
// slot in a grown list. kJsonMaxValues keeps a document of the largest body the server reads
// (32 MiB) within about 256 MB, long texts included.
inline constexpr int kJsonMaxDepth = 64;                // arrays and objects inside each other
inline constexpr std::size_t kJsonMaxMembers = 4096;    // members of one object, repeats counted
inline constexpr std::size_t kJsonMaxValues = 2000000;  // values of one document, keys counted

// Parses JSON text, the one door for outside JSON; throws nlohmann::json::parse_error on
// malformed input and on a value nested deeper than kJsonMaxDepth levels, an object of more
// than kJsonMaxMembers members or a document of more than kJsonMaxValues values (each key of
// a member counted as one more). outer is the number of levels that already enclose text (a
// member value read on its own). Linear in the text: the result equals Json::parse's, a
// repeated key keeping its first place and its last value.
Json ParseJson(std::string_view text, int outer = 0);
// As ParseJson, for one part of a document that is read part by part (the members of a
// request body): values counts the values of the document read so far and grows by this
// part's; the bound holds for their sum.
Json ParseJsonPart(std::string_view text, int outer, std::size_t& values);
// Where a JSON text comes from, for the readers that take both: outside input, held to the
// bounds at its door (ParseJson), or the service's own, read whole (ParseOwnJson).
enum class JsonOrigin { kOutside, kOwn };

// Parses JSON text that the service wrote itself (rows it reads back from its own database,
// its own files): read whole, every member and value, as the bounds belong at the doors of
// outside input; the depth bound stays, as the writer recurses. Throws as ParseJson does
// otherwise.
Json ParseOwnJson(std::string_view text);
// The failure ParseJson throws for an object of too many members, for readers that walk an
// object's members themselves.
nlohmann::json::parse_error JsonMembersError();

// Appends text as a JSON string literal (with quotes), the writer's escaping rules applied.
void AppendJsonString(std::string& out, std::string_view text, bool escape_html = true);

}  // namespace platform
