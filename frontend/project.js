// The project view: one open project, its tabs (Changes, History, Files,
// Branches) and a toolbar. Other modules add a tab's content through
// registerTab; the view tells each one when its project opens and when its
// tab is shown.
import { invoke, errorText } from "./ipc.js";

const $ = (id) => document.getElementById(id);
const tabs = new Map();
let current = null;
let currentTab = "changes";

// Each tab: { open(project), show(project) }, both optional.
export function registerTab(name, tab) {
  tabs.set(name, tab);
}

export function currentProject() {
  return current;
}

// Whether the current project's view has finished opening: its tabs reset
// themselves while it opens, so state events before then have nothing to update.
export function projectViewOpened() {
  return current !== null && $("page-project").dataset.opened === "1";
}

export function showProjectError(error) {
  const el = $("project-error");
  el.textContent = errorText(error);
  el.hidden = false;
}

export function clearProjectError() {
  $("project-error").hidden = true;
  $("project-error").textContent = "";
}

async function showTab(name) {
  currentTab = name;
  for (const b of document.querySelectorAll("#project-tabs button")) b.classList.toggle("current", b.dataset.tab === name);
  for (const s of document.querySelectorAll("#page-project .project-tab")) s.hidden = s.id !== `tab-${name}`;
  document.getElementById("page-project").dataset.tab = name;
  const tab = tabs.get(name);
  if (current && tab && tab.show) await tab.show(current);
}

// Opens the project on the native side, then fills the view. The caller has
// already switched the window to the project page.
export async function openProjectView(project) {
  current = project;
  clearProjectError();
  $("project-name").textContent = project.name || project.path || project.id;
  $("project-branch").textContent = "";
  $("folder").replaceChildren();
  const page = $("page-project");
  page.dataset.projectId = project.id;
  delete page.dataset.opened;
  try {
    await invoke("open_project", { projectId: project.id });
  } catch (error) {
    showProjectError(error);
    return;
  }
  for (const [, tab] of tabs) {
    try {
      if (tab.open) await tab.open(project);
    } catch (error) {
      showProjectError(error);
    }
  }
  page.dataset.opened = "1";
  await showTab(currentTab).catch(showProjectError);
}

// Shows one of the view's tabs (a route into the project, such as its locks).
export async function showProjectTab(name) {
  await showTab(name);
}

export function startProjectView(onBack) {
  for (const b of document.querySelectorAll("#project-tabs button")) {
    b.addEventListener("click", () => showTab(b.dataset.tab).catch(showProjectError));
  }
  $("project-back").addEventListener("click", onBack);
}
