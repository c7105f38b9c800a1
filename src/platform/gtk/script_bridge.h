// The page's calls and their answers: the script channel "vestrion" of the view, whose page side
// is bridge_js.h. A call's answer goes back as the script message's reply text, on the window's
// thread, and only to the document that asked: the calls of a document that went away (a reload,
// a navigation, its process ended) are answered with an error at once and their late answers
// dropped.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "bridge/shell.h"

namespace vestrion {

class ScriptBridge {
 public:
  // invoke hands a request to the dispatcher. Made on the window's thread.
  ScriptBridge(Shell& shell, bool (*invoke)(Shell& app, InvokeRequest& request));
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Opens the channel on content and injects the page's side into the top frame of our own pages.
  void connect(WebKitUserContentManager* content);

  // The view whose page may call; until it is set, and whenever it shows another origin than our
  // own, calls are refused.
  void attach(WebKitWebView* view) { view_ = view; }

  // The view shows a new document: every call of an earlier one still waiting is answered now
  // with reason, and a generation one of them started is stopped, since nobody will read it.
  void drop_page_replies(const char* reason);

 private:
  friend class ScriptReply;

  // A script message waiting for its answer. Only the window's thread touches these.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    uint64_t page;  // the page_ that asked
    bool answered = false;
    std::string cmd;  // for the probe's lines
  };

  static gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  // Sends an answer to the page that asked, unless that page is gone.
  void answer(uint64_t id, const std::string& text);
  // The responder is gone: a call it never answered must not leave the page waiting forever.
  void release(uint64_t id);

  Shell& shell_;
  bool (*invoke_)(Shell& app, InvokeRequest& request);
  WebKitWebView* view_ = nullptr;
  std::unordered_map<uint64_t, PendingReply> replies_;
  uint64_t next_reply_ = 1;
  // Counts the documents the view has shown: a new one can no longer receive the answers its
  // predecessor asked for.
  uint64_t page_ = 0;
};

}  // namespace vestrion
