#pragma once
// Starting a helper program nobody watches (the folder opener).

#include <string>
#include <vector>

#include "core/result.hpp"

namespace quilmora::os {

// Starts `argv[0]` (looked up in PATH) with `argv`, standard streams on the
// null device. A background thread reaps it, so it never becomes a zombie.
// Fails with the operating system's text when it cannot be started.
Result<void, std::string> start_detached_process(const std::vector<std::string>& argv);

}  // namespace quilmora::os
