// Files dropped from another program onto a folder of a project. The web
// view gives the page the drop but not its files; the program hands their
// paths over with where the drop landed, and makes those files readable.
// The page reads each one and streams it to the program in chunks; the
// program keeps it under a temporary name until the last chunk, so a file
// shows under its own name only when all of it is there. Taken names get
// free ones.
import { invoke, listen } from "./ipc.js";

const CHUNK = 1 << 20;

function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

const fileAddress = (path) => "tw2-file://" + path.split("/").map(encodeURIComponent).join("/");
const baseName = (path) => path.slice(path.lastIndexOf("/") + 1);

// The file's bytes in chunks of CHUNK, as they are read (never the whole
// file at once); the last chunk is shorter, empty when the size is a
// multiple of CHUNK.
async function* chunksOf(path) {
  const response = await fetch(fileAddress(path));
  if (!response.ok || !response.body) throw `cannot read ${path}`;
  const reader = response.body.getReader();
  let buffer = new Uint8Array(CHUNK);
  let filled = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    for (let at = 0; at < value.length; ) {
      const n = Math.min(CHUNK - filled, value.length - at);
      buffer.set(value.subarray(at, at + n), filled);
      filled += n;
      at += n;
      if (filled === CHUNK) {
        yield buffer;
        buffer = new Uint8Array(CHUNK);
        filled = 0;
      }
    }
  }
  yield buffer.subarray(0, filled);
}

async function importFile(project, path, source) {
  const handle = await invoke("import_drop_open", { projectId: project.id, path, overwrite: false });
  try {
    // One chunk behind, so the last one goes with the close.
    let held = null;
    for await (const chunk of chunksOf(source)) {
      if (held) await invoke("import_drop_write", { headers: { "x-handle": handle, "x-close": "0" }, body: base64(held) });
      held = chunk;
    }
    await invoke("import_drop_write", { headers: { "x-handle": handle, "x-close": "1" }, body: base64(held) });
  } catch (error) {
    await invoke("import_drop_close", { handle, discard: true }).catch(() => {});
    throw error;
  }
}

// Copies the dropped files at `sources` (absolute paths) into `folder` of
// the project; the paths they got, relative to the project's root.
export async function importDropped(project, folder, sources) {
  const names = sources.map(baseName);
  const title = names.length === 1 ? `Importing ${names[0]}` : `Importing ${names.length} files`;
  const op = await invoke("import_drop_start", { projectId: project.id, title });
  const paths = [];
  try {
    const plan = await invoke("import_drop_plan", { projectId: project.id, folder, names });
    for (let i = 0; i < sources.length; i++) {
      const name = plan[i] ?? names[i];
      const path = folder ? `${folder}/${name}` : name;
      await invoke("preview_op_update", { id: op, progress: i / sources.length, description: name });
      await importFile(project, path, sources[i]);
      paths.push(path);
    }
    // The bar shows each file as it starts; without a full one at the end it
    // would stay a file short until the row goes.
    await invoke("preview_op_update", { id: op, progress: 1 });
    if (paths.length) await invoke("include_dropped_paths", { projectId: project.id, paths, isDir: paths.map(() => false) });
  } finally {
    await invoke("preview_op_finish", { id: op }).catch(() => {});
  }
  return paths;
}

const targets = [];
let listening = null;

// The innermost target under the drop takes it.
function dropped({ payload }) {
  const { paths = [], refused = [], position = {} } = payload || {};
  for (let node = document.elementFromPoint(position.x, position.y); node; node = node.parentElement) {
    const taker = targets.find((t) => t.target === node);
    if (!taker) continue;
    node.classList.remove("drop-target");
    if (paths.length || refused.length) taker.onDrop(paths, refused);
    return;
  }
}

// Lets `target` take files dragged from other programs: `onDrop(paths,
// refused)` does the import of the dropped files' absolute paths; `refused`
// are what was dropped but cannot be imported (folders, links, other
// entries that are not files).
export function acceptDrops(target, onDrop) {
  targets.push({ target, onDrop });
  listening ??= listen("tw2://drag-drop", dropped);
  // A file manager's drag reaches the page as a list of file addresses.
  const carriesFiles = (event) => {
    const types = [...(event.dataTransfer?.types || [])];
    return types.includes("Files") || types.includes("text/uri-list");
  };
  // Both must be taken: the web view drops onto the element whose dragenter
  // was, and onto nothing where only dragover was.
  const take = (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    target.classList.add("drop-target");
  };
  target.addEventListener("dragenter", take);
  target.addEventListener("dragover", take);
  target.addEventListener("dragleave", () => target.classList.remove("drop-target"));
  // Taken so that the view does not open what was dropped; the files come
  // from the program, once per drop, whatever this event carries.
  target.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    target.classList.remove("drop-target");
  });
  return listening;
}
