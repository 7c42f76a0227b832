// The window, the page served from memory under the program's own scheme, the
// bridge's native side and automation mode, on WebKitGTK and GTK 3.
#include "ml-desktop/shell/shell.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>

#include "ml-desktop/commands/request.h"

namespace ml::desktop::shell {
namespace {

constexpr const char* kChannel = "marrowlark";

// Content rules that keep the page off the network: every load by a network
// (or file) URL is blocked, whatever starts it (images, fetch, sockets, frames).
constexpr const char* kOfflineRules = R"([
  {"trigger": {"url-filter": "^https?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^wss?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^ftp:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^file:"}, "action": {"type": "block"}}
])";

// Holds a bridge call's reply object until the answer is there. Replies are
// only ever sent on the main thread.
class PendingReply {
 public:
  PendingReply(JSCValue* value, WebKitScriptMessageReply* reply)
      : context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))),
        reply_(webkit_script_message_reply_ref(reply)) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The reply of a listing runs to megabytes: its buffer is handed to the
  // JavaScript string as it is, with its length, rather than copied or
  // measured again.
  void send(std::string wire) {
    auto* owned = new std::string(std::move(wire));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    JSCValue* v = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }

 private:
  JSCContext* context_;
  WebKitScriptMessageReply* reply_;
};

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", path);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves the embedded assets: only "{scheme}://app/…".
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const ShellContext*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  bool our_host = uri && g_strcmp0(g_uri_get_host(uri), "app") == 0;
  if (uri) g_uri_unref(uri);
  const EmbeddedAsset* asset = our_host && path ? find_asset(context->assets, path) : nullptr;
  std::optional<std::string> body = asset ? decompress(*asset) : std::nullopt;
  if (!body) return finish_not_found(request, path ? path : "");
  std::string_view mime = content_type_for(asset->key);
  auto* owner = new std::string(std::move(*body));
  const size_t size = owner->size();
  GBytes* bytes = g_bytes_new_with_free_func(owner->data(), size, +[](gpointer p) { delete static_cast<std::string*>(p); },
                                             owner);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  g_object_unref(stream);
  std::string mime_text(mime);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_text.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime_text.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Navigation stays inside the embedded page; other windows are never opened.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  const auto* context = static_cast<const ShellContext*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string prefix = std::string(context->config.origin) + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The menu of a text field gets Undo and Redo first, as a text field's menu
// has them: the webview's own menu leaves them out. Both act on the field the
// menu is for, through the same history as Ctrl+Z and Ctrl+Shift+Z.
gboolean add_undo_items(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return FALSE;
  struct Item {
    const char* name;
    const char* label;
    const char* command;
  };
  // Each goes first in turn: the menu reads Undo, Redo, a separator, then the rest.
  static constexpr Item kItems[] = {{"redo", "Redo", WEBKIT_EDITING_COMMAND_REDO},
                                    {"undo", "Undo", WEBKIT_EDITING_COMMAND_UNDO}};
  webkit_context_menu_prepend(menu, webkit_context_menu_item_new_separator());
  for (const Item& item : kItems) {
    GSimpleAction* action = g_simple_action_new(item.name, nullptr);
    g_object_set_data(G_OBJECT(action), "ml-command", const_cast<char*>(item.command));
    g_signal_connect_object(action, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
                              const auto* command = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "ml-command"));
                              webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(data), command);
                            }),
                            view, GConnectFlags(0));
    webkit_context_menu_prepend(menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), item.label, nullptr));
    g_object_unref(action);
  }
  return FALSE;
}

}  // namespace

namespace {

XErrorHandler toolkit_x_error_handler = nullptr;

// A window destroyed by another client (or the X server) leaves requests in
// flight that fail with BadWindow or BadDrawable; the toolkit would end the
// process for them before the window's destroy event is seen. Everything else
// goes to the toolkit's own handler.
int on_x_error(Display* display, XErrorEvent* event) {
  if (event->error_code == BadWindow || event->error_code == BadDrawable) return 0;
  return toolkit_x_error_handler ? toolkit_x_error_handler(display, event) : 0;
}

}  // namespace

bool Shell::init_toolkit(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) return false;
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) toolkit_x_error_handler = XSetErrorHandler(on_x_error);
  return true;
}

Shell::Shell(Env& env, bool automation)
    : env_(env), automation_(automation), host_{env, automation, nullptr, nullptr, post_to_main} {}

Shell::~Shell() {
  commands_.reset();   // lets a running command finish before the state goes
  facilities_.clear();  // lets a running file read or write finish before the file scope goes
}

void Shell::add_facility(std::unique_ptr<Facility> facility) { facilities_.push_back(std::move(facility)); }

void Shell::install_state(std::unique_ptr<AppState> state) {
  commands_.reset();
  state_ = std::move(state);
  commands_ = std::make_unique<CommandThread>(*state_, env_, post_to_main);
}

void Shell::set_context(ShellContext context) {
  context_ = std::move(context);
  host_.scope = context_.file_scope.get();
}

