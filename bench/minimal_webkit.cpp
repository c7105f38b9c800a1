// The baseline window of the shell and window benchmarks: the least a WebKitGTK window needs to show
// a page and answer script messages, with no embedded store, dispatcher or event queue. It prints
// the same probe lines as the program's probe build.
//
// It shows a static page, or with VESTRION_BENCH_FILES=DIR the interface's built files read from
// DIR (served over its own scheme, as the program serves its store). Either way the page gets a
// `window.vestrion` whose invoke() reaches this process: commands named probe-… are printed as
// "probe: request CMD ARGS", any other is answered "Command CMD not found". As in the probe build,
// VESTRION_PROBE_START_SCRIPT runs as the page starts, after the bridge, and VESTRION_PROBE_SCRIPT
// once the page has loaded; VESTRION_PROBE_ROUNDTRIPS=N times N round trips.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

const char* kPage = R"HTML(<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>x</title></head>
<body><p>Вестрион</p><textarea id="question" aria-label="Вопрос"></textarea></body></html>)HTML";

// At document start, before the page's own scripts: the same shape as the program's bridge.
const char* kBridge = R"JS((() => {
  const invoke = (cmd, args = {}) => window.webkit.messageHandlers.bench
    .postMessage(JSON.stringify({ cmd, args })).then((t) => {
      const answer = JSON.parse(t);
      if ('err' in answer) throw answer.err;
      return answer.ok;
    });
  window.vestrion = { invoke, listen: () => () => {} };
  window.runRoundTrips = async (n) => {
    const start = performance.now();
    for (let i = 0; i < n; i++) await invoke('ping', {}).catch(() => {});
    const ms = performance.now() - start;
    await invoke('probe-roundtrips', { n, ms }).catch(() => {});
  };
})();)JS";

std::string files_dir() {
  const char* dir = std::getenv("VESTRION_BENCH_FILES");
  return dir ? dir : "";
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  std::string answer = "{\"ok\":null}";
  const size_t cmd_at = message.find("\"cmd\":\"");
  const std::string cmd = cmd_at == std::string::npos ? "" : message.substr(cmd_at + 7, message.find('"', cmd_at + 7) - cmd_at - 7);
  if (cmd.rfind("probe-", 0) == 0) {
    std::fprintf(stderr, "probe: request %s %s\n", cmd.c_str(), message.c_str());
    std::fflush(stderr);
  } else {
    answer = "{\"err\":\"Command " + cmd + " not found\"}";
  }
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

const char* content_type(const std::string& path) {
  auto ends = [&](const char* ext) { return path.size() >= strlen(ext) && path.compare(path.size() - strlen(ext), strlen(ext), ext) == 0; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Files of the folder by path, index.html for anything else (the program's fallback).
void serve_file(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/" || path.find("..") != std::string::npos) path = "/index.html";
  std::ifstream in(files_dir() + path, std::ios::binary);
  if (!in) {
    path = "/index.html";
    in = std::ifstream(files_dir() + path, std::ios::binary);
  }
  auto* bytes = new std::string(std::istreambuf_iterator<char>(in), {});
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fprintf(stderr, "probe: page-loaded\n");
  std::fflush(stderr);
  if (const char* n = std::getenv("VESTRION_PROBE_ROUNDTRIPS")) {
    std::string script = "window.runRoundTrips(" + std::to_string(std::atoi(n)) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (const char* script = std::getenv("VESTRION_PROBE_SCRIPT"))
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bench-minimal-webkit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 800);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (const char* source = std::getenv("VESTRION_PROBE_START_SCRIPT")) {
    WebKitUserScript* start = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, start);
    webkit_user_script_unref(start);
  }
  const bool files = !files_dir().empty();
  if (files) {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, "bench", serve_file, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { _exit(0); }), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (files)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  else
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
}
