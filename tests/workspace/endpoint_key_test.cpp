/*
 * Exercises load_or_create_endpoint_key against the states a data folder may be in: no key, a good
 * key, a loose file mode, bad contents, an unreadable file and a folder that cannot be written.
 * The first call makes a key and stores it as a JSON array of 32 numbers; later calls read it
 * back. Contents that are readable text but no key are replaced, while a file that cannot be read
 * is left alone and the caller gets a temporary key. Log captures opened before the calls tell
 * these outcomes apart by op.
 */
#include "workspace/endpoint_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"
#include "test_support/unprivileged.h"

namespace tarv::workspace {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Masking with 07777 drops the file type bits, so a regular file of mode 0600 compares equal to
// 0600. The struct starts zeroed, so a path that cannot be examined gives 0, which matches none of
// the modes expected here.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Spells the key as the file must hold it, a JSON array without spaces: bytes 1, 2, 3 give
// "[1,2,3]". Tests compare it with the stored text to the character, so a change of the stored
// format has to be made here too.
std::string key_text(const EndpointSecret& key) {
  std::string text = "[";
  for (std::size_t i = 0; i < key.bytes().size(); ++i) text += (i ? "," : "") + std::to_string(key.bytes()[i]);
  return text + "]";
}

// Looks in the field values as well as the message, since a secret could reach the log through
// either.
bool any_record_mentions(const log::Capture& capture, const std::string& secret_text) {
  for (const auto& r : capture.records()) {
    if (r.message.find(secret_text) != std::string::npos) return true;
    for (const auto& f : r.fields)
      if (f.value.find(secret_text) != std::string::npos) return true;
  }
  return false;
}

TEST(EndpointKey, CreatedOncePrivatelyThenReadBackUnchanged) {
  TempDir base;
  // Neither "home" nor "data" exists yet, so the call must create both levels, and both are
  // checked for mode 0700.
  const auto data = base.path() / "home" / "data";
  log::Capture capture;
  const EndpointSecret first = helpers::load_or_create_endpoint_key(data);
  const auto file = data / "endpoint-key.json";
  EXPECT_EQ(mode_of(data), 0700u);  // the device's secrets live here
  EXPECT_EQ(mode_of(base.path() / "home"), 0700u);
  const std::string stored = read_file(file);
  EXPECT_EQ(stored, key_text(first));
  EXPECT_EQ(json::parse_strict(stored)->size(), 32u);
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "[SYNC] no endpoint key yet; creating this device's identity");

  // An unchanged modification time shows that the second call did not write the file again, which
  // equal contents alone would not prove. The loop below checks that no temporary file of a
  // finished save is left behind.
  const auto before = stdfs::last_write_time(file);
  const EndpointSecret second = helpers::load_or_create_endpoint_key(data);
  EXPECT_EQ(second, first);
  EXPECT_EQ(stdfs::last_write_time(file), before);
  EXPECT_EQ(read_file(file), stored);
  for (const auto& entry : stdfs::directory_iterator(data))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tarv.tmp.")) << entry.path();
}

TEST(EndpointKey, WhiteSpaceBetweenTheNumbersReadsAsTheSameKey) {
  TempDir data;
  const EndpointSecret key = helpers::load_or_create_endpoint_key(data.path());
  std::string spaced = key_text(key);
  // The comma sits at offset 1 of the four characters put in, so the search goes on at offset 3.
  // Going on at offset 1 would find the same comma again and never end.
  for (std::size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 3))
    spaced.replace(at, 1, " ,\n ");
  write_file(data.path() / "endpoint-key.json", spaced);
  ::chmod((data.path() / "endpoint-key.json").c_str(), 0600);
  EXPECT_EQ(helpers::load_or_create_endpoint_key(data.path()), key);
}

TEST(EndpointKey, ALooserModeIsTightenedWithAWarning) {
  TempDir data;
  const EndpointSecret key = helpers::load_or_create_endpoint_key(data.path());
  const auto file = data.path() / "endpoint-key.json";
  ::chmod(file.c_str(), 0644);
  log::Capture capture;
  EXPECT_EQ(helpers::load_or_create_endpoint_key(data.path()), key);
  EXPECT_EQ(mode_of(file), 0600u);
  auto events = capture.with_op("endpoint_key_mode_tightened");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  // The field holds the mode found before the repair, as octal digits without a leading zero.
  EXPECT_EQ(events[0].field("mode"), "644");
  EXPECT_FALSE(any_record_mentions(capture, key_text(key)));
}

