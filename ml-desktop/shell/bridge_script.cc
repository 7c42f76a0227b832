// The page side of the bridge. `window.marrowlark` is an ordinary object; every
// call goes to the native side as one message "{op}[ have=…]\n{json}" and
// comes back as a wire reply {"ok": …} or {"error": "…"}, as a delta against
// large replies the page kept, or as the head of a large reply in pieces (see
// reply_carrier.h). A failure rejects with the message as a plain string.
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
  // Large replies kept to rebuild later ones from, by the id the native side
  // gave them. Their values are frozen: a later reply shares their elements.
  let kept = new Map();
  const freeze = (value) => {
    if (Array.isArray(value)) {
      for (const v of value) if (v !== null && typeof v === 'object') Object.freeze(v);
      Object.freeze(value);
    }
    return value;
  };
  const rebuild = (delta, held) => {
    const { kind, runs, parts } = delta;
    const out = [];
    let next = 0;
    for (let i = 0; i < runs.length; i += 3) {
      const [from, start, n] = [runs[i], runs[i + 1], runs[i + 2]];
      if (from === 0) {
        if (next + n > parts.length) throw 'malformed bridge reply';
        for (let k = 0; k < n; k++) out.push(parts[next++]);
        continue;
      }
      const base = held.get(from);
      if (base === undefined || start + n > base.length) throw 'malformed bridge reply';
      if (kind === 'array') {
        for (let k = 0; k < n; k++) out.push(base[start + k]);
      } else {
        out.push(base.slice(start, start + n));
      }
    }
    return kind === 'array' ? out : out.join('');
  };
  // `value` undefined: the reply never became whole, so it is not kept.
  const settle = (carry, value) => {
    const next = new Map();
    for (const id of carry.keep) {
      if (id === carry.id) {
        if (value !== undefined) next.set(id, freeze(value));
      } else if (kept.has(id)) {
        next.set(id, kept.get(id));
      }
    }
    kept = next;
  };
  // A large reply in pieces: the head {"parts":[set,count],"ok":[…],…} holds
  // the first elements (or "ok":"…", the first characters). The other pieces
  // are all asked for before the head is parsed, and each is parsed as it
  // comes while the next ones travel.
  const PARTS = '{"parts":[';
  const assemble = (wire) => {
    const end = wire.indexOf(']', PARTS.length);
    const [set, count] = wire.slice(PARTS.length, end).split(',').map(Number);
    const rest = [];
    for (let k = 1; k < count; k++) {
      rest.push(channel.postMessage('part\n' + set + ' ' + k).then((piece) => {
        const first = piece.charCodeAt(0);
        if (first !== 91 && first !== 34) throw JSON.parse(piece).error;  // not '[' or '"': {"error":…}
        return JSON.parse(piece);
      }));
    }
    const reply = JSON.parse(wire);
    return Promise.all(rest).then(
      (pieces) => {
        const value = typeof reply.ok === 'string' ? reply.ok + pieces.join('') : reply.ok.concat(...pieces);
        if (has(reply, 'carry')) settle(reply.carry, value);
        return value;
      },
      (e) => {
        if (has(reply, 'carry')) settle(reply.carry, undefined);
        throw asText(e);
      });
  };
  const call = (op, payload) => {
    let text;
    try {
      text = JSON.stringify(payload === undefined ? null : payload);
    } catch (e) {
      return Promise.reject(asText(e));
    }
    const invoking = op.split(' ')[0] === 'invoke';
    const held = invoking ? kept : new Map();
    const head = (held.size > 0 ? op + ' have=' + [...held.keys()].join(',') : op) + (invoking ? ' parts' : '');
    return channel.postMessage(head + '\n' + text).then(
      (wire) => {
        if (wire.startsWith(PARTS)) return assemble(wire);
        const reply = JSON.parse(wire);
        const value = has(reply, 'delta') ? rebuild(reply.delta, held) : reply.ok;
        if (has(reply, 'carry')) settle(reply.carry, value);
        if (has(reply, 'error')) throw reply.error;
        return value;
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
