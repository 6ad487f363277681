#include "core/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "core/utf8_text.hpp"

namespace quilmora {
namespace {

struct CodeRelease {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataRelease {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeRelease>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataRelease>;

// Rule 1: a bearer credential.
constexpr const char* k_bearer_pattern = R"((?i)bearer\s+[a-z0-9._~+/-]+=*)";

// Rule 2: a key, its separator and its value. Groups:
//   1 the key as written; 2 set when the key is "authorization";
//   3 the quote closing a quoted key (`"` or, inside an escaped JSON string,
//     `\"`);
//   4 a JSON string value, taken whole (to the end of the line when it is
//     never closed); 5 the same inside an escaped JSON string (`\"...\"`);
//   6 a plain value, up to white space, "," or ";" (or, after a quoted key,
//     the "}" or "]" closing the JSON around it).
// The client and API token keys are named only in their quoted JSON form,
// where the session file and the account server's answers put them. A
// separator directly followed by "," or ";" has its value after those: the
// value is never simply skipped.
constexpr const char* k_key_value_pattern =
    R"((?i)((?:access[_ -]?token|refresh[_ -]?token|(authorization)|password|session))"
    R"(|(?:client|api)[_ -]?token(?=\\?"))(\\?")?\s*[:=][\s,;]*)"
    R"((?:("(?:[^"\\\r\n]++|\\.)*+"?))"
    R"(|(\\"(?:\\\\\\"|[^"\\\r\n]++|\\[^"\r\n])*+(?:\\")?))"
    R"(|((?(3)[^\s,;}\]]++|[^\s,;]++))))";

// After "authorization" and a plain value that is an authentication scheme
// (Basic, Bearer, Digest, ...): the credential, which may hold white space and
// commas (Digest's parameters, whose values may be quoted after "="), up to
// the end of the line or a quote that closes the string the header is
// written in. Every repetition here and in the values above is possessive:
// nothing after it could use a shorter run, and the matcher then keeps no
// state per character, so a line of any length stays inside its stack.
constexpr const char* k_scheme_credential_pattern =
    R"(\h++(?:[^"\\\v=]++|=\h*+"(?:[^"\\\v]++|\\.)*+"|=\h*+\\"(?:[^"\\\v]++|\\[^"\v])*+\\")"
    R"(|=|\\(?!"))++)";

// Rule 3: the user name of a home path.
constexpr const char* k_home_pattern = R"((?i)([a-z]:\\users\\|/users/)[^/\\\s]+)";

// UTF and UCP make \s and caseless matching follow Unicode. The subject is
// always valid UTF-8 (see `matchable`), so it is never checked again: a check
// per call would cost the rest of the text each time.
Code compile(const char* pattern, std::uint32_t options = 0) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                    PCRE2_UTF | PCRE2_UCP | options, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    // The patterns are fixed; failing here is a build fault, not bad input.
    std::abort();
  }
  // JIT keeps a 360 KB crash log well inside its budget; the interpreter is
  // the fallback where JIT is unavailable.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Code(code);
}

struct Patterns {
  Code bearer = compile(k_bearer_pattern);
  Code key_value = compile(k_key_value_pattern);
  // Anchored when compiled, so that JIT still serves it.
  Code scheme_credential = compile(k_scheme_credential_pattern, PCRE2_ANCHORED);
  Code home = compile(k_home_pattern);
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The text the patterns are matched against: `text` with each byte of an
// ill-formed sequence replaced by "x", byte for byte, so offsets carry over
// to the original. The matcher would otherwise stop a value at such a byte
// and hand what follows it through; as a letter it belongs to the value (or
// the name) it stands in. No key holds an "x", so none can be made up.
std::string matchable(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0) {
      out[i] = 'x';
      ++i;
    } else {
      i += length;
    }
  }
  return out;
}

// The offset of the character after the one at `at` in valid UTF-8 `text`:
// searches resume there, never inside a character (a caseless key may start
// with a two-byte letter).
std::size_t after_character(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return at + 1;
  }
  const std::size_t length = utf8_sequence_length(text.substr(at));
  return at + (length == 0 ? 1 : length);
}

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  // Start and end of each group; npos when the group did not take part.
  std::size_t group_start[7] = {};
  std::size_t group_end[7] = {};

  bool has(int group) const { return group_start[group] != std::string_view::npos; }
};

