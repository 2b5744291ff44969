import { invoke, listen, errorText } from "./ipc.js";

const $ = (id) => document.getElementById(id);

function showError(id, error) {
  const el = $(id);
  el.textContent = errorText(error);
  el.hidden = false;
}

function projectLabel(p) {
  return p.name || p.path || p.id;
}

async function showProject(project) {
  $("project").hidden = false;
  $("project-error").hidden = true;
  $("project-name").textContent = projectLabel(project);
  $("folder").replaceChildren();
  try {
    await invoke("open_project", { projectId: project.id });
    const info = await invoke("get_repo_info", { projectId: project.id });
    $("repo-info").textContent = JSON.stringify(info, null, 2);
    const children = await invoke("get_folder_children", { projectId: project.id, path: "" });
    for (const entry of children || []) {
      const li = document.createElement("li");
      li.textContent = entry.name || entry.path;
      $("folder").append(li);
    }
  } catch (error) {
    showError("project-error", error);
  }
}

async function loadProjects() {
  $("projects-error").hidden = true;
  const list = $("project-list");
  list.replaceChildren();
  try {
    const projects = await invoke("list_projects");
    for (const project of projects || []) {
      const li = document.createElement("li");
      const button = document.createElement("button");
      button.textContent = projectLabel(project);
      button.dataset.projectId = project.id;
      button.addEventListener("click", () => showProject(project));
      li.append(button);
      list.append(li);
    }
  } catch (error) {
    showError("projects-error", error);
  }
}

async function start() {
  await listen("app://open-route", ({ payload }) => {
    document.body.dataset.route = typeof payload === "string" ? payload : JSON.stringify(payload);
  });
  await loadProjects();
  document.body.dataset.ready = "1";
  await invoke("log_frontend", { level: "info", scope: "main", message: "main page ready" });
}

start().catch((error) => console.error(errorText(error)));