TEST(EndpointKey, AnInvalidStoredKeyIsReplacedPrivately) {
  struct Case {
    std::string stored;
    const char* op;
  };
  // "[1" and thirty times ",1" make 31 numbers, with the bracket left open for the cases to close:
  // "]" gives 31, one too few, and ",1,1]" gives 33, one too many.
  std::string thirty_one = "[1";
  for (int i = 1; i < 31; ++i) thirty_one += ",1";
  // Arrays of valid bytes with the wrong length count as malformed; anything that is not an array
  // of numbers from 0 to 255 counts as unparseable. "[1,2,256]" is too short as well, so the range
  // of the numbers is judged before their count.
  const Case cases[] = {
      {thirty_one + "]", "endpoint_key_malformed"},
      {thirty_one + ",1,1]", "endpoint_key_malformed"},
      {R"({"key":[1,2]})", "endpoint_key_unparseable"},
      {R"("text")", "endpoint_key_unparseable"},
      {"[1,2,256]", "endpoint_key_unparseable"},
      {"[1,2,-3]", "endpoint_key_unparseable"},
      {"[17,23,x]", "endpoint_key_unparseable"},
      {"[1] trailing", "endpoint_key_unparseable"},
  };
  for (const auto& c : cases) {
    TempDir data;
    const auto file = data.path() / "endpoint-key.json";
    write_file(file, c.stored);
    ::chmod(file.c_str(), 0644);
    log::Capture capture;
    const EndpointSecret key = helpers::load_or_create_endpoint_key(data.path());
    auto events = capture.with_op(c.op);
    ASSERT_EQ(events.size(), 1u) << c.stored;
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(read_file(file), key_text(key)) << c.stored;
    EXPECT_EQ(mode_of(file), 0600u);
    // What the file held never reaches the log, not even quoted by the parser.
    EXPECT_EQ(events[0].message.find("17,23"), std::string::npos) << events[0].message;
  }
  TempDir data;
  write_file(data.path() / "endpoint-key.json", thirty_one + "]");
  log::Capture capture;
  helpers::load_or_create_endpoint_key(data.path());
  EXPECT_EQ(capture.with_op("endpoint_key_malformed").at(0).field("len"), "31");
}

TEST(EndpointKey, AnUnreadableKeyIsNeverOverwritten) {
  // A folder in the key's place cannot be read as a file, and the bytes ff fe are not valid UTF-8.
  // Both count as unreadable, not unparseable, and that difference decides whether the stored key
  // is kept or replaced.
  for (bool as_folder : {true, false}) {
    TempDir data;
    const auto file = data.path() / "endpoint-key.json";
    if (as_folder)
      stdfs::create_directories(file);
    else
      write_file(file, "[\xff\xfe]");
    log::Capture capture;
    const EndpointSecret a = helpers::load_or_create_endpoint_key(data.path());
    const EndpointSecret b = helpers::load_or_create_endpoint_key(data.path());
    // Nothing was saved by the first call, so the second makes a key of its own; equal keys would
    // mean that one was remembered somewhere.
    EXPECT_NE(a, b);
    auto events = capture.with_op("endpoint_key_unreadable");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].field("path"), file.string());
    EXPECT_TRUE(events[0].message.find("NOT overwriting the stored one") != std::string::npos);
    if (as_folder)
      EXPECT_TRUE(stdfs::is_directory(file));
    else
      EXPECT_EQ(read_file(file), "[\xff\xfe]");
  }
}

// Root reads and writes whatever the mode says: these run as an unprivileged user.
int as_unprivileged_user(const std::function<bool()>& check) {
  // Turns the check into a verdict of 0 when it held and 1 when it did not. Callers look for
  // kCannotDropPrivileges first and skip, since the check has then proved nothing.
  return test::run_unprivileged([&] { return check() ? 0 : 1; });
}

TEST(EndpointKey, WithoutPermissionTheStoredKeyStaysAndEachRunGetsATemporaryOne) {
  TempDir data;
  ::chmod(data.path().c_str(), 0755);
  const auto file = data.path() / "endpoint-key.json";
  helpers::load_or_create_endpoint_key(data.path());
  const std::string stored = read_file(file);
  int verdict = as_unprivileged_user([&] {
    // The capture is opened inside the check, because its records are judged there and only a true
    // or false comes out.
    log::Capture capture;
    bool differ = helpers::load_or_create_endpoint_key(data.path()) != helpers::load_or_create_endpoint_key(data.path());
    return differ && capture.with_op("endpoint_key_unreadable").size() == 2;
  });
  if (verdict == test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(read_file(file), stored);
}

TEST(EndpointKey, AReadOnlyDataDirectoryGivesANewKeyEachTimeAndSaysSo) {
  TempDir base;
  ::chmod(base.path().c_str(), 0755);
  // The folder above was opened to 0755 so that the unprivileged user can get to this one. Mode
  // 0555 then allows entering and listing it but not creating a file, so making a key works and
  // saving it fails.
  const auto data = base.path() / "data";
  stdfs::create_directories(data);
  ::chmod(data.c_str(), 0555);
  int verdict = as_unprivileged_user([&] {
    log::Capture capture;
    bool differ = helpers::load_or_create_endpoint_key(data) != helpers::load_or_create_endpoint_key(data);
    return differ && capture.with_op("endpoint_key_save_failed").size() == 2;
  });
  if (verdict == test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(verdict, 0);
  EXPECT_FALSE(stdfs::exists(data / "endpoint-key.json"));
}

}  // namespace
}  // namespace tarv::workspace
