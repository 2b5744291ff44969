// The Branches tab: the project's branches with the current one marked;
// create (and optionally switch), switch, delete; merge another branch into
// the current one after its preview; and, while a merge stands on
// conflicts, the conflicted files settled by "mine", "theirs" or by editing,
// then the merge finished or cancelled. The list follows the
// "vcs://state/branches" event, the conflicts "vcs://state/changes".
import { invoke, listen } from "./ipc.js";
import { registerTab, currentProject } from "./project.js";
import { inWords, showError, clearError, element, timeInWords } from "./words.js";

const $ = (id) => document.getElementById(id);

const TEMPLATE = `
<div id="branches-head">
  <h3>Branches</h3>
  <span id="branches-status"></span>
</div>
<p id="branches-error" class="error" hidden></p>
<ul id="branch-list"></ul>
<form id="branch-create">
  <label>New branch <input id="branch-new-name" required placeholder="name"></label>
  <label><input id="branch-new-switch" type="checkbox" checked> Switch to it</label>
  <button id="branch-create-submit" type="submit">Create</button>
</form>
<div id="merge-panel" hidden>
  <h3>Merge <span id="merge-source"></span> into <span id="merge-target"></span></h3>
  <p id="merge-preview"></p>
  <div id="merge-commit-first" hidden>
    <p>Your changes to these files stand in the way:</p>
    <ul id="merge-blocking"></ul>
    <label>Commit them first with the message <input id="merge-commit-message"></label>
    <button id="merge-commit-and-merge" type="button">Commit and merge</button>
  </div>
  <button id="merge-start" type="button">Merge</button>
  <button id="merge-close" type="button">Close</button>
</div>
<div id="conflicts" hidden>
  <h3 id="conflicts-title">Conflicts</h3>
  <p id="conflicts-hint">Keep your version ("mine"), take the incoming one ("theirs") or edit the file, then finish the merge.</p>
  <ul id="conflict-list"></ul>
  <div id="conflict-editor" hidden>
    <p>Editing <span id="conflict-editing"></span></p>
    <textarea id="conflict-text" rows="14" spellcheck="false"></textarea>
    <button id="conflict-save" type="button">Save as resolved</button>
    <button id="conflict-cancel-edit" type="button">Cancel</button>
  </div>
  <button id="merge-continue" type="button">Finish merge</button>
  <button id="merge-abort" type="button">Cancel merge</button>
</div>`;

let built = false;
let project = null;
let branches = [];
let mergeSource = null;
// Counts the merge previews asked for: an answer to an earlier one (another
// branch, or a panel closed since) must not stand as the current preview.
let previewAsked = 0;
let editing = null;
// The line end the file being edited had; its saved text gets it back.
let editingLineEnd = "\n";
let busy = 0;
// The list's own failure while it is the one shown: a later good load takes
// only that away, never the refusal of a step the user just made.
let listError = null;
// The branch whose delete waits for its second click; kept apart from the
// rows so a list drawn again between the two clicks keeps asking.
let confirmingDelete = null;
// Paths settled from this page during the merge shown: listed as settled
// whether or not the status still names them.
let settled = new Set();

function status(text) {
  $("branches-status").textContent = text || "";
}

function currentBranch() {
  const b = branches.find((x) => x.is_current);
  return b ? b.name : null;
}

// Runs one step of the user's; its error lands in the tab's error line in
// words. The tab's buttons wait while a step runs.
async function step(label, work) {
  clearError("branches-error");
  status(label);
  busy += 1;
  setDisabled(true);
  try {
    return await work();
  } catch (error) {
    status("");
    showError("branches-error", error);
    return undefined;
  } finally {
    busy -= 1;
    if (busy === 0) setDisabled(false);
  }
}

function setDisabled(on) {
  for (const b of $("tab-branches").querySelectorAll("button")) b.disabled = on;
  $("tab-branches").dataset.busy = on ? "1" : "";
}

