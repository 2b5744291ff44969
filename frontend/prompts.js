// Questions of the program's operations ("vcs://prompt"): shown one at a time
// in a dialog and answered through respond_to_prompt with "continue" or
// "abort" (and "bringChanges" where the question offers it).
import { invoke, listen, errorText } from "./ipc.js";

const queue = [];
let showing = null;
// An answer on its way: a second press would land on the question shown
// after this one and close it unanswered.
let answering = false;

function dialog() {
  return document.getElementById("prompt");
}

function show() {
  if (showing || queue.length === 0) return;
  showing = queue.shift();
  const { prompt } = showing;
  const d = dialog();
  d.querySelector(".prompt-title").textContent = prompt.title || "";
  d.querySelector(".prompt-description").textContent = prompt.description || "";
  const list = d.querySelector(".prompt-items");
  list.replaceChildren();
  for (const item of prompt.paths || prompt.files || prompt.submodules || []) {
    const li = document.createElement("li");
    li.textContent = Array.isArray(item) ? item[0] : item.path || item;
    list.append(li);
  }
  d.querySelector(".prompt-continue").textContent = prompt.confirmLabel || "Continue";
  d.querySelector(".prompt-bring").hidden = prompt.type !== "dirtyWorkingCopy";
  d.querySelector(".prompt-error").hidden = true;
  d.hidden = false;
}

async function answer(response) {
  if (!showing || answering) return;
  const { projectId, id } = showing;
  answering = true;
  try {
    await invoke("respond_to_prompt", { projectId, id, response });
  } catch (error) {
    const e = dialog().querySelector(".prompt-error");
    e.textContent = errorText(error);
    e.hidden = false;
    return;
  } finally {
    answering = false;
  }
  dialog().hidden = true;
  showing = null;
  show();
}

export async function startPrompts() {
  const d = dialog();
  d.querySelector(".prompt-continue").addEventListener("click", () => answer("continue"));
  d.querySelector(".prompt-abort").addEventListener("click", () => answer("abort"));
  d.querySelector(".prompt-bring").addEventListener("click", () => answer("bringChanges"));
  await listen("vcs://prompt", ({ payload }) => {
    queue.push(payload);
    show();
  });
}
