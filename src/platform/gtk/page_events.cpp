/*
 * Implements the event queue. emit appends one [event, payload] pair under the mutex and schedules
 * at most one idle callback. flush_cb then runs on the main loop, moves the whole queue into one
 * JSON array and hands it to the page in a single script. For example, three emits before the loop
 * idles give one script with an array of three pairs.
 */
#include "platform/gtk/page_events.h"

#include <utility>

namespace vestrion {

void PageEvents::emit(const std::string& event, const json& payload) {
  MutexLock lock(mu_);
  pending_.push_back(json::array({event, payload}));
  // Only the first emit after a flush adds an idle source. The flag is cleared inside flush_cb
  // under the same lock, so an event queued after the swap schedules a fresh flush instead of
  // being stranded.
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &PageEvents::flush_cb, this, nullptr);
  }
}

gboolean PageEvents::flush_cb(gpointer data) {
  auto* self = static_cast<PageEvents*>(data);
  json batch = json::array();
  {
    MutexLock lock(self->mu_);
    self->flush_scheduled_ = false;
    for (auto& e : self->pending_) batch.push_back(std::move(e));
    self->pending_.clear();
  }
  // With no view attached, the drained batch is discarded rather than kept.
  if (self->view_ != nullptr && !batch.empty()) {
    // The page's bridge (bridge_js.h) hands each event to its listeners.
    std::string script = "window.__vestrionDeliver && window.__vestrionDeliver(" +
                         batch.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace vestrion
