// The project toolbar: Sync (the working copy brought to the server's
// state), Pull and Push, each as an operation whose progress is shown here
// with Cancel where the operation allows it (the questions they ask come
// through the prompt dialog); what the server holds that this copy lacks
// and the other way round ("vcs://state/pull_state"); the server
// connection ("vossel-server-connection") with Sign in when the server asks
// for it; and whether pushing keeps the user's file locks.
import { invoke, listen } from "./ipc.js";
import { registerTab } from "./project.js";
import { inWords, showError, clearError } from "./words.js";
import { signIn, noteSignedIn } from "./signin.js";
import { conflictsMayHaveChanged } from "./branches.js";
import { clearNotices } from "./notices.js";

const $ = (id) => document.getElementById(id);

const TEMPLATE = `
<span id="toolbar-connection" class="connection"></span>
<span id="toolbar-pull-state"></span>
<button id="toolbar-sync" type="button" title="Bring this copy to the server's state">Sync</button>
<button id="toolbar-pull" type="button" title="Take in what the server has">Pull</button>
<button id="toolbar-push" type="button" title="Send your commits to the server">Push</button>
<label id="toolbar-keep-locks-label" title="Keep your file locks when you push"><input id="toolbar-keep-locks" type="checkbox"> Keep my locks</label>
<button id="toolbar-signin" type="button" hidden>Sign in</button>
<span id="toolbar-op" hidden><progress id="toolbar-progress" max="1"></progress><button id="toolbar-cancel" type="button" hidden>Cancel</button></span>
<span id="toolbar-status"></span>
<span id="toolbar-error" class="error" hidden></span>`;

// The operation kinds the toolbar's buttons start.
const KINDS = new Set(["sync_working_copy", "merge_or_rebase", "push"]);

let built = false;
let project = null;
// Each project's running Sync, Pull or Push by project id: {id, cancelable,
// progress, description}, so that going back to a project shows its run.
const running = new Map();
// The projects whose Sync, Pull or Push is running: each project's buttons
// wait for its own run, whichever project is on view meanwhile.
const busyProjects = new Set();

function status(text) {
  $("toolbar-status").textContent = text || "";
}

function hasServer() {
  return Boolean(project && project.remote_url);
}

function busy() {
  return Boolean(project && busyProjects.has(project.id));
}

function showBusy() {
  const on = busy();
  for (const id of ["toolbar-sync", "toolbar-pull", "toolbar-push"]) $(id).disabled = on || !hasServer();
  $("project-toolbar").dataset.busy = on ? "1" : "";
}

function onView() {
  return project ? running.get(project.id) : undefined;
}

function showRunning() {
  const op = onView();
  $("toolbar-op").hidden = !op;
  if (!op) return;
  const bar = $("toolbar-progress");
  if (typeof op.progress === "number") bar.value = op.progress;
  else bar.removeAttribute("value");
  $("toolbar-cancel").hidden = !op.cancelable;
  if (op.description) status(op.description);
}

function showOperation(projectId, op) {
  running.set(projectId, { ...(running.get(projectId) || {}), ...op });
  if (project && project.id === projectId) showRunning();
}

function projectOf(id) {
  for (const [projectId, op] of running) if (op.id === id) return projectId;
  return undefined;
}

function endOperation(id) {
  const projectId = projectOf(id);
  if (projectId === undefined) return;
  running.delete(projectId);
  if (project && project.id === projectId) showRunning();
}

async function run(label, work, describe) {
  if (!project || busy()) return;
  const id = project.id;
  const here = () => Boolean(project && project.id === id);
  clearError("toolbar-error");
  status(label);
  busyProjects.add(id);
  showBusy();
  try {
    const result = await work();
    // Another project's toolbar is not this run's to speak in.
    if (here()) status(describe(result));
    if (result && (result.type === "syncedWithConflicts" || result.type === "conflicts" || result.type === "mergeConflicts"))
      conflictsMayHaveChanged();
  } catch (error) {
    if (here()) {
      status("");
      showError("toolbar-error", error);
    }
  } finally {
    busyProjects.delete(id);
    showBusy();
    if (here()) await loadPullState();
    const bar = $("project-toolbar");
    bar.dataset.runs = String(Number(bar.dataset.runs || 0) + 1);
  }
}

function syncWords(r) {
  switch (r && r.type) {
    case "synced": return "Your copy now matches the server.";
    case "alreadyCurrent": return "Your copy was already up to date.";
    case "syncedWithConflicts": return `Synced; ${r.conflicted} ${r.conflicted === 1 ? "file conflicts" : "files conflict"}. Settle them in Branches.`;
    case "conflicts": return `Not synced: your changes to ${r.paths.join(", ")} overlap the server's.`;
    default: return "Synced.";
  }
}

function pullWords(r) {
  switch (r && r.type) {
    case "success": return "Pulled the server's changes.";
    case "mergeConflicts": return "Pulled; some files conflict. Settle them in Branches.";
    case "needsCommitFirst":
    case "pullConflicts": return `Not pulled: your changes to ${(r.paths || r.conflictingPaths || []).join(", ")} overlap the server's.`;
    case "stillOverlapping": return `Your changes were committed, but ${r.paths.join(", ")} still overlap.`;
    case "failedAfterCommit": return `Your changes were committed, then the pull failed: ${inWords(r.error)}`;
    default: return "Pulled.";
  }
}

