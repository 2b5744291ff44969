import { invoke, listen, errorText } from "./ipc.js";

const root = document.getElementById("root");
let shown = [];
let lastHeight = 0;
// Why the person's last click on a notice did nothing, until the next click.
let failure = "";

function fit() {
  if (shown.length === 0 && !failure) return;
  const height = Math.ceil(root.getBoundingClientRect().height);
  if (height === lastHeight) return;
  lastHeight = height;
  invoke("notice_popup_fit", { height }).catch((e) => console.error(errorText(e)));
}

function drop(id) {
  failure = "";
  shown = shown.filter((n) => n.id !== id);
  render();
}

// The notice the command could not take comes back, with the reason.
function refused(notice, error) {
  if (!shown.some((n) => n.id === notice.id)) shown.push(notice);
  failure = errorText(error);
  render();
}

function card(notice) {
  const el = document.createElement("div");
  el.className = "card";
  el.dataset.id = notice.id;
  const title = document.createElement("div");
  title.className = "title";
  title.textContent = notice.title || "";
  const body = document.createElement("div");
  body.textContent = notice.body || "";
  const close = document.createElement("button");
  close.className = "close";
  close.textContent = "\u00d7";
  close.addEventListener("click", (e) => {
    e.stopPropagation();
    drop(notice.id);
    invoke("notice_popup_close", { id: notice.id }).catch((err) => refused(notice, err));
  });
  el.append(title, body, close);
  if (notice.action) {
    // The action opens the notice, as a click on the card does.
    const action = document.createElement("button");
    action.className = "action";
    action.textContent = notice.action;
    el.append(action);
  }
  el.addEventListener("click", () => {
    drop(notice.id);
    invoke("notice_popup_open", { id: notice.id }).catch((err) => refused(notice, err));
  });
  return el;
}

function render() {
  const items = shown.map(card);
  if (failure) {
    const line = document.createElement("div");
    line.className = "error";
    line.textContent = failure;
    items.push(line);
  }
  root.replaceChildren(...items);
  requestAnimationFrame(fit);
}

document.addEventListener("contextmenu", (e) => e.preventDefault());
new ResizeObserver(fit).observe(root);

// Every change event carries the whole list, so one that arrives before the
// first list's reply is newer than that reply.
let changed = false;
listen("notice-popup://changed", ({ payload }) => {
  changed = true;
  shown = Array.isArray(payload) ? payload : [];
  render();
})
  .then(() => invoke("notice_popup_list"))
  .then((notices) => {
    if (changed) return;
    shown = Array.isArray(notices) ? notices : [];
    render();
  })
  .catch((e) => {
    failure = `The notices cannot be shown: ${errorText(e)}`;
    render();
  });
