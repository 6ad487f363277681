/*
 * Resolves a report's destination in a fixed order: the active version folder, the launch profile
 * inside it, then the stored session. The first step that fails ends the chain with its own text,
 * and deliver_report passes the result, target or failure, on to deliver_to.
 */
#include "app/launch/delivery_target.hpp"

#include <utility>

#include "app/accounts/session_store.hpp"
#include "app/builds/installed_version.hpp"

namespace quilmora {

DeliveryTarget delivery_target(const LaunchProfile& profile, std::string access_token) {
  return {profile.report_url, profile.installation_id, std::move(access_token)};
}

Result<DeliveryTarget, std::string> current_delivery_target(
    const App& app, const std::filesystem::path& data_root) {
  auto version_root = active_version_root(data_root);
  if (!version_root) {
    return fail(std::string("Активная версия сборки не установлена"));
  }
  auto profile = load_launch_profile(*version_root);
  if (!profile) {
    return fail(profile.error());
  }
  auto session = stored_session(app);
  if (!session) {
    return fail(session.error());
  }
  // A successful read can still hold no session, so the Result and the optional inside it are
  // tested separately before the double dereference below.
  if (!session->has_value()) {
    return fail(std::string("Нет активной drasl-сессии"));
  }
  return delivery_target(*profile, std::move((*session)->access_token));
}

DeliveryStatus deliver_report(const App& app, const std::filesystem::path& data_root,
                              const ErrorRecord& record, const std::atomic<bool>* cancel) {
  return deliver_to(data_root, record, current_delivery_target(app, data_root), cancel);
}

}  // namespace quilmora
