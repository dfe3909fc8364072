// Runs the real tarv executable: one-shot commands to completion, and long-running ones
// (serve) in the background, reading their output as it comes. Every wait has a time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "test_support/build_paths.h"

extern char** environ;

namespace tarv::test {

struct Ran {
  int status = -1;  // exit status; -1 when killed at the time-out
  std::string out, err;
};

using Env = std::map<std::string, std::string>;

class TarvProcess {
 public:
  // Starts tarv (or `exe`) with `args`; `env` entries are added to (or replace) this
  // process's own.
  TarvProcess(const std::vector<std::string>& args, const Env& env, const std::string& cwd = {},
              const std::string& exe = ::tarv::test::tarv_exe()) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~TarvProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  TarvProcess(const TarvProcess&) = delete;
  TarvProcess& operator=(const TarvProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write_input(const std::string& text) {
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) close_input();
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads until standard output holds `text`, the streams close or the time-out passes. The
  // time-out only guards against a hang: a start under the sanitizers on a loaded machine can
  // take many seconds.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_text_.find(text) == std::string::npos) {
      if (!pump(deadline)) return out_text_.find(text) != std::string::npos;
    }
    return true;
  }

  // Closes standard input and waits for the end; kills the process at the time-out.
  Ran finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    close_input();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pump(deadline)) {
    }
    Ran ran;
    int st = 0;
    for (int i = 0; i < 2000 && !exited_; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;
      else if (std::chrono::steady_clock::now() >= deadline) break;
      else ::usleep(5000);
    }
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      exited_ = true;
    } else if (WIFEXITED(st)) {
      ran.status = WEXITSTATUS(st);
    }
    ran.out = out_text_;
    ran.err = err_text_;
    return ran;
  }

  const std::string& out_so_far() const { return out_text_; }
  const std::string& err_so_far() const { return err_text_; }

 private:
  // One poll round; false when both streams are closed or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 200))) < 0) return false;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string out_text_, err_text_;
};

// Runs tarv to its end with `input` on standard input.
inline Ran run_tarv(const std::vector<std::string>& args, const Env& env, const std::string& input = {},
                    const std::string& cwd = {}, const std::string& exe = ::tarv::test::tarv_exe()) {
  TarvProcess p(args, env, cwd, exe);
  if (!input.empty()) p.write_input(input);
  return p.finish();
}

}  // namespace tarv::test
