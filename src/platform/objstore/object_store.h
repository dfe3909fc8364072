// One interface over places that hold whole objects under flat keys: a folder on the local
// file system, or a bucket of an S3-compatible object store. Objects are created or
// replaced whole and read whole; nothing lists or removes them. Every operation may be
// called from many tasks at once; the blocking work runs on the blocking pool.
//
// Error texts name the store and the key and never carry a secret.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/util/result.h"

namespace tarv::objstore {

using Bytes = std::vector<std::uint8_t>;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Whether an object with the key exists.
  virtual asio::awaitable<Result<bool>> exists(std::string key) = 0;
  // exists() of each key, in the keys' order. This default asks `in_flight` at a time,
  // for stores where each question waits on its own answer; the folder store asks them
  // all in one trip to the blocking pool.
  virtual asio::awaitable<std::vector<Result<bool>>> exists_each(std::vector<std::string> keys,
                                                                 std::size_t in_flight = 8);
  // The object's whole content; an error when there is none.
  virtual asio::awaitable<Result<Bytes>> read(std::string key) = 0;
  // Creates or replaces the object with exactly these bytes. A reader sees the old object
  // or the new one, never a part.
  virtual asio::awaitable<Status> write(std::string key, Bytes bytes) = 0;
  // The same from bytes the caller keeps, alive until the write completes; this default
  // copies them into write(). The folder store writes them as they are.
  virtual asio::awaitable<Status> write_from(std::string key, std::span<const std::uint8_t> bytes);
  // Where the objects live, for log lines ("folder /x/blobs", "S3 bucket b at http://...").
  virtual std::string describe() const = 0;
};

// Keys are single names: not empty, not "." or "..", no "/" or "\" and no NUL.
Status check_key(const std::string& key);

// Objects are the files <root>/<key>; the folder and its ancestors are made by the first
// write. An empty root serves nothing: every operation fails.
std::shared_ptr<ObjectStore> folder_store(std::filesystem::path root);

struct S3Config {
  // Scheme, host and optional port (and path prefix) of the service; objects are then
  // addressed path-style, <endpoint>/<bucket>/<key>. None: the public service of the
  // region, addressed as <bucket>.s3.<region>.amazonaws.com/<key>.
  std::optional<std::string> endpoint;
  std::string bucket;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;  // never logged, never in an error text
  std::string region = "us-east-1";
};

// Requests are signed with AWS Signature Version 4 when both keys are given, else sent
// unsigned. An empty bucket name fails every operation.
std::shared_ptr<ObjectStore> s3_store(S3Config config);

}  // namespace tarv::objstore
