/*
 * Turns JSON text into a value under a depth limit, then lets callers pull typed members out of an
 * object while one error is remembered. Levels and keys are watched from the parser's callback, so
 * no second walk over the tree is needed. Reads go through take(), which notes the key and gives
 * null once an error is set; later reads then leave their targets alone, and finish() tells the
 * outcome. Nested objects get their own reader, whose error is copied up to the parent.
 */
#include "core/strict_json.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

namespace quilmora {

namespace {

// Thrown from the parser's callback to stop at the first level too deep,
// before anything below it is built.
struct TooDeep {};

}  // namespace

namespace {

// A repeated key is only noted during the parse and reported afterwards, whereas excess depth
// throws at once. With `{"a":1,"a":2}` the second insert of `a` returns false, `duplicate` becomes
// `a`, and the call fails once the text has been read.
Result<Json, std::string> parse_json(std::string_view text, bool refuse_repeated_keys) {
  // One set of seen keys per open object; the parser reports keys in order.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  int depth = 0;
  auto on_event = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Arrays and objects share one count: with the limit of 64, the 64th nested opening passes
        // and the 65th throws.
        if (++depth > k_max_json_depth) {
          throw TooDeep{};
        }
        if (event == Json::parse_event_t::object_start) {
          open_objects.emplace_back();
        }
        break;
      case Json::parse_event_t::object_end:
        --depth;
        if (!open_objects.empty()) {
          open_objects.pop_back();
        }
        break;
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key:
        // Only the innermost open object's set is consulted, so `{"a":{"a":1}}` is no repeat.
        // Testing `!duplicate` keeps the first repeat as the one reported.
        if (refuse_repeated_keys && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps the element; false would make the parser discard it.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return fail("nesting deeper than " + std::to_string(k_max_json_depth) + " levels");
  } catch (const Json::exception& error) {
    // A repeat met before the syntax error takes precedence in the text, as in `{"a":1,"a":2,`.
    if (duplicate) {
      return fail("duplicate key `" + *duplicate + "`");
    }
    return fail(std::string(error.what()));
  }
  if (duplicate) {
    return fail("duplicate key `" + *duplicate + "`");
  }
  return value;
}

}  // namespace

Result<Json, std::string> parse_strict_json(std::string_view text) {
  return parse_json(text, /*refuse_repeated_keys=*/true);
}

Result<Json, std::string> parse_server_json(std::string_view text) {
  return parse_json(text, /*refuse_repeated_keys=*/false);
}

// Keeps a pointer to `value`, not a copy, so the JSON must outlive the reader. For anything but an
// object m_object stays null and the error is set from the start, which turns later reads into
// no-ops.
ObjectReader::ObjectReader(const Json& value, std::string path) : m_path(std::move(path)) {
  if (value.is_object()) {
    m_object = &value;
  } else {
    m_error = m_path.empty() ? std::string("expected a JSON object")
                             : "`" + m_path + "`: expected a JSON object";
  }
}

ObjectReader ObjectReader::lenient(const Json& value, std::string path) {
  ObjectReader reader(value, std::move(path));
  reader.m_strict = false;
  return reader;
}

// Does not mark the key as taken: one that is only tested here still counts as unknown in a strict
// finish().
bool ObjectReader::has(std::string_view key) const {
  return m_object != nullptr && m_object->find(key) != m_object->end();
}

std::string ObjectReader::key_path(std::string_view key) const {
  return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
}

void ObjectReader::fail_key(std::string_view key, std::string_view reason) {
  if (m_error.empty()) {
    m_error = "`" + key_path(key) + "`: " + std::string(reason);
  }
}

void ObjectReader::type_error(std::string_view key, std::string_view expected) {
  fail_key(key, "expected " + std::string(expected));
}

const Json* ObjectReader::take(std::string_view key) {
  if (!m_error.empty() || m_object == nullptr) {
    return nullptr;
  }
  m_taken.emplace_back(key);
  const auto found = m_object->find(key);
  if (found == m_object->end()) {
    m_error = "missing key `" + key_path(key) + "`";
    return nullptr;
  }
  return &*found;
}

void ObjectReader::read_value(std::string_view key, const Json& value, std::string& out) {
  if (!value.is_string()) {
    return type_error(key, "a string");
  }
  out = value.get<std::string>();
}

void ObjectReader::read_value(std::string_view key, const Json& value, bool& out) {
  if (!value.is_boolean()) {
    return type_error(key, "a boolean");
  }
  out = value.get<bool>();
}

// Floats are refused even when whole, so `1.0` fails, and so does 18446744073709551616, which the
// parser stores as a float. The signed branch serves values built in code, where an int 5 is kept
// as signed.
void ObjectReader::read_value(std::string_view key, const Json& value, std::uint64_t& out) {
  // nlohmann keeps non-negative integers as unsigned; negative ones and
  // fractions have their own types.
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    type_error(key, "an unsigned 64-bit integer");
  }
}

