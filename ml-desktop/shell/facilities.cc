// Dialogs (GtkFileChooserNative, GtkMessageDialog), text files (through the
// file scope, on a thread of their own) and notifications (libnotify).
#include "ml-desktop/shell/facilities.h"

#include <libnotify/notify.h>

#include <filesystem>

#include "ml-desktop/commands/request.h"
#include "ml-desktop/shell/dialog_answers.h"
#include "ml-desktop/shell/file_thread.h"

namespace ml::desktop::shell {

using nlohmann::json;

// Both wrap an Answer, so facility replies take the same wire form as command replies.
std::string ok_reply(Json value) { return reply_line(Answer(std::move(value))); }

std::string error_reply(const std::string& message) { return reply_line(Answer(message)); }

namespace {

// A missing key or a value of another type gives an empty string, which callers treat as absent;
// for example, an empty title falls back to the default.
std::string string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a real JSON true counts; the string "true" or the number 1 give false.
bool bool_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// ---- dialogs ---------------------------------------------------------------

class Dialogs final : public Facility {
 public:
  explicit Dialogs(FacilityHost& host) : host_(host) {}
  std::string_view name() const override { return "dialog"; }

  // save and open share one chooser path; any other method is answered at once with an error.
  void call(std::string_view method, const json& args, Reply reply) override {
    if (method == "message") return message(args, std::move(reply));
    if (method == "save" || method == "open") return choose(method == "save", args, std::move(reply));
    reply(error_reply("unknown dialog call: " + std::string(method)));
  }

 private:
  // Heap state carried through the chooser's response signal; on_chooser_response takes ownership
  // of it and frees it.
  struct Pending {
    Dialogs* self;
    Reply reply;
    bool save, multiple;
  };

  // Takes ownership of the Reply allocated in message(); whatever closes the dialog, the page gets
  // {"ok":null}.
  static void on_message_response(GtkDialog* dialog, int, gpointer data) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*reply)(ok_reply(nullptr));
  }

  // Every accepted path is first granted to the file scope. The answer is null on cancel or when
  // no file came back, an array when multiple was asked for, and otherwise the single path. For
  // example, accepting /home/u/a.json with multiple set gives ["/home/u/a.json"].
  static void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      Json paths = Json::array();
      for (GSList* it = files; it; it = it->next) {
        std::string path = static_cast<char*>(it->data);
        pending->self->picked(path);
        paths.push_back(path);
      }
      g_slist_free_full(files, g_free);
      if (!paths.empty()) answer = pending->multiple ? paths : paths.front();
    }
    g_object_unref(dialog);
    pending->reply(ok_reply(std::move(answer)));
  }

  void message(const json& args, Reply reply) {
    // In automation mode no window opens, and the reply is immediate.
    if (host_.automation) return reply(ok_reply(nullptr));  // dismissed at once
    // Passing the text through "%s" keeps a '%' in the page's text from being read as a format
    // directive.
    GtkWidget* dialog = gtk_message_dialog_new(host_.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               string_arg(args, "text").c_str());
    std::string title = string_arg(args, "title");
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "marrowlark" : title.c_str());
    // The Reply moves to the heap because the dialog outlives this call; on_message_response frees
    // it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Reply(std::move(reply)));
    gtk_widget_show(dialog);
  }

  void choose(bool save, const json& args, Reply reply) {
    // Saving never allows several files or a folder; only open reads multiple and directory.
    const bool multiple = !save && bool_arg(args, "multiple");
    if (host_.automation) {
      auto file = host_.env.get_env(DIALOG_ANSWERS_VARIABLE);
      auto pick = file ? take_dialog_answer(host_.env, *file) : std::nullopt;
      if (!pick) return reply(ok_reply(nullptr));
      // Scripted picks are granted to the scope too, so later file calls may use them just as if
      // they had been chosen in the chooser.
      picked(*pick);
      return reply(ok_reply(multiple ? Json::array({*pick}) : Json(*pick)));
    }
    const bool directory = !save && bool_arg(args, "directory");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = string_arg(args, "title");
    if (title.empty()) title = save ? "Save" : directory ? "Choose a folder" : "Open";
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), host_.window, action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // A defaultPath of /home/u/notes/backup.json starts in /home/u/notes, and either suggests
    // backup.json as the save name or preselects the file when opening. A bare backup.json has no
    // parent, so the chooser starts in Documents or the home folder and only the save name is
    // used.
    std::filesystem::path default_path(string_arg(args, "defaultPath"));
    if (default_path.has_parent_path()) {
      gtk_file_chooser_set_current_folder(fc, default_path.parent_path().c_str());
    } else {
      // Not the working directory the program happened to be started in.
      const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      gtk_file_chooser_set_current_folder(fc, documents ? documents : g_get_home_dir());
    }
    if (save && default_path.has_filename())
      gtk_file_chooser_set_current_name(fc, default_path.filename().c_str());
    else if (!save && default_path.is_absolute())
      gtk_file_chooser_set_filename(fc, default_path.c_str());
    auto filters = args.find("filters");
    if (filters != args.end() && filters->is_array()) {
      for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string filter_name = string_arg(f, "name");
        gtk_file_filter_set_name(filter, filter_name.c_str());
        auto exts = f.find("extensions");
        if (exts != f.end() && exts->is_array())
          for (const auto& e : *exts)
            if (e.is_string()) {
              std::string ext = e.get<std::string>();
              // The extension json becomes the pattern *.json, and * alone matches every file. The
              // temporary string lives to the end of the full expression, so its c_str() is valid
              // for the call.
              gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
            }
        gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
      }
    }
    // Pending keeps `this`, so the facility must outlive any chooser still open.
    auto* pending = new Pending{this, std::move(reply), save, multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void picked(const std::string& path) {
    // A pick is granted only once the scope exists; before that it is returned but not granted.
    if (host_.scope) host_.scope->allow_picked(path);
  }

  FacilityHost& host_;
};

