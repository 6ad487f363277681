/*
 * Turns a DraslState into one JSON document and back. Saving builds the document from the inside
 * out, player_json within user_json within state_json, and hands it to an atomic write. Loading
 * reads the bytes under a size limit, parses them strictly and lets read_state rebuild a copy of
 * the caller's state, which replaces the original only when the whole document was accepted.
 * Errors inside read_state travel as exceptions and become a text at the edge of load_drasl_state.
 * Nothing here takes a lock, so the caller must keep the state from changing during a call.
 */
#include "demo/server/drasl_state_file.hpp"

#include <cerrno>
#include <stdexcept>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"

namespace quilmora::demo {

namespace {

using testing::DraslAccessToken;
using testing::DraslPlayer;
using testing::DraslState;
using testing::DraslUser;

// Written by state_json and compared by read_state: a file with another number is refused, not
// converted, so a change of layout needs a new number.
constexpr int k_format = 1;
// Skins are a few KiB each; the demo holds a handful of accounts.
constexpr std::size_t k_state_limit = 64 * 1024 * 1024;
// Used both to cut a skin address and to build it again. The closing slash matters, as the file
// name is appended directly.
constexpr std::string_view k_skin_path = "/web/texture/skin/";

// The skin's file name, the part of its address the server owns.
std::string skin_name(const std::string& url) {
  const auto at = url.rfind(k_skin_path);
  return at == std::string::npos ? url : url.substr(at + k_skin_path.size());
}

OrderedJson player_json(const DraslPlayer& player) {
  OrderedJson out{{"uuid", player.uuid}, {"name", player.name}, {"skin_model", player.skin_model}};
  // A missing skin or cape is written as null rather than left out, because read_state fetches
  // both members with at(), which throws when one is absent.
  out["skin"] = player.skin_url ? OrderedJson(skin_name(*player.skin_url)) : OrderedJson(nullptr);
  out["cape_url"] = player.cape_url ? OrderedJson(*player.cape_url) : OrderedJson(nullptr);
  return out;
}

OrderedJson user_json(const DraslUser& user) {
  OrderedJson players = OrderedJson::array();
  for (const DraslPlayer& player : user.players) {
    players.push_back(player_json(player));
  }
  // A user registered in this run still has the plain password and is hashed here; one read from a
  // file has only the hash, which passes through unchanged, so repeated restarts keep it. The uuid
  // is part of the hashed text, so it must never change for a saved user.
  const std::string hash =
      user.password.empty() ? user.password_sha256 : sha256_hex(user.uuid + ":" + user.password);
  return OrderedJson{{"username", user.username}, {"uuid", user.uuid},
                     {"password_sha256", hash},   {"locked", user.locked},
                     {"is_admin", user.is_admin}, {"players", players}};
}

OrderedJson state_json(const DraslState& state) {
  OrderedJson users = OrderedJson::array();
  for (const DraslUser& user : state.users) {
    users.push_back(user_json(user));
  }
  OrderedJson access_tokens = OrderedJson::object();
  for (const auto& [token, entry] : state.access_tokens) {
    access_tokens[token] = OrderedJson{{"client_token", entry.client_token},
                                       {"username", entry.username},
                                       {"player_uuid", entry.player_uuid}};
  }
  OrderedJson skins = OrderedJson::object();
  for (const auto& [name, picture] : state.skin_textures) {
    // Pictures are raw bytes, which a JSON string cannot hold unless they happen to be UTF-8.
    skins[name] = base64_encode(picture);
  }
  // The scripted answers, web_release and registration_page are not saved; after a load they keep
  // the values the caller's state had.
  return OrderedJson{{"format", k_format},
                     {"next_serial", state.next_serial},
                     {"users", users},
                     {"access_tokens", access_tokens},
                     {"api_tokens", state.api_tokens},
                     {"require_invite", state.require_invite},
                     {"invites", state.invites},
                     {"skins", skins}};
}

std::optional<std::string> optional_string(const Json& value) {
  return value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
}

// Throws nlohmann's exceptions on a missing member or a wrong type; the
// caller turns them into its error.
DraslState read_state(const Json& document, std::string_view drasl_base_url, DraslState state) {
  // Checked before the other members, so a file of another format is reported as such and not as
  // one with a member missing.
  if (document.at("format").get<int>() != k_format) {
    throw std::invalid_argument("unknown format " + document.at("format").dump());
  }
  state.next_serial = document.at("next_serial").get<std::uint64_t>();
  // `state` arrives with the caller's contents, and push_back below would add to them.
  state.users.clear();
  for (const Json& entry : document.at("users")) {
    DraslUser user;
    user.username = entry.at("username").get<std::string>();
    user.uuid = entry.at("uuid").get<std::string>();
    user.password_sha256 = entry.at("password_sha256").get<std::string>();
    user.locked = entry.at("locked").get<bool>();
    user.is_admin = entry.at("is_admin").get<bool>();
    for (const Json& saved : entry.at("players")) {
      DraslPlayer player;
      player.uuid = saved.at("uuid").get<std::string>();
      player.name = saved.at("name").get<std::string>();
      player.skin_model = saved.at("skin_model").get<std::string>();
      if (auto skin = optional_string(saved.at("skin"))) {
        player.skin_url = std::string(drasl_base_url) + std::string(k_skin_path) + *skin;
      }
      player.cape_url = optional_string(saved.at("cape_url"));
      user.players.push_back(std::move(player));
    }
    // One such user fails the whole load; no user is skipped.
    if (user.players.empty()) {
      throw std::invalid_argument("user " + user.username + " has no player");
    }
    state.users.push_back(std::move(user));
  }
  state.access_tokens.clear();
  for (const auto& [token, entry] : document.at("access_tokens").items()) {
    state.access_tokens[token] = DraslAccessToken{entry.at("client_token").get<std::string>(),
                                                  entry.at("username").get<std::string>(),
                                                  entry.at("player_uuid").get<std::string>()};
  }
  state.api_tokens = document.at("api_tokens").get<std::map<std::string, std::string>>();
  state.require_invite = document.at("require_invite").get<bool>();
  state.invites = document.at("invites").get<std::set<std::string>>();
  state.skin_textures.clear();
  for (const auto& [name, encoded] : document.at("skins").items()) {
    auto picture = base64_decode_strict(encoded.get<std::string>());
    if (!picture) {
      throw std::invalid_argument("skin " + name + " is not Base64");
    }
    state.skin_textures[name] = std::move(*picture);
  }
  return state;
}

}  // namespace

Result<bool, std::string> load_drasl_state(const std::filesystem::path& path,
                                           std::string_view drasl_base_url, DraslState& state) {
  auto bytes = read_file_bytes(path, k_state_limit);
  if (!bytes) {
    // Only a file that does not exist counts as a first start. Any other failure, such as a
    // directory at this path, is an error, so that existing data is not mistaken for none.
    if (bytes.error().error_number() == ENOENT) {
      return false;
    }
    return fail(bytes.error().display());
  }
  auto document = parse_strict_json(*bytes);
  if (!document) {
    return fail(path.string() + ": " + document.error());
  }
  try {
    // read_state works on its own copy, so when it throws halfway through, this assignment never
    // happens and the caller's state is untouched.
    state = read_state(*document, drasl_base_url, state);
  } catch (const std::exception& error) {
    return fail(path.string() + ": not a saved demo state: " + error.what());
  }
  return true;
}

CoreResult<void> save_drasl_state(const std::filesystem::path& path, const DraslState& state) {
  // Octal mode: read and write for the owner only, since the tokens are stored as they are.
  return atomic_json(path, state_json(state), 0600);
}

}  // namespace quilmora::demo
