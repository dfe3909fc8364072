#include "platform/log/log.h"

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/util/control_text.h"

namespace tarv::log {

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

thread_local std::vector<const Span::Frame*> t_spans;

std::mutex g_mu;
std::vector<Capture*> g_captures;
std::shared_ptr<spdlog::logger> g_file;
// The file opened by init_file whose writer has not started yet: the writer thread and its
// queue are made for the first record that reaches the file, so a process that logs nothing
// (a short command forwarded to the leader) pays for neither.
std::shared_ptr<spdlog::sinks::basic_file_sink_mt> g_pending_sink;
Level g_pending_level = Level::Info;

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Field values are quoted when they hold spaces, quotes or '=' so a line stays parseable.
// Messages and values often carry a peer's text: their control characters are escaped, so
// that nothing a peer sends can start a line of its own or drive the terminal showing it.
template <class Fields>
void render_fields(std::string& line, const Fields& fields, bool leading_space) {
  bool first = true;
  for (const auto& f : fields) {
    if (leading_space || !first) line += ' ';
    first = false;
    line += f.key;
    line += '=';
    const std::string value = escape_controls(f.value);
    bool quote = value.empty() || value.find_first_of(" \"=") != std::string::npos;
    if (!quote) {
      line += value;
      continue;
    }
    std::string quoted;
    for (char c : f.value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    line += '"';
    line += escape_controls(quoted);
    line += '"';
  }
}

// The spans entered on this thread, outermost first, then the message and its fields.
std::string render(std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  for (const Span::Frame* span : t_spans) {
    line += span->name;
    if (!span->fields.empty()) {
      line += '{';
      render_fields(line, span->fields, false);
      line += '}';
    }
    line += ": ";
  }
  line += escape_controls(message);
  render_fields(line, fields, true);
  return line;
}

// Records waiting for the writer; a producer that finds the queue full waits for room.
// Every slot is made when the writer starts, and a process pays for them before its first
// record is written: 8,192 of them cost some 10 ms at start-up, 2,048 about 3.
constexpr std::size_t kQueuedRecords = 2048;

// The file logger, its writer started now when a record at `level` is the first to reach
// it; none when no file was set up or the level is below the file's. Holds g_mu.
std::shared_ptr<spdlog::logger> file_logger_locked(Level level) {
  if (!g_file && g_pending_sink && level >= g_pending_level) {
    try {
      if (!spdlog::thread_pool()) spdlog::init_thread_pool(kQueuedRecords, 1);
      auto logger = std::make_shared<spdlog::async_logger>("tarv", g_pending_sink, spdlog::thread_pool(),
                                                           spdlog::async_overflow_policy::block);
      logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
      logger->set_level(to_spdlog(g_pending_level));
      logger->flush_on(spdlog::level::warn);
      g_file = std::move(logger);
    } catch (const spdlog::spdlog_ex&) {
      // No writer: the record goes where it would without a file.
    }
    g_pending_sink.reset();
  }
  return g_file;
}

}  // namespace

std::string Record::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return {};
}

bool enabled(Level level) {
  std::shared_ptr<spdlog::logger> file;
  {
    std::lock_guard lock(g_mu);
    if (!g_captures.empty()) return true;
    if (!g_file && g_pending_sink) return level >= g_pending_level;
    file = g_file;
  }
  if (file) return file->should_log(to_spdlog(level));
  return level >= Level::Warn;
}

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::shared_ptr<spdlog::logger> file;
  bool captured = false;
  {
    std::lock_guard lock(g_mu);
    if (!g_captures.empty()) {
      Record r{level, std::string(message), std::vector<Field>(fields), {}};
      for (const Span::Frame* span : t_spans) {
        r.spans.push_back(span->name);
        r.fields.insert(r.fields.end(), span->fields.begin(), span->fields.end());
      }
      for (auto* c : g_captures) c->add(r);
      captured = true;
    }
    file = file_logger_locked(level);
    if (!file && g_pending_sink) return;  // below the file's level
  }
  if (file) {
    if (file->should_log(to_spdlog(level))) file->log(to_spdlog(level), render(message, fields));
  } else if (!captured && level >= Level::Warn) {
    std::fprintf(stderr, "%s\n", render(message, fields).c_str());
  }
}

bool init_file(const std::filesystem::path& path, Level min_level) {
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
    std::lock_guard lock(g_mu);
    g_file.reset();
    g_pending_sink = std::move(sink);
    g_pending_level = min_level;
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void shutdown() {
  std::shared_ptr<spdlog::logger> file;
  {
    std::lock_guard lock(g_mu);
    file = std::move(g_file);
    g_pending_sink.reset();
  }
  if (file) file->flush();
  spdlog::shutdown();
}

Span::Span(std::string_view name, std::vector<Field> fields) : frame_{std::string(name), std::move(fields)} {
  t_spans.push_back(&frame_);
}

Span::~Span() {
  // Spans end in the reverse order of their start; one ended out of turn is taken out alone.
  if (!t_spans.empty() && t_spans.back() == &frame_) {
    t_spans.pop_back();
  } else {
    t_spans.erase(std::remove(t_spans.begin(), t_spans.end(), &frame_), t_spans.end());
  }
}

Capture::Capture() : state_(new State) {
  std::lock_guard lock(g_mu);
  g_captures.push_back(this);
}

Capture::~Capture() {
  {
    std::lock_guard lock(g_mu);
    g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
  }
  delete state_;
}

void Capture::add(const Record& r) {
  std::lock_guard lock(state_->mu);
  state_->records.push_back(r);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<Record> Capture::with_op(std::string_view op) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.field("op") == op) out.push_back(r);
  return out;
}

}  // namespace tarv::log
