#include "platform/http/header.h"

#include <array>

#include "platform/http/text.h"

namespace http {

std::string CanonicalHeaderKey(std::string_view key) {
  // kCase[first][c]: c in the case its place asks for (upper at the start of a word, lower
  // elsewhere), or 0 for a byte a token may not hold.
  static constexpr auto kCase = [] {
    std::array<std::array<char, 256>, 2> table{};
    for (int c = 0; c < 256; ++c) {
      if (!detail::IsTokenChar(static_cast<char>(c))) continue;
      table[0][c] = table[1][c] = static_cast<char>(c);
      if (c >= 'A' && c <= 'Z') table[0][c] = static_cast<char>(c - 'A' + 'a');
      if (c >= 'a' && c <= 'z') table[1][c] = static_cast<char>(c - 'a' + 'A');
    }
    return table;
  }();
  std::string out(key);
  bool first = true;
  for (char& c : out) {
    char mapped = kCase[first][static_cast<unsigned char>(c)];
    if (mapped == 0) {
      out.assign(key);
      break;
    }
    c = mapped;
    first = mapped == '-';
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
  // In place: a list built from braces would copy the value once more.
  entries_.emplace_back(CanonicalHeaderKey(key), ValueList()).second.emplace_back(value);
}

void Header::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return detail::EqualFold(e.first, key); });
}

}  // namespace http