function build() {
  if (built) return;
  built = true;
  const tab = $("tab-branches");
  tab.innerHTML = TEMPLATE;
  $("branch-create").addEventListener("submit", (event) => {
    event.preventDefault();
    createBranch();
  });
  $("merge-start").addEventListener("click", () => merge(null));
  $("merge-commit-and-merge").addEventListener("click", () => merge($("merge-commit-message").value.trim() || `Changes before merging ${mergeSource}`));
  $("merge-close").addEventListener("click", closeMerge);
  $("merge-continue").addEventListener("click", finishMerge);
  $("merge-abort").addEventListener("click", abortMerge);
  $("conflict-save").addEventListener("click", saveEdit);
  $("conflict-cancel-edit").addEventListener("click", closeEditor);
}

function branchRow(branch) {
  const li = element("li", branch.is_current ? "branch current" : "branch");
  li.dataset.branch = branch.name;
  if (branch.is_current) li.dataset.current = "1";
  li.append(element("span", "branch-name", branch.name));
  if (branch.is_current) li.append(element("span", "branch-mark", "current"));
  if (branch.is_remote) li.append(element("span", "branch-mark", "on the server"));
  const who = branch.last_commit_name ? `${branch.last_commit_name}` : "";
  const when = timeInWords(branch.last_commit_date);
  if (who || when) li.append(element("span", "branch-last", [who, when].filter(Boolean).join(", ")));
  if (!branch.is_current) {
    const sw = element("button", "branch-switch", "Switch");
    sw.type = "button";
    sw.addEventListener("click", () => switchTo(branch.name));
    const mg = element("button", "branch-merge", "Merge into current…");
    mg.type = "button";
    mg.addEventListener("click", () => openMerge(branch.name));
    const asking = confirmingDelete === branch.name;
    const del = element("button", "branch-delete", asking ? "Really delete" : "Delete");
    del.type = "button";
    if (asking) del.dataset.confirm = "1";
    // Two clicks: the first asks, the second deletes.
    del.addEventListener("click", () => {
      if (confirmingDelete === branch.name) {
        confirmingDelete = null;
        deleteBranch(branch.name);
      } else {
        confirmingDelete = branch.name;
        for (const other of document.querySelectorAll("#branch-list .branch-delete[data-confirm]")) {
          delete other.dataset.confirm;
          other.textContent = "Delete";
        }
        del.dataset.confirm = "1";
        del.textContent = "Really delete";
      }
    });
    li.append(sw, mg, del);
  }
  return li;
}

async function loadBranches() {
  if (!project) return;
  const id = project.id;
  try {
    const list = await invoke("list_branches", { projectId: id });
    if (!project || project.id !== id) return;
    branches = Array.isArray(list) ? list : [];
    if (listError !== null && $("branches-error").textContent === listError) clearError("branches-error");
    listError = null;
  } catch (error) {
    branches = [];
    showError("branches-error", error);
    listError = $("branches-error").textContent;
  }
  const ul = $("branch-list");
  // An unchanged list stays as it is: rows swapped under the pointer eat
  // the click a person is making.
  const drawn = JSON.stringify(branches);
  if (ul.dataset.drawn !== drawn || ul.children.length !== branches.length) {
    ul.replaceChildren(...branches.map(branchRow));
    ul.dataset.drawn = drawn;
  }
  ul.dataset.loaded = String(Date.now());
  const current = currentBranch();
  if (current) $("project-branch").textContent = current;
  if (mergeSource) $("merge-target").textContent = current || "the current branch";
}

async function createBranch() {
  const name = $("branch-new-name").value.trim();
  if (!name) return;
  const checkout = $("branch-new-switch").checked;
  const made = await step(`Creating ${name}…`, () => invoke("create_branch", { projectId: project.id, name, checkout }));
  if (!made) return;
  $("branch-new-name").value = "";
  let text = made.switched ? `Created ${made.name} and switched to it.` : `Created ${made.name}.`;
  if (made.publishError) text += ` It was not published: ${inWords(made.publishError)}`;
  status(text);
  await loadBranches();
}

