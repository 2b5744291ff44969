// Channels: a page-side id that a command streams messages to. The native
// side sends them as the event "tw2://channel" with {channel, message}.
import { listen } from "./ipc.js";

let next = 1;
const handlers = new Map();
let listening = null;

export async function openChannel(onMessage) {
  if (!listening) {
    listening = listen("tw2://channel", ({ payload }) => {
      const handler = payload && handlers.get(payload.channel);
      if (handler) handler(payload.message);
    });
  }
  await listening;
  const id = `__CHANNEL__:${next++}`;
  handlers.set(id, onMessage);
  return { id, close: () => handlers.delete(id) };
}