// ---- files -----------------------------------------------------------------

class Files final : public Facility {
 public:
  // The file thread answers through the host's poster, so replies arrive on the main thread.
  explicit Files(FacilityHost& host) : host_(host), thread_(host.post) {}
  std::string_view name() const override { return "fs"; }

  // The arguments are checked here; the file itself is touched on the file
  // thread, and the reply comes back on the main thread.
  void call(std::string_view method, const json& args, Reply reply) override {
    // The job captures this pointer, so the scope must stay alive while the file thread may still
    // run it.
    FileScope* scope = host_.scope;
    if (!scope) return reply(error_reply("file access is not available yet"));
    auto path = args.find("path");
    // Both calls need a string path. An unknown method without one gets this error rather than the
    // unknown-call one.
    if (path == args.end() || !path->is_string()) return reply(error_reply("fs." + std::string(method) + ": path must be a string"));
    if (method == "readTextFile") {
      return thread_.submit(
          [scope, path = path->get<std::string>()] {
            auto text = scope->read_text_file(path);
            return text ? ok_reply(std::move(text).value()) : error_reply(text.error().message);
          },
          std::move(reply));
    }
    if (method == "writeTextFile") {
      auto text = args.find("text");
      if (text == args.end() || !text->is_string()) return reply(error_reply("fs.writeTextFile: text must be a string"));
      return thread_.submit(
          [scope, path = path->get<std::string>(), text = text->get<std::string>()]() mutable {
            auto written = scope->write_text_file(path, text);
            wipe_string(text);  // an owner code or a backup
            return written ? ok_reply(nullptr) : error_reply(written.error().message);
          },
          std::move(reply));
    }
    reply(error_reply("unknown file call: " + std::string(method)));
  }

 private:
  FacilityHost& host_;
  FileThread thread_;  // last: joined before the rest goes
};

// ---- notifications ---------------------------------------------------------

class Notifications final : public Facility {
 public:
  explicit Notifications(FacilityHost& host) : host_(host) {}
  // Uninitialises libnotify only if it was initialised, whether by server_reachable or by anything
  // else.
  ~Notifications() override {
    if (notify_is_initted()) notify_uninit();
  }
  std::string_view name() const override { return "notification"; }

  void call(std::string_view method, const json& args, Reply reply) override {
    // Permission is reported as whether a notification server answers; nothing is asked of the
    // user.
    if (method == "isPermissionGranted") return reply(ok_reply(server_reachable()));
    if (method == "requestPermission") return reply(ok_reply(server_reachable() ? "granted" : "denied"));
    if (method == "send") return reply(send(args));
    reply(error_reply("unknown notification call: " + std::string(method)));
  }

 private:
  // Without a session bus there is nobody to ask, and asking anyway would make
  // GLib try to launch one.
  bool session_bus_configured() {
    // An address in the environment is enough; otherwise the per-user socket "bus" must exist in
    // XDG_RUNTIME_DIR.
    if (host_.env.get_env("DBUS_SESSION_BUS_ADDRESS")) return true;
    auto runtime = host_.env.get_env("XDG_RUNTIME_DIR");
    return runtime && host_.env.file_exists(*runtime + "/bus");
  }

  bool server_reachable() {
    if (!session_bus_configured()) return false;
    // libnotify is initialised on the first check that finds a session bus, and stays initialised
    // until the destructor.
    if (!notify_is_initted() && !notify_init("marrowlark")) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec_version = nullptr;
    // The server-information request is the reachability test; all four strings are freed either
    // way, since g_free accepts nullptr.
    bool reachable = notify_get_server_info(&name, &vendor, &version, &spec_version);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec_version);
    return reachable;
  }

  std::string send(const json& args) {
    std::string title = string_arg(args, "title"), body = string_arg(args, "body");
    // Reachability is checked again on every send, so a server started after an earlier failed
    // check is used.
    if (!server_reachable()) return error_reply("notifications are not available: no notification server is running");
    // An empty body is passed as nullptr, so the notification shows only its title.
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      // The error may be unset even when showing fails, hence the fallback text.
      std::string message = "notification failed: " + std::string(error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return error_reply(message);
    }
    return ok_reply(nullptr);
  }

  FacilityHost& host_;
};

}  // namespace

// Each factory holds the host by reference, so the host must outlive every facility made from it.
std::unique_ptr<Facility> make_dialog_facility(FacilityHost& host) { return std::make_unique<Dialogs>(host); }
std::unique_ptr<Facility> make_fs_facility(FacilityHost& host) { return std::make_unique<Files>(host); }
std::unique_ptr<Facility> make_notification_facility(FacilityHost& host) {
  return std::make_unique<Notifications>(host);
}

}  // namespace ml::desktop::shell
