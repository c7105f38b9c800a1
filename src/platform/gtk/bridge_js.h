// The page's side of the command bridge, injected into the top frame before any script of the
// page runs. window.vestrion.invoke(cmd, args) returns a promise that resolves with the command's
// value or rejects with its error text; window.vestrion.listen(event, cb) returns an unlisten fn.
#pragma once

namespace vestrion {

inline constexpr const char* kBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.vestrion;
  const listeners = new Map();
  const toBase64 = (view) => {
    const bytes = view instanceof ArrayBuffer ? new Uint8Array(view)
        : new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const invoke = (cmd, args = {}) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const message = raw ? { cmd, bytes: toBase64(args) } : { cmd, args };
    // The window answers with the reply's message text, which arrives as a rejection's message:
    // {"ok": value} or {"err": text}. A reply of any other kind is the engine's own failure.
    return channel.postMessage(JSON.stringify(message)).then(() => {
      throw 'no answer';
    }, (e) => {
      let answer;
      try {
        answer = JSON.parse(e && e.message);
      } catch {
        throw String((e && e.message) || e);
      }
      if (answer === null || typeof answer !== 'object') throw String(e.message);
      if ('err' in answer) throw answer.err;
      return answer.ok;
    });
  };
  const listen = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event).delete(callback);
  };
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      for (const callback of listeners.get(event) ?? []) {
        try { callback({ event, payload }); } catch (e) { console.error(e); }
      }
    }
  };
  Object.defineProperty(window, '__vestrionDeliver', { value: deliver });
  Object.defineProperty(window, 'vestrion', { value: Object.freeze({ invoke, listen }) });
})();)JS";

}  // namespace vestrion
