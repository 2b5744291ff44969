// The preview of one file: its picture (the preview commands' full-size
// thumbnail), a model, drawing, board, video or sound (media-preview.js),
// its text (with the lines changed since the last commit marked when it is
// a change of the working copy) or its size when it is binary; and its
// versions (the file's history), each of which can be restored.
import { invoke, listen } from "./ipc.js";
import { inWords, timeInWords } from "./words.js";
import { requestThumbnails, showThumbnail, pictureUrl } from "./thumbnails.js";
import { mediaKind, showMediaPreview, cancelMediaPreview } from "./media-preview.js";
import { languageOf, appendColoured } from "./syntax.js";

// Past this many characters a text is shown without colours.
const COLOUR_LIMIT = 512 * 1024;

const PICTURES = new Set(["png", "jpg", "jpeg", "webp", "gif", "bmp", "tga", "tif", "tiff", "psd", "exr", "hdr", "svg", "avif"]);

export function extensionOf(path) {
  const name = path.split("/").pop();
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function isPicture(path) {
  return PICTURES.has(extensionOf(path));
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Lines of `before` and `after` with their marks: " " kept, "-" gone, "+" new.
// A longest-common-subsequence walk; large files are shown side by side
// instead, where the table would cost too much.
export function lineDiff(before, after) {
  const a = before.split("\n"), b = after.split("\n");
  if (a.length * b.length > 4_000_000) return null;
  const n = a.length, m = b.length;
  const len = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) len[i][j] = a[i] === b[j] ? len[i + 1][j + 1] + 1 : Math.max(len[i + 1][j], len[i][j + 1]);
  const out = [];
  let i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) { out.push([" ", a[i]]); i++; j++; }
    else if (len[i + 1][j] >= len[i][j + 1]) out.push(["-", a[i++]]);
    else out.push(["+", b[j++]]);
  }
  while (i < n) out.push(["-", a[i++]]);
  while (j < m) out.push(["+", b[j++]]);
  return out;
}

function textBlock(text, path) {
  const language = text.length <= COLOUR_LIMIT ? languageOf(path) : null;
  if (!language) return el("pre", "preview-text", text);
  const pre = el("pre", "preview-text preview-coloured");
  pre.dataset.language = language;
  const state = {};
  const lines = text.split("\n");
  lines.forEach((line, i) => {
    appendColoured(pre, line, language, state);
    if (i < lines.length - 1) pre.append("\n");
  });
  return pre;
}

function diffBlock(before, after, path) {
  const lines = lineDiff(before, after);
  if (!lines) {
    const both = el("div", "preview-sides");
    both.append(textBlock(before, path), textBlock(after, path));
    return both;
  }
  const language = before.length + after.length <= COLOUR_LIMIT ? languageOf(path) : null;
  const pre = el("pre", "preview-text preview-diff");
  if (language) pre.dataset.language = language;
  // Each side's lines carry their own open comments.
  const old = {}, now = {};
  for (const [mark, line] of lines) {
    const row = el("span", mark === "+" ? "line-added" : mark === "-" ? "line-removed" : "line-kept");
    row.append(`${mark} `);
    if (!language) row.append(line);
    else if (mark === "-") appendColoured(row, line, language, old);
    else if (mark === "+") appendColoured(row, line, language, now);
    else {
      appendColoured(row, line, language, now);
      old.inBlock = now.inBlock;
    }
    row.append("\n");
    pre.append(row);
  }
  return pre;
}

async function readContent(project, path, rev) {
  return rev
    ? invoke("get_file_at_rev", { projectId: project.id, rev, path })
    : invoke("get_working_copy_file", { projectId: project.id, path });
}

function describeSize(size) {
  if (size >= 1 << 20) return `${(size / (1 << 20)).toFixed(1)} MiB`;
  if (size >= 1 << 10) return `${(size / (1 << 10)).toFixed(1)} KiB`;
  return `${size} bytes`;
}

// The newest preview asked of each container: an older one still waiting on
// its answers must not add its file's parts to the newer one.
const newestPreview = new WeakMap();

