// JSON encoding of API answers, byte for byte as Go's encoding/json writes them: record fields in
// the order the record lists them, map keys sorted, "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, floats in their shortest form, times in RFC 3339.
//
// A record describes itself with a member `void ToJSON(json::Writer& w) const`:
//
//   void ToJSON(json::Writer& w) const {
//     w.Object().Field("status", status).Field("message", message).FieldOmitEmpty("body", body);
//   }
//
// Values map to JSON as Go's do: bool, integers, floats, strings, std::chrono::system_clock time
// points (RFC 3339 with nanoseconds, local zone; time_point::min() is Go's zero time
// "0001-01-01T00:00:00Z"), durations (integer nanoseconds), nlohmann::json,
// optional/pointers (null when empty, like a nil pointer), ranges (arrays; a nil slice is written
// as an empty std::optional), maps with string or integer keys (objects, keys sorted) and records
// with ToJSON. Floats that are not finite, which Go refuses to encode, are written as null.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

class Writer;
class ObjectWriter;

namespace detail {
template <typename T>
concept HasToJSON = requires(const T& v, Writer& w) {
  v.ToJSON(w);
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsTimePoint : std::false_type {};
template <typename D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
// nlohmann::json converts implicitly to almost anything, so it is kept out by name.
template <typename T>
concept StringLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, nlohmann::json>;
template <typename T>
concept MapLike = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
}  // namespace detail

// Writes JSON text onto the end of a string. Not thread-safe; one writer per answer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float64(double v);
  void Float32(float v);
  void String(std::string_view v);
  void Time(std::chrono::system_clock::time_point t);
  void JSON(const nlohmann::json& v);
  // A number given as its JSON text (an integer of any size, as big integers are written);
  // the caller makes sure it is a valid JSON number.
  void Number(std::string_view literal) { out_ += literal; }

  // Starts an object; it is closed when the returned ObjectWriter goes out of scope.
  ObjectWriter Object();

  // Writes any supported value (see the file comment).
  template <typename T>
  void Value(const T& v);

 private:
  friend class ObjectWriter;
  template <typename M>
  void Map(const M& m);
  template <typename R>
  void Array(const R& r);

  std::string& out_;
};

// Writes the fields of one object in the order they are given; writes "}" when destroyed.
class ObjectWriter {
 public:
  explicit ObjectWriter(Writer& w) : w_(w) { w_.out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { w_.out_ += '}'; }

  template <typename T>
  ObjectWriter& Field(std::string_view name, const T& value) {
    Key(name);
    w_.Value(value);
    return *this;
  }

  // Leaves the field out when the value is empty in Go's sense (`json:",omitempty"`): false, 0,
  // an empty string, range or map, a null pointer, optional, Any or nlohmann::json null.
  // Records and times are never empty.
  template <typename T>
  ObjectWriter& FieldOmitEmpty(std::string_view name, const T& value);

 private:
  void Key(std::string_view name);

  Writer& w_;
  bool first_ = true;
};

// Any value that can be written, kept behind a shared immutable copy: the counterpart of a Go
// field typed interface{}. Default-constructed it is null.
class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Any> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>) Any(T&& value)
      : value_(std::make_shared<const Model<Stored<T>>>(Stored<T>(std::forward<T>(value)))) {}

  bool IsNull() const { return value_ == nullptr; }
  void ToJSON(Writer& w) const {
    if (value_) {
      value_->Encode(w);
    } else {
      w.Null();
    }
  }

 private:
  // Text is copied so that the value never points into the caller's buffers.
  template <typename T>
  using Stored = std::conditional_t<detail::StringLike<std::remove_cvref_t<T>>, std::string,
                                    std::remove_cvref_t<T>>;
  struct Concept {
    virtual ~Concept() = default;
    virtual void Encode(Writer& w) const = 0;
  };
  template <typename T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    void Encode(Writer& w) const override { w.Value(value); }
    T value;
  };

  std::shared_ptr<const Concept> value_;
};

// A number written from its JSON text: .Field("N", json::Number{digits}).
struct Number {
  std::string literal;
  void ToJSON(Writer& w) const { w.Number(literal); }
};

// Marshal returns the JSON text of v followed by one newline, as Go's json.Encoder writes it.
template <typename T>
std::string Marshal(const T& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  out += '\n';
  return out;
}

// ---- implementation of the templates ----

inline ObjectWriter Writer::Object() { return ObjectWriter(*this); }

template <typename T>
void Writer::Value(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (detail::HasToJSON<D>) {
    v.ToJSON(*this);
  } else if constexpr (std::is_same_v<D, bool>) {
    Bool(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    Null();
  } else if constexpr (std::is_same_v<D, char>) {
    static_assert(sizeof(D) == 0, "json: write a char as a string or as an integer");
  } else if constexpr (detail::Integer<D> && std::is_signed_v<D>) {
    Int(v);
  } else if constexpr (detail::Integer<D>) {
    Uint(v);
  } else if constexpr (std::is_same_v<D, float>) {
    Float32(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    Float64(static_cast<double>(v));
  } else if constexpr (detail::StringLike<D>) {
    String(std::string_view(v));
  } else if constexpr (detail::IsTimePoint<D>::value) {
    Time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v));
  } else if constexpr (detail::IsDuration<D>::value) {
    Int(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<D, nlohmann::json>) {
    JSON(v);
  } else if constexpr (detail::IsOptional<D>::value || detail::IsSmartPointer<D>::value ||
                       std::is_pointer_v<D>) {
    if (v) {
      Value(*v);
    } else {
      Null();
    }
  } else if constexpr (detail::MapLike<D>) {
    Map(v);
  } else if constexpr (std::ranges::range<D>) {
    static_assert(!std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<D>>, uint8_t>,
                  "json: byte slices (base64 in Go) are not supported");
    Array(v);
  } else {
    static_assert(sizeof(D) == 0, "json: the type has no ToJSON member");
  }
}

template <typename M>
void Writer::Map(const M& m) {
  using K = std::remove_cvref_t<typename M::key_type>;
  static_assert(detail::StringLike<K> || detail::Integer<K>,
                "json: map keys must be strings or integers");
  std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
  for (const auto& [key, value] : m) {
    if constexpr (detail::StringLike<K>) {
      entries.emplace_back(std::string(std::string_view(key)), &value);
    } else {
      entries.emplace_back(std::to_string(key), &value);
    }
  }
  std::ranges::sort(entries, {}, &std::pair<std::string, const typename M::mapped_type*>::first);
  ObjectWriter object(*this);
  for (const auto& [key, value] : entries) object.Field(key, *value);
}

template <typename R>
void Writer::Array(const R& r) {
  out_ += '[';
  bool first = true;
  for (const auto& item : r) {
    if (!first) out_ += ',';
    first = false;
    Value(item);
  }
  out_ += ']';
}

namespace detail {
template <typename T>
bool IsEmpty(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<D>) {
    return v == 0;
  } else if constexpr (IsDuration<D>::value) {
    return v.count() == 0;
  } else if constexpr (std::is_pointer_v<D> && !StringLike<D>) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (StringLike<D>) {
    return std::string_view(v).empty();
  } else if constexpr (IsOptional<D>::value || IsSmartPointer<D>::value) {
    return !v;
  } else if constexpr (std::is_same_v<D, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<D, Any>) {
    return v.IsNull();
  } else if constexpr (std::ranges::sized_range<D>) {
    return std::ranges::empty(v);
  } else {
    return false;
  }
}
}  // namespace detail

template <typename T>
ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view name, const T& value) {
  if (detail::IsEmpty(value)) return *this;
  return Field(name, value);
}

}  // namespace json
