#pragma once
// The demo Drasl server's saved state: what a restart must keep (users and
// their players and skins, sign-in and API tokens, invites, the serial that
// keeps new ids apart), as one JSON file in the demo's work folder.
// Passwords are kept only as sha256 of "<uuid>:<password>"; the file is
// written private (0600) and atomically, so a crash never leaves half of it.
//
// Skin addresses are kept without the server's address and given the current
// one back when the state is read, so a skin survives a change of port.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/launcher_error.hpp"
#include "core/result.hpp"
#include "demo/server/drasl_double.hpp"

namespace quilmora::demo {

// Reads the saved parts of `state` from `path`, skin addresses under
// `drasl_base_url`. Returns false, leaving `state` as it was, when the file
// does not exist; fails with a text naming the file when it cannot be read
// or is not a saved state.
Result<bool, std::string> load_drasl_state(const std::filesystem::path& path,
                                           std::string_view drasl_base_url,
                                           testing::DraslState& state);

// Writes the saved parts of `state` to `path` (atomic_json, mode 0600).
CoreResult<void> save_drasl_state(const std::filesystem::path& path,
                                  const testing::DraslState& state);

}  // namespace quilmora::demo