void Shell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(value, reply);
  auto answer = [pending](std::string wire) { pending->send(std::move(wire)); };
  if (!jsc_value_is_string(value)) return answer(error_reply("malformed bridge call"));
  char* raw = jsc_value_to_string(value);
  const size_t raw_size = std::strlen(raw);
  // A message far beyond the longest request is refused before it is copied
  // (the slack is for the operation's name); the body's exact bound is checked
  // where it is parsed.
  if (raw_size > MAX_REQUEST_BYTES + 256) {
    std::memset(raw, 0, raw_size);
    g_free(raw);
    return answer(error_reply("invalid request: " + too_long_refusal(MAX_REQUEST_BYTES)));
  }
  std::string text = raw;
  if (*raw) std::memset(raw, 0, raw_size);  // may carry a passphrase
  g_free(raw);
  size_t newline = text.find('\n');
  if (newline == std::string::npos) {
    wipe_string(text);
    return answer(error_reply("malformed bridge call"));
  }
  std::string line = text.substr(0, newline);
  // A copy rather than an erase, which would leave the tail behind in the buffer.
  std::string body = text.substr(newline + 1);
  wipe_string(text);
  // The first line is the operation; words after it, each after a space,
  // are ignored.
  const std::string op = line.substr(0, line.find(' '));
  if (op == "invoke") {
    if (!commands_) {
      wipe_string(body);
      return answer(error_reply("commands are not available"));
    }
    return commands_->submit(std::move(body), answer);
  }
  size_t dot = op.find('.');
  for (auto& facility : facilities_) {
    if (dot == std::string::npos || op.compare(0, dot, facility->name()) != 0) continue;
    CmdResult<nlohmann::json> parsed = parse_request_text(body);
    wipe_string(body);
    if (!parsed) return answer(error_reply("invalid request: " + parsed.error()));
    nlohmann::json args = std::move(parsed).value();
    if (!args.is_object()) args = nlohmann::json::object();
    return facility->call(std::string_view(op).substr(dot + 1), args, answer);
  }
  wipe_string(body);
  answer(error_reply("unknown bridge call: " + line));
}

void Shell::on_filter_ready(GObject* store, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (filter) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(self->view_), filter);
    webkit_user_content_filter_unref(filter);
    webkit_web_view_load_uri(self->view_, (std::string(self->context_.config.origin) + self->context_.config.entry).c_str());
  } else {
    // Without the rules the page would be free to reach the network: it is not shown.
    std::fprintf(stderr, "marrowlark: the page's network block could not be set up: %s\n",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    self->failed_ = true;
    gtk_widget_destroy(self->window_);
  }
}

void Shell::create_window() {
  const ShellConfig& config = context_.config;
  // Local storage and caches in an explicit folder of the program's own.
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", context_.dirs.webview.c_str(), "base-cache-directory",
                                      (context_.dirs.webview + "/cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, config.scheme, serve_asset, &context_, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.scheme);

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->context_.config.product_name);
                       webkit_application_info_set_version(info, 0, 1, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return static_cast<Shell*>(d)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = bridge_script(config, context_.dirs.data, env_.get_env("HOME").value_or(""));
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "is-controlled-by-automation", gboolean(automation_), nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), &context_);
  g_signal_connect(view_, "context-menu", G_CALLBACK(add_undo_items), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  host_.window = GTK_WINDOW(window_);
  gtk_window_set_role(GTK_WINDOW(window_), config.window_label);
  gtk_window_set_title(GTK_WINDOW(window_), config.window_title);
  gtk_window_set_default_size(GTK_WINDOW(window_), config.window_width, config.window_height);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  if (const EmbeddedAsset* icon = find_asset(icon_assets(), "/icon.png")) {
    if (auto png = decompress(*icon)) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  // The X window destroyed from outside (another client, a session ending):
  // the program ends at once, before GTK touches the window again.
  g_signal_connect(window_, "destroy-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);
  // Ctrl+Q closes the window as its close button does, wherever the focus is:
  // window accelerators are seen before the page gets the key.
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject* window, guint, GdkModifierType) -> gboolean {
                                           gtk_window_close(GTK_WINDOW(window));
                                           return TRUE;
                                         }),
                                         nullptr, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(window_), accels);
  g_object_unref(accels);
  // The page (or an automation session ending) asks to close: the window goes.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window_);

  // The page is loaded once the offline rules are in force.
  WebKitUserContentFilterStore* filters =
      webkit_user_content_filter_store_new((context_.dirs.webview + "/content-filters").c_str());
  GBytes* rules = g_bytes_new_static(kOfflineRules, std::strlen(kOfflineRules));
  webkit_user_content_filter_store_save(filters, "offline", rules, nullptr, on_filter_ready, this);
  g_bytes_unref(rules);
  g_object_unref(filters);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

int Shell::run() {
  create_window();
  gtk_main();
  return failed_ ? 101 : 0;
}

}  // namespace ml::desktop::shell
