// window.__TARNELL__, injected at document start; kept to docs/bridge.md.
(() => {
  // Only the embedded interface's own documents get the bridge.
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  if (window.__TARNELL__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.tarnell) return;
  const channel = window.webkit.messageHandlers.tarnell;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  function send(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const message = { id, cmd };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message.bytes = Array.from(view);
      } else {
        message.args = args === undefined ? {} : args;
      }
      try {
        channel.postMessage(JSON.stringify(message));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  async function listen(event, handler) {
    let set = handlers.get(event);
    const first = !set;
    if (first) {
      set = new Set();
      handlers.set(event, set);
    }
    set.add(handler);
    if (first) {
      try {
        await send('plugin:event|listen', { event });
      } catch (error) {
        set.delete(handler);
        if (set.size === 0) handlers.delete(event);
        throw error;
      }
    }
    let listening = true;
    return () => {
      if (!listening) return;
      listening = false;
      const current = handlers.get(event);
      if (!current) return;
      current.delete(handler);
      if (current.size === 0) {
        handlers.delete(event);
        send('plugin:event|unlisten', { event }).catch(() => {});
      }
    };
  }

  function convertFileSrc(path) {
    return 'asset://localhost/' + encodeURIComponent(path);
  }

  function __resolve(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function __emit(name, payload) {
    const set = handlers.get(name);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__TARNELL__', {
    value: Object.freeze({ invoke: send, listen, convertFileSrc, __resolve, __emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
