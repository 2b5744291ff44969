// The log page: what the program logged so far, then every new record as it
// is written (a live subscription on a channel), newest at the bottom. The
// lines can be narrowed to warnings and errors, or errors alone, and to those
// holding a text; following the newest line stops while the person scrolls
// up and picks up again at the bottom.
import { invoke, errorText } from "./ipc.js";
import { openChannel } from "./channels.js";

const LIMIT = 2000;
let subscribed = false;

const RANK = { trace: 0, debug: 1, info: 2, warn: 3, warning: 3, error: 4 };
const $ = (id) => document.getElementById(id);

function levelOf(record) {
  return String(record.level || "info").toLowerCase();
}

// Whether a line passes the level and text filters.
function passes(li) {
  const least = RANK[$("log-level").value] ?? 0;
  const words = $("log-filter").value.trim().toLowerCase();
  return (RANK[li.dataset.level] ?? 2) >= least && (!words || li.textContent.toLowerCase().includes(words));
}

function line(record) {
  const li = document.createElement("li");
  const level = levelOf(record);
  li.className = `log-${level}`;
  li.dataset.level = level;
  const when = record.ts_ms ? new Date(record.ts_ms).toLocaleTimeString() : "";
  const fields = record.fields && Object.keys(record.fields).length ? " " + JSON.stringify(record.fields) : "";
  li.textContent = `${when} ${record.level || ""} ${record.target || ""}: ${record.message || ""}${fields}`;
  li.hidden = !passes(li);
  return li;
}

function count() {
  const list = $("log-lines");
  const shown = list.querySelectorAll("li:not([hidden])").length;
  $("log-count").textContent = shown === list.childElementCount ? `${shown} lines` : `${shown} of ${list.childElementCount} lines`;
}

// Appends the records at once and scrolls once: one layout for a batch.
function append(list, records) {
  const following = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  const batch = document.createDocumentFragment();
  for (const record of records.slice(-LIMIT)) batch.append(line(record));
  list.append(batch);
  while (list.childElementCount > LIMIT) list.firstElementChild.remove();
  if (following) list.scrollTop = list.scrollHeight;
  count();
}

function refilter() {
  for (const li of $("log-lines").children) li.hidden = !passes(li);
  $("log-lines").scrollTop = $("log-lines").scrollHeight;
  count();
}

// The newest record shown, by the bus's id: the stream starts before the
// snapshot is read, so nothing written between the two is lost, and what
// both hold shows once.
let lastId = -1;
let early = null; // stream records that came before the snapshot

function take(list, records) {
  const fresh = records.filter((r) => typeof r.id !== "number" || r.id > lastId);
  for (const r of fresh) if (typeof r.id === "number") lastId = Math.max(lastId, r.id);
  if (fresh.length) append(list, fresh);
}

export async function showLog() {
  const list = document.getElementById("log-lines");
  const status = document.getElementById("log-status");
  status.textContent = "";
  try {
    if (!subscribed) {
      early = [];
      const channel = await openChannel((message) => {
        if (message.kind === "record") {
          if (early) early.push(message);
          else take(list, [message]);
        } else if (message.kind === "lagged") status.textContent = "Some lines were skipped while the log was busy.";
      });
      await invoke("log_subscribe", { channel: channel.id });
      subscribed = true;
    }
    const snapshot = (await invoke("log_snapshot")) || [];
    list.replaceChildren();
    lastId = -1;
    take(list, snapshot);
    if (early) {
      const waiting = early;
      early = null;
      take(list, waiting);
    }
    count();
  } catch (error) {
    early = null;
    status.textContent = errorText(error);
  }
}

export function startLog() {
  $("log-level").addEventListener("change", refilter);
  $("log-filter").addEventListener("input", refilter);
  document.getElementById("log-clear").addEventListener("click", async () => {
    try {
      await invoke("log_clear");
      document.getElementById("log-lines").replaceChildren();
      count();
    } catch (error) {
      document.getElementById("log-status").textContent = errorText(error);
    }
  });
}
