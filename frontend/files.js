// The Files tab: the project's repository facts and the files at the top of
// its folder.
import { invoke } from "./ipc.js";
import { registerTab } from "./project.js";

const $ = (id) => document.getElementById(id);

async function open(project) {
  const info = await invoke("get_repo_info", { projectId: project.id });
  $("repo-info").textContent = JSON.stringify(info, null, 2);
  if (info && info.branch) $("project-branch").textContent = info.branch;
  const children = await invoke("get_folder_children", { projectId: project.id, path: "" });
  const list = $("folder");
  list.replaceChildren();
  for (const entry of children || []) {
    const li = document.createElement("li");
    li.textContent = entry.name || entry.path;
    list.append(li);
  }
}

export function startFiles() {
  registerTab("files", { open });
}
