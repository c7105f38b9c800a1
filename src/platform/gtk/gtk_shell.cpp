#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macro Status would replace the core's type of that name below.
#include <gdk/gdkx.h>
#undef Status

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/app_scheme.h"
#include "platform/gtk/page_events.h"
#include "platform/gtk/script_bridge.h"
#include "platform/gtk/second_start.h"
#include "platform/gtk/window_probe.h"
#include "shell/embedded_assets.h"
#include "shell/external_links.h"

namespace vestrion {
namespace {

// Two ends of the page's process within this time show a message instead of a third start.
constexpr std::chrono::seconds kPageCrashWindow{60};
constexpr gint kResponseQuit = 1;
constexpr gint kResponseReload = 2;
constexpr const char* kPageCrashTitle = "Окно программы снова перестало работать";
constexpr const char* kPageCrashText =
    "Страница окна дважды за минуту завершилась с ошибкой. Разговоры, профиль и настройки сохранены "
    "на диске. Можно открыть окно снова или закрыть программу и запустить её ещё раз.";

// The window, its view and the run: the page's calls go through the script bridge, the core's
// events through the page events, the files through the app scheme.
class GtkShell : public RunnableShell {
 public:
  GtkShell(AppContext context, AppHooks hooks, std::shared_ptr<Env> env)
      : RunnableShell(std::move(env)), context_(std::move(context)), hooks_(hooks), bridge_(*this, hooks.invoke) {}

  void emit(const std::string& event, const json& payload) override { events_.emit(event, payload); }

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

  [[noreturn]] void run_event_loop() override {
    // This process holds the data folder (run claimed it), so the socket there is its to replace.
    if (auto folder = base_dir(BaseDir::AppLocalData))
      present_listener_ = listen_for_second_starts(*folder, &GtkShell::present_window, this);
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
    register_app_scheme(web, *context_.assets);
#ifdef VESTRION_AUTOMATION
    // Only the automation build, which the end-to-end tests drive through WebKitWebDriver, lets a
    // driver attach; the shipped program's library has none of this code.
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(&GtkShell::automation_started_cb), this);
#endif
    return {};
  }

 private:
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

  // A later start asked for the window: it stands for the user's action of starting the program
  // again; on X11 the server's time lets window managers that prevent focus stealing take it as
  // such.
  static void present_window(void* data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->view_ == nullptr) return;  // the window is about to show anyway
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(self->view_));
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(GTK_WINDOW(window), time);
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
    bridge_.connect(content);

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

    if (config.label == "main") {
      view_ = WEBKIT_WEB_VIEW(view);
      bridge_.attach(view_);
      events_.attach(view_);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), own_page_uri(config.url).c_str());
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
    if (event == WEBKIT_LOAD_COMMITTED) self->bridge_.drop_page_replies("the page was replaced before the answer came");
#ifdef VESTRION_WINDOW_PROBE
    if (event == WEBKIT_LOAD_FINISHED) probe_page_loaded(view);
#endif
  }

  // The page's process ended (a crash, the system ending it for memory): the view is left blank
  // and deaf. It shows the page again, which reads what was saved from the disk. A second end
  // within a minute stops that, so a page that dies as it starts does not loop: the user is told
  // in Russian and chooses.
  static void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->bridge_.drop_page_replies("the page's process ended before the answer came");
    VESTRION_PROBE_REPORT(std::string("web-process-terminated ") +
                          (reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                                                                                 : "api"));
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
      if (window.label == "main") webkit_web_view_load_uri(view_, own_page_uri(window.url).c_str());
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
    VESTRION_PROBE_REPORT(std::string("page-crash-message ") + kPageCrashTitle);
  }

  static void crash_dialog_response_cb(GtkDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    self->crash_dialog_ = nullptr;
    if (response == kResponseQuit) {
      VESTRION_PROBE_REPORT("close-requested");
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
    VESTRION_PROBE_REPORT("context-menu " + kept);
    return kept.empty() ? TRUE : FALSE;
  }

  // F5 and Ctrl+R (with Shift or Ctrl as browsers take them) would reload the page: they do nothing.
  static gboolean key_press_cb(GtkWidget*, GdkEventKey* event, gpointer data) {
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    const bool reload = key == GDK_KEY_F5 || (ctrl && (key == GDK_KEY_r || key == GDK_KEY_Cyrillic_ka));
    if (reload) VESTRION_PROBE_REPORT("reload-key-ignored");
    return reload ? TRUE : FALSE;
  }

  static gboolean delete_event_cb(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "vestrion-label"));
    VESTRION_PROBE_REPORT("close-requested");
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

  AppContext context_;
  AppHooks hooks_;
  ScriptBridge bridge_;
  PageEvents events_;
  WebKitWebView* view_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> last_page_crash_;
  GtkWidget* crash_dialog_ = nullptr;
#ifdef VESTRION_AUTOMATION
  bool view_handed_to_driver_ = false;
#endif
  ScopedFd present_listener_;
};

}  // namespace

Result<std::unique_ptr<RunnableShell>> make_gtk_shell(AppContext context, AppHooks hooks, std::shared_ptr<Env> env) {
  auto shell = std::make_unique<GtkShell>(std::move(context), hooks, std::move(env));
  if (Status s = shell->init(); !s) return Error{s.error()};
  return std::unique_ptr<RunnableShell>(std::move(shell));
}

}  // namespace vestrion
