// The page side of the native bridge. Every invoke resolves or rejects exactly
// once: the native side answers the message handler's reply, never a global.
const bridge = () => window.webkit?.messageHandlers?.tw2;

// `reviver` is JSON.parse's, for a page that reads a reply its own way.
export function invoke(cmd, args = {}, reviver = undefined) {
  const handler = bridge();
  if (!handler) return Promise.reject(`Command ${cmd} not available outside the program`);
  return handler.postMessage(JSON.stringify({ cmd, args })).then((text) => {
    // A command that answers with bytes (the CAD geometry) gives them as an
    // ArrayBuffer: the reply is STX, then one character per byte.
    if (text.charCodeAt(0) === 2) {
      const bytes = new Uint8Array(text.length - 1);
      for (let i = 0; i < bytes.length; i++) bytes[i] = text.charCodeAt(i + 1);
      return bytes.buffer;
    }
    const reply = JSON.parse(text, reviver);
    if (reply.ok) return reply.value;
    throw reply.error;
  });
}

// Events arrive as DOM events on the window; registering tells the native
// side that this page wants the named event at all. The native side keeps
// one registration per name, so it is let go only with the page's last
// handler of that name: a preview that ends must not silence the one that
// replaced it.
const handlersOf = new Map(); // event name -> handlers registered

export async function listen(event, handler) {
  const onEvent = (e) => {
    if (e.detail && e.detail.event === event) handler({ event, payload: e.detail.payload });
  };
  window.addEventListener("tw2:event", onEvent);
  handlersOf.set(event, (handlersOf.get(event) || 0) + 1);
  await invoke("plugin:event|listen", { event });
  let stopped = false;
  return async () => {
    if (stopped) return;
    stopped = true;
    window.removeEventListener("tw2:event", onEvent);
    const left = handlersOf.get(event) - 1;
    if (left > 0) {
      handlersOf.set(event, left);
      return;
    }
    handlersOf.delete(event);
    await invoke("plugin:event|unlisten", { event });
  };
}

// The words of an error: a command's error record arrives as the record
// itself or as its JSON text; its "message" is what a person reads.
export function errorText(error) {
  if (typeof error === "string") {
    if (!error.trimStart().startsWith("{")) return error;
    try {
      const record = JSON.parse(error);
      if (record && typeof record.message === "string") return record.message;
    } catch {
      // Not a record: the text as it came.
    }
    return error;
  }
  if (error && typeof error.message === "string") return error.message;
  return JSON.stringify(error);
}
