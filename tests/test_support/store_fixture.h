// A loopback extension store process (tests/test_support/store_fixture.py) serving a
// folder of catalogue and package files on 127.0.0.1 at an ephemeral port.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

extern char** environ;

namespace tarv::test {

class StoreFixture {
 public:
  StoreFixture() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = (::tarv::test::source_dir() / "tests/test_support/store_fixture.py").string();
    std::string root = root_.path().string();
    // The system's interpreter starts fastest; a wrapper on PATH is the fall-back.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const char* argv[] = {python, script.c_str(), root.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, python, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start the store fixture");
    }
    std::string line;
    for (int i = 0; i < 64 && line.find('\n') == std::string::npos; ++i) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      char buffer[64];
      auto n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error("the store fixture printed no port");
    port_ = std::stoi(line);
  }
  ~StoreFixture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  // One process can stand for several stores: give each its own path prefix.
  std::string address(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }
  const std::filesystem::path& root() const { return root_.path(); }
  void put(const std::string& name, const std::string& content) const { write_file(root_.path() / name, content); }
  // Paths asked so far, one a line.
  std::string requests() const { return read_file(root_.path() / "requests.log"); }

 private:
  TempDir root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarv::test
