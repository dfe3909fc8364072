// Network namespaces joined by veth pairs, made by a test for itself and deleted again, so
// that multicast never touches the host's own interfaces. Addresses come from the
// documentation ranges (192.0.2.0/24, 198.51.100.0/24). Needs root; tests skip with a clear
// message where `ip netns` is not permitted.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarv::test {

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A socket that holds port 5353 without sharing it; -1 when the port is held already.
inline int hold_mdns_port(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5353);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Why namespaces cannot be made here, or nothing when they can.
inline std::optional<std::string> netns_unavailable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    const std::string probe = "tarvchk" + std::to_string(::getpid());
    if (!sh("ip netns add " + probe)) return "ip netns is not permitted here (needs root and iproute2)";
    sh("ip netns del " + probe);
    return std::nullopt;
  }();
  return why;
}

// Deletes the namespaces of earlier runs that were killed before their destructor ran: they
// are named "tarv", the pid of their maker and "n" plus a number, and that pid is gone.
inline void remove_leftover_namespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    const std::size_t n = name.find('n', 4);
    if (!name.starts_with("tarv") || n == std::string::npos || n == 4) continue;
    const std::string pid_text = name.substr(4, n - 4);
    if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) sh("ip netns del " + name);
  }
}

// A set of namespaces with veth links between them; everything goes in the destructor.
class Network {
 public:
  Network() : tag_(std::to_string(::getpid())) { remove_leftover_namespaces(); }
  ~Network() {
    for (const auto& n : namespaces_) sh("ip netns del " + n);
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // A new namespace with its loopback up; returns its name.
  std::string add_namespace() {
    const std::string name = "tarv" + tag_ + "n" + std::to_string(namespaces_.size());
    if (!sh("ip netns add " + name)) throw std::runtime_error("cannot add namespace " + name);
    namespaces_.push_back(name);
    sh("ip -n " + name + " link set lo up");
    // No duplicate address detection: IPv6 link-local addresses are usable at once.
    sh("ip netns exec " + name + " sysctl -w net.ipv6.conf.default.accept_dad=0");
    sh("ip netns exec " + name + " sysctl -w net.ipv6.conf.all.accept_dad=0");
    return name;
  }

  // A veth pair between `a` and `b` with the given /24 addresses, both ends up. The first
  // link of a namespace also carries its default route (the wildcard multicast socket
  // joins through it).
  void link(const std::string& a, const std::string& addr_a, const std::string& b, const std::string& addr_b) {
    const std::string va = "tv" + tag_ + "l" + std::to_string(links_) + "a";
    const std::string vb = "tv" + tag_ + "l" + std::to_string(links_) + "b";
    ++links_;
    if (!sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b))
      throw std::runtime_error("cannot add veth " + va);
    for (const auto& [ns, dev, addr] : {std::tuple{a, va, addr_a}, std::tuple{b, vb, addr_b}}) {
      sh("ip -n " + ns + " addr add " + addr + "/24 dev " + dev);
      sh("ip -n " + ns + " link set " + dev + " up");
      sh("ip -n " + ns + " route add default dev " + dev);  // fails harmlessly when one exists
    }
  }

 private:
  std::string tag_;
  std::vector<std::string> namespaces_;
  int links_ = 0;
};

// Moves the calling thread into a namespace for its lifetime: sockets made meanwhile
// belong to that namespace for good.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (self_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      if (target >= 0) ::close(target);
      throw std::runtime_error("cannot enter namespace " + name);
    }
    ::close(target);
  }
  ~InNamespace() {
    ::setns(self_, CLONE_NEWNET);
    ::close(self_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int self_ = -1;
};

// A program run inside a namespace with its standard output read line by line.
class NsProcess {
 public:
  NsProcess(const std::string& ns, std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    // Built before the fork: the child of a threaded process must not allocate, or it can
    // hang on an allocator lock that another thread held at the fork and never exec.
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~NsProcess() {
    terminate();
    wait();
    if (fd_ >= 0) ::close(fd_);
  }
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  void terminate() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
  }
  // The exit status, waiting at most 10 s (then killed).
  int wait() {
    if (pid_ <= 0 || exited_) return status_;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return status_;
      }
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    exited_ = true;
    return status_;
  }

  // The next line for which `match` holds, within `limit`; every line read is kept.
  std::optional<std::string> line_matching(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (next_ < lines_.size()) {
        const auto& l = lines_[next_++];
        if (match(l)) return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return std::nullopt;
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool read_some(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (auto pos = partial_.find('\n'); pos != std::string::npos; pos = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, pos));
      partial_.erase(0, pos + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

}  // namespace tarv::test
