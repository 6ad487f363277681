#pragma once
// Strict reading of the launcher's own JSON documents.
//
// `parse_strict_json` accepts exactly one JSON value with nothing but JSON white
// space after it, and refuses an object that repeats a key (the empty key
// included) and values nested deeper than `k_max_json_depth`. `ObjectReader` then
// takes an object apart key by key: a missing key, a value of the wrong type or
// a key nobody asked for is an error whose text names the key (with its path,
// for nested objects, such as `artifacts[2].sha256`). Nothing else is accepted.
//
// Answers of servers are read leniently instead: `ObjectReader::lenient()`
// ignores keys nobody asked for.
//
// Thread-safe: no shared state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/launcher_error.hpp"
#include "core/result.hpp"

namespace quilmora {

using Json = nlohmann::json;
// Keeps members in the order they were written; used for every document whose
// key order is part of its format.
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a document may have. None of the
// launcher's documents comes near it; the limit is what keeps a document
// built by whoever serves it from exhausting the stack, since copying and
// destroying a JSON value recurse once per level.
inline constexpr int k_max_json_depth = 64;

// Parses `text` as one JSON value. Fails with a text that names a repeated key,
// says the nesting is too deep, or describes the syntax error (including
// trailing text). The depth is checked while parsing, so a refused document
// never exists as a value. Stack use is bounded whatever the input.
Result<Json, std::string> parse_strict_json(std::string_view text);

// Parses a server's answer: like parse_strict_json, with the same depth limit,
// except that a repeated key is taken as the parser always took it (the last
// one wins), since what a server sends is read leniently.
Result<Json, std::string> parse_server_json(std::string_view text);

class ObjectReader {
 public:
  // `path` prefixes every key named in an error ("" for the top level).
  explicit ObjectReader(const Json& value, std::string path = {});
  static ObjectReader lenient(const Json& value, std::string path = {});

  // Required keys. The target is assigned only when the value has the type.
  void read(std::string_view key, std::string& out);
  void read(std::string_view key, bool& out);
  void read(std::string_view key, std::uint64_t& out);
  void read(std::string_view key, std::uint32_t& out);
  void read(std::string_view key, std::int64_t& out);
  void read(std::string_view key, std::int32_t& out);
  void read(std::string_view key, std::vector<std::string>& out);
  // Any JSON value; the reader only checks that the key is present.
  void read(std::string_view key, Json& out);
  // An object, read by `item` with a nested reader whose path is `path.key`.
  void read_object(std::string_view key, const std::function<void(ObjectReader&)>& item);
  // An array of objects, each read by `item` with a reader for `key[i]`.
  void read_array(std::string_view key, const std::function<void(ObjectReader&)>& item);

  // The key must be present; null gives std::nullopt.
  template <typename T>
  void read_nullable(std::string_view key, std::optional<T>& out) {
    const Json* value = take(key);
    if (value == nullptr) {
      return;
    }
    if (value->is_null()) {
      out.reset();
      return;
    }
    T inner{};
    read_value(key, *value, inner);
    if (ok()) {
      out = std::move(inner);
    }
  }

  // The key may be absent or null; either gives std::nullopt.
  template <typename T>
  void read_optional(std::string_view key, std::optional<T>& out) {
    if (!m_error.empty() || m_object == nullptr) {
      return;
    }
    if (!has(key)) {
      out.reset();
      return;
    }
    read_nullable(key, out);
  }

  bool has(std::string_view key) const;
  bool ok() const { return m_error.empty(); }

  // Records a failure of the caller's own check on `key`'s value, such as a
  // pattern that does not match. The first error wins.
  void fail_key(std::string_view key, std::string_view reason);

  // Ends the reading: the first error met, or (strict mode) an unknown key.
  Result<void, std::string> finish();

 private:
  const Json* take(std::string_view key);
  std::string key_path(std::string_view key) const;
  void type_error(std::string_view key, std::string_view expected);
  void read_value(std::string_view key, const Json& value, std::string& out);
  void read_value(std::string_view key, const Json& value, bool& out);
  void read_value(std::string_view key, const Json& value, std::uint64_t& out);
  void read_value(std::string_view key, const Json& value, std::uint32_t& out);
  void read_value(std::string_view key, const Json& value, std::int64_t& out);
  void read_value(std::string_view key, const Json& value, std::int32_t& out);
  void read_value(std::string_view key, const Json& value, std::vector<std::string>& out);
  void read_value(std::string_view key, const Json& value, Json& out);

  const Json* m_object = nullptr;
  std::string m_path;
  bool m_strict = true;
  std::vector<std::string> m_taken;
  std::string m_error;
};

// Convenience for the core: parse `text` strictly and read it with `read`,
// reporting every failure as LauncherError::Json.
template <typename T>
CoreResult<T> read_strict_document(std::string_view text,
                                   const std::function<void(ObjectReader&, T&)>& read) {
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    return fail(LauncherError::json(parsed.error()));
  }
  T out{};
  ObjectReader reader(*parsed);
  read(reader, out);
  if (auto done = reader.finish(); !done) {
    return fail(LauncherError::json(done.error()));
  }
  return out;
}

}  // namespace quilmora
