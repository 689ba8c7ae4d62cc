#include "platform/http/header.h"

#include <strings.h>

#include <algorithm>

namespace http {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

const std::vector<std::string>* Header::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, key)) return &e.second;
  }
  return nullptr;
}

std::vector<std::string>* Header::FindMutable(std::string_view key) {
  return const_cast<std::vector<std::string>*>(Find(key));
}

std::string Header::Get(std::string_view key) const {
  const auto* values = Find(key);
  return values && !values->empty() ? values->front() : std::string();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  const auto* values = Find(key);
  return values ? *values : std::vector<std::string>();
}

void Header::Set(std::string_view key, std::string_view value) {
  if (auto* values = FindMutable(key)) {
    values->assign(1, std::string(value));
    return;
  }
  entries_.emplace_back(CanonicalHeaderKey(key), std::vector<std::string>{std::string(value)});
}

void Header::Add(std::string_view key, std::string_view value) {
  if (auto* values = FindMutable(key)) {
    values->emplace_back(value);
    return;
  }
  entries_.emplace_back(CanonicalHeaderKey(key), std::vector<std::string>{std::string(value)});
}

void Header::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, key); });
}

}  // namespace http
