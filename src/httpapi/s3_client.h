// Objects in an S3-compatible bucket over libcurl: path-style addresses
// (<endpoint>/<bucket>/<key>), requests signed with AWS Signature Version 4 by libcurl
// (CURLOPT_AWS_SIGV4), the payload's SHA-256 in x-amz-content-sha256, redirects never followed,
// every exchange bounded in time and in the bytes it reads.
#ifndef OSTREL_HTTPAPI_S3_CLIENT_H_
#define OSTREL_HTTPAPI_S3_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>

#include "httpapi/blob_store.h"

namespace ostrel::httpapi {

struct S3Options {
  std::string endpoint;  // http(s)://host[:port], no trailing slash
  std::string bucket;
  std::string region = "us-east-1";
  std::string accessKeyID;
  std::string secretAccessKey;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{60'000};
};

std::unique_ptr<ObjectStore> S3ObjectStore(S3Options options);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_S3_CLIENT_H_
