// One device's side of a space as a real process (tools/sync_node): a folder for the space
// and one for its data, spawned on 127.0.0.1, ready once it has written its address file.
// A restart keeps the port the node had, so peers that know its address reach it again.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

extern char** environ;

namespace tarv::test {

// Polls `done` every 50 ms until it holds or `limit` has passed; gives its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class SyncNode {
 public:
  // What the destructor does with a node still running: `stop` lets it shut down (so its
  // log is complete), `kill` ends it at once (a test that failed half-way does not wait).
  enum class AtEnd { stop, kill };

  std::filesystem::path base;
  std::filesystem::path space = base / "space";
  std::filesystem::path data = base / "data";
  std::filesystem::path addr_file = base / "addr";
  std::filesystem::path log = base / "node.log";
  std::string address;     // "ID@127.0.0.1:PORT", once started
  std::uint16_t port = 0;  // the port of the last start, asked for again by the next

  explicit SyncNode(std::filesystem::path b, AtEnd at_end = AtEnd::kill) : base(std::move(b)), at_end_(at_end) {
    std::filesystem::create_directories(space);
  }
  ~SyncNode() {
    if (at_end_ == AtEnd::stop) stop();
    kill_now();
  }
  SyncNode(const SyncNode&) = delete;
  SyncNode& operator=(const SyncNode&) = delete;

  static std::filesystem::path binary() {
    return ::tarv::test::binary_dir() / "tools/sync_node/tarv-sync-node";
  }

  // Spawns the node with `peers` ("ID@HOST:PORT") to dial and waits (at most 30 s) for its
  // address file. Call it under ASSERT_NO_FATAL_FAILURE where the test needs the node.
  void start(const std::vector<std::string>& peers = {}, const std::vector<std::string>& extra = {}) {
    using namespace std::chrono_literals;
    ASSERT_LE(pid_, 0) << "the node is already running";
    std::filesystem::remove(addr_file);
    std::vector<std::string> args{binary().string(), "--space", space.string(), "--data", data.string(), "--addr-file",
                                  addr_file.string(), "--log", log.string(), "--settle-ms", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (port != 0) {
      args.push_back("--port");
      args.push_back(std::to_string(port));
    }
    for (const auto& p : peers) {
      args.push_back("--peer");
      args.push_back(p);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // The node renames its address file into place whole; a node that dies first fails
    // the start at once instead of after the whole wait.
    const bool up = eventually([&] { return std::filesystem::exists(addr_file) || exited(); }, 30000ms);
    ASSERT_TRUE(up && running()) << "node did not start\n" << log_text();
    std::ifstream in(addr_file);
    std::string id, hostport;
    in >> id >> hostport;
    ASSERT_NE(hostport.rfind(':'), std::string::npos) << "bad address file: " << id << " " << hostport;
    address = id + "@" + hostport;
    port = static_cast<std::uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1)));
  }

  // SIGTERM, then at most 10 s for the process to end before it is killed.
  void stop() {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill_now();
  }
  // SIGKILL, as a crash would end it.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // The exit status once the process has ended by itself within `limit` (-1 for a signal);
  // none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    for (auto waited = 0ms; pid_ > 0 && waited < limit; waited += 20ms) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool running() const { return pid_ > 0; }

  void write(const std::string& rel, std::string_view text) const { write_file(space / rel, text); }
  std::string read(const std::string& rel) const { return read_file(space / rel); }
  std::string log_text() const { return read_file(log); }

 private:
  // True once a started process has ended by itself (it is reaped then).
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  AtEnd at_end_;
};

}  // namespace tarv::test