async function switchTo(name) {
  const done = await step(`Switching to ${name}…`, () => invoke("checkout_branch", { projectId: project.id, name }));
  if (!done) return;
  let text = `Switched to ${name}.`;
  if (done.fastForwarded) text += ` ${done.fastForwarded.commits} new commits came in.`;
  if (done.stashPopError) text += ` Your changes could not be brought back: ${inWords(done.stashPopError)}`;
  if (done.stashConflict) text += ` Your changes conflict in ${done.stashConflict.paths.join(", ")}.`;
  status(text);
  await loadBranches();
  await loadConflicts();
}

async function deleteBranch(name) {
  const done = await step(`Deleting ${name}…`, async () => {
    await invoke("delete_branch", { projectId: project.id, name, force: false });
    return true;
  });
  if (done) status(`Deleted ${name}.`);
  await loadBranches();
}

function previewText(p) {
  const parts = [];
  const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  parts.push(`${count(p.modified, "file changed", "files changed")}, ${p.added} added, ${p.deleted} deleted`);
  if (p.renamed) parts.push(`${p.renamed} renamed`);
  if (p.to_merge) parts.push(`${count(p.to_merge, "file", "files")} changed on both sides will be combined`);
  parts.push(p.potential_conflicts ? `${count(p.potential_conflicts, "file", "files")} may conflict` : "no conflicts expected");
  let text = `This merge brings ${parts.join("; ")}.`;
  if (p.staged_paths && p.staged_paths.length) text += ` Staged changes in the way: ${p.staged_paths.join(", ")}.`;
  return text;
}

async function openMerge(source) {
  clearError("branches-error");
  mergeSource = source;
  $("merge-panel").hidden = false;
  $("merge-commit-first").hidden = true;
  $("merge-source").textContent = source;
  $("merge-target").textContent = currentBranch() || "the current branch";
  const preview = $("merge-preview");
  preview.textContent = "Looking at what the merge brings…";
  delete preview.dataset.ready;
  const asked = ++previewAsked;
  let text;
  try {
    text = previewText(await invoke("get_merge_preview", { projectId: project.id, source }));
  } catch (error) {
    // The merge can still run; the preview only informs.
    text = `No preview: ${inWords(error)}`;
  }
  if (asked !== previewAsked) return;
  preview.textContent = text;
  preview.dataset.ready = "1";
}

function closeMerge() {
  mergeSource = null;
  previewAsked++;
  $("merge-panel").hidden = true;
}

async function merge(commitFirst) {
  const source = mergeSource;
  if (!source) return;
  const args = { projectId: project.id, source, strategy: "merge" };
  if (commitFirst) args.commitFirst = commitFirst;
  const result = await step(`Merging ${source}…`, () => invoke("merge_branch", args));
  if (!result) return;
  $("merge-commit-first").hidden = true;
  switch (result.type) {
    case "merged":
      if (result.hasConflicts) status(`The merge of ${source} stopped on conflicts.`);
      else if (result.upToDate) status(`Already up to date with ${source}.`);
      else status(`Merged ${source}.`);
      closeMerge();
      break;
    case "needsCommitFirst":
      $("merge-commit-first").hidden = false;
      $("merge-blocking").replaceChildren(...result.paths.map((p) => element("li", "", p)));
      status("Your changes stand in the way of the merge.");
      break;
    case "stillOverlapping":
      status("");
      showError("branches-error", `Your changes were committed, but these files still overlap: ${result.paths.join(", ")}`);
      break;
    case "failedAfterCommit":
      status("");
      showError("branches-error", `Your changes were committed, then the merge failed: ${inWords(result.error)}`);
      break;
    default:
      status("");
  }
  await loadBranches();
  await loadConflicts(result.type === "merged" && result.hasConflicts);
}

