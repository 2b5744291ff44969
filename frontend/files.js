// The Files tab: the project's folders one level at a time, each file with
// its thumbnail; a click on a file previews it with its versions. A project on a server shows its files'
// locks: Lock and Unlock on each file, and who holds the ones others locked.
// The locks are read again with every listing, after each lock command and
// when the server tells of locks taken or released ("vcs://state/locks").
import { invoke, listen, errorText } from "./ipc.js";
import { registerTab, currentProject, projectViewOpened } from "./project.js";
import { showPreview } from "./preview.js";
import { requestThumbnails, showThumbnail } from "./thumbnails.js";
import { acceptDrops, importDropped } from "./drop-import.js";

const $ = (id) => document.getElementById(id);
let folder = "";
// The project's locks by path, or null while its server gives none (a
// local project, or a server that cannot be reached).
let locks = null;
let lockSerial = 0;

async function loadLocks(project) {
  try {
    const listed = await invoke("list_locks", { projectId: project.id });
    locks = new Map((listed || []).map((lock) => [lock.path, lock]));
  } catch {
    locks = null;
  }
}

function lockControls(project, li, path) {
  for (const old of li.querySelectorAll(".lock-mark, .lock-button")) old.remove();
  delete li.dataset.lockedBy;
  if (!locks) return;
  const lock = locks.get(path);
  if (lock) {
    const mark = document.createElement("span");
    mark.className = lock.mine ? "lock-mark lock-mine" : "lock-mark";
    mark.textContent = lock.mine ? "Locked by you" : `Locked by ${lock.owner}`;
    li.dataset.lockedBy = lock.owner;
    li.append(mark);
  }
  // Another person's lock is theirs to release.
  if (lock && !lock.mine) return;
  const button = document.createElement("button");
  button.type = "button";
  button.className = "lock-button";
  button.textContent = lock ? "Unlock" : "Lock";
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    // The locks read again after the command draw a new button.
    button.disabled = true;
    toggleLock(project, path, !lock).catch(showError);
  });
  li.append(button);
}

async function toggleLock(project, path, take) {
  $("files-error").hidden = true;
  try {
    await invoke(take ? "lock_files" : "unlock_files", { projectId: project.id, paths: [path] });
  } catch (error) {
    showError(error);
  }
  await reloadLocks(project);
}

function isFolder(entry) {
  return entry.kind === "Directory" || entry.kind === "directory" || entry.is_dir === true;
}

// A listing replaces the shown one whole, with its locks, and only the
// newest of listings under way does: a changes notice that lists the folder
// again never leaves it without its lock buttons for a moment.
let listSerial = 0;
async function list(project, path) {
  const serial = ++listSerial;
  folder = path;
  delete $("tab-files").dataset.locks;
  $("files-error").hidden = true;
  $("folder-path").textContent = path || "/";
  $("folder-up").hidden = !path;
  const children = await invoke("get_folder_children", { projectId: project.id, path });
  if (serial !== listSerial) return;
  const items = [];
  const wanted = [];
  for (const entry of children || []) {
    const li = document.createElement("li");
    if (!isFolder(entry)) {
      const thumb = document.createElement("img");
      thumb.className = "thumb";
      thumb.alt = "";
      thumb.hidden = true;
      li.append(thumb);
      const child = entry.path || (path ? `${path}/${entry.name}` : entry.name);
      if (entry.thumbnail_key)
        wanted.push({ key: entry.thumbnail_key, rel_path: child, onAnswer: (answer) => showThumbnail(thumb, answer) });
      else thumb.dataset.thumbnail = "none";
    }
    const name = document.createElement("span");
    name.className = "entry-name";
    name.textContent = entry.name || entry.path;
    li.append(name);
    const child = entry.path || (path ? `${path}/${entry.name}` : entry.name);
    li.dataset.path = child;
    li.className = isFolder(entry) ? "folder-entry" : "file-entry";
    li.addEventListener("click", () => {
      const p = currentProject();
      if (!p) return;
      const file = { path: child, status: entry.status, thumbnail_key: entry.thumbnail_key };
      // After a restore the preview shows the file as it now is, with the
      // versions still open.
      const onRestored = async () => {
        const status = $("files-preview").querySelector(".restore-status");
        await showPreview($("files-preview"), p, { path: child }, { onRestored });
        if (status) $("files-preview").append(status);
      };
      const shown = isFolder(entry) ? list(p, child) : showPreview($("files-preview"), p, file, { onRestored });
      shown.catch(showError);
    });
    items.push(li);
  }
  const locksSerial = ++lockSerial;
  await loadLocks(project);
  if (serial !== listSerial || currentProject()?.id !== project.id) return;
  $("folder").replaceChildren(...items);
  if (locksSerial === lockSerial) showLocks(project);
  else await reloadLocks(project);
  // The thumbnails do not hold the listing up.
  if (wanted.length) requestThumbnails(project.id, "files", wanted).catch(showError);
}

