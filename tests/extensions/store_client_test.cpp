// The store client against real loopback store processes (tests/test_support/store_fixture.py).
#include "extensions/store_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <sstream>

#include "extensions/installer.h"
#include "test_support/store_fixture.h"
#include "test_support/temp_dir.h"
#include "test_support/zip_writer.h"

namespace tarv::extensions::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into old_ before the change, because the pointer from getenv may no
  // longer be valid once setenv or unsetenv has run. A null value removes the variable, which
  // differs from setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The pieces are joined without escaping, so id and url must not hold quotes or backslashes. extra
// goes in behind the closing quote of download_url and therefore has to begin with a comma.
std::string entry_json(const std::string& id, const std::string& url, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"Name )" + id + R"(","description":"d","version":"1.0.0","download_url":")" +
         url + "\"" + extra + "}";
}

TEST(StoreAddress, Validation) {
  struct Case {
    std::string text;
    std::string result;  // the address, or the refusal
  };
  std::vector<Case> cases = {
      {"ftp://x", "\"ftp://x\" is not an http or https address"},
      {"HTTP://127.0.0.1", "\"HTTP://127.0.0.1\" is not an http or https address"},
      {"localhost:8080/", "http://localhost:8080"},
      {"  http://127.0.0.1:3000//  ", "http://127.0.0.1:3000"},
      {"http://", "\"http://\" has no host to ask"},
      {"http:///x", "\"http:///x\" has no host to ask"},
      {"http://:80", "\"http://:80\" has no host to ask"},
      {"http://127.0.0.1 /x", "\"http://127.0.0.1 /x\" has no host to ask"},
      {" \t ", "A Store address cannot be empty"},
      {"https://store.example.org/", "https://store.example.org"},
      {"http://[::1]:9/api", "http://[::1]:9/api"},
      {"http://store.example.org", "\"http://store.example.org\" is not on this machine, so it must be an https address"},
      {"http://127.evil.example", "\"http://127.evil.example\" is not on this machine, so it must be an https address"},
  };
  for (const auto& c : cases) {
    auto got = validate_store_address(c.text);
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.text;
  }
}

