#include "core/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <memory>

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

// One rule: a pattern and its replacement, where the replacement is the fixed
// text after the first group's text when `keep_group` is set.
struct Rule {
  const char* pattern;
  bool keep_group;
  const char* replacement;
};

constexpr std::array<Rule, 3> k_rules = {{
    {R"((?i)bearer\s+[a-z0-9._~+/-]+=*)", false, "Bearer [REDACTED]"},
    {R"((?i)(access[_ -]?token|refresh[_ -]?token|authorization|password|session)\s*[:=]\s*([^\s,;]+))",
     true, "=[REDACTED]"},
    {R"((?i)([a-z]:\\users\\|/users/)[^/\\\s]+)", true, "[USER]"},
}};

struct CompiledRule {
  Code code;
  const Rule* rule;
};

// UTF and UCP make \s and caseless matching follow Unicode; invalid UTF-8 in
// a log is common (crash output), so it is tolerated rather than refused:
// such bytes never match, everything around them still does.
Code compile(const char* pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code,
                                   &error_offset, nullptr);
  if (code == nullptr) {
    // The patterns are fixed; failing here is a build fault, not bad input.
    std::abort();
  }
  // JIT keeps a 360 KB crash log well inside its budget; the interpreter is
  // the fallback where JIT is unavailable.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Code(code);
}

const std::array<CompiledRule, 3>& compiled_rules() {
  static const std::array<CompiledRule, 3> rules = {{
      {compile(k_rules[0].pattern), &k_rules[0]},
      {compile(k_rules[1].pattern), &k_rules[1]},
      {compile(k_rules[2].pattern), &k_rules[2]},
  }};
  return rules;
}

// Replaces every non-overlapping match, left to right. Each match attempt
// starts where the previous match ended, so the whole pass stays linear for
// these patterns (none can match the empty text).
std::string apply_rule(const CompiledRule& rule, std::string_view text) {
  MatchData data(pcre2_match_data_create_from_pattern(rule.code.get(), nullptr));
  if (!data) {
    std::abort();
  }
  std::string out;
  out.reserve(text.size());
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE offset = 0;
  while (offset <= text.size()) {
    const int rc =
        pcre2_match(rule.code.get(), subject, text.size(), offset, 0, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      break;
    }
    if (rc < 0) {
      // A resource limit of the matcher: what it could not look at may hold a
      // secret, so it leaves as a marker rather than in the clear.
      out.append("[REDACTED]");
      return out;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const PCRE2_SIZE start = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    out.append(text.substr(offset, start - offset));
    if (rule.rule->keep_group) {
      out.append(text.substr(ovector[2], ovector[3] - ovector[2]));
    }
    out.append(rule.rule->replacement);
    if (end == start) {
      // Not reachable with these patterns; guards against an endless loop.
      if (start < text.size()) {
        out.push_back(text[start]);
      }
      offset = start + 1;
      continue;
    }
    offset = end;
  }
  if (offset < text.size()) {
    out.append(text.substr(offset));
  }
  return out;
}

}  // namespace

std::string redact_log(std::string_view text) {
  const auto& rules = compiled_rules();
  std::string current = apply_rule(rules[0], text);
  for (std::size_t i = 1; i < rules.size(); ++i) {
    current = apply_rule(rules[i], current);
  }
  return current;
}

}  // namespace quilmora
