#pragma once
// Removal of secrets and user names from text before it is stored or sent.

#include <string>
#include <string_view>

namespace quilmora {

// Replaces, in this order and each on the output of the one before:
//   1. bearer credentials by "Bearer [REDACTED]";
//   2. the value after an access token, refresh token, authorization, password
//      or session key (":" or "=") by "[REDACTED]", the key kept as found and
//      followed by a single "="; an "authorization" value that is a scheme
//      (Basic, Bearer, ...) takes its credential along ("=[REDACTED]
//      [REDACTED]"). In JSON form (`"password": "x"`, also `"clientToken"`
//      and `"apiToken"`, and inside an escaped JSON string) the whole string
//      value goes and the JSON shape stays: `"password":"[REDACTED]"`;
//   3. the user name of a home path ("/Users/<name>", "C:\Users\<name>") by
//      "[USER]".
// No value of a named key survives whatever stands around it: a match that
// swallowed the start of another key or credential ("bearer password=x",
// "password=xauthorization: y") reaches to the end of that one.
// Matching is case-insensitive and Unicode-aware. The cost is linear in the
// length of the text. Never fails: bytes that are not valid UTF-8 are kept
// as they are, count as letters inside a value or name, and the text around
// them is still redacted. Any thread.
std::string redact_log(std::string_view text);

}  // namespace quilmora
