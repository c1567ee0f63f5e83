/*
 * Turns a message and its key/value pairs into a record and passes it to the installed handler, or
 * to standard error. `Write` gathers the pairs over the fixed attributes, `Prepare` fills
 * placeholders and adds the time and call stack, and `WriteItems` delivers. `LogItem::Text`
 * renders a record when a sink asks for it. The process-wide settings are separate atomics, read
 * afresh as records are made and delivered. `NewDebugger` merely builds the fixed attributes that
 * later enter the same path.
 */
#include "osprey/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "osprey/internal/util.h"

namespace osprey {
namespace {

// Each setting is atomic by itself; nothing ties two of them together, so a record made during a
// change may see one new and one old value.
struct Settings {
  std::atomic<bool> debug{false};
  std::atomic<unsigned> trace{0};
  std::atomic<std::shared_ptr<Handler>> handler;
  std::atomic<const platform::Clock*> clock{nullptr};
};

Settings& State() {
  static Settings s;
  return s;
}

bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The words of every "{{word}}" in message, in order of appearance.
std::vector<std::string> Placeholders(std::string_view message) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while ((pos = message.find("{{", pos)) != std::string_view::npos) {
    std::size_t end = pos + 2;
    while (end < message.size() && IsWordChar(message[end])) ++end;
    if (end > pos + 2 && message.substr(end, 2) == "}}") {
      words.emplace_back(message.substr(pos + 2, end - pos - 2));
      pos = end + 2;
    } else {
      // Moving on by one brace lets an overlapping opening be found: in "{{{a}}" the try at 0
      // fails and the one at 1 yields "a".
      pos += 1;
    }
  }
  return words;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text, so a value that contains its own placeholder is not expanded again
    // and the loop ends.
    pos += to.size();
  }
}

