// The page side of the bridge. `window.marrowlark` is an ordinary object; every
// call goes to the native side as one message "{op}\n{json}" and comes back as
// one wire reply, {"ok": …} or {"error": "…"}: one request, one reply. A
// failure rejects with the message as a plain string.
#include <nlohmann/json.hpp>

#include "ml-desktop/shell/shell.h"

namespace ml::desktop::shell {

std::string bridge_script(const ShellConfig& config, const std::string& data_dir, const std::string& home) {
  std::string script = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.marrowlark;
  if (!channel) return;
  const asText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const call = (op, payload) => {
    let text;
    try {
      text = JSON.stringify(payload === undefined ? null : payload);
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return channel.postMessage(op + '\n' + text).then(
      (wire) => {
        const reply = JSON.parse(wire);
        if (has(reply, 'error')) throw reply.error;
        return reply.ok;
      },
      (e) => { throw asText(e); });
  };
  const constant = (value) => () => Promise.resolve(value);
  window.marrowlark = {
    invoke: (cmd, args) => call('invoke', { cmd, args: args === undefined ? null : args }),
    app: {
      getName: constant(@NAME@),
      getVersion: constant(@VERSION@),
      getIdentifier: constant(@IDENTIFIER@),
      // Where the databases are (what the unlock screen shows), and the home
      // folder it is shown relative to; known before the page's first line runs.
      dataDir: @DATA_DIR@,
      homeDir: @HOME_DIR@,
    },
    dialog: {
      save: (options) => call('dialog.save', options || {}),
      open: (options) => call('dialog.open', options || {}),
      message: (text, options) =>
        call('dialog.message', Object.assign({}, typeof options === 'string' ? { title: options } : options,
                                             { text: String(text) })),
    },
    fs: {
      writeTextFile: (path, text) => call('fs.writeTextFile', { path, text }),
      readTextFile: (path) => call('fs.readTextFile', { path }),
    },
    notification: {
      isPermissionGranted: () => call('notification.isPermissionGranted', {}),
      requestPermission: () => call('notification.requestPermission', {}),
      send: (options) => call('notification.send', typeof options === 'string' ? { title: options } : options || {}),
    },
  };
})();
)JS";
  // A folder's name need not be UTF-8: what is not shows as U+FFFD.
  auto put = [&](std::string_view marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  put("@NAME@", config.product_name);
  put("@VERSION@", config.version);
  put("@IDENTIFIER@", config.identifier);
  put("@DATA_DIR@", data_dir);
  put("@HOME_DIR@", home);
  return script;
}

}  // namespace ml::desktop::shell
