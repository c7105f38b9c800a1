#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macro Status would replace the core's type of that name below.
#include <gdk/gdkx.h>
#undef Status

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/utf8.h"
#include "bridge/page_message.h"
#include "platform/gtk/bridge_js.h"
#include "platform/gtk/present_request.h"
#include "shell/content_policy.h"
#include "shell/embedded_assets.h"
#include "shell/external_links.h"

namespace vestrion {
namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";
constexpr const char* kChannel = "vestrion";

bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin(kOrigin);
  return u.size() >= origin.size() && u.substr(0, origin.size()) == origin &&
         (u.size() == origin.size() || u[origin.size()] == '/');
}

class GtkShell;

// The responder of a request the window makes itself: its answer goes nowhere.
class NoReply : public Responder {
 public:
  void resolve(json) override {}
  void reject(std::string) override {}
};

// Two ends of the page's process within this time show a message instead of a third start.
constexpr std::chrono::seconds kPageCrashWindow{60};
constexpr gint kResponseQuit = 1;
constexpr gint kResponseReload = 2;
constexpr const char* kPageCrashTitle = "Окно программы снова перестало работать";
constexpr const char* kPageCrashText =
    "Страница окна дважды за минуту завершилась с ошибкой. Разговоры, профиль и настройки сохранены "
    "на диске. Можно открыть окно снова или закрыть программу и запустить её ещё раз.";

// Sequential round trips timed inside the page, then reported through one more command.
constexpr const char* kRoundTripScript = R"JS((async (n) => {
  const start = performance.now();
  for (let i = 0; i < n; i++) await window.vestrion.invoke('ping', {}).catch(() => {});
  const ms = performance.now() - start;
  await window.vestrion.invoke('probe-roundtrips', { n, ms }).catch(() => {});
}))JS";

// Answers one script message. The answer may come from any thread; it always goes out on the
// window's thread, through the shell, which knows whether the page that asked is still there.
class ScriptReply : public Responder {
 public:
  ScriptReply(GtkShell& shell, uint64_t id) : shell_(shell), id_(id) {}
  ~ScriptReply() override;

  void resolve(json value) override { send(json{{"ok", std::move(value)}}); }
  void reject(std::string error) override { send(json{{"err", std::move(error)}}); }

 private:
  void send(const json& answer);

  GtkShell& shell_;
  const uint64_t id_;
  std::atomic<bool> answered_{false};
};

class GtkShell : public RunnableShell {
 public:
  GtkShell(AppContext context, AppHooks hooks, std::shared_ptr<Env> env, GtkProbe probe)
      : RunnableShell(std::move(env)), context_(std::move(context)), hooks_(hooks), probe_(probe) {
    main_thread_ = std::this_thread::get_id();
  }

