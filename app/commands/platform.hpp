#pragma once
// The narrow interface between the commands and the shell they run in. The
// window shells, the devserver and the tests each provide one. What the
// operating system itself provides is in app/os/platform.hpp.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

class Platform {
 public:
  virtual ~Platform() = default;

  // The per-user data folder joined with the bundle identifier. Only computes
  // the path; never creates it. Any thread.
  virtual Result<std::filesystem::path, std::string> data_root() const = 0;

  // The folder of the shipped resource files (service-config.json and the
  // update channels), or the shell's text when it cannot name it. Any thread.
  virtual Result<std::filesystem::path, std::string> resource_dir() const = 0;

  // Sends `payload` to the page as event `name`, its members in the order
  // they were added. Any thread; the shell marshals it onto its UI thread.
  // Never fails: an event nobody listens to is dropped.
  virtual void emit_event(std::string_view name, const OrderedJson& payload) = 0;

  // Asks the shell to end its event loop in the orderly way (the exit handler
  // runs) and then to start the launcher again with the same arguments. Any
  // thread; returns at once.
  virtual void request_restart() = 0;
};

}  // namespace quilmora
