import { invoke, errorText } from "./ipc.js";

const params = new URLSearchParams(location.search);
const monitor = Number(params.get("monitor") ?? 0) || 0;
const purpose = params.get("purpose");

const overlay = document.getElementById("overlay");
const selection = document.getElementById("selection");
const size = document.getElementById("size");
document.getElementById("hint").textContent =
  purpose === "picture"
    ? "Drag to capture a picture. Press any key to cancel."
    : "Drag to select the thumbnail region. Press any key to cancel.";

let done = false;
let start = null;
let needFocus = true;

// Only the first finish or cancel of a page counts.
function send(cmd, args) {
  if (done) return;
  done = true;
  invoke(cmd, args).catch((e) => {
    // The overlay still covers the screen: it says why, and the next key
    // tries again to close it.
    document.getElementById("hint").textContent = `${errorText(e)} Press any key to close.`;
    done = false;
  });
}
const cancel = () => send("cancel_region_capture", {});

function rect(e) {
  const x = Math.min(start.x, e.clientX);
  const y = Math.min(start.y, e.clientY);
  return { x, y, width: Math.abs(e.clientX - start.x), height: Math.abs(e.clientY - start.y) };
}

function focusWindow() {
  needFocus = false;
  window.focus();
  invoke("plugin:window|set_focus", {}).catch(() => {});
  invoke("plugin:webview|set_webview_focus", {}).catch(() => {});
}

overlay.addEventListener("mousedown", (e) => {
  // No native selection or drag: a drag-and-drop started by the web view
  // grabs pointer and keyboard and would swallow the rest of the capture.
  e.preventDefault();
  if (e.button !== 0) return cancel();
  start = { x: e.clientX, y: e.clientY };
  overlay.classList.add("selecting");
});

window.addEventListener("mousemove", (e) => {
  if (needFocus) focusWindow();
  if (!start || done) return;
  const r = rect(e);
  Object.assign(selection.style, { display: "block", left: `${r.x}px`, top: `${r.y}px`, width: `${r.width}px`, height: `${r.height}px` });
  size.textContent = `${Math.round(r.width)} \u00d7 ${Math.round(r.height)}`;
  Object.assign(size.style, { display: "block", left: `${r.x}px`, top: `${r.y + r.height + 4}px` });
});

window.addEventListener("mouseup", (e) => {
  if (!start || e.button !== 0) return;
  const r = rect(e);
  start = null;
  if (r.width < 1 || r.height < 1) return cancel();
  send("finish_region_capture", {
    monitor,
    selection: { ...r, viewportWidth: window.innerWidth, viewportHeight: window.innerHeight },
  });
});

const modifiers = new Set(["Shift", "Control", "Alt", "Meta", "CapsLock"]);
window.addEventListener("keydown", (e) => {
  if (e.repeat || modifiers.has(e.key)) return;
  e.preventDefault();
  cancel();
});
window.addEventListener("dragstart", (e) => e.preventDefault());
window.addEventListener("contextmenu", (e) => {
  e.preventDefault();
  cancel();
});
window.addEventListener("blur", () => { needFocus = true; });
focusWindow();
