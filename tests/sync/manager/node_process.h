// A manager_node driver running as a child process: commands go to its standard input, every
// line it prints is kept, and a test waits (with a time-out) for a line it expects.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/build_paths.h"
#include "test_support/temp_dir.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::testing {

inline std::filesystem::path manager_node_binary() { return ::tarv::test::binary_dir() / "tools/manager_node/manager_node"; }

class NodeProcess {
 public:
  // `prefix` runs the node through another program, e.g. {"ip", "netns", "exec", NAME}.
  explicit NodeProcess(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    // Built before the fork: the child of a threaded process must not allocate, or it can
    // hang on an allocator lock that another thread held at the fork and never exec.
    std::vector<std::string> all = prefix;
    all.push_back(manager_node_binary().string());
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~NodeProcess() { finish(std::chrono::seconds(15)); }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (to_child_ >= 0) (void)!write(to_child_, text.data(), text.size());
  }

  // The first line (after `from`) that begins with `prefix` and holds `contains`.
  std::optional<std::string> wait_for(const std::string& prefix, const std::string& contains = "",
                                      std::chrono::milliseconds limit = std::chrono::seconds(15),
                                      std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock l(mu_);
    for (;;) {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].starts_with(prefix) && lines_[i].find(contains) != std::string::npos) return lines_[i];
      if (cv_.wait_until(l, until) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::size_t line_count() {
    std::lock_guard l(mu_);
    return lines_.size();
  }
  bool seen(const std::string& prefix, const std::string& contains, std::size_t from = 0) {
    return wait_for(prefix, contains, std::chrono::milliseconds(0), from).has_value();
  }
  std::string transcript() {
    std::lock_guard l(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  // The child's peak resident memory so far (VmHWM), in bytes; 0 once it is gone.
  std::uint64_t peak_memory() const { return std::stoull("0" + status_field("VmHWM:")) * 1024; }  // given in kB
  // Whether the child still runs (it is not gone, nor a zombie).
  bool running() const {
    const std::string state = status_field("State:");
    return !state.empty() && state.front() != 'Z';
  }
  // Whether the child runs under a seccomp filter.
  bool filtered() const { return status_field("Seccomp:") == "2"; }

  // Sends "quit", waits for the exit (killing the child past the limit); the exit status.
  int finish(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    send("quit");
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
    from_child_ = -1;
    return status;
  }

 private:
  // The value of a line of /proc/<pid>/status, spaces trimmed; empty when there is none.
  std::string status_field(std::string_view key) const {
    if (pid_ <= 0) return {};
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with(key)) continue;
      const std::size_t from = line.find_first_not_of(" \t", key.size());
      const std::size_t to = line.find_first_of(" \t", from == std::string::npos ? line.size() : from);
      return from == std::string::npos ? std::string() : line.substr(from, to - from);
    }
    return {};
  }

  void read_lines() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      for (std::size_t p; (p = partial.find('\n')) != std::string::npos;) {
        {
          std::lock_guard l(mu_);
          lines_.push_back(partial.substr(0, p));
        }
        cv_.notify_all();
        partial.erase(0, p + 1);
      }
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A node started and ready: its process, endpoint id and address.
struct Node {
  std::unique_ptr<NodeProcess> proc;
  std::string id, ip, port;
};

inline Node launch(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
  Node n;
  n.proc = std::make_unique<NodeProcess>(std::move(args), std::move(prefix));
  auto ready = n.proc->wait_for("ready ", "", std::chrono::seconds(30));
  if (!ready) {
    ADD_FAILURE() << "node did not start: " << n.proc->transcript();
    return n;
  }
  std::istringstream in(*ready);
  std::string word;
  in >> word >> n.id >> n.ip >> n.port;
  return n;
}

// Tells `a` where `b` listens.
inline void introduce(Node& a, const Node& b) { a.proc->send("peer " + b.id + " " + b.ip + " " + b.port); }

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the file holds `content` within `limit`.
inline bool wait_file(const std::filesystem::path& p, const std::string& content, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(p) && read_all(p) == content) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The folders of two devices below `root`: A's data folder and its space, which holds
// notes.md with `note`, and B's data folder with the place A's space goes to once B takes
// it up (not made).
struct TwoDevices {
  std::filesystem::path data_a, data_b, space_a, space_b;
};
inline void make_two_devices(const std::filesystem::path& root, const std::string& space_id,
                             const std::string& space_name, std::string_view note, TwoDevices& out) {
  out = {root / "data-a", root / "data-b", root / "space-a", root / "space-b"};
  std::filesystem::create_directories(out.space_a / ".tarv");
  std::filesystem::create_directories(out.data_a);
  std::filesystem::create_directories(out.data_b);
  workspace::WorkspaceConfig config;
  config.id = space_id;
  config.name = space_name;
  ASSERT_TRUE(config.save(out.space_a));
  ::tarv::test::write_file(out.space_a / "notes.md", note);
}

}  // namespace tarv::sync::manager::testing
