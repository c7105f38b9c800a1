// The baseline for bench/shell_bench.py: the least a WebKitGTK window needs to show a page and
// answer script messages, with no embedded store, dispatcher or event queue. It prints the same
// probe lines as the program's probe build.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

namespace {

const char* kPage = R"HTML(<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>x</title></head>
<body><p>Вестрион</p><script>
const invoke = (cmd, args) => window.webkit.messageHandlers.bench
    .postMessage(JSON.stringify({ cmd, args })).then((t) => {
      const answer = JSON.parse(t);
      if ('err' in answer) throw answer.err;
      return answer.ok;
    });
window.runRoundTrips = async (n) => {
  const start = performance.now();
  for (let i = 0; i < n; i++) await invoke('ping', {}).catch(() => {});
  const ms = performance.now() - start;
  await invoke('probe-roundtrips', { n, ms }).catch(() => {});
};
</script></body></html>)HTML";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  if (message.find("probe-roundtrips") != std::string::npos) {
    std::fprintf(stderr, "probe: request probe-roundtrips %s\n", message.c_str());
    std::fflush(stderr);
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"err\":\"Command ping not found\"}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fprintf(stderr, "probe: page-loaded\n");
  std::fflush(stderr);
  if (const char* n = std::getenv("VESTRION_PROBE_ROUNDTRIPS")) {
    std::string script = "window.runRoundTrips(" + std::to_string(std::atoi(n)) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 800);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { _exit(0); }), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
}
