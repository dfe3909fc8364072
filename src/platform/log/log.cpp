#include "platform/log/log.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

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
// Lines waiting for the writer. Logging never waits for the disk: a line that finds the
// queue full is dropped. Memory is taken per queued line, not reserved up front.
constexpr std::size_t kQueuedLines = 128'000;
// The writer puts what it wrote on disk at least this often, so a crash loses at most the
// lines of the last interval.
constexpr auto kFlushInterval = std::chrono::milliseconds(200);

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warning";
    case Level::Error: return "error";
  }
  return "info";
}

// One appended file and the thread that writes to it; stopping writes out what is queued.
class FileWriter {
 public:
  FileWriter(std::FILE* file, Level min_level) : file_(file), min_level_(min_level), thread_([this] { run(); }) {}
  ~FileWriter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::fclose(file_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool should_log(Level level) const { return level >= min_level_; }

  void push(Level level, std::string text) {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {} ", fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                                   micros, level_name(level));
    line += text;
    line += '\n';
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kQueuedLines) return;
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::deque<std::string> batch;
    for (;;) {
      bool stopping = false;
      {
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, kFlushInterval, [&] { return stopping_ || !queue_.empty(); });
        batch.swap(queue_);
        stopping = stopping_;
      }
      for (const std::string& line : batch) std::fwrite(line.data(), 1, line.size(), file_);
      batch.clear();
      std::fflush(file_);
      if (stopping) return;
    }
  }

  std::FILE* file_;
  const Level min_level_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

std::shared_ptr<FileWriter> g_file;
// The file opened by init_file whose writer has not started yet: the writer thread is made
// for the first record that reaches the file, so a process that logs nothing (a short
// command forwarded to the leader) pays for none.
std::FILE* g_pending_file = nullptr;
Level g_pending_level = Level::Info;

// The file writer, started now when a record at `level` is the first to reach it; none when
// no file was set up or the level is below the file's. Holds g_mu.
std::shared_ptr<FileWriter> file_logger_locked(Level level) {
  if (!g_file && g_pending_file && level >= g_pending_level) {
    try {
      g_file = std::make_shared<FileWriter>(g_pending_file, g_pending_level);
    } catch (const std::system_error&) {
      std::fclose(g_pending_file);  // no thread: the record goes where it would without a file
    }
    g_pending_file = nullptr;
  }
  return g_file;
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

}  // namespace

std::string Record::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return {};
}

bool enabled(Level level) {
  std::shared_ptr<FileWriter> file;
  {
    std::lock_guard lock(g_mu);
    if (!g_captures.empty()) return true;
    if (!g_file && g_pending_file) return level >= g_pending_level;
    file = g_file;
  }
  if (file) return file->should_log(level);
  return level >= Level::Warn;
}

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::shared_ptr<FileWriter> file;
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
    if (!file && g_pending_file) return;  // below the file's level
  }
  if (file) {
    if (file->should_log(level)) file->push(level, render(message, fields));
  } else if (!captured && level >= Level::Warn) {
    std::fprintf(stderr, "%s\n", render(message, fields).c_str());
  }
}

bool init_file(const std::filesystem::path& path, Level min_level) {
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) return false;
  std::shared_ptr<FileWriter> previous;
  {
    std::lock_guard lock(g_mu);
    previous = std::move(g_file);
    if (g_pending_file) std::fclose(g_pending_file);
    g_pending_file = file;
    g_pending_level = min_level;
  }
  return true;
}

void shutdown() {
  std::shared_ptr<FileWriter> file;
  {
    std::lock_guard lock(g_mu);
    file = std::move(g_file);
    if (g_pending_file) std::fclose(g_pending_file);
    g_pending_file = nullptr;
  }
  // The last owner's release stops the writer after it wrote out the queue.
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