// file: { path, status?, thumbnail_key?, rev? } — `rev` shows the file as that
// commit holds it; `base` is the commit a working-copy change is compared
// with, `parent` the one a commit's change is.
export async function showPreview(container, project, file, { base, parent, onRestored } = {}) {
  cancelMediaPreview();
  const turn = {};
  newestPreview.set(container, turn);
  container.replaceChildren();
  container.dataset.path = file.path;
  delete container.dataset.ready;
  const head = el("div", "preview-head");
  head.append(el("h3", "preview-name", file.path));
  if (file.status && file.status !== "unchanged") head.append(el("span", `status status-${file.status}`, file.status));
  if (file.rev) head.append(el("span", "preview-rev", `at ${file.rev.slice(0, 10)}`));
  container.append(head);
  if (!file.rev && file.thumbnail_key && file.status !== "deleted") head.append(customThumbnail(project, file));
  const body = el("div", "preview-body");
  const error = el("p", "preview-error error");
  error.hidden = true;
  container.append(body, error);
  const fail = (e) => {
    error.textContent = inWords(e);
    error.hidden = false;
  };

  const kind = mediaKind(file.path);
  if (file.status === "deleted") {
    body.append(el("p", "preview-note", "This file was deleted."));
  } else if (kind) {
    await showMediaPreview(body, project, { ...file, base: !file.rev && file.status === "modified" ? base : undefined }, kind, fail);
  } else if (isPicture(file.path)) {
    const img = el("img", "preview-image");
    img.alt = file.path;
    img.hidden = true;
    body.append(img);
    const key = file.thumbnail_key || (file.rev ? `ver:${file.rev}|${file.path}` : null);
    const direct = !file.rev && project.path ? pictureUrl(`${project.path}/${file.path}`) : null;
    if (key) {
      await requestThumbnails(project.id, "preview", [
        {
          key,
          rel_path: file.path,
          fetch_rev: file.rev,
          onAnswer: (answer) => {
            showThumbnail(img, answer);
            // The file itself, where the preview commands have no picture of it.
            if (!answer.path && direct && !answer.cancelled) {
              img.src = direct;
              img.hidden = false;
            }
          },
        },
      ]).catch(fail);
    } else if (direct) {
      img.src = direct;
      img.hidden = false;
    }
  } else {
    try {
      const content = await readContent(project, file.path, file.rev);
      if (content.is_binary) body.append(el("p", "preview-note", `Binary file, ${describeSize(content.size)}.`));
      else if (content.content === null) body.append(el("p", "preview-note", `Text file too large to show, ${describeSize(content.size)}.`));
      else if (file.status === "modified" && (file.rev ? parent : base)) {
        // A change of the working copy against `base`, or a commit's change
        // against its parent.
        const before = await invoke("get_file_at_rev", { projectId: project.id, rev: file.rev ? parent : base, path: file.path });
        body.append(before.is_binary || before.content === null ? textBlock(content.content, file.path)
                                                                : diffBlock(before.content, content.content, file.path));
      } else body.append(textBlock(content.content, file.path));
    } catch (e) {
      fail(e);
    }
  }
  if (newestPreview.get(container) !== turn) return;

  if (file.status !== "added" && file.status !== "untracked") {
    const versions = el("div", "preview-versions");
    const button = el("button", "preview-versions-button", "Versions");
    button.type = "button";
    button.addEventListener("click", () => showVersions(versions, project, file.path, onRestored).catch(fail));
    container.append(button, versions);
  }
  container.dataset.ready = "1";
}

// A picture the person picks becomes the file's thumbnail (kept by the
// preview cache for this version of the file); the lists showing the file
// draw it at once.
function customThumbnail(project, file) {
  const box = el("span", "custom-thumbnail");
  const input = el("input", "custom-thumbnail-file");
  input.type = "file";
  input.accept = "image/png,image/jpeg,image/webp";
  input.hidden = true;
  const button = el("button", "custom-thumbnail-button", "Set its thumbnail…");
  button.type = "button";
  const status = el("span", "custom-thumbnail-status note");
  button.addEventListener("click", () => input.click());
  // Or a region of the screen: the program shows its overlay and pins what
  // the person drags over (the events below end it).
  const capture = el("button", "custom-thumbnail-capture", "Capture it from the screen…");
  capture.type = "button";
  box.dataset.key = file.thumbnail_key;
  box.dataset.path = file.path;
  capture.addEventListener("click", async () => {
    status.textContent = "Drag over the screen to choose the picture…";
    delete box.dataset.done;
    capturing.set(file.thumbnail_key, { project, file });
    try {
      await invoke("start_region_capture", { key: file.thumbnail_key, projectId: project.id, relPath: file.path });
    } catch (error) {
      capturing.delete(file.thumbnail_key);
      status.textContent = inWords(error);
      box.dataset.done = "failed";
    }
  });
  input.addEventListener("change", async () => {
    const picked = input.files && input.files[0];
    if (!picked) return;
    status.textContent = "Setting the thumbnail…";
    delete box.dataset.done;
    try {
      const imageData = Array.from(new Uint8Array(await picked.arrayBuffer()));
      await invoke("set_custom_thumbnail", { key: file.thumbnail_key, imageData, projectId: project.id, relPath: file.path });
      await redrawThumbnails(project, file);
      status.textContent = "Thumbnail set.";
      box.dataset.done = "1";
    } catch (error) {
      status.textContent = inWords(error);
      box.dataset.done = "failed";
    }
    input.value = "";
  });
  box.append(button, capture, input, status);
  return box;
}

