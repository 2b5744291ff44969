// The Changes tab: the working copy's changed files with their status,
// thumbnails and line counts, a selection, a message and the commit with its progress (the
// commit's "op:" events) and a Cancel button; a click on a file previews it.
// The selected changes can be reverted (the command asks to confirm).
import { invoke, listen, errorText } from "./ipc.js";
import { registerTab, currentProject, projectViewOpened } from "./project.js";
import { requestThumbnails, showThumbnail } from "./thumbnails.js";
import { showPreview } from "./preview.js";
import { headCommit } from "./history.js";

const $ = (id) => document.getElementById(id);
let entries = [];
const unselected = new Set();
let running = null; // the commit's operation id while it runs
let reverting = false;
let loadSerial = 0;

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function showError(id, error) {
  const e = $(id);
  e.textContent = errorText(error);
  e.hidden = false;
}

function updateCounts() {
  const chosen = entries.filter((e) => !unselected.has(e.path)).length;
  $("changes-count").textContent = entries.length ? `${chosen} of ${entries.length} selected` : "";
  $("changes-all").checked = entries.length > 0 && chosen === entries.length;
  $("changes-all").indeterminate = chosen > 0 && chosen < entries.length;
  $("commit-button").disabled = busy() || chosen === 0;
  $("changes-revert").disabled = busy() || chosen === 0;
}

// A commit or a revert under way: the other acts on a list it is changing,
// and a second press would run it again on what is already done.
function busy() {
  return running !== null || reverting;
}

function row(project, entry) {
  const li = el("li", "change");
  li.dataset.path = entry.path;
  li.dataset.status = entry.status;
  const box = el("input", "change-select");
  box.type = "checkbox";
  box.checked = !unselected.has(entry.path);
  box.addEventListener("click", (event) => event.stopPropagation());
  box.addEventListener("change", () => {
    if (box.checked) unselected.delete(entry.path);
    else unselected.add(entry.path);
    updateCounts();
  });
  const thumb = el("img", "thumb");
  thumb.alt = "";
  thumb.hidden = true;
  const name = el("span", "change-name", entry.display_name || entry.name || entry.path.split("/").pop());
  const folder = el("span", "change-folder", entry.path.includes("/") ? entry.path.slice(0, entry.path.lastIndexOf("/")) : "");
  const status = el("span", `status status-${entry.status}`, entry.status);
  li.append(box, thumb, name, folder, status);
  li.addEventListener("click", () => select(project, entry, li));
  return li;
}

// What the preview shows: the change's path and the version of it (its
// working-copy key names size and time), so a reload can tell it is stale.
let previewed = null;
let selectSerial = 0;
const versionOf = (entry) => `${entry.status}|${entry.thumbnail_key || ""}`;

async function select(project, entry, li) {
  for (const other of document.querySelectorAll("#changes-list .change.current")) other.classList.remove("current");
  li.classList.add("current");
  previewed = { path: entry.path, version: versionOf(entry) };
  const serial = ++selectSerial;
  try {
    const base = entry.status === "modified" ? await headCommit(project) : null;
    // A later click chose another file while this one waited.
    if (serial !== selectSerial) return;
    await showPreview($("changes-preview"), project, entry, { base, onRestored: () => loadChanges(project) });
  } catch (error) {
    showError("changes-error", error);
  }
}

export async function loadChanges(project) {
  const serial = ++loadSerial;
  $("changes-error").hidden = true;
  const page = await invoke("get_changed_file_entries", { projectId: project.id, sortField: "location" }).catch((error) => {
    if (serial === loadSerial) showError("changes-error", error);
    return null;
  });
  if (serial !== loadSerial || !page || currentProject()?.id !== project.id) return;
  entries = page.entries || [];
  for (const path of [...unselected]) if (!entries.some((e) => e.path === path)) unselected.delete(path);
  const list = $("changes-list");
  list.replaceChildren();
  const wanted = [];
  for (const entry of entries) {
    const li = row(project, entry);
    list.append(li);
    if (entry.thumbnail_key && entry.status !== "deleted")
      wanted.push({ key: entry.thumbnail_key, rel_path: entry.path, onAnswer: (answer) => showThumbnail(li.querySelector(".thumb"), answer) });
  }
  $("changes-empty").hidden = entries.length > 0;
  updateCounts();
  // The preview follows the list: gone with its change, shown again when the file changed since.
  if (previewed) {
    const entry = entries.find((e) => e.path === previewed.path);
    const li = entry && list.querySelector(`li[data-path="${CSS.escape(entry.path)}"]`);
    if (!entry) {
      previewed = null;
      $("changes-preview").replaceChildren();
    } else if (versionOf(entry) !== previewed.version) select(project, entry, li);
    else li.classList.add("current");
  }
  $("tab-changes").dataset.loaded = String(serial);
  if (wanted.length) await requestThumbnails(project.id, "changes", wanted).catch((error) => showError("changes-error", error));
  await showLineCounts(project, serial);
}

