// The Files tab: the project's folders one level at a time; a click on a
// file previews it with its versions.
import { invoke, errorText } from "./ipc.js";
import { registerTab, currentProject } from "./project.js";
import { showPreview } from "./preview.js";

const $ = (id) => document.getElementById(id);
let folder = "";

function isFolder(entry) {
  return entry.kind === "Directory" || entry.kind === "directory" || entry.is_dir === true;
}

async function list(project, path) {
  folder = path;
  $("files-error").hidden = true;
  $("folder-path").textContent = path || "/";
  $("folder-up").hidden = !path;
  const children = await invoke("get_folder_children", { projectId: project.id, path });
  const ul = $("folder");
  ul.replaceChildren();
  for (const entry of children || []) {
    const li = document.createElement("li");
    li.textContent = entry.name || entry.path;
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
    ul.append(li);
  }
}

function showError(error) {
  $("files-error").textContent = errorText(error);
  $("files-error").hidden = false;
}

// The tab's own failures stay in the tab: the other tabs work without it.
async function open(project) {
  $("files-preview").replaceChildren();
  $("folder").replaceChildren();
  try {
    const info = await invoke("get_repo_info", { projectId: project.id });
    $("repo-info").textContent = JSON.stringify(info, null, 2);
    if (info && info.branch) $("project-branch").textContent = info.branch;
    await list(project, "");
  } catch (error) {
    showError(error);
  }
}

export function startFiles() {
  registerTab("files", { open, show: (project) => list(project, folder).catch(showError) });
  $("folder-up").addEventListener("click", () => {
    const p = currentProject();
    if (p) list(p, folder.includes("/") ? folder.slice(0, folder.lastIndexOf("/")) : "").catch(showError);
  });
}