function showLocks(project) {
  for (const li of document.querySelectorAll("#folder li.file-entry")) lockControls(project, li, li.dataset.path);
  $("tab-files").dataset.locks = locks ? "shown" : "none";
}

function showError(error) {
  $("files-error").textContent = errorText(error);
  $("files-error").hidden = false;
}

async function showRepoInfo(project) {
  const info = await invoke("get_repo_info", { projectId: project.id });
  if (currentProject()?.id !== project.id) return;
  $("repo-info").textContent = JSON.stringify(info, null, 2);
  if (info && info.branch) $("project-branch").textContent = info.branch;
}

// The tab's own failures stay in the tab: the other tabs work without it.
async function open(project) {
  $("files-preview").replaceChildren();
  $("folder").replaceChildren();
  try {
    await showRepoInfo(project);
    await list(project, "");
  } catch (error) {
    showError(error);
  }
}

async function reloadLocks(project) {
  const serial = ++lockSerial;
  await loadLocks(project);
  if (serial !== lockSerial || currentProject()?.id !== project.id) return;
  showLocks(project);
}

export function startFiles() {
  registerTab("files", { open, show: (project) => list(project, folder).catch(showError) });
  // Files dropped from other programs land in the folder shown.
  acceptDrops($("tab-files"), async (sources, refused) => {
    const p = currentProject();
    if (!p) return;
    const tab = $("tab-files");
    tab.dataset.drop = "importing";
    $("files-error").hidden = true;
    try {
      const paths = sources.length ? await importDropped(p, folder, sources) : [];
      await list(p, folder);
      tab.dataset.dropped = paths.join("\n");
      tab.dataset.drop = "done";
      if (refused.length) showError(`Only files can be imported, not ${refused.join(", ")}`);
    } catch (error) {
      showError(error);
      tab.dataset.drop = "failed";
    }
  }).catch(showError);
  $("folder-up").addEventListener("click", () => {
    const p = currentProject();
    if (p) list(p, folder.includes("/") ? folder.slice(0, folder.lastIndexOf("/")) : "").catch(showError);
  });
  // Files that came or went in the working copy (a drop, another program)
  // show in the folder shown.
  listen("vcs://state/changes", ({ payload }) => {
    const project = currentProject();
    if (!project || !projectViewOpened() || $("tab-files").hidden || (payload && payload.projectId && payload.projectId !== project.id))
      return;
    if ($("tab-files").dataset.drop === "importing") return;
    list(project, folder).catch(showError);
  }).catch(showError);
  // A project just opened may not have read its current branch yet when the
  // header asks for it; the branch is known by the time its branches are.
  listen("vcs://state/branches", ({ payload }) => {
    const project = currentProject();
    if (!project || !payload || payload.projectId !== project.id || payload.repo) return;
    if (!$("project-branch").textContent) showRepoInfo(project).catch(showError);
  }).catch(showError);
  listen("vcs://state/locks", ({ payload }) => {
    const project = currentProject();
    if (project && (!payload || !payload.projectId || payload.projectId === project.id)) reloadLocks(project);
  }).catch(showError);
}
