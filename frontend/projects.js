// The project list: every project of the database, opened with a click; and
// a form that makes a new project from a folder (kept, cloned from a server
// address, or created on a server).
import { invoke, errorText } from "./ipc.js";
import { loginPagesShown, noteSignedIn } from "./signin.js";

const $ = (id) => document.getElementById(id);

function showError(id, error) {
  const el = $(id);
  el.textContent = errorText(error);
  el.hidden = false;
}

// The address's server part, for the words of the page.
function serverOf(address) {
  const m = /^[a-z0-9+.-]+:\/\/([^/]+)/i.exec(address);
  return m ? m[1] : address;
}

function projectLabel(p) {
  return p.name || p.path || p.id;
}

// Opening a project switches the window to the project view.
let openProject = async () => {};
export function onOpenProject(handler) {
  openProject = handler;
}
async function showProject(project) {
  await openProject(project);
}

export async function loadProjects() {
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

export function startProjects() {
  $("create-project").addEventListener("submit", async (event) => {
    event.preventDefault();
    $("create-error").hidden = true;
    const name = $("create-name").value.trim();
    const path = $("create-path").value.trim();
    const address = $("create-address").value.trim();
    const args = { name, path };
    // A server address with a repository in it is cloned; a bare server
    // address gets a new repository.
    if (address) {
      if ($("create-mode").value === "clone") args.remoteUrl = address;
      else args.serverUrl = address;
    }
    const button = $("create-submit");
    button.disabled = true;
    const pagesBefore = loginPagesShown();
    try {
      const project = await invoke("create_project", args);
      // The server asked the person to sign in, and the work it was for went through.
      if (address && loginPagesShown() > pagesBefore) noteSignedIn(serverOf(address));
      await loadProjects();
      await showProject(project);
    } catch (error) {
      showError("create-error", error);
    } finally {
      button.disabled = false;
    }
  });
}
