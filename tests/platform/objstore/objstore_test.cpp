// The object stores: a folder, and an S3 bucket served by s3rver on 127.0.0.1 behind a
// front that checks every signature with an independent SigV4 implementation.
#include "platform/objstore/object_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "platform/objstore/sigv4.h"
#include "test_support/s3_peer.h"
#include "test_support/temp_dir.h"

namespace tarv::objstore {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Ops {
  async::Runtime rt{2, 4};
  Result<bool> exists(ObjectStore& s, std::string key) { return rt.block_on(s.exists(std::move(key))); }
  Result<Bytes> read(ObjectStore& s, std::string key) { return rt.block_on(s.read(std::move(key))); }
  Status write(ObjectStore& s, std::string key, Bytes b) { return rt.block_on(s.write(std::move(key), std::move(b))); }
};

TEST(FolderStore, WritesReadsAndReplacesWholeObjects) {
  test::TempDir dir;
  Ops ops;
  auto store = folder_store(dir.path() / "a" / "blobs");
  EXPECT_EQ(ops.exists(*store, "k1"), Result<bool>(false));
  EXPECT_FALSE(ops.read(*store, "k1").has_value());
  ASSERT_TRUE(ops.write(*store, "k1", bytes_of("first")).has_value());  // makes the folders
  EXPECT_EQ(ops.exists(*store, "k1"), Result<bool>(true));
  ASSERT_TRUE(ops.write(*store, "k1", bytes_of("2nd")).has_value());
  EXPECT_EQ(ops.read(*store, "k1"), Result<Bytes>(bytes_of("2nd")));
  EXPECT_EQ(test::read_file(dir.path() / "a" / "blobs" / "k1"), "2nd");
  ASSERT_TRUE(ops.write(*store, "empty", {}).has_value());
  EXPECT_EQ(ops.read(*store, "empty"), Result<Bytes>(Bytes{}));
  // Nothing else lies in the folder: no temporary files, no index.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() / "a" / "blobs")) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(FolderStore, RefusesKeysThatAreNotSingleNamesAndAnUnsetFolder) {
  test::TempDir dir;
  Ops ops;
  auto store = folder_store(dir.path() / "blobs");
  for (const std::string& key : std::vector<std::string>{"", ".", "..", "../escape", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(ops.write(*store, key, bytes_of("x")).has_value()) << key;
    EXPECT_FALSE(ops.exists(*store, key).has_value()) << key;
    EXPECT_FALSE(ops.read(*store, key).has_value()) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
  auto unset = folder_store({});
  EXPECT_FALSE(ops.write(*unset, "k", bytes_of("x")).has_value());
  EXPECT_FALSE(ops.exists(*unset, "k").has_value());
}

TEST(FolderStore, ConcurrentWritersOfOneKeyLeaveOneWholeObject) {
  test::TempDir dir;
  async::Runtime rt{2, 4};
  auto store = folder_store(dir.path() / "blobs");
  const Bytes content(1 << 20, 0x42);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] { EXPECT_TRUE(rt.block_on(store->write("same", content)).has_value()); });
  for (auto& t : writers) t.join();
  EXPECT_EQ(rt.block_on(store->read("same")), Result<Bytes>(content));
}

TEST(SigV4, SignsTheDocumentedGetObjectExample) {
  sigv4::Request r{"GET",
                   "/test.txt",
                   "",
                   {{"Host", "examplebucket.s3.amazonaws.com"},
                    {"Range", "bytes=0-9"},
                    {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    {"x-amz-date", "20130524T000000Z"}},
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   "20130524T000000Z"};
  sigv4::Credentials c{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
  EXPECT_EQ(sigv4::authorization(r, c),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, EncodesPathsAsS3Expects) {
  EXPECT_EQ(sigv4::uri_encode("a b/c~d_e.f-g", true), "a%20b/c~d_e.f-g");
  EXPECT_EQ(sigv4::uri_encode("a/b+c", false), "a%2Fb%2Bc");
}

constexpr const char* kSecret = "s3cr3t-Zq9xW2vLk";

// Each store answers exists_each in the keys' order, refusing a bad key without holding up
// the others: the folder in one trip, S3 (the default) two questions at a time.
TEST(ObjectStores, ExistsEachAnswersEveryKeyInOrder) {
  test::TempDir dir;
  test::S3Peer peer("chunks", "tarv-access", kSecret, dir.path() / "s3");
  Ops ops;
  const std::vector<std::pair<std::string, std::shared_ptr<ObjectStore>>> stores = {
      {"folder", folder_store(dir.path() / "blobs")},
      {"s3", s3_store({peer.endpoint(), "chunks", "tarv-access", kSecret})}};
  for (const auto& [name, store] : stores) {
    ASSERT_TRUE(ops.write(*store, "here1", bytes_of("1")).has_value()) << name;
    ASSERT_TRUE(ops.write(*store, "here2", bytes_of("2")).has_value()) << name;
    const std::vector<std::string> keys = {"absent", "here1", "a/b", "here2", "absent2", "here1"};
    const auto answers = ops.rt.block_on(store->exists_each(keys, 2));
    ASSERT_EQ(answers.size(), keys.size()) << name;
    const std::vector<std::optional<bool>> want = {false, true, std::nullopt, true, false, true};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (want[i]) {
        EXPECT_EQ(answers[i], Result<bool>(*want[i])) << name << " " << keys[i];
      } else {
        EXPECT_FALSE(answers[i].has_value()) << name << " " << keys[i];
      }
    }
    EXPECT_TRUE(ops.rt.block_on(store->exists_each({}, 2)).empty()) << name;
  }
}

TEST(S3Store, PutHeadAndGetAgainstARealServerWithEverySignatureChecked) {
  test::TempDir dir;
  test::S3Peer peer("chunks", "tarv-access", kSecret, dir.path() / "s3");
  Ops ops;
  // Trailing slashes on the endpoint are the caller's to remove; a prefix-free endpoint here.
  auto store = s3_store({peer.endpoint(), "chunks", "tarv-access", kSecret});
  const std::string key(64, 'a');
  auto absent = ops.exists(*store, key);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(ops.read(*store, key).has_value());
  Bytes big(3 * 1024 * 1024 + 5);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto put = ops.write(*store, key, big);
  ASSERT_TRUE(put.has_value()) << put.error();
  EXPECT_EQ(ops.exists(*store, key), Result<bool>(true));
  EXPECT_EQ(ops.read(*store, key), Result<Bytes>(big));
  ASSERT_TRUE(ops.write(*store, "empty", {}).has_value());
  EXPECT_EQ(ops.read(*store, "empty"), Result<Bytes>(Bytes{}));
  const auto stats = peer.finish();
  EXPECT_EQ(stats.requests, 7);
  EXPECT_EQ(stats.verified, 7);
  EXPECT_EQ(stats.refused, 0);
}

TEST(S3Store, AWrongSecretIsRefusedAndNoTextCarriesTheSecret) {
  test::TempDir dir;
  test::S3Peer peer("chunks", "tarv-access", kSecret, dir.path() / "s3");
  Ops ops;
  log::Capture capture;
  const std::string wrong = "wrong-secret-Vb7Qp";
  auto store = s3_store({peer.endpoint(), "chunks", "tarv-access", wrong});
  auto put = ops.write(*store, std::string(64, 'b'), bytes_of("payload"));
  ASSERT_FALSE(put.has_value());
  EXPECT_NE(put.error().find("403"), std::string::npos) << put.error();
  EXPECT_NE(put.error().find("SignatureDoesNotMatch"), std::string::npos) << put.error();
  auto head = ops.exists(*store, std::string(64, 'b'));
  ASSERT_FALSE(head.has_value());
  auto get = ops.read(*store, std::string(64, 'b'));
  ASSERT_FALSE(get.has_value());
  for (const auto& text : {put.error(), head.error(), get.error(), store->describe()}) {
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  }
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(wrong), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find(wrong), std::string::npos) << f.key;
  }
  const auto stats = peer.finish();
  EXPECT_EQ(stats.refused, 3);
  EXPECT_EQ(stats.verified, 0);
}

TEST(S3Store, FailsClearlyWithoutABucketOrAServer) {
  Ops ops;
  auto no_bucket = s3_store({"http://127.0.0.1:9", "", "a", "b"});
  auto r = ops.exists(*no_bucket, "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("no bucket"), std::string::npos) << r.error();
  // Port 9 (discard) on loopback: nothing listens, the connection is refused at once.
  auto no_server = s3_store({"http://127.0.0.1:9", "b", "a", "secret-not-shown"});
  auto w = ops.write(*no_server, "k", bytes_of("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().find("secret-not-shown"), std::string::npos) << w.error();
}

}  // namespace
}  // namespace tarv::objstore