// The merge in progress and its conflicted files. The working-copy status
// tells both; the merge store is read when the status cannot be.
async function readConflicts() {
  try {
    const s = await invoke("working_copy_status", { projectId: project.id });
    const conflicted = new Set();
    for (const e of s.entries || [])
      if (e.index_status === "Conflicted" || e.worktree_status === "Conflicted") conflicted.add(e.path);
    const op = s.in_progress || { type: "None" };
    const paths = [...new Set([...(op.conflict_paths || []), ...conflicted])];
    return { op, paths, conflicted };
  } catch (statusError) {
    const store = await invoke("merge_store_refresh", { projectId: project.id }).catch(() => null);
    if (!store || !store.state) throw statusError;
    const op = store.state.inProgress || { type: "None" };
    const paths = Object.keys(store.state.conflictSet || {});
    // The store keeps the conflict sides of every path; which ones are
    // settled it does not know, so all count as open.
    return { op, paths, conflicted: new Set(paths) };
  }
}

function conflictRow(path, open) {
  const li = element("li", open ? "conflict open" : "conflict resolved");
  li.dataset.path = path;
  li.dataset.state = open ? "conflicted" : "resolved";
  li.append(element("span", "conflict-path", path), element("span", "conflict-state", open ? "conflict" : "resolved"));
  const button = (cls, text, work) => {
    const b = element("button", cls, text);
    b.type = "button";
    b.addEventListener("click", work);
    li.append(b);
  };
  if (open) {
    button("take-mine", "Keep mine", () => takeSide(path, "Current"));
    button("take-theirs", "Take theirs", () => takeSide(path, "Incoming"));
    button("edit-file", "Edit", () => openEditor(path));
  } else {
    button("mark-unresolved", "Undo", () => markUnresolved(path));
  }
  return li;
}

// `expected`: a merge just stopped on conflicts, so failing to read them is
// an error the user must see; otherwise it only means no merge is shown.
async function loadConflicts(expected = false) {
  if (!project) return;
  let found;
  try {
    found = await readConflicts();
  } catch (error) {
    $("conflicts").hidden = true;
    $("conflicts").dataset.error = inWords(error);
    if (expected) showError("branches-error", `The conflicts cannot be listed: ${inWords(error)}`);
    return;
  }
  const { op, paths } = found;
  const conflicted = new Set([...found.conflicted].filter((p) => !settled.has(p)));
  const merging = op.type !== "None" || found.conflicted.size > 0;
  if (!merging) settled = new Set();
  $("conflicts").hidden = !merging;
  delete $("conflicts").dataset.error;
  if (!merging) {
    closeEditor();
    $("conflict-list").replaceChildren();
    delete $("conflict-list").dataset.drawn;
    return;
  }
  const target = op.target_branch || currentBranch() || "the current branch";
  const title = op.type === "Merge" ? `Merging ${op.source_branch} into ${target}` : "Conflicts";
  $("conflicts-title").textContent = conflicted.size ? `${title}: ${conflicted.size} to settle` : `${title}: all settled`;
  // A settled file leaves the status's conflicts; it stays listed as settled
  // (with its Undo) until the merge ends.
  const shown = [...new Set([...paths, ...settled])];
  const list = $("conflict-list");
  const drawn = JSON.stringify(shown.map((p) => [p, conflicted.has(p)]));
  if (list.dataset.drawn !== drawn || list.children.length !== shown.length) {
    list.replaceChildren(...shown.map((p) => conflictRow(p, conflicted.has(p))));
    list.dataset.drawn = drawn;
  }
}

async function takeSide(path, side) {
  const done = await step(side === "Current" ? `Keeping your ${path}…` : `Taking the incoming ${path}…`, async () => {
    await invoke("take_side", { projectId: project.id, paths: [path], side });
    return true;
  });
  if (done) {
    settled.add(path);
    status(side === "Current" ? `Kept your version of ${path}.` : `Took the incoming version of ${path}.`);
  }
  await loadConflicts();
}