  void emit(const std::string& event, const json& payload) override {
    MutexLock lock(events_mu_);
    pending_events_.push_back(json::array({event, payload}));
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::flush_events_cb, this, nullptr);
    }
  }

  Result<std::filesystem::path> base_dir(BaseDir dir) override {
    return default_base_dir(env(), dir, context_.config.identifier);
  }

  void post_to_main(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool on_window_thread() const override { return on_main_thread(); }

  bool probing() const { return probe_.report != nullptr; }
  void probe(const std::string& line) const {
    if (probe_.report) probe_.report(line);
  }

  // Sends an answer to the page that asked, unless that page is gone. On the window's thread.
  void answer_reply(uint64_t id, const std::string& text) {
    auto it = replies_.find(id);
    if (it == replies_.end()) return;
    PendingReply& pending = it->second;
    if (pending.answered) {
      probe("answer-dropped " + pending.cmd);
      return;
    }
    pending.answered = true;
    probe("answer " + pending.cmd + " " + text);
    send_reply(pending.reply, text);
  }

  // The responder is gone: a call it never answered must not leave the page waiting forever.
  void release_reply(uint64_t id) {
    auto it = replies_.find(id);
    if (it == replies_.end()) return;
    if (!it->second.answered) {
      probe("answer-missing " + it->second.cmd);
      send_reply(it->second.reply, json{{"err", "no answer"}}.dump());
    }
    webkit_script_message_reply_unref(it->second.reply);
    replies_.erase(it);
  }

  [[noreturn]] void run_event_loop() override {
    listen_for_second_starts();
    g_idle_add_full(G_PRIORITY_HIGH, &GtkShell::ready_cb, this, nullptr);
    gtk_main();
    hooks_.on_run_event(*this, RunEvent{RunEventKind::Exit, "", 0});
    std::exit(0);
  }

  Status init() {
    if (!gtk_init_check(nullptr, nullptr)) return err("failed to initialize GTK: cannot open display");
    // Classic scroll bars in the page. The overlay ones fade in at every pointer motion over a
    // scrolled area and out again, and each step of that fade redraws the whole window: without a
    // GPU that was a core busy for seconds each time the pointer moved, on a page otherwise still.
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, kScheme, &GtkShell::scheme_cb, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
#ifdef VESTRION_AUTOMATION
    // Only the automation build, which the end-to-end tests drive through WebKitWebDriver, lets a
    // driver attach; the shipped program's library has none of this code.
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(&GtkShell::automation_started_cb), this);
#endif
    return {};
  }

 private:
  // The answer travels as the reply's message text, which the page's bridge reads back
  // (bridge_js.h). A reply value would be a JavaScriptCore value of this process, made in the
  // JavaScript context WebKit keeps for script messages; WebKit drops that context after 10 s
  // without messages and makes a new one, so a value made for an answer that came later (a long
  // answer, answered from a worker) belonged to a context no longer in use. Text keeps every
  // JavaScriptCore object out of the answers.
  static void send_reply(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }

  // Every call of an earlier document still waiting is answered now with an error: its page will
  // never read the answer, and a worker's late answer is then dropped instead of sent on.
  // An answer being written for such a page is stopped too: nobody will read it, and the model
  // would stay busy with it while the new page asks.
  void drop_page_replies(const char* reason) {
    ++page_;
    const std::string text = json{{"err", reason}}.dump();
    bool generating = false;
    for (auto& [id, pending] : replies_) {
      if (pending.answered || pending.page >= page_) continue;
      pending.answered = true;
      generating = generating || pending.cmd == "generate";
      probe("answer-cancelled " + pending.cmd);
      send_reply(pending.reply, text);
    }
    if (generating) {
      InvokeRequest stop{"cancel_generation", json::object(), std::make_shared<NoReply>()};
      (void)hooks_.invoke(*this, stop);
    }
  }

  // The shell's ready work, in the order the program relies on: the windows, the file store's
  // set-up, the setup hook, then the ready event.
  static gboolean ready_cb(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    for (const auto& window : self->context_.config.windows)
      if (window.create) self->create_window(window);
    self->context_.assets->setup();
    if (Status s = self->hooks_.setup(*self); !s) {
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
      std::exit(1);
    }
    self->hooks_.on_run_event(*self, RunEvent{RunEventKind::Ready, "", 0});
    return G_SOURCE_REMOVE;
  }

  // This process holds the data folder (run claimed it), so the socket there is its to replace.
  // Without it the program runs as before; only a second start can no longer bring it forward.
  void listen_for_second_starts() {
    auto folder = base_dir(BaseDir::AppLocalData);
    if (!folder) return;
    auto listener = listen_for_present_requests(*folder);
    if (!listener) {
      std::fprintf(stderr, "a second start will not bring this window forward: %s\n", listener.error().c_str());
      return;
    }
    present_listener_ = std::move(*listener);
    g_unix_fd_add(present_listener_.get(), G_IO_IN, &GtkShell::present_request_cb, this);
  }

  static gboolean present_request_cb(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!take_present_request(fd)) return G_SOURCE_CONTINUE;
    self->probe("present-requested");
    if (self->view_ == nullptr) return G_SOURCE_CONTINUE;  // the window is about to show anyway
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(self->view_));
    // The request stands for the user's action of starting the program again; on X11 the server's
    // time lets window managers that prevent focus stealing take it as such.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(GTK_WINDOW(window), time);
    return G_SOURCE_CONTINUE;
  }

  void create_window(const WindowConfig& config) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
    g_object_set_data_full(G_OBJECT(window), "vestrion-label", g_strdup(config.label.c_str()), g_free);

    const WindowIcon& icon = context_.default_icon;
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(&GtkShell::script_message_cb), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
    const char* allow[] = {"app://localhost/*", nullptr};
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

