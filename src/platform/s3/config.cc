/*
 * Builds an S3 Config from environment variables and the AWS shared credentials and config INI
 * files. The profile comes from AWS_PROFILE or "default", and endpoint, region and credentials
 * each take the first non-empty source in a fixed order, with environment variables first. Loading
 * fails when no access key id or secret is found.
 */
#include "platform/s3/config.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/fmt/fmt.h"

namespace s3 {
namespace {

using Section = std::map<std::string, std::string>;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give "".
  return v ? v : "";
}

std::string trim(const std::string& s) {
  // Stripping '\r' lets files with CRLF line endings parse, e.g. "  key = v\r" becomes "key = v".
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The keys of one section of an INI file; empty when the file or the section is missing.
Section readSection(const std::string& file, const std::string& section) {
  Section out;
  std::ifstream in(file);
  if (!in) return out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      // Any later header with another name ends the section, so a section split in two is still
      // read whole.
      inside = trim(t.substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!inside) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may itself hold '='. A repeated key keeps its last
    // value.
    out[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  return out;
}

std::string firstOf(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

errors::Result<Config> LoadDefaultConfig() {
  std::string home = env("HOME");
  std::string profile = firstOf({env("AWS_PROFILE"), "default"});
  std::string creds_file =
      firstOf({env("AWS_SHARED_CREDENTIALS_FILE"), home + "/.aws/credentials"});
  std::string config_file = firstOf({env("AWS_CONFIG_FILE"), home + "/.aws/config"});
  Section creds = readSection(creds_file, profile);
  // The config file names every profile but the default one "profile NAME".
  Section conf = readSection(config_file, profile == "default" ? profile : "profile " + profile);

  Config c;
  c.Endpoint = firstOf({env("AWS_ENDPOINT_URL_S3"), env("AWS_ENDPOINT_URL"), conf["endpoint_url"]});
  while (c.Endpoint.ends_with("/")) c.Endpoint.pop_back();
  c.Region = firstOf({env("AWS_REGION"), env("AWS_DEFAULT_REGION"), conf["region"], "us-east-1"});
  // The key id, secret and token come whole from one source, never mixed field by field.
  if (!env("AWS_ACCESS_KEY_ID").empty()) {
    c.Creds = {env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  } else if (!creds["aws_access_key_id"].empty()) {
    c.Creds = {creds["aws_access_key_id"], creds["aws_secret_access_key"],
               creds["aws_session_token"]};
  } else {
    c.Creds = {conf["aws_access_key_id"], conf["aws_secret_access_key"], conf["aws_session_token"]};
  }
  // The session token may stay empty.
  if (c.Creds.AccessKeyId.empty() || c.Creds.SecretAccessKey.empty()) {
    return std::unexpected(fmt::Errorf(
        "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or profile %q in %s",
        profile, creds_file));
  }
  return c;
}

}  // namespace s3