TEST(StoreAddress, CandidatesAskTheLoopbackStoreOnlyWhenConfigured) {
  test::TempDir tmp;
  {
    ScopedEnv env("TARV_API_URL", nullptr);
    EXPECT_EQ(store_candidates(tmp.path()).value(), std::vector<std::string>{std::string(kPublicStore)});
    // An unusable address in the file is passed over and the public Store remains, whereas the
    // same kind of address in the variable is an error, as the last block shows.
    test::write_file(tmp.path() / ".tarv-store-address", "ftp://bad\n");
    EXPECT_EQ(store_candidates(tmp.path()).value(), std::vector<std::string>{std::string(kPublicStore)});
    test::write_file(tmp.path() / ".tarv-store-address", "127.0.0.1:3000\n");
    EXPECT_EQ(store_candidates(tmp.path()).value(),
              (std::vector<std::string>{"http://127.0.0.1:3000", std::string(kPublicStore)}));
  }
  {
    // The address file from the block above is still in place, so a single candidate here shows
    // that the variable replaces both the file and the public Store.
    ScopedEnv env("TARV_API_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(store_candidates(tmp.path()).value(), std::vector<std::string>{"http://127.0.0.1:9"});
  }
  {
    ScopedEnv env("TARV_API_URL", "ftp://x");
    EXPECT_EQ(store_candidates(tmp.path()).error(), "\"ftp://x\" is not an http or https address");
  }
}

TEST(StoreAddress, DownloadUrls) {
  EXPECT_EQ(resolve_download_url("http://h:3000", "/pkg/x.tre"), "http://h:3000/pkg/x.tre");
  EXPECT_EQ(resolve_download_url("http://h:3000/", "pkg/x.tre"), "http://h:3000/pkg/x.tre");
  EXPECT_EQ(resolve_download_url("http://h:3000", "https://cdn.example/x.tre"), "https://cdn.example/x.tre");
}

TEST(StoreVersions, Comparison) {
  struct Case {
    std::string installed, offered;
    bool newer;
  };
  // Parts compare as numbers, so 1.10 is above 1.9 although it sorts lower as text. With equal
  // leading parts the longer version wins, so 1.2.0 is newer than 1.2. Offers with a leading v, a
  // build suffix or a number too large for 64 bits give no update, and neither does an installed
  // version with an empty part such as 1..0.
  std::vector<Case> cases = {
      {"1.2", "1.2.0", true},   {"1.2.0", "1.2", false},      {"1.9", "1.10", true},
      {"2.0.0", "2.0.0-beta", false}, {"1.0.0", "v2.0.0", false}, {"1.0.0", "1.0.0+build", false},
      {"1..0", "2.0", false},   {"1.0", "99999999999999999999", false}, {"1.0.1", "1.0.0", false},
  };
  for (const auto& c : cases) {
    StoreEntry e;
    e.id = "x";
    e.version = c.offered;
    EXPECT_EQ(store_version_is_newer({{"x", c.installed}}, e), c.newer) << c.installed << " -> " << c.offered;
    EXPECT_FALSE(store_version_is_newer({{"y", c.installed}}, e));
  }
}

TEST(StoreCatalogue, ReadAndWrite) {
  auto parsed = parse_catalogue(" [" + entry_json("a", "/a.tre") + "," +
                                entry_json("b", "/b.tre", R"(,"rating":4,"tags":["t"],"sha256":"AB","extra":1)") + "]\n");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  const auto& a = (*parsed)[0];
  EXPECT_EQ(a.downloads, 0u);
  EXPECT_EQ(a.rating, 0.0f);
  EXPECT_TRUE(a.tags.empty());
  // The field order is fixed, which a text comparison relies on. The absent category and iconUrl
  // become null, the unknown extra is gone, the whole rating 4 reads 4.0, and the fingerprint
  // keeps its capitals.
  EXPECT_EQ(json::to_compact(entry_to_json((*parsed)[1])),
            R"({"id":"b","name":"Name b","description":"d","version":"1.0.0","downloads":0,"rating":4.0,)"
            R"("download_url":"/b.tre","category":null,"iconUrl":null,"tags":["t"],"sha256":"AB"})");
  StoreEntry odd = a;
  // 4.1f is really about 4.0999999; widening it to double before printing would give
  // 4.099999904632568, so the writer has to use the shortest text that reads back as the same
  // float.
  odd.rating = 4.1f;
  EXPECT_NE(json::to_compact(entry_to_json(odd)).find(R"("rating":4.1,)"), std::string::npos);
  odd.rating = std::nanf("");
  EXPECT_NE(json::to_compact(entry_to_json(odd)).find(R"("rating":null,)"), std::string::npos);
  EXPECT_EQ(rating_text(4.5f), "4.5");
  EXPECT_EQ(rating_text(4.0f), "4");
  EXPECT_EQ(parse_catalogue("[" + entry_json("a", "/a.tre", R"(,"downloads":-1)") + "]").error(),
            "invalid type: integer, expected u32 for `downloads`");
  EXPECT_EQ(parse_catalogue(R"([{"id":"a","name":"n","description":"d","version":"1"}])").error(),
            "missing field `download_url`");
}

TEST(StoreFetch, EachFailingCandidateGivesItsReason) {
  test::StoreFixture store;
  // Each prefix acts as a separate Store: it is part of the candidate address, and the client adds
  // /api/v1/extensions. /missing has no route at all and so gives the 404.
  store.put("routes.json",
            R"({"/html/api/v1/extensions":{"body":"<html>hi</html>","type":"text/html"},)"
            R"("/no-url/api/v1/extensions":{"body":"[{\"id\":\"a\",\"name\":\"n\",\"description\":\"d\",\"version\":\"1\"}]"}})");
  HttpClient client;
  auto html = store.address("/html"), missing = store.address("/missing"), no_url = store.address("/no-url");
  auto got = fetch_store_entries(client, {html, missing, no_url});
  ASSERT_FALSE(got);
  // Reasons appear in the order of the candidates. The first is taken from parse_catalogue itself,
  // so the test does not depend on the JSON parser's wording.
  EXPECT_EQ(got.error(), "No Store answered (" + html + ": " + parse_catalogue("<html>hi</html>").error() + "; " +
                             missing + ": HTTP 404 Not Found; " + no_url + ": missing field `download_url`)");
  EXPECT_EQ(status_text(299), "HTTP 299 <unknown status code>");
  // A store beyond this machine is not asked over plain HTTP.
  got = fetch_store_entries(client, {"http://192.0.2.1"});
  EXPECT_EQ(got.error(), "No Store answered (http://192.0.2.1: http://192.0.2.1 is not on this machine, so it must be an https address)");
}

TEST(StoreFetch, HangingFirstCandidateFallsBackAfterFourSeconds) {
  test::StoreFixture store;
  // The route's body must be a JSON string, so the catalogue text is wrapped in a Json value and
  // printed, which escapes its inner quotes. The slow Store would answer with a valid empty list
  // after 6 seconds, so only the client's own time limit can make it lose.
  store.put("routes.json", R"({"/slow/api/v1/extensions":{"body":"[]","delay":6},"/good/api/v1/extensions":{"body":)" +
                               json::to_compact(json::Json("[" + entry_json("a", "/a.tre") + "]")) + "}}");
  auto slow = store.address("/slow"), good = store.address("/good");
  HttpClient client;
  auto start = std::chrono::steady_clock::now();
  auto got = fetch_store_entries(client, {slow, good});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->address, good);
  ASSERT_EQ(got->entries.size(), 1u);
  EXPECT_EQ(got->entries[0].id, "a");
  // The lower bound sits 100 ms under the four-second limit to leave room for timing differences;
  // the upper one lies below the slow Store's 6 seconds, so waiting for its answer would fail.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 5900ms);
  EXPECT_EQ(resolve_download_url(got->address, got->entries[0].download_url), good + "/a.tre");
}

class StoreDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmpdir());
    package_ = test::make_zip({{"manifest.json", R"({"id":"demo","version":"1.0.0"})"}, {"a.txt", "A"}});
    store_.put("demo.tre", package_);
  }
  fs::path tmpdir() const { return tmp_.path() / "tmp"; }
  fs::path ext() const { return tmp_.path() / "extensions"; }

  StoreEntry entry(std::optional<std::string> sha, std::string id = "demo") const {
    StoreEntry e;
    e.id = std::move(id);
    e.name = "Demo";
    e.version = "1.0.0";
    e.download_url = "/demo.tre";
    e.sha256 = std::move(sha);
    return e;
  }

  // Installs through the real installer and records what it saw of the file.
  Status run(const StoreEntry& e, const DownloadOptions& options = {}) {
    // The sink runs while the download still exists, so it can check that other users could
    // neither read the file (0600) nor enter its folder (0700), and that the folder lies directly
    // in TMPDIR. install_archive gets a descriptor, not the path.
    InstallSink sink = [&](const std::string& path) -> Status {
      struct stat file{}, folder{};
      EXPECT_EQ(::lstat(path.c_str(), &file), 0);
      EXPECT_EQ(::lstat(fs::path(path).parent_path().c_str(), &folder), 0);
      EXPECT_EQ(file.st_mode & 0777, 0600u);
      EXPECT_EQ(folder.st_mode & 0777, 0700u);
      EXPECT_EQ(fs::path(path).parent_path().parent_path(), tmpdir());
      ++installs_;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      auto id = install_archive(fd, ext());
      if (!id) return fail("Command error: " + id.error());
      return {};
    };
    out_.str("");
    return install_from_store(client_, e, store_.address(), sink, OutputMode::Text, out_, options);
  }
  bool tmp_empty() const { return fs::is_empty(tmpdir()); }

  test::TempDir tmp_;
  // Members are destroyed in reverse order, so TMPDIR gets its old value back before tmp_ removes
  // the folder it pointed to. The tests set TMPDIR themselves; the null here only saves and clears
  // the old value.
  ScopedEnv env_{"TMPDIR", nullptr};
  test::StoreFixture store_;
  HttpClient client_;
  std::string package_;
  std::ostringstream out_;
  int installs_ = 0;
};

