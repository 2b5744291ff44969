// The log page: what the program logged so far, then every new record as it
// is written (a live subscription on a channel), newest at the bottom.
import { invoke, errorText } from "./ipc.js";
import { openChannel } from "./channels.js";

const LIMIT = 2000;
let subscribed = false;

function line(record) {
  const li = document.createElement("li");
  li.className = `log-${String(record.level || "info").toLowerCase()}`;
  const when = record.ts_ms ? new Date(record.ts_ms).toLocaleTimeString() : "";
  const fields = record.fields && Object.keys(record.fields).length ? " " + JSON.stringify(record.fields) : "";
  li.textContent = `${when} ${record.level || ""} ${record.target || ""}: ${record.message || ""}${fields}`;
  return li;
}

// Appends the records at once and scrolls once: one layout for a batch.
function append(list, records) {
  const batch = document.createDocumentFragment();
  for (const record of records.slice(-LIMIT)) batch.append(line(record));
  list.append(batch);
  while (list.childElementCount > LIMIT) list.firstElementChild.remove();
  if (list.lastElementChild) list.lastElementChild.scrollIntoView({ block: "end" });
}

export async function showLog() {
  const list = document.getElementById("log-lines");
  const status = document.getElementById("log-status");
  status.textContent = "";
  try {
    list.replaceChildren();
    append(list, (await invoke("log_snapshot")) || []);
    if (!subscribed) {
      const channel = await openChannel((message) => {
        if (message.kind === "record") append(list, [message]);
        else if (message.kind === "lagged") status.textContent = "Some lines were skipped while the log was busy.";
      });
      await invoke("log_subscribe", { channel: channel.id });
      subscribed = true;
    }
  } catch (error) {
    status.textContent = errorText(error);
  }
}

export function startLog() {
  document.getElementById("log-clear").addEventListener("click", async () => {
    try {
      await invoke("log_clear");
      document.getElementById("log-lines").replaceChildren();
    } catch (error) {
      document.getElementById("log-status").textContent = errorText(error);
    }
  });
}
