import { invoke, listen, errorText } from "./ipc.js";
import { loadProjects, startProjects } from "./projects.js";
import { showSettings, startSettings } from "./settings.js";
import { showLog, startLog } from "./log.js";
import { startOperations } from "./operations.js";
import { startPrompts } from "./prompts.js";
import { startProjectView, openProjectView } from "./project.js";
import { startFiles } from "./files.js";
import { startChanges } from "./changes.js";
import { startHistory } from "./history.js";
import { onOpenProject } from "./projects.js";
import { startBranches } from "./branches.js";
import { startToolbar } from "./toolbar.js";
import { startSignin } from "./signin.js";
import { startNotices } from "./notices.js";

const pages = { projects: loadProjects, settings: showSettings, log: showLog, project: async () => {} };

async function go(page) {
  for (const name of Object.keys(pages)) document.getElementById(`page-${name}`).hidden = name !== page;
  for (const b of document.querySelectorAll("header nav button")) b.classList.toggle("current", b.dataset.page === page);
  document.body.dataset.page = page;
  await pages[page]();
}

async function start() {
  for (const b of document.querySelectorAll("header nav button")) b.addEventListener("click", () => go(b.dataset.page));
  startProjects();
  // The project view's tabs register before any project opens.
  startFiles();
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
  });
  await go("projects");
  document.body.dataset.ready = "1";
  await invoke("log_frontend", { level: "info", scope: "main", message: "main page ready" });
}

start().catch((error) => console.error(errorText(error)));