async function loadPullState() {
  const el = $("toolbar-pull-state");
  if (!hasServer()) {
    el.textContent = "No server";
    return;
  }
  try {
    const s = await invoke("get_pull_state", { projectId: project.id });
    const parts = [];
    if (s.unpublished) parts.push("not on the server yet");
    if (s.commits_to_pull) parts.push(`${s.commits_to_pull} new on the server`);
    if (s.commits_to_push) parts.push(`${s.commits_to_push} to push`);
    if (s.conflicting_paths && s.conflicting_paths.length) parts.push(`${s.conflicting_paths.length} would conflict`);
    el.textContent = parts.join(" · ") || "Up to date";
    el.dataset.pull = String(s.commits_to_pull || 0);
    el.dataset.push = String(s.commits_to_push || 0);
    el.title = "";
  } catch (error) {
    el.textContent = "";
    el.title = inWords(error);
  }
  el.dataset.loads = String(Number(el.dataset.loads || 0) + 1);
}

function showConnection(state) {
  const el = $("toolbar-connection");
  const words = { online: "Online", offline: "Offline", authentication: "Sign-in needed", unknown: "" };
  el.textContent = hasServer() ? words[state] ?? "" : "";
  el.dataset.state = state;
  if (state === "authentication") $("toolbar-signin").hidden = false;
}

async function loadConnection() {
  if (!hasServer()) {
    showConnection("unknown");
    $("toolbar-signin").hidden = true;
    return;
  }
  try {
    showConnection(await invoke("vossel_server_connection", { projectId: project.id }));
  } catch {
    showConnection("unknown");
  }
  try {
    $("toolbar-signin").hidden = !(await invoke("vossel_needs_login", { projectId: project.id }));
  } catch {
    $("toolbar-signin").hidden = true;
  }
}

async function loadKeepLocks() {
  try {
    $("toolbar-keep-locks").checked = Boolean(await invoke("get_keep_locks", { projectId: project.id }));
  } catch (error) {
    $("toolbar-keep-locks").checked = false;
    $("toolbar-keep-locks-label").title = inWords(error);
  }
}

function build() {
  if (built) return;
  built = true;
  $("project-toolbar").innerHTML = TEMPLATE;
  $("toolbar-sync").addEventListener("click", () =>
    run("Syncing…", async () => {
      const id = project.id;
      const result = await invoke("vossel_sync_working_copy", { projectId: id });
      // What the notices announced is in this copy now.
      clearNotices(id);
      return result;
    }, syncWords));
  $("toolbar-pull").addEventListener("click", () =>
    run("Pulling…", () => invoke("merge_or_rebase", { projectId: project.id }), pullWords));
  $("toolbar-push").addEventListener("click", () =>
    run("Pushing…", () => invoke("push", { projectId: project.id, keepLocks: $("toolbar-keep-locks").checked }), () => "Pushed."));
  $("toolbar-cancel").addEventListener("click", async () => {
    const op = onView();
    if (!op) return;
    try {
      await invoke("cancel_operation", { id: op.id });
      status("Cancelling…");
    } catch (error) {
      showError("toolbar-error", error);
    }
  });
  $("toolbar-keep-locks").addEventListener("change", async (event) => {
    const on = event.target.checked;
    try {
      await invoke("set_keep_locks", { projectId: project.id, on });
    } catch (error) {
      event.target.checked = !on;
      showError("toolbar-error", error);
    }
  });
  $("toolbar-signin").addEventListener("click", async () => {
    const button = $("toolbar-signin");
    // A second press would start a second sign-in beside the first.
    if (button.disabled) return;
    button.disabled = true;
    try {
      clearError("toolbar-error");
      status("Signing in…");
      const outcome = await signIn(project);
      if (outcome.error !== undefined) {
        status("");
        showError("toolbar-error", outcome.error);
        return;
      }
      status(outcome.signedIn ? "Signed in." : "No sign-in was needed.");
      if (outcome.signedIn) noteSignedIn("");
      await loadConnection();
    } finally {
      button.disabled = false;
    }
  });
}

async function open(p) {
  build();
  project = p;
  clearError("toolbar-error");
  status("");
  showRunning();
  showBusy();
  $("project-toolbar").dataset.server = hasServer() ? "1" : "";
  // Locks are held on a server: a local project has none to keep.
  $("toolbar-keep-locks-label").hidden = !hasServer();
  await Promise.all([loadPullState(), loadConnection(), hasServer() ? loadKeepLocks() : null]);
}

function ours(payload) {
  return project && payload && payload.projectId === project.id;
}

export async function startToolbar() {
  registerTab("toolbar", { open });
  await listen("op:started", ({ payload }) => {
    // A run of this toolbar may announce itself after its project was left.
    if (payload && KINDS.has(payload.kind) && (ours(payload) || busyProjects.has(payload.projectId)))
      showOperation(payload.projectId, payload);
  });
  await listen("op:progress", ({ payload }) => {
    const projectId = projectOf(payload.id);
    if (projectId !== undefined) showOperation(projectId, { id: payload.id, ...payload.update });
  });
  for (const name of ["op:finished", "op:failed", "op:cancelled"])
    await listen(name, ({ payload }) => endOperation(payload.id));
  await listen("vcs://state/pull_state", ({ payload }) => {
    if (ours(payload) && !payload.repo && !busy()) loadPullState();
  });
  await listen("vossel-server-connection", ({ payload }) => {
    if (ours(payload)) showConnection(payload.state);
  });
}
