// The relay router against a local HTTP server: a burst of requests for one file becomes
// one POST after the quiet time, sealed under the sealing key and signed with the device's
// endpoint key, which the server checks with the sender's public key; a relay that never
// answers costs one bounded POST, not the router.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <thread>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/relay_router.h"
#include "sync/manager/service.h"
#include "workspace/workspace_config.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::manager {
namespace {

using namespace std::chrono_literals;

// block_on for results whose value has no default.
template <class T>
T block(async::Runtime& rt, asio::awaitable<T> op) {
  // T may lack a default constructor, but an optional of it has one, and that is the type block_on
  // then handles. The wrapper's only co_return fills the optional, so it can be dereferenced once
  // block_on has returned.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    auto v = co_await std::move(inner);
    co_return std::optional<T>(std::move(v));
  };
  auto r = rt.block_on(wrapped(std::move(op)));
  return std::move(*r);
}

// One request as the server received it. The time is taken after the body has been read, and the
// burst test compares it with the time of its last command.
struct Post {
  std::map<std::string, std::string> headers;
  std::string target;
  std::vector<std::uint8_t> body;
  std::chrono::steady_clock::time_point at;
};

// One thread, one connection at a time; `answer` false: read the request, never reply.
class HttpServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor returns, so url() is valid at once and an early client simply queues. The thread
  // starts in the constructor body, after all members exist, because serve() uses the mutex and
  // the list declared below thread_.
  explicit HttpServer(bool answer) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), answer_(answer) {
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    // The flag is set before the wake-up connection, so that the accept it releases sees it and
    // returns. The acceptor is closed only after the join, since serve() uses it until then. If
    // the thread is in its 2s sleep, the join waits for that to end.
    stop_ = true;
    // A blocking accept does not see the acceptor close: wake it with a connection.
    asio::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket poke(io);
    poke.connect(acceptor_.local_endpoint(), ec);
    poke.close(ec);
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Gives a copy taken under the lock, so tests can poll while the server thread is still adding.
  // A copy does not grow, so each poll has to call this again.
  std::vector<Post> posts() {
    std::lock_guard l(mu_);
    return posts_;
  }

 private:
  void serve() {
    for (int n = 0; n < 100 && !stop_; ++n) {
      asio::ip::tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      asio::streambuf buf;
      asio::read_until(socket, buf, "\r\n\r\n", ec);
      if (ec) continue;
      // read_until stops once the blank line is in the buffer, but may have read past it. Whatever
      // follows the four delimiter bytes is already the start of the body, so it is kept in rest
      // and the loop below reads only what is still missing.
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const auto end = head.find("\r\n\r\n");
      std::string rest = head.substr(end + 4);
      head.resize(end);
      Post post;
      std::istringstream lines(head);
      std::string line;
      std::getline(lines, line);
      // Takes what stands between the first and the last space. For "POST /relay/blob HTTP/1.1"
      // these are at 4 and 16, so it is 11 characters from position 5: "/relay/blob".
      post.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      while (std::getline(lines, line)) {
        // getline splits at the newline and leaves the carriage return on the line. The last
        // header has none, because head was cut just before the final delimiter, hence the test.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        post.headers[line.substr(0, colon)] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      const std::size_t length = std::stoul(post.headers["Content-Length"]);
      std::vector<char> body(rest.begin(), rest.end());
      // One read may return only part of the body, so this goes on until Content-Length is
      // reached. If the connection fails first, the shorter body is still recorded.
      while (body.size() < length) {
        char chunk[4096];
        const std::size_t got = socket.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        body.insert(body.end(), chunk, chunk + got);
      }
      post.body.assign(body.begin(), body.end());
      post.at = std::chrono::steady_clock::now();
      {
        // The post is stored before the reply goes out, so a client that has seen the 200 can rely
        // on it being in the list. The lock covers only this block; held across the sleep below,
        // it would stall posts() for two seconds.
        std::lock_guard l(mu_);
        posts_.push_back(std::move(post));
      }
      if (!answer_) {
        std::this_thread::sleep_for(2s);  // the client gives up first
        continue;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(reply), ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bool answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Post> posts_;
};

// Runs one router on its own runtime with a real document actor behind it. The tests act through
// the command channel and watch the server, the log and the ended flag.
struct RouterRun {
  async::Runtime runtime{2};
  test::TempDir dir;
  watcher::SharedActorRegistry registry = std::make_shared<watcher::ActorRegistry>();
  std::optional<watcher::RequestSender> document;
  std::optional<RelayCommandSender> commands;
  std::shared_ptr<RelayRouter> router;
  std::atomic<bool> ended{false};

  RouterRun(const std::string& url, RelaySettings settings, std::vector<quic::EndpointId> recipients)
  {
    // The file is written before the actor is spawned on it, so the actor has content to start
    // from.
    const auto file = dir.path() / "notes.md";
    test::write_file(file, "hello relay\n");
    auto spawned = block(runtime, watcher::spawn_crdt_actor(std::nullopt, *registry, "notes.md", file.string()));
    if (!spawned) throw std::runtime_error(spawned.error());
    document = spawned->sender;
    router = std::make_shared<RelayRouter>(
        RelayRouter{"space-r", url, std::move(recipients), quic::SecretKey::generate(), settings});
    // The sender is kept in an optional so that a test can drop it. That closes the channel, which
    // is how the router is told to end.
    auto [tx, rx] = async::bounded<RelayRouterCommand>(kRelayChannelCapacity);
    commands.emplace(std::move(tx));
    // The coroutine holds its own shared pointer to the router, so the router lives as long as
    // run() does. As it is detached, nobody awaits it; the ended flag, set after run() returns, is
    // the only sign that it has finished.
    asio::co_spawn(runtime.executor(),
                   [](std::shared_ptr<RelayRouter> r, RelayCommandReceiver rx, std::atomic<bool>* ended) -> asio::awaitable<void> {
                     auto run = r->run(std::move(rx));
                     co_await std::move(run);
                     *ended = true;
                   }(router, std::move(rx), &ended),
                   asio::detached);
  }
  // Blocks until the command is in the channel, not until anything has been posted.
  void backup() { (void)runtime.block_on(commands->send(RelayRouterCommand{RelayBackup{"notes.md", *document}})); }
};

TEST(RelayRouter, PlaintextAndBodyLayout) {
  // The plaintext is the length of the name as four big-endian bytes, then the name, then the
  // document bytes. For "a" and two bytes that makes 4 + 1 + 2 = 7.
  const auto plain = relay_plaintext("a", {0x10, 0x20});
  EXPECT_EQ(plain, (std::vector<std::uint8_t>{0, 0, 0, 1, 'a', 0x10, 0x20}));
  const SealingKey key = default_sealing_key();
  auto body = seal_backup(key, plain);
  ASSERT_TRUE(body);
  // Sealing adds 40 bytes to the plaintext: 7 + 40 = 47. A change in this number means the body
  // layout has changed for whoever opens it.
  EXPECT_EQ(body->size(), 47u);
  auto opened = open_backup(key, *body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  SealingKey other = key;
  // A key that differs in a single bit must make opening fail outright, not yield wrong bytes.
  other[0] ^= 1;
  EXPECT_FALSE(open_backup(other, *body));
  // The tests that post set a shorter quiet time of their own, so the default is pinned here.
  EXPECT_EQ(RelaySettings{}.quiet, 3s);
  EXPECT_EQ(RelaySettings{}.tick, 100ms);
}

TEST(RelayRouter, SealingKeyIsASettingWithTheBuiltInDefault) {
  const SealingKey builtin = default_sealing_key();
  EXPECT_EQ(default_sealing_key(), builtin) << "every device derives the same default";
  struct Case {
    const char* value;
    bool taken;
  };
  // Only a value of 64 hex digits, which is 32 bytes, is taken; the accepted one runs from 0x01 to
  // 0x20, which the checks on bytes 0 and 31 rely on. "0102" is proper hex but only two bytes
  // long, so it falls back to the built-in key like the text that is not hex.
  const std::vector<Case> cases = {
      {"", false},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", true},
      {"not hex at all", false},
      {"0102", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TARV_RELAY_SEALING_KEY", c.value, 1);
    log::Capture capture;
    const RelaySettings s = RelaySettings::from_environment();
    if (c.taken) {
      EXPECT_EQ(s.sealing_key[0], 1);
      EXPECT_EQ(s.sealing_key[31], 0x20);
    } else {
      EXPECT_EQ(s.sealing_key, builtin);
    }
    // The configured value must not turn up in any log message, whether it was accepted or
    // rejected. An empty search string would be found in every message, so that case looks for a
    // control character instead.
    for (const auto& r : capture.records()) EXPECT_EQ(r.message.find(c.value[0] ? c.value : "\x01"), std::string::npos);
  }
  // The environment belongs to the whole process, so the variable is removed to keep it from
  // reaching tests that run later.
  unsetenv("TARV_RELAY_SEALING_KEY");
}

TEST(RelayRouter, ABurstBecomesOneSignedSealedPostAfterTheQuietTime) {
  HttpServer server(true);
  RelaySettings settings;
  settings.quiet = 1s;
  const auto recipient = quic::SecretKey::generate().public_key();
  RouterRun run(server.url(), settings, {recipient});
  log::Capture capture;
  for (int i = 0; i < 10; ++i) run.backup();
  // Taken after the tenth send has returned, by which time the router may already have received
  // the command. The check below therefore asks for 900ms instead of the full quiet time of 1s.
  const auto last = std::chrono::steady_clock::now();
  // Polls for up to 100 × 50ms = 5s, well beyond the quiet time, and goes on as soon as the first
  // post is there.
  for (int i = 0; i < 100 && server.posts().empty(); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);  // room for a second POST, which must not come
  const auto posts = server.posts();
  ASSERT_EQ(posts.size(), 1u);
  const Post& p = posts.front();
  EXPECT_GE(p.at - last, 900ms) << "posted before the quiet time";
  EXPECT_EQ(p.target, "/relay/blob");
  EXPECT_EQ(p.headers.at("X-Space-Id"), "space-r");
  EXPECT_EQ(p.headers.at("X-Recipient"), base64(recipient.bytes().data(), 32));
  // The server checks the signature with the sender's public key.
  auto signature = base64_decode(p.headers.at("X-Signature"));
  ASSERT_TRUE(signature && signature->size() == 64);
  std::array<std::uint8_t, 64> sig{};
  std::copy(signature->begin(), signature->end(), sig.begin());
  // The signature is checked against the timestamp and the body together. The two checks after it
  // show that it depends on the sender's key and on the content: another key fails, and so does a
  // body whose last bit is flipped.
  EXPECT_TRUE(verify_backup(run.router->signing_key.public_key(), p.headers.at("X-Timestamp"), p.body, sig));
  EXPECT_FALSE(verify_backup(quic::SecretKey::generate().public_key(), p.headers.at("X-Timestamp"), p.body, sig));
  auto tampered = p.body;
  tampered.back() ^= 1;
  EXPECT_FALSE(verify_backup(run.router->signing_key.public_key(), p.headers.at("X-Timestamp"), tampered, sig));
  auto opened = open_backup(default_sealing_key(), p.body);
  ASSERT_TRUE(opened);
  // The header is 4 length bytes plus the 8 characters of "notes.md", 12 in all. Asking for more
  // than 12 makes sure that some document content follows.
  ASSERT_GT(opened->size(), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->begin() + 12),
            (std::vector<std::uint8_t>{0, 0, 0, 8, 'n', 'o', 't', 'e', 's', '.', 'm', 'd'}));
  bool logged = false;
  for (const auto& r : capture.records()) logged |= r.message == "[RELAY] Successfully secured offline backup for notes.md";
  EXPECT_TRUE(logged);
}

TEST(RelayRouter, AHangingRelayCostsOneBoundedPost) {
  HttpServer server(false);
  RelaySettings settings;
  settings.quiet = 200ms;
  // Quiet time and timeout together come to about 700ms, while the server holds the connection for
  // 2s. The failure therefore comes from the router's own limit and not from the server closing
  // the socket.
  settings.total_timeout = 500ms;
  RouterRun run(server.url(), settings, {quic::SecretKey::generate().public_key()});
  log::Capture capture;
  run.backup();
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    std::this_thread::sleep_for(50ms);
    // Only the start of the message is compared, because the error text after it can vary.
    for (const auto& r : capture.records()) failed |= r.message.starts_with("[RELAY] Network failure to relay: ");
  }
  EXPECT_TRUE(failed);
  // The router still takes commands and ends when its channel closes.
  run.commands.reset();
  for (int i = 0; i < 100 && !run.ended; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(run.ended);
}

TEST(RelayRouter, WithoutRecipientsNothingIsPosted) {
  HttpServer server(true);
  RelaySettings settings;
  settings.quiet = 200ms;
  RouterRun run(server.url(), settings, {});
  run.backup();
  // Four times the quiet time, so a post that was going to be made would have arrived by now.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(server.posts().empty());
}

// The running manager fills the recipients itself: a backup is posted for each member of
// the space that this device trusts (not for a member it does not trust, nor for a trusted
// device outside the space), signed with the device's endpoint key; a pairing made later
// counts from the next backup on.
TEST(RelayRouter, TheManagerPostsForTheTrustedMembersOfTheSpace) {
  HttpServer server(true);
  async::Runtime runtime{2};
  test::TempDir dir;
  const auto space = dir.path() / "space";
  std::filesystem::create_directories(space / ".tarv");
  test::write_file(space / "notes.md", "hello relay\n");
  // Three ids cover the cases: member is in the space and trusted from the start, later is in the
  // space but trusted only halfway through, and outsider is trusted but not in the space.
  const std::string member = quic::SecretKey::generate().public_key().to_string();
  const std::string later = quic::SecretKey::generate().public_key().to_string();
  const std::string outsider = quic::SecretKey::generate().public_key().to_string();
  workspace::WorkspaceConfig config;
  config.id = "space-relay";
  config.name = "Relay";
  config.sync = workspace::SyncConfig{true, member, "0", {member, later}, {}};
  ASSERT_TRUE(config.save(space));

  StartOptions o;
  o.space_id = config.id;
  o.space_name = config.name;
  o.space_path = space;
  o.device_name = "relay-dev";
  o.data_dir = dir.path() / "data";
  std::filesystem::create_directories(o.data_dir);
  o.executor = runtime.executor();
  o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  o.discovery = StartOptions::Discovery::Static;
  o.relay_url = server.url();
  o.relay.quiet = 300ms;
  o.settle_window = 50ms;
  auto started = block(runtime, SyncManager::start(std::move(o)));
  ASSERT_TRUE(started) << started.error();
  auto manager = *started;
  // Trust is added to the running manager's state, after start. later is left out on purpose,
  // although the space already lists it.
  runtime.block_on(manager->state()->trusted.with([&](auto& s) {
    s.insert(member);
    s.insert(outsider);
  }));
  auto commands = manager->relay_commands();
  ASSERT_TRUE(commands);
  // Fetches the sender of the actor the manager itself runs for the file, so the backup covers the
  // manager's own document. The registry lock is held in map until the sender has been looked up.
  auto document = runtime.block_on([](SharedManager m) -> asio::awaitable<std::optional<watcher::RequestSender>> {
    auto lock = m->actors->lock();
    auto map = co_await std::move(lock);
    co_return watcher::ActorRegistry::sender_of(map.map(), "notes.md");
  }(manager->state()));
  ASSERT_TRUE(document) << "the space's file has its actor";
  // total counts all posts since the server started, not just those of this backup. The wait ends
  // when that many have arrived, and the whole list is returned.
  auto backup_and_wait = [&](std::size_t total) {
    (void)runtime.block_on(commands->send(RelayRouterCommand{RelayBackup{"notes.md", *document}}));
    for (int i = 0; i < 100 && server.posts().size() < total; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);  // room for a POST too many
    return server.posts();
  };
  // Starts at from in order to skip the posts of earlier backups. A set hides duplicates, so the
  // callers check the exact number of posts first.
  auto recipients_of = [](const std::vector<Post>& posts, std::size_t from) {
    std::set<std::string> out;
    for (std::size_t i = from; i < posts.size(); ++i) out.insert(posts[i].headers.at("X-Recipient"));
    return out;
  };
  // Ids are handled as text here, but the header carries the base64 of the 32 raw key bytes, so
  // the id has to be parsed before it can be compared.
  auto b64 = [](const std::string& id) { return base64(quic::EndpointId::parse(id)->bytes().data(), 32); };

  const auto first = backup_and_wait(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(recipients_of(first, 0), std::set<std::string>{b64(member)});
  const Post& p = first.front();
  EXPECT_EQ(p.headers.at("X-Space-Id"), "space-relay");
  auto signature = base64_decode(p.headers.at("X-Signature"));
  ASSERT_TRUE(signature && signature->size() == 64);
  std::array<std::uint8_t, 64> sig{};
  std::copy(signature->begin(), signature->end(), sig.begin());
  // The server knows the sender by its endpoint id, the key its peers pair with.
  const auto sender_key = quic::EndpointId::parse(manager->endpoint_id());
  ASSERT_TRUE(sender_key);
  EXPECT_TRUE(verify_backup(*sender_key, p.headers.at("X-Timestamp"), p.body, sig));
  EXPECT_TRUE(open_backup(default_sealing_key(), p.body));

  // later is already a member of the space, so trust is the only thing it lacked. The second
  // backup then makes two posts, which with the first gives 3, and the recipients are read from
  // index 1 on.
  runtime.block_on(manager->state()->trusted.with([&](auto& s) { s.insert(later); }));
  const auto second = backup_and_wait(3);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(recipients_of(second, 1), (std::set<std::string>{b64(member), b64(later)}));

  (void)runtime.block_on(manager->stop());
  EXPECT_FALSE(manager->relay_commands()) << "a stopped manager takes no backups";
}

}  // namespace
}  // namespace tarv::sync::manager