// Finds the leftmost match at or after an offset, remembering the last answer:
// a later search from an offset between the last one and the match it found
// has the same answer. The passes below search from offsets that mostly
// grow, which keeps each pass linear in the length of the text.
class Finder {
 public:
  Finder(const pcre2_code* code, std::string_view subject)
      : m_code(code),
        m_subject(subject),
        m_data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!m_data) {
      std::abort();
    }
  }

  // Nothing when there is no match; sets `failed` when the matcher hit a
  // resource limit.
  std::optional<Match> next(std::size_t from) {
    if (m_searched && from >= m_searched_from && (!m_found || from <= m_found->start)) {
      return m_found;
    }
    m_searched = true;
    m_searched_from = from;
    m_found = run(from, 0);
    return m_found;
  }

  // A match that starts exactly at `at` (for a pattern compiled anchored).
  std::optional<Match> anchored(std::size_t at) { return run(at, 0); }

  bool failed() const { return m_failed; }

 private:
  std::optional<Match> run(std::size_t from, std::uint32_t options) {
    if (m_failed || from > m_subject.size()) {
      return std::nullopt;
    }
    const int rc =
        pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(m_subject.data()), m_subject.size(), from,
                    options | PCRE2_NO_UTF_CHECK, m_data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      return std::nullopt;
    }
    if (rc < 0) {
      m_failed = true;
      return std::nullopt;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m_data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(m_data.get());
    Match match;
    match.start = ovector[0];
    match.end = ovector[1];
    for (std::uint32_t group = 0; group < 7; ++group) {
      const bool set = group < pairs && group < static_cast<std::uint32_t>(rc) &&
                       ovector[2 * group] != PCRE2_UNSET;
      match.group_start[group] = set ? ovector[2 * group] : std::string_view::npos;
      match.group_end[group] = set ? ovector[2 * group + 1] : std::string_view::npos;
    }
    return match;
  }

  const pcre2_code* m_code;
  std::string_view m_subject;
  MatchData m_data;
  bool m_searched = false;
  std::size_t m_searched_from = 0;
  std::optional<Match> m_found;
  bool m_failed = false;
};

