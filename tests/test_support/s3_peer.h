// The S3-compatible test server of tests/interop/s3peer.mjs (s3rver behind a front that
// checks every request's SigV4 signature with @smithy/signature-v4), run as a child
// process on 127.0.0.1 for one test and stopped by it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "test_support/build_paths.h"

namespace tarv::test {

// Runs the server as a child joined by two pipes: its output carries one JSON line with the port
// at the start and one with the counts at the end, and the end of its input asks it to stop. The
// constructor blocks until the port line arrives, so `endpoint()` holds a real port once
// construction returns. `finish()` may be called once; it sets `stdin_` and `pid_` to -1 so that
// the destructor neither closes nor signals them again. Without `finish()` the destructor ends the
// child with SIGTERM.
class S3Peer {
 public:
  struct Stats {
    int requests = 0, verified = 0, refused = 0, unsigned_requests = 0;
  };

  S3Peer(const std::string& bucket, const std::string& access_key, const std::string& secret_key,
         const std::filesystem::path& data_dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = (::tarv::test::source_dir() / "tests/interop/s3peer.mjs").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its own copy of `in[1]`, or it would never see end of file on its
      // input.
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execlp("node", "node", script.c_str(), bucket.c_str(), access_key.c_str(), secret_key.c_str(),
             data_dir.c_str(), static_cast<char*>(nullptr));
      // Reached only when `execlp` fails; `_exit` skips the exit handlers and stdio buffers copied
      // from the parent.
      _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, a dead child would not show as end of file in
    // `read_line`.
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    auto first = read_line(std::chrono::seconds(30));
    port_ = nlohmann::json::parse(first).at("port").get<int>();
  }

  ~S3Peer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops the server and gives what its front saw.
  Stats finish() {
    close(stdin_);
    stdin_ = -1;
    auto j = nlohmann::json::parse(read_line(std::chrono::seconds(30)));
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return {j.at("requests").get<int>(), j.at("verified").get<int>(), j.at("refused").get<int>(),
            j.at("unsigned").get<int>()};
  }

 private:
  std::string read_line(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        // Bytes past the newline wait for the next call: "a\nb" gives "a" and keeps "b".
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the S3 test server did not answer in time");
      pollfd p{stdout_, POLLIN, 0};
      // A timeout or an interrupted wait returns to the deadline check, so `limit` covers the
      // whole line, not each read.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the S3 test server ended (is node with tests/interop installed?)");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
  std::string buffer_;
};

}  // namespace tarv::test
