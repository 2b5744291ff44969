// What the server tells of other people's work on an open project
// ("vossel-notification"): a pushed branch shows as a notice in the window's
// header, naming who pushed, until it is dismissed or the project is synced;
// a project's newer push replaces its older notice. The person's own pushes
// are not announced to them. The header keeps its height, so a notice that
// arrives never moves what a person is about to click.
import { invoke, listen } from "./ipc.js";
import { element } from "./words.js";

const $ = (id) => document.getElementById(id);

let names = new Map(); // project id -> name, refreshed when an unknown one is met

async function projectName(id) {
  if (!names.has(id)) {
    try {
      names = new Map((await invoke("list_projects")).map((p) => [p.id, p.name || p.path || p.id]));
    } catch {
      // The notice still shows, without the project's name.
    }
  }
  return names.get(id) || "";
}

function panel() {
  let list = $("notices");
  if (!list) {
    list = element("ul", "");
    list.id = "notices";
    list.setAttribute("aria-live", "polite");
    document.querySelector("header").append(list);
  }
  return list;
}

function words(notice, name) {
  const who = notice.user || "Someone";
  const where = name ? ` of ${name}` : "";
  switch (notice.kind) {
    case "branch_pushed":
      return `${who} pushed ${notice.revisionNumber ? `revision ${notice.revisionNumber}` : "new work"}${where}. Sync to take it in.`;
    case "branch_created":
      return `A branch${where} was created on the server.`;
    case "branch_deleted":
      return `A branch${where} was deleted on the server.`;
    default:
      return "";
  }
}

export function clearNotices(projectId) {
  for (const li of panel().querySelectorAll("li"))
    if (li.dataset.projectId === projectId) li.remove();
}

async function show(notice) {
  if (!notice || notice.own || notice.kind !== "branch_pushed") return;
  const text = words(notice, await projectName(notice.projectId));
  for (const older of panel().querySelectorAll("li"))
    if (older.dataset.projectId === notice.projectId) older.remove();
  const li = element("li", "notice");
  li.dataset.projectId = notice.projectId;
  li.dataset.kind = notice.kind;
  li.dataset.user = notice.user || "";
  const line = element("span", "notice-text", text);
  line.title = text;
  li.append(line);
  const dismiss = element("button", "notice-dismiss", "Dismiss");
  dismiss.type = "button";
  dismiss.addEventListener("click", () => li.remove());
  li.append(dismiss);
  panel().append(li);
}

export async function startNotices() {
  panel();
  await listen("vossel-notification", ({ payload }) => show(payload));
}
