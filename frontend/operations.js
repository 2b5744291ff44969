// The long operations of the program ("op:" events): one row each with its
// title, description and progress, and a Cancel button while it may be
// cancelled. Finished ones leave the panel; failed ones stay until dismissed,
// with their error in words.
import { invoke, listen, errorText } from "./ipc.js";

const rows = new Map();
// One map per list of the running operations still being answered: the
// operations that ended meanwhile (id to its error, or null when it finished
// or was cancelled). The list was taken before their end reached the page,
// so it would bring them back as running for good.
const pendingLists = new Set();

function ended(id, error = null) {
  // A cancelled operation's later failure is not shown either.
  for (const ends of pendingLists) if (!ends.has(id)) ends.set(id, error);
}

function panel() {
  return document.getElementById("operations");
}

function render(op) {
  let row = rows.get(op.id);
  if (!row) {
    row = document.createElement("li");
    row.className = "operation";
    row.dataset.operationId = op.id;
    row.innerHTML =
      '<span class="op-title"></span> <span class="op-description"></span>' +
      '<progress class="op-progress" max="1"></progress>' +
      '<button class="op-cancel" type="button">Cancel</button>' +
      '<span class="op-error error" hidden></span><button class="op-dismiss" type="button" hidden>Dismiss</button>';
    row.querySelector(".op-cancel").addEventListener("click", async () => {
      try {
        await invoke("cancel_operation", { id: op.id });
      } catch (error) {
        showFailure(op.id, error);
      }
    });
    row.querySelector(".op-dismiss").addEventListener("click", () => remove(op.id));
    rows.set(op.id, row);
    panel().append(row);
  }
  const state = row.state = { ...(row.state || {}), ...op };
  row.querySelector(".op-title").textContent = state.projectName ? `${state.projectName}: ${state.title}` : state.title;
  row.querySelector(".op-description").textContent = state.description || "";
  const bar = row.querySelector(".op-progress");
  if (typeof state.progress === "number") bar.value = state.progress;
  else bar.removeAttribute("value");
  row.querySelector(".op-cancel").hidden = !state.cancelable;
  panel().hidden = rows.size === 0;
}

function remove(id) {
  const row = rows.get(id);
  if (row) row.remove();
  rows.delete(id);
  panel().hidden = rows.size === 0;
}

function showFailure(id, error) {
  const row = rows.get(id);
  if (!row) return;
  row.classList.add("failed");
  row.querySelector(".op-cancel").hidden = true;
  row.querySelector(".op-progress").hidden = true;
  const text = row.querySelector(".op-error");
  text.textContent = errorText(typeof error === "string" ? parseIfJson(error) : error);
  text.hidden = false;
  row.querySelector(".op-dismiss").hidden = false;
}

// Failures often carry the command's error record as JSON text.
function parseIfJson(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" ? value : text;
  } catch {
    return text;
  }
}

export async function startOperations() {
  await listen("op:started", ({ payload }) => render(payload));
  await listen("op:progress", ({ payload }) => render({ id: payload.id, ...payload.update }));
  await listen("op:finished", ({ payload }) => {
    ended(payload.id);
    remove(payload.id);
  });
  await listen("op:cancelled", ({ payload }) => {
    ended(payload.id);
    remove(payload.id);
  });
  await listen("op:failed", ({ payload }) => {
    ended(payload.id, payload.error);
    showFailure(payload.id, payload.error);
  });
  const ends = new Map();
  pendingLists.add(ends);
  try {
    for (const op of (await invoke("list_operations")) || []) {
      if (!ends.has(op.id)) render(op);
      else if (ends.get(op.id) !== null && !rows.has(op.id)) {
        // Its failure came before its row: it still has to be seen.
        render(op);
        showFailure(op.id, ends.get(op.id));
      }
    }
  } catch (error) {
    // Operations already running would otherwise go unseen: a row of its
    // own says they could not be listed.
    render({ id: "list_operations", title: "The running operations cannot be listed" });
    showFailure("list_operations", error);
  } finally {
    pendingLists.delete(ends);
  }
}
