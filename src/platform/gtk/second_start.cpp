/*
 * Handles a second start on GTK. The running window installs a main-loop watch on the present
 * socket that calls its present callback for each valid request. A process that finds the data
 * folder held asks the holder to present, or tries to claim the folder, for up to three seconds
 * before telling the user. When the folder's lock cannot be taken at all, an error message and
 * dialog explain why.
 */
#include "platform/gtk/second_start.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/utf8.h"
#include "platform/gtk/present_request.h"
#include "platform/gtk/window_probe.h"

namespace vestrion {
namespace {

// Allocated per watch and owned by the GLib source; the destroy notify passed with it deletes it.
struct PresentTarget {
  void (*present)(void* data);
  void* data;
};

gboolean present_request_cb(gint fd, GIOCondition, gpointer user_data) {
  // Refused or foreign connections keep the watch installed; listening stops only when the source
  // is removed.
  if (!take_present_request(fd)) return G_SOURCE_CONTINUE;
  VESTRION_PROBE_REPORT("present-requested");
  const auto* target = static_cast<const PresentTarget*>(user_data);
  target->present(target->data);
  return G_SOURCE_CONTINUE;
}

void show_dialog(const AppContext& context, GtkMessageType type, const std::string& title, const std::string& text) {
  // Without a display the dialog is skipped; the message has already gone to stderr.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), context.config.product_name.c_str());
  // Blocks in a nested loop until the user presses OK.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

ScopedFd listen_for_second_starts(const std::filesystem::path& data_folder, void (*present)(void* data), void* data) {
  auto listener = listen_for_present_requests(data_folder);
  if (!listener) {
    std::fprintf(stderr, "a second start will not bring this window forward: %s\n", listener.error().c_str());
    // Failing to listen is not fatal: an empty descriptor is returned and the window runs without
    // being brought forward.
    return ScopedFd();
  }
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, listener->get(), G_IO_IN, present_request_cb, new PresentTarget{present, data},
                     [](gpointer p) { delete static_cast<PresentTarget*>(p); });
  // The watch uses this same descriptor, so the caller must keep it open for as long as the watch
  // is installed.
  return std::move(*listener);
}

std::optional<int> gtk_second_start(const AppContext& context, const std::filesystem::path& data_folder,
                                    const std::function<bool()>& claim) {
  VESTRION_PROBE_REPORT("folder-held");
  // The running program may still be starting: its window listens only once its loop runs. Or it
  // is ending: its window no longer answers, and the folder is free once its last thread is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Each round asks with the time still left, then tries to claim the folder, then sleeps 100 ms.
  // With nobody listening, ask_to_present fails at once, giving roughly thirty rounds in the three
  // seconds.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ask_to_present(data_folder, left)) {
      VESTRION_PROBE_REPORT("presented");
      return 0;
    }
    if (claim()) {
      VESTRION_PROBE_REPORT("claimed after waiting");
      // The claim succeeded, so no exit status is returned and this start goes on as the folder's
      // holder.
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After three seconds with neither an answer nor a claim, the message goes to stderr, to the
  // probe and to an information dialog, and the start ends with status 1.
  const std::string title = context.config.product_name + " уже запущен";
  const std::string hint = "Переключитесь на окно программы, которое уже открыто.";
  std::fprintf(stderr, "%s. %s\n", title.c_str(), hint.c_str());
  VESTRION_PROBE_REPORT("already-running " + title + ". " + hint);
  show_dialog(context, GTK_MESSAGE_INFO, title, hint);
  return 1;
}

int gtk_lock_refused(const AppContext& context, const std::filesystem::path& data_folder, const std::string& error) {
  const std::string title = context.config.product_name + " не запущен: папку данных не удалось занять";
  const std::string hint = "Программа не смогла закрепить за собой папку " + display_path(data_folder) + " (" +
                           error + "). Две одновременно запущенные копии программы могли бы повредить данные "
                           "друг друга, поэтому она не запущена. Проверьте права доступа к папке и место на диске.";
  std::fprintf(stderr, "%s. %s\n", title.c_str(), hint.c_str());
  VESTRION_PROBE_REPORT("lock-refused " + title + ". " + hint);
  show_dialog(context, GTK_MESSAGE_ERROR, title, hint);
  // The lock could not be taken at all, so the start ends with status 1 after the error has been
  // shown.
  return 1;
}

}  // namespace vestrion