// Captures started from a preview, by thumbnail key, until their outcome.
const capturing = new Map();
function tellCapture(key, done, words) {
  for (const box of document.querySelectorAll(".custom-thumbnail")) {
    if (box.dataset.key !== key) continue;
    box.querySelector(".custom-thumbnail-status").textContent = words;
    box.dataset.done = done;
  }
}
function captureEnded(key, done, words) {
  const started = capturing.get(key);
  capturing.delete(key);
  tellCapture(key, done, words);
  return started;
}
// Registered as the module loads, before any preview exists to tell of a
// failure; a listen is refused only outside the program.
listen("thumbnail://custom-set", async ({ payload }) => {
  const started = captureEnded(payload.key, "1", "Thumbnail set.");
  if (started)
    await redrawThumbnails(started.project, started.file).catch((error) =>
      tellCapture(payload.key, "1", `Thumbnail set; the lists still show the old one: ${inWords(error)}`));
}).catch(() => {});
listen("thumbnail://custom-failed", ({ payload }) => {
  captureEnded(payload.key, "failed", payload.message || "The capture failed.");
}).catch(() => {});

// The file's thumbnails in the lists, asked for again.
async function redrawThumbnails(project, file) {
  const images = [...document.querySelectorAll("#changes-list li, #folder li")]
    .filter((li) => li.dataset.path === file.path)
    .map((li) => li.querySelector("img.thumb"))
    .filter(Boolean);
  if (!images.length) return;
  await requestThumbnails(project.id, "custom", [{
    key: file.thumbnail_key,
    rel_path: file.path,
    onAnswer: (answer) => {
      for (const img of images) {
        img.removeAttribute("src");
        showThumbnail(img, answer);
      }
    },
  }]);
}

// The file's history, newest first; each version can be written back.
export async function showVersions(container, project, path, onRestored) {
  container.replaceChildren(el("p", "preview-note", "Loading versions…"));
  const page = await invoke("get_file_history", { projectId: project.id, path, offset: 0, limit: 50 });
  container.replaceChildren();
  const list = el("ul", "version-list");
  for (const entry of page.entries || []) {
    const li = el("li", "version");
    li.dataset.commitId = entry.commit_id;
    li.append(el("span", "version-change", entry.change), el("span", "version-message", entry.message),
              el("span", "version-author", entry.author),
              el("span", "version-time", timeInWords(entry.author_timestamp)));
    if (entry.change !== "deleted") {
      const restore = el("button", "version-restore", "Restore");
      restore.type = "button";
      restore.addEventListener("click", () =>
        restoreVersion(container, project, entry.commit_id, entry.path, path, onRestored, restore));
      li.append(restore);
    }
    list.append(li);
  }
  if (!list.childElementCount) list.append(el("li", "preview-note", "No versions."));
  container.append(list, Object.assign(el("p", "restore-status"), { hidden: true }));
}

// Writes the file as `commitId` holds it over the working copy's file.
// `button`, the one pressed, waits until the restore has answered.
export async function restoreVersion(statusParent, project, commitId, sourcePath, targetPath, onRestored, button) {
  if (button) {
    if (button.disabled) return;
    button.disabled = true;
  }
  let status = statusParent.querySelector(".restore-status");
  if (!status) {
    status = el("p", "restore-status");
    statusParent.append(status);
  }
  status.className = "restore-status";
  status.hidden = false;
  status.textContent = "Restoring…";
  try {
    const done = await invoke("restore_file_version", {
      projectId: project.id, commitId, sourcePath, targetPath, mode: "overwrite",
    });
    status.textContent = done && done.restored === 0 ? "Nothing was restored." : `Restored ${targetPath} as of ${commitId.slice(0, 10)}.`;
    status.dataset.done = "1";
    if (onRestored) await onRestored(targetPath);
  } catch (e) {
    status.className = "restore-status error";
    status.textContent = inWords(e);
    status.dataset.done = "failed";
  } finally {
    if (button) button.disabled = false;
  }
}