async function markUnresolved(path) {
  const done = await step(`Reopening ${path}…`, async () => {
    await invoke("mark_unresolved", { projectId: project.id, paths: [path] });
    return true;
  });
  if (done) {
    settled.delete(path);
    status(`${path} is a conflict again.`);
  }
  await loadConflicts();
}

// The line end most of the file's lines had: "\r\n" for a file kept that way,
// "\r" alone for one kept the old Mac way (the box shows a lone CR as a line
// end too, and gives it back as "\n").
function lineEndOf(text) {
  const crlf = (text.match(/\r\n/g) || []).length;
  const lf = (text.match(/\n/g) || []).length - crlf;
  const cr = (text.match(/\r/g) || []).length - crlf;
  if (cr > lf && cr > crlf) return "\r";
  return crlf > lf ? "\r\n" : "\n";
}

async function openEditor(path) {
  const file = await step(`Reading ${path}…`, () => invoke("get_working_copy_file", { projectId: project.id, path }));
  if (!file) return;
  if (file.is_binary || typeof file.content !== "string") {
    showError("branches-error", `${path} is not a text file; keep one side instead.`);
    status("");
    return;
  }
  editing = path;
  editingLineEnd = lineEndOf(file.content);
  $("conflict-editing").textContent = path;
  $("conflict-text").value = file.content;
  $("conflict-editor").hidden = false;
  status("");
}

function closeEditor() {
  editing = null;
  $("conflict-editor").hidden = true;
}

async function saveEdit() {
  const path = editing;
  if (!path) return;
  // The box gives its text back with "\n" alone, whatever the file had.
  const content = $("conflict-text").value.replace(/\r?\n/g, editingLineEnd);
  const done = await step(`Saving ${path}…`, () =>
    invoke("resolve_conflict", { projectId: project.id, path, resolution: "Resolved", content }).then(() => true));
  if (!done) return;
  settled.add(path);
  closeEditor();
  status(`Saved your edit of ${path}.`);
  await loadConflicts();
}

async function finishMerge() {
  const outcome = await step("Finishing the merge…", () => invoke("continue_in_progress", { projectId: project.id }));
  if (!outcome) return;
  if (outcome.type === "Done") {
    settled = new Set();
    status("The merge is finished.");
  }
  else {
    status("");
    showError("branches-error", `Still to settle: ${(outcome.conflict_paths || []).join(", ")}`);
  }
  await loadConflicts();
  await loadBranches();
}

async function abortMerge() {
  const done = await step("Cancelling the merge…", async () => {
    await invoke("abort_in_progress", { projectId: project.id });
    return true;
  });
  if (done) {
    settled = new Set();
    status("The merge was cancelled.");
  }
  closeEditor();
  await loadConflicts();
}

function isOurs(payload) {
  return project && payload && payload.projectId === project.id && !payload.repo;
}

function shown() {
  return !$("tab-branches").hidden;
}

async function open(p) {
  build();
  project = p;
  branches = [];
  settled = new Set();
  confirmingDelete = null;
  closeMerge();
  closeEditor();
  clearError("branches-error");
  status("");
  $("branch-list").replaceChildren();
  $("conflicts").hidden = true;
}

async function show(p) {
  if (!project || project.id !== p.id) await open(p);
  await loadBranches();
  await loadConflicts();
}

export async function startBranches() {
  registerTab("branches", { open, show });
  await listen("vcs://state/branches", ({ payload }) => {
    if (isOurs(payload) && shown() && busy === 0) loadBranches();
  });
  await listen("vcs://state/changes", ({ payload }) => {
    if (isOurs(payload) && shown() && busy === 0) loadConflicts();
  });
}

// For the toolbar: a pull that stopped on conflicts sends the user here.
export function conflictsMayHaveChanged() {
  if (currentProject() && built && shown()) loadConflicts();
}