TEST_F(StoreDownload, FingerprintOutcomes) {
  ::setenv("TMPDIR", tmpdir().c_str(), 1);
  auto sha = sha256_hex(package_);
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string mismatch = "the package for demo does not match the Store's fingerprint; nothing was installed";
  struct Case {
    std::string label;
    StoreEntry entry;
    DownloadOptions options;
    std::string error;  // empty: installed
  };
  // An empty fingerprint counts as a mismatch, not as an absent one, which has its own refusal and
  // can be allowed by option. The climbing id comes with the right fingerprint, so the id alone is
  // what stops it. Case and surrounding whitespace in a fingerprint do not matter.
  std::vector<Case> cases = {
      {"empty", entry(""), {}, mismatch},
      {"other", entry(std::string(64, 'a')), {}, mismatch},
      {"absent", entry(std::nullopt), {},
       "the Store gives no fingerprint for demo, so it cannot be checked; nothing was installed (set "
       "TARV_ALLOW_UNVERIFIED_EXTENSIONS=1 to install it anyway)"},
      {"climbing id", entry(sha, "../x"), {},
       "Invalid extension id \"../x\": an id may hold only letters, digits, '-' and '_'"},
      {"upper case", entry(" " + upper + "\n"), {}, ""},
      {"absent but allowed", entry(std::nullopt), {.allow_unverified = true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A package left by an earlier case would hide an install that did nothing, and the refused
    // cases need the folder to be absent.
    fs::remove_all(ext());
    installs_ = 0;
    auto got = run(c.entry, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(installs_, 1);
      EXPECT_EQ(test::read_file(ext() / "demo" / "a.txt"), "A");
      EXPECT_EQ(out_.str(), "Downloading 'Demo' (v1.0.0) from " + store_.address() +
                                "...\nInstalling...\nSuccessfully installed 'Demo' v1.0.0!\n");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(installs_, 0);
      EXPECT_FALSE(fs::exists(ext()));
    }
    EXPECT_TRUE(tmp_empty());
    // Where the id ../x would land if it were joined to the extensions folder:
    // tmp_/extensions/../x is tmp_/x.
    EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  }
}

TEST_F(StoreDownload, FailedDownloadsAndMissingTransport) {
  ::setenv("TMPDIR", tmpdir().c_str(), 1);
  auto e = entry(sha256_hex(package_));
  e.download_url = "/nosuch.tre";
  EXPECT_EQ(run(e).error(), "could not download Demo: HTTP 404 Not Found");
  e.download_url = "http://192.0.2.1/demo.tre";
  EXPECT_EQ(run(e).error(), "could not download Demo: http://192.0.2.1/demo.tre is not on this machine, so it must be an https address");
  e.download_url = "/demo.tre";
  std::ostringstream out;
  EXPECT_EQ(install_from_store(client_, e, store_.address(), {}, OutputMode::Json, out).error(),
            "Transport layer not provided. Cannot install extension.");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(tmp_empty());
  EXPECT_FALSE(fs::exists(ext()));
}

TEST(InstalledExtensions, ListAndVersions) {
  test::TempDir tmp;
  auto dir = tmp.path();
  test::write_file(dir / "b" / "manifest.json", R"({"version":"1.2"})");
  test::write_file(dir / "a" / "manifest.json", R"({"version":3})");
  test::write_file(dir / ".installing-x" / "manifest.json", R"({"version":"1"})");
  test::write_file(dir / "file", "");
  test::write_file(tmp.path() / "elsewhere" / "manifest.json", R"({"version":"9"})");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir / "c");
  // dir is the temporary folder itself, so elsewhere is listed both under its own name and through
  // the link c. The plain file and the .installing-x folder are left out. a is listed but has no
  // entry among the versions, because its version is the number 3 and not a string.
  EXPECT_EQ(installed_extensions_in(dir), (std::vector<std::string>{"a", "b", "c", "elsewhere"}));
  EXPECT_EQ(installed_versions(dir),
            (std::vector<std::pair<std::string, std::string>>{{"b", "1.2"}, {"c", "9"}, {"elsewhere", "9"}}));
  EXPECT_TRUE(installed_extensions_in(dir / "nosuch").empty());
  // The byte 0xab is negative where char is signed; it must still give two digits and not a
  // sign-extended ffffffab.
  EXPECT_EQ(hex_string("\x01\xab"), "01ab");
}

}  // namespace
}  // namespace tarv::extensions::store
