/*
 * Runs the tray icon, its menu and the dialogs on GTK's default main context when the indicator
 * header is found at compile time; otherwise only a stub that returns nothing is built.
 * make_gtk_platform starts GTK, then writes the two images, since the indicator later looks them
 * up by name in that folder. GtkPump runs one iteration of the context per wait, and menu clicks
 * are dispatched inside it, so sinks run on the UI thread. Dialogs run a nested loop on the same
 * context, so other sources keep firing while one is open.
 */
#include "platform/gtk_desktop.h"

#if __has_include(<libayatana-appindicator/app-indicator.h>)
#define TAVO_HAVE_APPINDICATOR 1
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/ui_platform.h"
#include "ui/tray_icon_data.h"
#include "util/log.h"

namespace tavo::platform {

#ifndef TAVO_HAVE_APPINDICATOR

std::optional<GtkPlatform> make_gtk_platform(const std::filesystem::path&) { return std::nullopt; }

#else

namespace {

// Each name serves twice: with ".png" added it is the file written by make_gtk_platform, and bare
// it is what the indicator looks up. The two uses must stay in step.
constexpr const char* kNormalIconName = "tavo-core-normal";
constexpr const char* kErrorIconName = "tavo-core-error";

// Replaces the file's content. A symbolic link at the final path component makes the open fail
// instead of being followed, and a short write counts as failure: 300 of 500 bytes written returns
// false.
bool write_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

class GtkPump final : public ui::EventPump {
 public:
  // Blocks for one iteration of the context. Any event source can end it, so it may return well
  // before the timeout; without a timeout only an event or wake() ends it.
  void wait(std::optional<std::chrono::nanoseconds> timeout) override {
    guint source = 0;
    bool fired = false;
    if (timeout) {
      // Rounded up so that the timer does not fire before the deadline: 1.2 ms becomes 2, and 0.2
      // ms becomes 1 rather than a busy 0. A deadline already past gives a negative count, which
      // is raised to 0.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
      source = g_timeout_add(static_cast<guint>(std::max<long long>(ms, 0)), on_timeout, &fired);
    }
    g_main_context_iteration(nullptr, TRUE);
    // The timer holds the address of the local `fired`, so it must be gone before this frame ends.
    // If it fired, G_SOURCE_REMOVE has already removed it and its id is no longer valid.
    if (source != 0 && !fired) g_source_remove(source);
  }
  // May come from another thread. A wake that arrives while nothing is blocking is kept: the next
  // iteration returns without blocking.
  void wake() override { g_main_context_wakeup(nullptr); }

 private:
  static gboolean on_timeout(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }
};

// What one menu item needs when clicked. It belongs to the item's signal connection, which frees
// it through on_data_free.
struct MenuItemData {
  ui::MenuItemId id;
  ui::MenuSink sink;
};

void show_about() {
  // The temporary strings live until the call ends, which is enough because GTK copies property
  // values. The last null ends the property list.
  gtk_show_about_dialog(
      nullptr, "program-name", std::string(ui::kProductName).c_str(), "version",
      (std::string(ui::kProductVersion) + " (" + std::string(ui::kProductShortVersion) + ")")
          .c_str(),
      nullptr);
}

// Holds one reference to the indicator and one to the menu. `status_item_` is only borrowed: it
// lives as long as the menu that contains it.
class IndicatorIcon final : public ui::TrayIcon {
 public:
  IndicatorIcon(AppIndicator* indicator, GtkWidget* menu, GtkWidget* status_item)
      : indicator_(indicator), menu_(menu), status_item_(status_item) {}
  ~IndicatorIcon() override {
    // Hidden before it is released. Destroying the menu also destroys its items and with them
    // their MenuItemData; the unref then gives back the reference taken in create_icon. The final
    // loop lets GTK handle the events this queued.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }
  std::expected<void, std::string> set_icon(ui::TrayIconKind kind) override {
    const bool error = kind == ui::TrayIconKind::Error;
    app_indicator_set_icon_full(indicator_, error ? kErrorIconName : kNormalIconName,
                                error ? "error" : "normal");
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    // A string_view need not end in a null character, which the C calls require.
    const std::string owned(text);
    app_indicator_set_title(indicator_, owned.c_str());
    // The same text is shown as the menu's first row, so it can be read there too.
    gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), owned.c_str());
    return {};
  }

 private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
  GtkWidget* status_item_;
};

class IndicatorTray final : public ui::TrayBackend {
 public:
  explicit IndicatorTray(std::filesystem::path icon_folder)
      : icon_folder_(std::move(icon_folder)) {}

