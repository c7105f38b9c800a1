#include "platform/gtk/script_bridge.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "bridge/page_message.h"
#include "platform/gtk/app_scheme.h"
#include "platform/gtk/bridge_js.h"
#include "platform/gtk/window_probe.h"

namespace vestrion {

namespace {

constexpr const char* kChannel = "vestrion";

// The responder of a request the window makes itself: its answer goes nowhere.
class NoReply : public Responder {
 public:
  void resolve(json) override {}
  void reject(std::string) override {}
};

// The answer travels as the reply's message text, which the page's bridge reads back
// (bridge_js.h). A reply value would be a JavaScriptCore value of this process, made in the
// JavaScript context WebKit keeps for script messages; WebKit drops that context after 10 s
// without messages and makes a new one, so a value made for an answer that came later (a long
// answer, answered from a worker) belonged to a context no longer in use. Text keeps every
// JavaScriptCore object out of the answers.
void send_reply(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace

// Answers one script message. The answer may come from any thread; it always goes out on the
// window's thread, through the bridge, which knows whether the page that asked is still there.
class ScriptReply : public Responder {
 public:
  ScriptReply(ScriptBridge& bridge, uint64_t id) : bridge_(bridge), id_(id) {}
  ~ScriptReply() override {
    // Always queued, even on the window's thread: an answer sent from a worker just before may
    // still be waiting in the queue, and the release must come after it.
    ScriptBridge& bridge = bridge_;
    const uint64_t id = id_;
    bridge.shell_.post_to_main([&bridge, id] { bridge.release(id); });
  }

  void resolve(json value) override { send(json{{"ok", std::move(value)}}); }
  void reject(std::string error) override { send(json{{"err", std::move(error)}}); }

 private:
  void send(const json& answer) {
    if (answered_.exchange(true)) return;
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    if (bridge_.shell_.on_window_thread()) return bridge_.answer(id_, text);
    ScriptBridge& bridge = bridge_;
    const uint64_t id = id_;
    bridge.shell_.post_to_main([&bridge, id, text = std::move(text)] { bridge.answer(id, text); });
  }

  ScriptBridge& bridge_;
  const uint64_t id_;
  std::atomic<bool> answered_{false};
};

ScriptBridge::ScriptBridge(Shell& shell, bool (*invoke)(Shell& app, InvokeRequest& request))
    : shell_(shell), invoke_(invoke) {}

void ScriptBridge::connect(WebKitUserContentManager* content) {
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(&ScriptBridge::message_cb), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  const std::string own_pages = std::string(kAppOrigin) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
#ifdef VESTRION_WINDOW_PROBE
  probe_add_start_script(content, allow);
#endif
}

void ScriptBridge::answer(uint64_t id, const std::string& text) {
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  PendingReply& pending = it->second;
  if (pending.answered) {
    VESTRION_PROBE_REPORT("answer-dropped " + pending.cmd);
    return;
  }
  pending.answered = true;
  VESTRION_PROBE_REPORT("answer " + pending.cmd + " " + text);
  send_reply(pending.reply, text);
}

void ScriptBridge::release(uint64_t id) {
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  if (!it->second.answered) {
    VESTRION_PROBE_REPORT("answer-missing " + it->second.cmd);
    send_reply(it->second.reply, json{{"err", "no answer"}}.dump());
  }
  webkit_script_message_reply_unref(it->second.reply);
  replies_.erase(it);
}

// An answer being written for a page that went away is stopped too: nobody will read it, and the
// model would stay busy with it while the new page asks.
void ScriptBridge::drop_page_replies(const char* reason) {
  ++page_;
  const std::string text = json{{"err", reason}}.dump();
  bool generating = false;
  for (auto& [id, pending] : replies_) {
    if (pending.answered || pending.page >= page_) continue;
    pending.answered = true;
    generating = generating || pending.cmd == "generate";
    VESTRION_PROBE_REPORT("answer-cancelled " + pending.cmd);
    send_reply(pending.reply, text);
  }
  if (generating) {
    InvokeRequest stop{"cancel_generation", json::object(), std::make_shared<NoReply>()};
    (void)invoke_(shell_, stop);
  }
}

gboolean ScriptBridge::message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* self = static_cast<ScriptBridge*>(data);
  const uint64_t id = self->next_reply_++;
  self->replies_.emplace(id, PendingReply{webkit_script_message_reply_ref(reply), self->page_, false, {}});
  auto responder = std::make_shared<ScriptReply>(*self, id);
  // The message carries no origin: trust it only while the window shows our own page.
  if (self->view_ == nullptr || !is_own_uri(webkit_web_view_get_uri(self->view_))) {
    responder->reject("commands are accepted only from the program's own pages");
    return TRUE;
  }
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  json message = parse_page_message(text ? text : "").value_or(nullptr);
  g_free(text);
#ifdef VESTRION_WINDOW_PROBE
  const std::string probe_text = message.dump();
#endif
  auto request = read_page_message(std::move(message), responder);
  if (!request) {
    responder->reject("malformed command message");
    return TRUE;
  }
  self->replies_.at(id).cmd = request->cmd;
#ifdef VESTRION_WINDOW_PROBE
  probe_line("request " + request->cmd + " " + probe_text);
  if (probe_command(self->shell_, *request)) return TRUE;
#endif
  if (!self->invoke_(self->shell_, *request)) responder->reject(command_not_found(request->cmd));
  return TRUE;
}

}  // namespace vestrion
