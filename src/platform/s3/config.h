// Where an S3 client finds its endpoint, region and credentials: the standard environment
// variables and the shared ~/.aws/credentials and ~/.aws/config files, with AWS_PROFILE.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace s3 {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
};

// The settings the client is made from.
struct Config {
  // Scheme and authority, e.g. "http://127.0.0.1:7480"; empty means the region's AWS endpoint.
  std::string Endpoint;
  std::string Region = "us-east-1";
  Credentials Creds;
};

// LoadDefaultConfig reads, first found wins:
//   endpoint: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, endpoint_url of the profile;
//   region: AWS_REGION, AWS_DEFAULT_REGION, region of the profile, else "us-east-1";
//   credentials: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else
//   the profile's aws_access_key_id/aws_secret_access_key/aws_session_token in the credentials
//   file, else in the config file.
// The profile is AWS_PROFILE (default "default"); the files are AWS_SHARED_CREDENTIALS_FILE and
// AWS_CONFIG_FILE, else ~/.aws/credentials and ~/.aws/config. Missing files are skipped; no
// credentials at all is an error.
errors::Result<Config> LoadDefaultConfig();

}  // namespace s3