bool is_scheme_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+.^_`|~-").find(c) != std::string_view::npos;
}

// Key-value matches with their full reach: a value that is an authentication
// scheme takes its credential along, and a value that hides the start of
// another key's match (`password=xauthorization: SECRET`) reaches to the end
// of that one, so that no value is left behind a value that swallowed its key.
class KeyValueFinder {
 public:
  explicit KeyValueFinder(std::string_view subject)
      : m_subject(subject),
        m_finder(patterns().key_value.get(), subject),
        m_credential(patterns().scheme_credential.get(), subject) {}

  struct Found {
    Match match;
    std::size_t end;               // past everything the match stands for
    bool took_credential = false;  // a scheme's credential is part of it
  };

  std::optional<Found> next(std::size_t from) {
    auto match = m_finder.next(from);
    if (!match) {
      return std::nullopt;
    }
    Found found{*match, match->end};
    found.end = reach(*match, &found.took_credential);
    // Keys starting inside the value extend it.
    std::size_t search_from = value_start(*match);
    for (;;) {
      auto inner = m_finder.next(search_from);
      if (!inner || inner->start >= found.end) {
        break;
      }
      bool took_credential = false;
      const std::size_t inner_end = reach(*inner, &took_credential);
      if (inner_end > found.end) {
        found.end = inner_end;
      }
      search_from = after_character(m_subject, inner->start);
    }
    // Past a resource limit of the matcher the reach is unknown: no match.
    if (failed()) {
      return std::nullopt;
    }
    return found;
  }

  bool failed() const { return m_finder.failed() || m_credential.failed(); }

  // The end of `match` and, after "authorization" and a plain value that is
  // a scheme, of the credential after it.
  std::size_t reach(const Match& match, bool* took_credential) {
    *took_credential = false;
    if (!match.has(2) || !match.has(6) || match.has(3)) {
      return match.end;
    }
    const std::string_view value =
        m_subject.substr(match.group_start[6], match.group_end[6] - match.group_start[6]);
    for (const char c : value) {
      if (!is_scheme_char(c)) {
        return match.end;
      }
    }
    if (auto credential = m_credential.anchored(match.end)) {
      *took_credential = true;
      return credential->end;
    }
    return match.end;
  }

  static std::size_t value_start(const Match& match) {
    for (int group = 4; group <= 6; ++group) {
      if (match.has(group)) {
        return match.group_start[group];
      }
    }
    return match.end;
  }

 private:
  std::string_view m_subject;
  Finder m_finder;
  Finder m_credential;
};

// What stands in for a key-value match: the key as found, then "=[REDACTED]"
// for the plain form, or the JSON form kept as JSON.
void append_key_value(std::string& out, std::string_view text, const KeyValueFinder::Found& found) {
  const Match& match = found.match;
  out.append(text.substr(match.group_start[1], match.group_end[1] - match.group_start[1]));
  if (!match.has(3)) {
    out.append("=[REDACTED]");
    if (found.took_credential) {
      out.append(" [REDACTED]");
    }
    return;
  }
  out.append(text.substr(match.group_start[3], match.group_end[3] - match.group_start[3]));
  out.push_back(':');
  if (match.has(4)) {
    out.append("\"[REDACTED]\"");
  } else if (match.has(5)) {
    out.append("\\\"[REDACTED]\\\"");
  } else {
    out.append("[REDACTED]");
  }
}

// Rule 1. A token can swallow the start of another credential ("bearer
// bearer SECRET", "bearer password=SECRET"): such a match reaches to the end
// of what it swallowed.
std::string apply_bearer(std::string_view text) {
  const std::string subject = matchable(text);
  Finder bearer(patterns().bearer.get(), subject);
  Finder inner_bearer(patterns().bearer.get(), subject);
  KeyValueFinder key_value(subject);
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (auto match = bearer.next(offset)) {
    std::size_t end = match->end;
    std::size_t bearer_from = after_character(subject, match->start);
    std::size_t key_from = match->start;
    for (bool grew = true; grew;) {
      grew = false;
      if (auto inner = inner_bearer.next(bearer_from); inner && inner->start < end) {
        if (inner->end > end) {
          end = inner->end;
          grew = true;
        }
        bearer_from = after_character(subject, inner->start);
        grew = true;
      }
      if (auto inner = key_value.next(key_from); inner && inner->match.start < end) {
        if (inner->end > end) {
          end = inner->end;
        }
        key_from = after_character(subject, inner->match.start);
        grew = true;
      }
    }
    if (inner_bearer.failed() || key_value.failed()) {
      break;
    }
    out.append(text.substr(offset, match->start - offset));
    out.append("Bearer [REDACTED]");
    offset = end;
  }
  if (bearer.failed() || inner_bearer.failed() || key_value.failed()) {
    // A resource limit of the matcher: what it could not look at may hold a
    // secret, so everything from the match it could not finish on leaves as
    // a marker rather than in the clear.
    out.append("[REDACTED]");
    return out;
  }
  out.append(text.substr(offset));
  return out;
}

// Rule 2.
std::string apply_key_value(std::string_view text) {
  const std::string subject = matchable(text);
  KeyValueFinder key_value(subject);
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (auto found = key_value.next(offset)) {
    out.append(text.substr(offset, found->match.start - offset));
    append_key_value(out, text, *found);
    offset = found->end;
  }
  if (key_value.failed()) {
    out.append("[REDACTED]");
    return out;
  }
  out.append(text.substr(offset));
  return out;
}

// Rule 3.
std::string apply_home(std::string_view text) {
  const std::string subject = matchable(text);
  Finder home(patterns().home.get(), subject);
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (auto match = home.next(offset)) {
    out.append(text.substr(offset, match->start - offset));
    out.append(text.substr(match->group_start[1], match->group_end[1] - match->group_start[1]));
    out.append("[USER]");
    offset = match->end;
  }
  if (home.failed()) {
    out.append("[REDACTED]");
    return out;
  }
  out.append(text.substr(offset));
  return out;
}

}  // namespace

std::string redact_log(std::string_view text) {
  return apply_home(apply_key_value(apply_bearer(text)));
}

}  // namespace quilmora
