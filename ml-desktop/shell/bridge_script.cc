// The page side of the bridge. `window.marrowlark` is an ordinary object; every
// call goes to the native side as one message "{op}\n{json}" and comes back as
// a wire reply {"ok": …} or {"error": "…"}. A failure rejects with the message
// as a plain string.
#include <nlohmann/json.hpp>

#include "ml-desktop/shell/shell.h"

namespace ml::desktop::shell {

std::string bridge_script(const ShellConfig& config) {
  std::string script = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.marrowlark;
  if (!channel) return;
  const asText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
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
        if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
        return reply.ok;
      },
      (e) => { throw asText(e); });
  };
  const constant = (value) => () => Promise.resolve(value);
  window.marrowlark = {
    // { background: true }: nobody waits for this call, commands the user
    // waits for go first (the first line's words qualify the operation).
    invoke: (cmd, args, options) => call(options && options.background ? 'invoke background' : 'invoke',
                                         { cmd, args: args === undefined ? null : args }),
    app: {
      getName: constant(@NAME@),
      getVersion: constant(@VERSION@),
      getIdentifier: constant(@IDENTIFIER@),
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
  auto put = [&](std::string_view marker, const char* value) {
    script.replace(script.find(marker), marker.size(), nlohmann::json(value).dump());
  };
  put("@NAME@", config.product_name);
  put("@VERSION@", config.version);
  put("@IDENTIFIER@", config.identifier);
  return script;
}

}  // namespace ml::desktop::shell