// Added and removed lines of each changed text file, beside its status.
async function showLineCounts(project, serial) {
  const stats = await invoke("get_changed_line_stats", { projectId: project.id }).catch((error) => {
    if (serial === loadSerial) showError("changes-error", error);
    return null;
  });
  if (serial !== loadSerial || !stats) return;
  for (const s of stats) {
    const li = $("changes-list").querySelector(`li[data-path="${CSS.escape(s.path)}"]`);
    if (!li || s.is_binary) continue;
    const counts = el("span", "line-counts");
    counts.append(el("span", "added", `+${s.additions}`), el("span", "removed", `−${s.deletions}`));
    li.querySelector(".status").before(counts);
  }
  $("tab-changes").dataset.lineCounts = String(serial);
}

// The ticked rows by path: "all but these" would also take a file that
// changed after the list was drawn, which the person never saw.
function selection() {
  return { mode: "paths", paths: entries.filter((e) => !unselected.has(e.path)).map((e) => e.path) };
}

async function commit(event) {
  event.preventDefault();
  const project = currentProject();
  if (!project || busy()) return;
  const message = $("commit-message").value.trim();
  $("commit-error").hidden = true;
  $("commit-status").textContent = "";
  if (!message) {
    showError("commit-error", "Write a message that says what you changed.");
    return;
  }
  running = "";
  updateCounts();
  $("commit-running").hidden = false;
  $("commit-progress").removeAttribute("value");
  $("commit-description").textContent = "Starting…";
  $("commit-cancel").disabled = true;
  $("tab-changes").dataset.commit = "running";
  delete $("tab-changes").dataset.commitOperation;
  try {
    const result = await invoke("commit", { projectId: project.id, message, selection: selection() });
    $("commit-message").value = "";
    const left = (result && result.leftOut) || [];
    $("commit-status").textContent = left.length ? `Committed. Left out: ${left.join(", ")}` : "Committed.";
    $("tab-changes").dataset.commit = "done";
  } catch (error) {
    showError("commit-error", error);
    $("tab-changes").dataset.commit = "failed";
  } finally {
    running = null;
    $("commit-running").hidden = true;
    unselected.clear();
    await loadChanges(project);
    document.dispatchEvent(new CustomEvent("tw2:committed", { detail: { projectId: project.id } }));
  }
}

// The selected changes put back as the last commit holds them; the command
// asks first ("vcs://prompt"); a person who declines gets its cancelled error.
async function revert() {
  const project = currentProject();
  if (!project || busy()) return;
  $("changes-error").hidden = true;
  $("commit-status").textContent = "";
  delete $("tab-changes").dataset.revert;
  reverting = true;
  updateCounts();
  try {
    await invoke("revert_files", { projectId: project.id, selection: selection() });
    $("commit-status").textContent = "Reverted.";
    $("tab-changes").dataset.revert = "done";
  } catch (error) {
    showError("changes-error", error);
    $("tab-changes").dataset.revert = "failed";
  } finally {
    reverting = false;
    updateCounts();
  }
  unselected.clear();
  await loadChanges(project);
}

// The commit's own operation: the one of kind "commit" of this project that
// starts while the page waits for its commit.
function follow(op) {
  const project = currentProject();
  if (running === null || !project || op.projectId !== project.id || op.kind !== "commit") return;
  running = op.id;
  $("tab-changes").dataset.commitOperation = op.id;
  progress(op);
}

function progress(update) {
  if (typeof update.progress === "number") $("commit-progress").value = update.progress;
  if (update.description) $("commit-description").textContent = update.description;
  if ("cancelable" in update) $("commit-cancel").disabled = !update.cancelable;
}

export async function startChanges() {
  registerTab("changes", {
    open: () => {
      unselected.clear();
      previewed = null;
      $("changes-preview").replaceChildren();
    },
    show: loadChanges,
  });
  $("commit-form").addEventListener("submit", commit);
  $("changes-all").addEventListener("change", () => {
    if ($("changes-all").checked) unselected.clear();
    else for (const e of entries) unselected.add(e.path);
    for (const box of document.querySelectorAll("#changes-list .change-select")) box.checked = $("changes-all").checked;
    updateCounts();
  });
  $("changes-revert").addEventListener("click", revert);
  $("changes-refresh").addEventListener("click", () => {
    const project = currentProject();
    if (project) loadChanges(project);
  });
  $("commit-cancel").addEventListener("click", async () => {
    if (!running) return;
    $("commit-cancel").disabled = true;
    try {
      await invoke("cancel_operation", { id: running });
      $("commit-description").textContent = "Cancelling…";
    } catch (error) {
      showError("commit-error", error);
    }
  });
  await listen("op:started", ({ payload }) => follow(payload));
  await listen("op:progress", ({ payload }) => {
    if (running && payload.id === running) progress(payload.update || {});
  });
  // Another window's or an operation's change of the working copy.
  await listen("vcs://state/changes", ({ payload }) => {
    const project = currentProject();
    if (project && projectViewOpened() && (!payload || !payload.projectId || payload.projectId === project.id) && running === null)
      loadChanges(project);
  });
}
