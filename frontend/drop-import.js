// Files dropped from another program onto a folder of a project: the page
// reads each one and streams it to the program in chunks; the program keeps
// it under a temporary name until the last chunk, so a file shows under its
// own name only when all of it is there. Taken names get free ones.
import { invoke } from "./ipc.js";

const CHUNK = 1 << 20;

function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function importFile(project, path, file) {
  const handle = await invoke("import_drop_open", { projectId: project.id, path, overwrite: false });
  try {
    for (let offset = 0; ; ) {
      const chunk = new Uint8Array(await file.slice(offset, offset + CHUNK).arrayBuffer());
      offset += chunk.length;
      const last = chunk.length === 0 || offset >= file.size;
      await invoke("import_drop_write", { headers: { "x-handle": handle, "x-close": last ? "1" : "0" }, body: base64(chunk) });
      if (last) return;
    }
  } catch (error) {
    await invoke("import_drop_close", { handle, discard: true }).catch(() => {});
    throw error;
  }
}

// Copies `files` (File objects) into `folder` of the project; the paths
// they got, relative to the project's root.
export async function importDropped(project, folder, files) {
  const title = files.length === 1 ? `Importing ${files[0].name}` : `Importing ${files.length} files`;
  const op = await invoke("import_drop_start", { projectId: project.id, title });
  const paths = [];
  try {
    const plan = await invoke("import_drop_plan", { projectId: project.id, folder, names: files.map((f) => f.name) });
    for (let i = 0; i < files.length; i++) {
      const name = plan[i] ?? files[i].name;
      const path = folder ? `${folder}/${name}` : name;
      await invoke("preview_op_update", { id: op, progress: i / files.length, description: name });
      await importFile(project, path, files[i]);
      paths.push(path);
    }
    if (paths.length) await invoke("include_dropped_paths", { projectId: project.id, paths, isDir: paths.map(() => false) });
  } finally {
    await invoke("preview_op_finish", { id: op }).catch(() => {});
  }
  return paths;
}

// Lets `target` take files dragged from other programs; `onDrop(files)`
// does the import.
export function acceptDrops(target, onDrop) {
  // A file manager's drag reaches the page as a list of file addresses;
  // the files themselves come with the drop.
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
  target.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    target.classList.remove("drop-target");
    const files = [...event.dataTransfer.files];
    if (files.length) onDrop(files);
  });
}
