#include "platform/http/header.h"

#include "platform/http/text.h"

namespace http {

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (!detail::IsTokenChar(c)) return std::string(key);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

const Header::ValueList* Header::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (detail::EqualFold(e.first, key)) return &e.second;
  }
  return nullptr;
}

Header::ValueList* Header::FindMutable(std::string_view key) {
  return const_cast<ValueList*>(Find(key));
}

std::string Header::Get(std::string_view key) const {
  const auto* values = Find(key);
  return values && !values->empty() ? values->front() : std::string();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  const auto* values = Find(key);
  return values ? std::vector<std::string>(values->begin(), values->end())
                : std::vector<std::string>();
}

void Header::Set(std::string_view key, std::string_view value) {
  if (auto* values = FindMutable(key)) {
    values->assign(1, std::string(value));
    return;
  }
  Append(key, value);
}

void Header::Add(std::string_view key, std::string_view value) {
  if (auto* values = FindMutable(key)) {
    values->emplace_back(value);
    return;
  }
  Append(key, value);
}

void Header::Append(std::string_view key, std::string_view value) {
  // A message has a handful of fields: one allocation for them rather than one per doubling.
  if (entries_.empty()) entries_.reserve(kTypicalFields);
  entries_.emplace_back(CanonicalHeaderKey(key), ValueList{std::string(value)});
}

void Header::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return detail::EqualFold(e.first, key); });
}

}  // namespace http
