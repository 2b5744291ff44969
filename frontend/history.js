// The History tab: the project's commits, newest first, with message, author
// and time; a commit's details with its files, each of which can be
// previewed as that commit holds it and restored into the working copy.
import { invoke, listen, errorText } from "./ipc.js";
import { registerTab, currentProject, projectViewOpened } from "./project.js";
import { showPreview, restoreVersion } from "./preview.js";
import { requestThumbnails, showThumbnail } from "./thumbnails.js";
import { timeInWords } from "./words.js";

const $ = (id) => document.getElementById(id);
// The commits of one answer of get_timeline_commits: a full page means more may follow.
const PAGE = 50;
let commits = [];
let loadSerial = 0;

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function showError(id, error) {
  const e = $(id);
  e.textContent = errorText(error);
  e.hidden = false;
}

function commitsOf(reply) {
  const list = Array.isArray(reply) ? reply : (reply && (reply.commits || reply.entries)) || [];
  return list.map((c) => (c.commit ? { ...c.commit, is_local_only: c.is_local_only, tags: c.tags } : c));
}

async function page(project, skip) {
  return commitsOf(await invoke("get_timeline_commits", { projectId: project.id, skip }));
}

// The newest commit of the project, which working-copy changes are compared with.
export async function headCommit(project) {
  const first = await page(project, 0);
  return first.length ? first[0].id : null;
}

export async function loadHistory(project) {
  const serial = ++loadSerial;
  $("history-error").hidden = true;
  let got;
  try {
    got = await page(project, 0);
  } catch (error) {
    if (serial === loadSerial) showError("history-error", error);
    return;
  }
  if (serial !== loadSerial || currentProject()?.id !== project.id) return;
  commits = got;
  const list = $("history-list");
  list.replaceChildren();
  for (const c of commits) list.append(commitRow(project, c));
  $("history-empty").hidden = commits.length > 0;
  $("history-more").hidden = commits.length < PAGE;
  $("tab-history").dataset.loaded = String(serial);
}

function commitRow(project, c) {
  const li = el("li", "commit");
  li.dataset.commitId = c.id;
  li.append(el("span", "commit-message", (c.message || "").split("\n")[0]), el("span", "commit-author", c.author || ""),
            el("span", "commit-time", timeInWords(c.author_timestamp || c.committer_timestamp)),
            el("span", "commit-id", (c.id || "").slice(0, 10)));
  if (c.is_local_only) li.append(el("span", "commit-local", "not pushed"));
  li.addEventListener("click", () => showCommit(project, c, li));
  return li;
}

async function more() {
  const project = currentProject();
  const button = $("history-more");
  if (!project || button.disabled) return;
  const serial = loadSerial;
  button.disabled = true;
  try {
    const next = await page(project, commits.length);
    // Counted against the listing it was asked for: after a reload its skip
    // no longer lines up, and joined on it would drop or repeat commits.
    if (serial !== loadSerial || currentProject()?.id !== project.id) return;
    commits.push(...next);
    for (const c of next) $("history-list").append(commitRow(project, c));
    button.hidden = next.length < PAGE;
  } catch (error) {
    showError("history-error", error);
  } finally {
    button.disabled = false;
  }
}

function filesOf(reply) {
  return Array.isArray(reply) ? reply : (reply && (reply.files || reply.entries)) || [];
}

async function showCommit(project, c, li) {
  for (const other of document.querySelectorAll("#history-list .commit.current")) other.classList.remove("current");
  li.classList.add("current");
  const details = $("commit-details");
  details.hidden = false;
  details.dataset.commitId = c.id;
  delete details.dataset.ready;
  $("commit-details-error").hidden = true;
  $("commit-details-message").textContent = c.message || "";
  const when = timeInWords(c.author_timestamp || c.committer_timestamp);
  $("commit-details-meta").textContent = `${c.author || ""} · ${when} · ${c.id}`;
  $("history-preview").replaceChildren();
  const list = $("commit-files");
  list.replaceChildren();
  let files = [];
  try {
    files = filesOf(await invoke("get_commit_files", { projectId: project.id, commitId: c.id }));
  } catch (error) {
    showError("commit-details-error", `This commit's files: ${errorText(error)}`);
  }
  if (details.dataset.commitId !== c.id) return;
  const wanted = [];
  for (const f of files) {
    const row = el("li", "commit-file");
    row.dataset.path = f.path;
    const thumb = el("img", "thumb");
    thumb.alt = "";
    thumb.hidden = true;
    row.append(thumb, el("span", "change-name", f.path), el("span", `status status-${f.status}`, f.status || ""));
    if (f.status !== "deleted") {
      const restore = el("button", "commit-file-restore", "Restore this version");
      restore.type = "button";
      restore.addEventListener("click", (event) => {
        event.stopPropagation();
        restoreVersion(details, project, c.id, f.path, f.path,
                       () => document.dispatchEvent(new CustomEvent("tw2:restored")), restore);
      });
      row.append(restore);
      const key = f.thumbnail_key || `ver:${c.id}|${f.path}`;
      wanted.push({ key, rel_path: f.path, fetch_rev: c.id, onAnswer: (answer) => showThumbnail(thumb, answer) });
    }
    // Under the key the commit gives the file, as its row's thumbnail: the
    // preview cache keys a version by its id alone, so a key made of the
    // commit's id is one entry for all the commit's files.
    row.addEventListener("click", () =>
      showPreview($("history-preview"), project,
                  { path: f.path, status: ["deleted", "modified"].includes(f.status) ? f.status : undefined, rev: c.id,
                    thumbnail_key: f.thumbnail_key },
                  { parent: (c.parents || [])[0] }).catch((error) =>
        showError("commit-details-error", error)));
    list.append(row);
  }
  details.dataset.ready = "1";
  if (wanted.length) await requestThumbnails(project.id, "history", wanted).catch((error) => showError("commit-details-error", error));
}

export async function startHistory() {
  registerTab("history", {
    // Another project's commits and details must not stay on view.
    open: () => {
      commits = [];
      $("history-list").replaceChildren();
      $("commit-details").hidden = true;
      $("history-preview").replaceChildren();
    },
    show: loadHistory,
  });
  $("history-more").addEventListener("click", more);
  const reload = () => {
    const project = currentProject();
    if (project && projectViewOpened() && !$("tab-history").hidden) loadHistory(project);
  };
  document.addEventListener("tw2:committed", reload);
  await listen("vcs://state/history", reload);
}