#ifdef VESTRION_AUTOMATION
    // A session may only drive a view made for it; the driver gets the window's own view, so the
    // tests meet the page exactly as the program shows it.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                              "is-controlled-by-automation", TRUE, nullptr));
#else
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
#endif
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::load_changed_cb), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::decide_policy_cb), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::web_process_terminated_cb), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&GtkShell::context_menu_cb), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(&GtkShell::key_press_cb), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::delete_event_cb), this);
    gtk_container_add(GTK_CONTAINER(window), view);

    if (config.label == "main") view_ = WEBKIT_WEB_VIEW(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kOrigin) + "/" + config.url).c_str());
    gtk_widget_show_all(window);
    if (config.focus) gtk_window_present(GTK_WINDOW(window));
  }

#ifdef VESTRION_AUTOMATION
  static void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vestrion");
    webkit_application_info_set_version(info, VESTRION_VERSION_MAJOR, VESTRION_VERSION_MINOR,
                                   VESTRION_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::automation_view_cb), data);
  }

  // The driver's one browsing context is the main window; the program never opens another.
  static WebKitWebView* automation_view_cb(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->view_ == nullptr || self->view_handed_to_driver_) return nullptr;
    self->view_handed_to_driver_ = true;
    return self->view_;
  }
#endif

  static void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // From the commit on, the view shows the new document; the old one's calls are void.
    if (event == WEBKIT_LOAD_COMMITTED) self->drop_page_replies("the page was replaced before the answer came");
    if (event != WEBKIT_LOAD_FINISHED || !self->probing()) return;
    self->probe("page-loaded");
    if (const auto& n = self->probe_.round_trips) {
      std::string script = std::string(kRoundTripScript) + "(" + std::to_string(*n) + ");";
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (const auto& script = self->probe_.script)
      webkit_web_view_evaluate_javascript(view, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The page's process ended (a crash, the system ending it for memory): the view is left blank
  // and deaf. It shows the page again, which reads what was saved from the disk. A second end
  // within a minute stops that, so a page that dies as it starts does not loop: the user is told
  // in Russian and chooses.
  static void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->drop_page_replies("the page's process ended before the answer came");
    self->probe(std::string("web-process-terminated ") +
                (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "api"));
    const auto now = std::chrono::steady_clock::now();
    const bool again = self->last_page_crash_ && now - *self->last_page_crash_ < kPageCrashWindow;
    self->last_page_crash_ = now;
    if (again) {
      self->show_page_crash_message();
    } else {
      self->load_page();
    }
  }

  void load_page() {
    if (view_ == nullptr) return;
    for (const auto& window : context_.config.windows)
      if (window.label == "main") webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + window.url).c_str());
  }

  void show_page_crash_message() {
    if (view_ == nullptr || crash_dialog_ != nullptr) return;
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    crash_dialog_ = gtk_message_dialog_new(GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                           GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", kPageCrashTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(crash_dialog_), "%s", kPageCrashText);
    gtk_dialog_add_buttons(GTK_DIALOG(crash_dialog_), "Закрыть программу", kResponseQuit, "Открыть окно снова",
                           kResponseReload, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(crash_dialog_), kResponseReload);
    g_signal_connect(crash_dialog_, "response", G_CALLBACK(&GtkShell::crash_dialog_response_cb), this);
    gtk_widget_show_all(crash_dialog_);
    probe(std::string("page-crash-message ") + kPageCrashTitle);
  }

  static void crash_dialog_response_cb(GtkDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    self->crash_dialog_ = nullptr;
    if (response == kResponseQuit) {
      self->probe("close-requested");
      self->hooks_.on_run_event(*self, RunEvent{RunEventKind::WindowCloseRequested, "main", 0});
      return;
    }
    self->load_page();
  }

  // The browser's own menu (Back, Forward, Stop, Reload, open a link elsewhere...) has no place
  // here: a reload loses what the page holds. What stays is editing the text: Copy where something
  // is selected, Paste in an input, Select all where WebKit offers it. Nothing left, no menu.
  static gboolean context_menu_cb(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::vector<WebKitContextMenuItem*> dropped;
    std::string kept;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
      const char* name = action == WEBKIT_CONTEXT_MENU_ACTION_COPY         ? "copy"
                         : action == WEBKIT_CONTEXT_MENU_ACTION_PASTE      ? "paste"
                         : action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL ? "select-all"
                                                                           : nullptr;
      if (name == nullptr) {
        dropped.push_back(item);
      } else {
        kept += kept.empty() ? name : std::string(",") + name;
      }
    }
    for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
    self->probe("context-menu " + kept);
    return kept.empty() ? TRUE : FALSE;
  }

  // F5 and Ctrl+R (with Shift or Ctrl as browsers take them) would reload the page: they do nothing.
  static gboolean key_press_cb(GtkWidget*, GdkEventKey* event, gpointer data) {
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    const bool reload = key == GDK_KEY_F5 || (ctrl && (key == GDK_KEY_r || key == GDK_KEY_Cyrillic_ka));
    if (reload) static_cast<GtkShell*>(data)->probe("reload-key-ignored");
    return reload ? TRUE : FALSE;
  }

  static gboolean delete_event_cb(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "vestrion-label"));
    self->probe("close-requested");
    self->hooks_.on_run_event(*self, RunEvent{RunEventKind::WindowCloseRequested, label ? label : "", 0});
    return FALSE;
  }

  // Only our own origin may be shown; links elsewhere go to the system's handler.
  static gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_uri(uri) || g_strcmp0(uri, "about:blank") == 0))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    // A link the user followed goes to the system's handler, by the rule of open_external_url.
    if (uri && webkit_navigation_action_is_user_gesture(action)) (void)open_external_url(*self, uri);
    return TRUE;
  }

  static gboolean script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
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
    const std::string probe_text = self->probing() ? message.dump() : std::string();
    auto request = read_page_message(std::move(message), responder);
    if (!request) {
      responder->reject("malformed command message");
      return TRUE;
    }
    self->replies_.at(id).cmd = request->cmd;
    if (self->probing()) self->probe("request " + request->cmd + " " + probe_text);
    if (self->probing() && request->cmd == "probe-echo") {
      self->echo_from_worker(*request);
      return TRUE;
    }
    if (!self->hooks_.invoke(*self, *request)) responder->reject(command_not_found(request->cmd));
    return TRUE;
  }

  // The probe's command for the bridge's stress: answers its "value" from a pool thread after
  // "delayMs", the way async commands answer.
  void echo_from_worker(const InvokeRequest& request) {
    const json* args = std::get_if<json>(&request.payload);
    json value = args && args->is_object() ? args->value("value", json()) : json();
    const int delay = args && args->is_object() ? args->value("delayMs", 0) : 0;
    auto responder = request.responder;
    Status spawned = blocking_pool().spawn([responder, value = std::move(value), delay] {
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      responder->resolve(value);
    });
    if (!spawned) responder->reject(spawned.error());
  }

  static void scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_own_uri(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto file = serve_request(*self->context_.assets, webkit_uri_scheme_request_get_path(request));
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* bytes = new std::vector<uint8_t>(std::move(file->bytes));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    // Pages carry the policy that lets only our own scripts run; the response takes the headers.
    if (file->content_type.starts_with("text/html")) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      const std::string policy = content_security_policy(self->context_.assets->digests_for_page(file->path));
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  // Events are queued from any thread and delivered in batches by one idle callback: one script
  // evaluation per batch instead of one per event keeps token streaming cheap.
  static gboolean flush_events_cb(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    json batch = json::array();
    {
      MutexLock lock(self->events_mu_);
      self->flush_scheduled_ = false;
      for (auto& e : self->pending_events_) batch.push_back(std::move(e));
      self->pending_events_.clear();
    }
    if (self->view_ != nullptr && !batch.empty()) {
      std::string script = "window.__vestrionDeliver && window.__vestrionDeliver(" +
                           batch.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
  }

  // A script message waiting for its answer. Only the window's thread touches these.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    uint64_t page;  // the page_ that asked
    bool answered = false;
    std::string cmd;  // for the probe's lines
  };

  AppContext context_;
  AppHooks hooks_;
  const GtkProbe probe_;
  std::thread::id main_thread_;
  WebKitWebView* view_ = nullptr;
  std::unordered_map<uint64_t, PendingReply> replies_;
  uint64_t next_reply_ = 1;
  // Counts the documents the view has shown: a new one (a reload, a navigation, a page started
  // again after its process ended) can no longer receive the answers its predecessor asked for.
  uint64_t page_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_page_crash_;
  GtkWidget* crash_dialog_ = nullptr;
#ifdef VESTRION_AUTOMATION
  bool view_handed_to_driver_ = false;
#endif
  ScopedFd present_listener_;
  Mutex events_mu_;
  std::vector<json> pending_events_ GUARDED_BY(events_mu_);
  bool flush_scheduled_ GUARDED_BY(events_mu_) = false;

  friend class ScriptReply;
};

