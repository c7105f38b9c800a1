// The events the core sends to the page: queued from any thread and delivered by one idle
// callback on the window's thread, a batch per script evaluation instead of one per event, which
// keeps token streaming cheap. Events keep their order.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "base/mutex.h"
#include "bridge/shell.h"

namespace vestrion {

class PageEvents {
 public:
  // Queues one event. Thread-safe.
  void emit(const std::string& event, const json& payload);

  // The view the batches go to; until it is set they are dropped, as no page could listen.
  // Runs on the window's thread.
  void attach(WebKitWebView* view) { view_ = view; }

 private:
  static gboolean flush_cb(gpointer data);

  Mutex mu_;  // a leaf: nothing else is taken while it is held
  std::vector<json> pending_ GUARDED_BY(mu_);
  bool flush_scheduled_ GUARDED_BY(mu_) = false;
  WebKitWebView* view_ = nullptr;  // only the window's thread
};

}  // namespace vestrion
