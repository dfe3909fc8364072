// The one structured log call: a level, a message that starts with its area tag
// ("[SYNC] connect_to_peer: ..."), and named fields, always with a stable snake_case `op`.
//
// Records go to the file set up by init_file (through a writer thread of its own) and to
// every live Capture (tests). With neither, warnings and errors go to standard error.
// A Span names the work a thread is doing (a request's trace id, say): every record
// emitted on that thread while the span is entered carries the span's name and fields.
//
// Threads: every call may come from any thread; spans belong to the thread that entered
// them. Never put a secret in a message or a field.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::filesystem::path& v) : key(k), value(v.string()) {}
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  std::string message;
  std::vector<Field> fields;       // the call's own fields, then those of its spans
  std::vector<std::string> spans;  // names of the spans entered, outermost first
  // The value of the named field, or empty.
  std::string field(std::string_view key) const;
};

void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {});
// False when a record at `level` would go nowhere (no capture, and the file sink, or the
// standard error fallback, drops it): lets a hot loop skip building its fields.
bool enabled(Level level);

inline void trace(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, m, f); }

// Entered for its lifetime on the constructing thread, which must also destroy it; spans
// nest. Rendered in the log file before the message as "name{key=value}: ".
class Span {
 public:
  explicit Span(std::string_view name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  struct Frame {
    std::string name;
    std::vector<Field> fields;
  };

 private:
  Frame frame_;
};

// Appends records at `min_level` and above to `path` through a writer thread: a logging call
// queues its line and returns (at most 128,000 wait; more are dropped, never waited for),
// and what is queued is on disk within a second. Returns false (and changes nothing) when
// the file cannot be opened.
bool init_file(const std::filesystem::path& path, Level min_level = Level::Info);
// Flushes and stops the file writer.
void shutdown();

// Collects every record emitted while it lives, whatever the file sink's level. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Records whose `op` field equals `op`.
  std::vector<Record> with_op(std::string_view op) const;
  bool has_op(std::string_view op) const { return !with_op(op).empty(); }

 private:
  friend void emit(Level, std::string_view, std::initializer_list<Field>);
  void add(const Record& r);
  struct State;
  State* state_;
};

}  // namespace tarv::log