// 4294967295 is accepted and 4294967296 refused, before the cast could wrap it to 0.
void ObjectReader::read_value(std::string_view key, const Json& value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    wide = value.get<std::uint64_t>();
  } else {
    return type_error(key, "an unsigned 32-bit integer");
  }
  out = static_cast<std::uint32_t>(wide);
}

// The extra unsigned test matters because is_number_integer() is also true for unsigned values:
// 9223372036854775808 would otherwise reach the signed get and turn negative.
void ObjectReader::read_value(std::string_view key, const Json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
  } else if (value.is_number_unsigned() &&
             value.get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
  } else {
    type_error(key, "a signed 64-bit integer");
  }
}

// Positive values are bounded while still unsigned, negative ones by the later range check:
// 2147483648 fails at the first, -2147483649 at the second.
void ObjectReader::read_value(std::string_view key, const Json& value, std::int32_t& out) {
  std::int64_t wide = 0;
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    wide = value.get<std::int64_t>();
  } else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0x7fffffffULL) {
    wide = static_cast<std::int64_t>(value.get<std::uint64_t>());
  } else {
    return type_error(key, "a signed 32-bit integer");
  }
  if (wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return type_error(key, "a signed 32-bit integer");
  }
  out = static_cast<std::int32_t>(wide);
}

void ObjectReader::read_value(std::string_view key, const Json& value,
                              std::vector<std::string>& out) {
  if (!value.is_array()) {
    return type_error(key, "an array of strings");
  }
  // Collected aside so that a non-string in the middle leaves `out` untouched.
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) {
      return type_error(key, "an array of strings");
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

void ObjectReader::read_value(std::string_view, const Json& value, Json& out) {
  out = value;
}

void ObjectReader::read(std::string_view key, std::string& out) {
  if (const Json* value = take(key))
    read_value(key, *value, out);
}
void ObjectReader::read(std::string_view key, bool& out) {
  if (const Json* value = take(key))
    read_value(key, *value, out);
}
void ObjectReader::read(std::string_view key, std::uint64_t& out) {
  if (const Json* value = take(key))
    read_value(key, *value, out);
}
void ObjectReader::read(std::string_view key, std::uint32_t& out) {
  if (const Json* value = take(key))
    read_value(key, *value, out);
}
void ObjectReader::read(std::string_view key, std::int64_t& out) {
  if (const Json* value = take(key))
    read_value(key, *value, out);
}
void ObjectReader::read(std::string_view key, std::int32_t& out) {
  if (const Json* value = take(key))
    read_value(key, *value, out);
}
void ObjectReader::read(std::string_view key, std::vector<std::string>& out) {
  if (const Json* value = take(key))
    read_value(key, *value, out);
}
void ObjectReader::read(std::string_view key, Json& out) {
  if (const Json* value = take(key))
    read_value(key, *value, out);
}

// The nested reader already carries the full path, so its error is taken over unchanged. `item` is
// skipped when the value is not an object, since the constructor has recorded that.
void ObjectReader::read_object(std::string_view key,
                               const std::function<void(ObjectReader&)>& item) {
  const Json* value = take(key);
  if (value == nullptr) {
    return;
  }
  ObjectReader nested(*value, key_path(key));
  // Readers start out strict; without this, a lenient one would refuse unknown keys one level
  // down.
  nested.m_strict = m_strict;
  if (nested.ok()) {
    item(nested);
  }
  if (auto done = nested.finish(); !done) {
    m_error = done.error();
  }
}

void ObjectReader::read_array(std::string_view key,
                              const std::function<void(ObjectReader&)>& item) {
  const Json* value = take(key);
  if (value == nullptr) {
    return;
  }
  if (!value->is_array()) {
    return type_error(key, "an array of objects");
  }
  // Stops at the first bad element, so the error names the lowest failing index. An empty array
  // passes without a call to `item`.
  for (std::size_t i = 0; i < value->size(); ++i) {
    ObjectReader nested((*value)[i], key_path(key) + "[" + std::to_string(i) + "]");
    nested.m_strict = m_strict;
    if (nested.ok()) {
      item(nested);
    }
    if (auto done = nested.finish(); !done) {
      m_error = done.error();
      return;
    }
  }
}

// An earlier error hides unknown keys. Json sorts its members, so with unknown keys `b` and `a`
// the one named is `a`, whatever their order in the text.
Result<void, std::string> ObjectReader::finish() {
  if (!m_error.empty()) {
    return fail(m_error);
  }
  if (m_strict && m_object != nullptr) {
    for (const auto& [key, value] : m_object->items()) {
      if (std::find(m_taken.begin(), m_taken.end(), key) == m_taken.end()) {
        m_error = "unknown key `" + key_path(key) + "`";
        return fail(m_error);
      }
    }
  }
  return {};
}

}  // namespace quilmora
