#pragma once
// Where the launcher's error reports go: the report endpoint and installation
// id of the main build's active launch profile, sent with the stored session's
// access token. Reads local files only, never the network. Any thread.

#include <atomic>
#include <filesystem>
#include <string>

#include "app/commands/app.hpp"
#include "app/launch/launch_profile.hpp"
#include "app/reports/report_delivery.hpp"
#include "core/error_record.hpp"
#include "core/result.hpp"

namespace quilmora {

// The target that `profile` names, sent with `access_token`.
DeliveryTarget delivery_target(const LaunchProfile& profile, std::string access_token);

// The target as things stand now. Fails with a text that is not shown: no
// active version, a missing or broken launch profile, an unreadable session,
// or nobody signed in.
Result<DeliveryTarget, std::string> current_delivery_target(const App& app,
                                                            const std::filesystem::path& data_root);

// One delivery attempt with the current state: deliver_to with
// current_delivery_target.
DeliveryStatus deliver_report(const App& app, const std::filesystem::path& data_root,
                              const ErrorRecord& record, const std::atomic<bool>* cancel = nullptr);

}  // namespace quilmora
