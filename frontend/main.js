import { invoke, listen } from "./ipc.js";
import { inWords, showError } from "./words.js";
import { loadProjects, startProjects } from "./projects.js";
import { showSettings, startSettings } from "./settings.js";
import { showLog, startLog } from "./log.js";
import { startOperations } from "./operations.js";
import { startPrompts } from "./prompts.js";
import { startProjectView, openProjectView, showProjectTab, showProjectError } from "./project.js";
import { startFiles } from "./files.js";
import { startChanges } from "./changes.js";
import { startHistory } from "./history.js";
import { onOpenProject } from "./projects.js";
import { startBranches } from "./branches.js";
import { startToolbar } from "./toolbar.js";
import { startSignin } from "./signin.js";
import { startNotices } from "./notices.js";
import { startTerminal } from "./terminal.js";

const pages = { projects: loadProjects, settings: showSettings, log: showLog, project: async () => {} };

async function go(page) {
  for (const name of Object.keys(pages)) document.getElementById(`page-${name}`).hidden = name !== page;
  for (const b of document.querySelectorAll("header nav button")) b.classList.toggle("current", b.dataset.page === page);
  document.body.dataset.page = page;
  await pages[page]();
}

// Where a clicked notice leads: a project (its Files tab for its locks) or
// a settings page.
async function openRoute(route) {
  if (!route || typeof route !== "object") return;
  if (route.kind === "open_settings") {
    await go("settings");
    return;
  }
  if (route.kind !== "open_project" && route.kind !== "open_locks") return;
  const project = ((await invoke("list_projects")) || []).find((p) => p.id === route.projectId);
  if (!project) throw "its project is no longer in the list.";
  await go("project");
  if (document.getElementById("page-project").dataset.projectId !== project.id ||
      !document.getElementById("page-project").dataset.opened)
    await openProjectView(project);
  if (route.kind === "open_locks") await showProjectTab("files").catch(showProjectError);
  document.body.dataset.routed = route.kind;
}

// The projects page is where the person picks the project themselves.
async function routeFailed(error) {
  await go("projects");
  showError("projects-error", `This notice cannot be opened: ${inWords(error)}`);
}

async function start() {
  for (const b of document.querySelectorAll("header nav button")) b.addEventListener("click", () => go(b.dataset.page));
  startProjects();
  // The project view's tabs register before any project opens.
  startFiles();
  startTerminal();
  startProjectView(() => go("projects"));
  await startChanges();
  await startHistory();
  onOpenProject(async (project) => {
    await go("project");
    await openProjectView(project);
  });
  startSettings();
  startLog();
  // Branches, the toolbar and sign-in listen to their events before the page is ready.
  await startBranches();
  await startToolbar();
  await startSignin();
  await startNotices();
  await startOperations();
  await startPrompts();
  await listen("app://open-route", ({ payload }) => {
    document.body.dataset.route = typeof payload === "string" ? payload : JSON.stringify(payload);
    openRoute(payload).catch((error) => routeFailed(error));
  });
  await go("projects");
  document.body.dataset.ready = "1";
  await invoke("log_frontend", { level: "info", scope: "main", message: "main page ready" });
}

// The projects page is on view while the window starts, so its error line
// is where a failed step shows.
start().catch((error) => showError("projects-error", `The window did not start fully: ${inWords(error)}`));
