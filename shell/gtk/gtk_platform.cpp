/*
 * Moves work from the calling thread to the default GLib main loop: heap data is queued as an idle
 * source, used once by its callback, then freed by its destroy notify. Page events and plain tasks
 * both travel this way.
 */
#include "shell/gtk/gtk_platform.hpp"

#include "app/page/bridge_protocol.hpp"

namespace quilmora::gtk {

namespace {

struct PendingEvent {
  // Keeps the PageEvents alive until the queued script is done with.
  std::shared_ptr<PageEvents> target;
  std::string script;
};

void delete_pending_event(void* data) {
  delete static_cast<PendingEvent*>(data);
}

}  // namespace

void PageEvents::emit(std::string_view name, const OrderedJson& payload) {
  try {
    // Throws unless a shared_ptr owns this object; the event is then dropped.
    auto* pending = new PendingEvent{shared_from_this(), page::event_script(name, payload)};
    // Events keep their order among themselves, but an answer queued at G_PRIORITY_DEFAULT can be
    // dispatched before them.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &PageEvents::run_on_ui, pending,
                    &delete_pending_event);
  } catch (...) {
    // Events are best effort: one that cannot even be built is dropped.
  }
}

int PageEvents::run_on_ui(void* data) noexcept {
  const auto* pending = static_cast<PendingEvent*>(data);
  // Read only now, since the view may have been detached after emit queued the script.
  if (WebKitWebView* view = pending->target->m_view; view != nullptr) {
    webkit_web_view_evaluate_javascript(view, pending->script.c_str(),
                                        static_cast<gssize>(pending->script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

namespace {

int run_task(void* data) noexcept {
  const auto* task = static_cast<std::function<void()>*>(data);
  // An exception leaving this noexcept callback would end the process.
  try {
    (*task)();
  } catch (...) {
    // A task reports its own failures; nothing more can be done here.
  }
  return G_SOURCE_REMOVE;
}

void delete_task(void* data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_ui(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &run_task, new std::function<void()>(std::move(task)),
                  &delete_task);
}

WindowPlatform window_platform(const std::shared_ptr<PageEvents>& events) {
  return WindowPlatform(
      [events](std::string_view name, const OrderedJson& payload) { events->emit(name, payload); },
      &run_on_ui);
}

}  // namespace quilmora::gtk