std::string HexDigits(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The classic hex dump: offset, 16 bytes in two groups of eight, the printable characters.
std::string HexDump(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t off = 0; off < b.size(); off += 16) {
    char head[32];
    std::snprintf(head, sizeof head, "%08zx  ", off);
    out += head;
    std::string chars;
    for (std::size_t i = 0; i < 16; ++i) {
      if (off + i < b.size()) {
        const unsigned char c = b[off + i];
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        out += ' ';
        chars += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
      } else {
        // Pads a short last row so that its character column lines up with the rows above.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + chars + "|\n";
  }
  return out;
}

void AppendValue(std::string& out, const Value& raw) {
  const Value v = raw.IsRef() ? raw.Resolved() : raw;
  if (const auto* s = v.AsText()) {
    out += *s;
    out += '\n';
  } else if (const auto* lines = v.AsLines()) {
    out += "|\n";
    for (const auto& l : *lines) out += "    " + l + "\n";
  } else if (const auto* bytes = v.AsBytes()) {
    out += "|\n";
    // The dump ends in a line feed; left in place, it would make the split below produce an extra
    // blank line.
    std::string dump = HexDump(*bytes);
    while (!dump.empty() && (dump.back() == '\n' || dump.back() == ' ')) dump.pop_back();
    for (const auto& l : internal::SplitAt(dump, '\n')) out += "    " + l + "\n";
  } else {
    out += '\n';
  }
}

// The call stack of the code that logged: frames of this library (and of the run-time
// support, which gavel leaves out already) are skipped.
Lines StackLines(bool all) {
  Lines lines;
  for (auto& line : gavel::Trace()) {
    if (internal::IsOwnFrame(line)) continue;
    lines.push_back(std::move(line));
    // Frames come innermost first, so the first one kept is the line that logged.
    if (!all) break;
  }
  return lines;
}

}  // namespace

std::string LogItem::Text() const {
  // `mu` is not recursive: a handler must release its exclusive hold before it calls `Text` or
  // `Flush` on the same thread.
  std::shared_lock lock(mu);
  std::string out = "- " + RecordTimeText(When) + ": ";
  const Lines mesg = SplitLines(Mesg);
  if (mesg.size() == 1) {
    out += mesg.front() + "\n";
  } else {
    out += "|\n";
    for (const auto& l : mesg) out += "  " + l + "\n";
  }
  // Key order would put the call stack among the other attributes, so it is set aside here and
  // written after the loop.
  const Value* callstack = nullptr;
  for (const auto& [key, value] : Attr) {
    if (key == "callstack") {
      callstack = &value;
      continue;
    }
    out += "  " + key + ": ";
    AppendValue(out, value);
  }
  if (callstack) {
    if (const auto* lines = callstack->AsLines()) {
      if (!lines->empty()) {
        out += "  callstack:\n";
        for (const auto& l : *lines) out += "  - " + l + "\n";
      }
    } else {
      // Passed by a caller as something else: shown like any attribute, still last.
      out += "  callstack: ";
      AppendValue(out, callstack->Resolved());
    }
  }
  return out;
}

// `Text` releases the lock before the write starts, so a slow descriptor does not block other
// users of the record.
gavel::Error LogItem::Flush(int fd) const { return internal::WriteAll(fd, Text()); }

void Debug(bool on) { State().debug.store(on); }
bool DebugMode() { return State().debug.load(std::memory_order_relaxed); }
void Trace(unsigned level) { State().trace.store(level > 2 ? 2 : level); }
unsigned TraceLevel() { return State().trace.load(std::memory_order_relaxed); }

// The handler is replaced even when `err` is set; a failed constructor's null handler thus
// switches output to standard error. The previous handler is not closed here, its reference is
// just dropped.
gavel::Error Setup(std::shared_ptr<Handler> handler, gavel::Error err) {
  State().handler.store(std::move(handler));
  return err;
}

// The returned reference keeps the handler alive for the caller, even if another thread installs a
// new one meanwhile.
std::shared_ptr<Handler> InstalledHandler() { return State().handler.load(); }

void SetClock(const platform::Clock* clock) { State().clock.store(clock); }

Time Now() {
  const platform::Clock* c = State().clock.load(std::memory_order_acquire);
  return (c != nullptr ? *c : platform::SystemClock()).Now();
}

namespace detail {

// Later entries win: a pair replaces a fixed attribute of the same key. For the pairs "a", 1, 2, 3
// the record gets a = 1 and "!BADKEY" = 2, and the 3 is dropped.
void Write(std::string_view message, Attrs fixed, std::span<const Value> pairs) {
  Attrs attrs = std::move(fixed);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string* key = pairs[i].AsText();
    if (!key) {
      attrs.insert_or_assign("!BADKEY", pairs[i]);
      break;
    }
    attrs.insert_or_assign(*key, pairs[i + 1].Prepared());
  }
  WritePrepared(std::string(message), std::move(attrs));
}

void Prepare(LogItem& item, std::string message, Attrs attrs) {
  for (const auto& word : Placeholders(message)) {
    const auto it = attrs.find(word);
    // A word used twice is listed twice; the first round has filled both places and erased the
    // attribute, so the second finds nothing. A word without an attribute stays in the message as
    // written.
    if (it == attrs.end()) continue;
    const std::string placeholder = "{{" + word + "}}";
    if (const auto* s = it->second.AsText()) {
      ReplaceAll(message, placeholder, *s);
    } else if (const auto* b = it->second.AsBytes()) {
      ReplaceAll(message, placeholder, HexDigits(*b));
    } else if (const auto* lines = it->second.AsLines()) {
      std::string joined;
      for (std::size_t i = 0; i < lines->size(); ++i) joined += (i ? "\n" : "") + (*lines)[i];
      ReplaceAll(message, placeholder, joined);
    }
    attrs.erase(it);
  }

  unsigned level = TraceLevel();
  // An attribute "trace" overrides the process-wide level for this record. "0", "1" and "2" count;
  // another text such as "5" is removed without effect, and a value that is not a text stays as an
  // ordinary attribute. Since placeholders are filled first, a "{{trace}}" in the message uses the
  // attribute up and the process-wide level applies.
  if (const auto it = attrs.find("trace"); it != attrs.end()) {
    if (const auto* s = it->second.AsText()) {
      if (*s == "0" || *s == "1" || *s == "2") level = static_cast<unsigned>((*s)[0] - '0');
      attrs.erase(it);
    }
  }

  item.When = Now();
  item.Mesg = std::move(message);
  item.Attr = std::move(attrs);
  // Replaces a "callstack" passed by the caller; at level 0 the caller's own value is kept,
  // whatever its type.
  if (level > 0) item.Attr.insert_or_assign("callstack", Value::LinesOf(StackLines(level == 2)));
}

// The record lives on this stack frame, so a handler must be done with it when `EmitAll` returns.
void WritePrepared(std::string message, Attrs attrs) {
  LogItem item;
  Prepare(item, std::move(message), std::move(attrs));
  LogItem* const one = &item;
  WriteItems({&one, 1});
}

void WriteItems(std::span<LogItem* const> items) {
  if (items.empty()) return;
  if (auto handler = InstalledHandler()) {
    handler->EmitAll(items);
    return;
  }
  // Joined into one text so that the records normally go out in a single write and stay together.
  std::string text;
  for (const LogItem* item : items) text += item->Text();
  (void)internal::WriteAll(STDERR_FILENO, text);
}

}  // namespace detail

// The option holds its own copy of the name and copies it again when applied, so one option can
// serve several debuggers.
LoggerOption WithBaseName(std::string name) {
  return [name = std::move(name)](LoggerConfig& c) { c.basename = name; };
}

LoggerOption WithAttrs(Attrs attrs) {
  return [attrs = std::move(attrs)](LoggerConfig& c) { c.attrs = attrs; };
}

LoggerOption WithTrace(std::uint8_t level) {
  return [level](LoggerConfig& c) { c.trace = level; };
}

Debugger NewDebugger(const std::vector<LoggerOption>& options) {
  LoggerConfig cfg;
  // Options run in order, so the last one to set a field wins; empty ones are skipped.
  for (const auto& opt : options)
    if (opt) opt(cfg);
  Attrs fixed;
  // The default name is left out, so records of such a debugger carry no "basename" unless
  // `cfg.attrs` supplies one.
  if (cfg.basename != "log") fixed.insert_or_assign("basename", Value(cfg.basename));
  // Stored as text because `Prepare` reads the level from a text. 255 means not set, so asking for
  // 255 leaves the process-wide level in force.
  if (cfg.trace != 255) fixed.insert_or_assign("trace", Value(std::to_string(cfg.trace)));
  // Comes last so that the caller's attributes override the two above.
  for (const auto& [k, v] : cfg.attrs) fixed.insert_or_assign(k, v);
  return Debugger(std::move(fixed));
}

}  // namespace osprey