ScriptReply::~ScriptReply() {
  // Always queued, even on the window's thread: an answer sent from a worker just before may still
  // be waiting in the queue, and the release must come after it.
  GtkShell& shell = shell_;
  const uint64_t id = id_;
  shell.post_to_main([&shell, id] { shell.release_reply(id); });
}

void ScriptReply::send(const json& answer) {
  if (answered_.exchange(true)) return;
  std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  if (shell_.on_main_thread()) {
    shell_.answer_reply(id_, text);
    return;
  }
  GtkShell& shell = shell_;
  const uint64_t id = id_;
  shell.post_to_main([&shell, id, text = std::move(text)] { shell.answer_reply(id, text); });
}

}  // namespace

Result<std::unique_ptr<RunnableShell>> make_probed_gtk_shell(AppContext context, AppHooks hooks,
                                                             std::shared_ptr<Env> env, GtkProbe probe) {
  auto shell = std::make_unique<GtkShell>(std::move(context), hooks, std::move(env), std::move(probe));
  if (Status s = shell->init(); !s) return Error{s.error()};
  return std::unique_ptr<RunnableShell>(std::move(shell));
}

std::optional<int> gtk_second_start(const AppContext& context, const std::filesystem::path& data_folder,
                                    const std::function<bool()>& claim, void (*report)(const std::string& line)) {
  if (report) report("folder-held");
  // The running program may still be starting: its window listens only once its loop runs. Or it
  // is ending: its window no longer answers, and the folder is free once its last thread is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ask_to_present(data_folder, left)) {
      if (report) report("presented");
      return 0;
    }
    if (claim()) {
      if (report) report("claimed after waiting");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string title = context.config.product_name + " уже запущен";
  const char* hint = "Переключитесь на окно программы, которое уже открыто.";
  std::fprintf(stderr, "%s. %s\n", title.c_str(), hint);
  if (report) report("already-running " + title + ". " + hint);
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", hint);
    gtk_window_set_title(GTK_WINDOW(dialog), context.config.product_name.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  return 1;
}

int gtk_lock_refused(const AppContext& context, const std::filesystem::path& data_folder, const std::string& error,
                     void (*report)(const std::string& line)) {
  const std::string title = context.config.product_name + " не запущен: папку данных не удалось занять";
  const std::string hint = "Программа не смогла закрепить за собой папку " + display_path(data_folder) + " (" +
                           error + "). Две одновременно запущенные копии программы могли бы повредить данные "
                           "друг друга, поэтому она не запущена. Проверьте права доступа к папке и место на диске.";
  std::fprintf(stderr, "%s. %s\n", title.c_str(), hint.c_str());
  if (report) report("lock-refused " + title + ". " + hint);
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", hint.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), context.config.product_name.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  return 1;
}

Result<std::unique_ptr<RunnableShell>> make_gtk_shell(AppContext context, AppHooks hooks, std::shared_ptr<Env> env) {
  return make_probed_gtk_shell(std::move(context), hooks, std::move(env), GtkProbe{});
}

}  // namespace vestrion
