#include "shell/gtk/gtk_platform.hpp"

#include "app/commands/app_config.hpp"
#include "app/page/bridge_protocol.hpp"

namespace quilmora::gtk {

namespace {

struct PendingEvent {
  std::shared_ptr<PageEvents> target;
  std::string script;
};

void delete_pending_event(void* data) {
  delete static_cast<PendingEvent*>(data);
}

}  // namespace

void PageEvents::emit(std::string_view name, const OrderedJson& payload) {
  try {
    auto* pending = new PendingEvent{shared_from_this(), page::event_script(name, payload)};
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &PageEvents::run_on_ui, pending,
                    &delete_pending_event);
  } catch (...) {
    // Events are best effort: one that cannot even be built is dropped.
  }
}

int PageEvents::run_on_ui(void* data) noexcept {
  const auto* pending = static_cast<PendingEvent*>(data);
  if (WebKitWebView* view = pending->target->m_view; view != nullptr) {
    webkit_web_view_evaluate_javascript(view, pending->script.c_str(),
                                        static_cast<gssize>(pending->script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

GtkPlatform::GtkPlatform() : m_events(std::make_shared<PageEvents>()) {}

Result<std::filesystem::path, std::string> GtkPlatform::data_root() const {
  return platform_data_root(config::k_bundle_identifier);
}

Result<std::filesystem::path, std::string> GtkPlatform::resource_dir() const {
  return bundled_resource_dir();
}

void GtkPlatform::emit_event(std::string_view name, const OrderedJson& payload) {
  m_events->emit(name, payload);
}

void GtkPlatform::request_restart() {
  g_idle_add(&GtkPlatform::restart_on_ui, this);
}

int GtkPlatform::restart_on_ui(void* data) noexcept {
  auto* self = static_cast<GtkPlatform*>(data);
  if (self->m_restart) {
    try {
      self->m_restart();
    } catch (...) {
      // Nothing can be reported from here; the launcher keeps running.
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace quilmora::gtk