  std::expected<std::unique_ptr<ui::TrayIcon>, std::string> create_icon(
      const std::vector<ui::MenuEntry>& entries, std::string_view tooltip, ui::TrayIconKind icon,
      ui::MenuSink on_menu) override {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);  // ours until the icon goes, whatever the indicator does
    GtkWidget* status_item = gtk_menu_item_new_with_label(std::string(tooltip).c_str());
    // The first row only displays the status text; insensitive, it cannot be clicked.
    gtk_widget_set_sensitive(status_item, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), status_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    for (const auto& entry : entries) {
      if (entry.kind == ui::MenuEntry::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      // Each item gets its own copy of the sink, so nothing here refers to `on_menu` after
      // create_icon returns.
      auto* data = new MenuItemData{entry.id, on_menu};
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), data, on_data_free,
                            GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    // New GTK widgets start hidden; without this the menu would have no visible rows.
    gtk_widget_show_all(menu);

    AppIndicator* indicator = app_indicator_new_with_path("tavo-core", kNormalIconName,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon_folder_.c_str());
    if (!indicator) {
      // No IndicatorIcon exists yet to clean up, so the menu, its items and their data are
      // released here.
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      return std::unexpected(std::string("cannot create the indicator"));
    }
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    auto made = std::make_unique<IndicatorIcon>(indicator, menu, status_item);
    // The indicator was made with the normal icon; this switches it to the requested one, such as
    // the error icon.
    made->set_icon(icon);
    made->set_tooltip(tooltip);
    return made;
  }

 private:
  static void on_activate(GtkMenuItem*, gpointer user) {
    auto* data = static_cast<MenuItemData*>(user);
    // About is handled here and still reported to the sink, like every other item.
    if (data->id == ui::MenuItemId::About) show_about();
    if (data->sink) data->sink(data->id);
  }
  static void on_data_free(gpointer user, GClosure*) { delete static_cast<MenuItemData*>(user); }

  std::filesystem::path icon_folder_;
};

class GtkDesktop final : public Desktop {
 public:
  std::optional<std::filesystem::path> save_as(const std::string& proposed_name) override {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Save As", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
    GtkFileFilter* zips = gtk_file_filter_new();
    gtk_file_filter_set_name(zips, "Zip Files (*.zip)");
    gtk_file_filter_add_pattern(zips, "*.zip");
    gtk_file_chooser_add_filter(chooser, zips);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All Files (*.*)");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    // Both filters belong to the chooser once added. This preselects the ZIP one instead of
    // leaving the choice to GTK.
    gtk_file_chooser_set_filter(chooser, zips);

    std::optional<std::filesystem::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // GTK gives null when the choice has no local path; the result is then none, as for a
      // cancel. The returned string is ours to free.
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::filesystem::path(name);
        g_free(name);
        // "report" becomes "report.zip", while "report.tar" is left alone.
        if (!chosen->has_extension()) *chosen += ".zip";
      }
    }
    // Destroyed only after the name was read from it. Running the pending events lets the window
    // disappear before the caller starts its work.
    gtk_widget_destroy(dialog);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    return chosen;
  }

  void message_box(std::string_view caption, std::string_view text) override {
    const std::string message(text);
    // The text goes through "%s" so that a percent sign in it, as in "50% done", is not taken for
    // a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

  std::expected<bool, std::string> reveal(const std::filesystem::path& file) override {
    auto folder = file.parent_path();
    // A bare "a.zip" has an empty parent path, which stands for the current folder; "/tmp/a.zip"
    // gives "/tmp".
    if (folder.empty()) folder = ".";
    if (auto ran = run_and_wait({"xdg-open", folder.string()}); !ran)
      return std::unexpected(ran.error());
    // Means that xdg-open was started and has ended; its exit status is not looked at. A missing
    // xdg-open is reported as an error, so this back end never returns false.
    return true;
  }
};

}  // namespace

std::optional<GtkPlatform> make_gtk_platform(const std::filesystem::path& icon_folder) {
  // Unlike gtk_init, this reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(icon_folder, ec);
  // One failed file gives up the whole GTK back end, dialogs included, and the caller falls back
  // to the headless one.
  if (ec ||
      !write_file(icon_folder / (std::string(kNormalIconName) + ".png"), ui::icons::normal()) ||
      !write_file(icon_folder / (std::string(kErrorIconName) + ".png"), ui::icons::error())) {
    TAVO_WARN("Cannot write the tray icons to {}; running without a tray icon",
              icon_folder.string());
    return std::nullopt;
  }
  GtkPlatform platform;
  platform.pump = std::make_shared<GtkPump>();
  platform.tray = std::make_unique<IndicatorTray>(icon_folder);
  platform.desktop = std::make_unique<GtkDesktop>();
  return platform;
}

#endif

}  // namespace tavo::platform
