// The Terminal tab: a shell in the project's folder (the terminal commands
// run it on a pseudo-terminal). Its output arrives on a channel as bytes and
// is drawn by the terminal screen (terminal-screen.js: cursor movement,
// colours, the alternate screen of full-screen programs). Keys typed on the
// screen go to the shell as a terminal sends them; pasted text goes as it is.
import { invoke, errorText } from "./ipc.js";
import { TerminalScreen } from "./terminal-screen.js";
import { openChannel } from "./channels.js";
import { registerTab, currentProject } from "./project.js";

const $ = (id) => document.getElementById(id);

// What a terminal sends for a key; null for keys it sends nothing for.
// In application-keys mode (full-screen programs ask for it) the arrows
// and Home/End go as ESC O sequences.
export function keyBytes(event, applicationKeys = false) {
  const cursor = applicationKeys ? "\x1bO" : "\x1b[";
  const special = {
    Enter: "\r", Backspace: "\x7f", Tab: "\t", Escape: "\x1b",
    ArrowUp: `${cursor}A`, ArrowDown: `${cursor}B`, ArrowRight: `${cursor}C`, ArrowLeft: `${cursor}D`,
    Home: `${cursor}H`, End: `${cursor}F`, Delete: "\x1b[3~", PageUp: "\x1b[5~", PageDown: "\x1b[6~",
  };
  if (event.key in special) return special[event.key];
  if (event.ctrlKey && !event.altKey && event.key.length === 1) {
    const code = event.key.toUpperCase().charCodeAt(0);
    if (code >= 64 && code <= 95) return String.fromCharCode(code - 64);
    return null;
  }
  if (event.metaKey || event.key.length !== 1) return null;
  return event.altKey ? "\x1b" + event.key : event.key;
}

let session = null; // { projectId, screen, channel }
let starting = null; // the start under way
let serial = 0;

function setState(state, words) {
  $("tab-terminal").dataset.state = state;
  $("terminal-status").textContent = words || "";
}

function draw() {
  const screen = $("terminal-screen");
  const atBottom = screen.scrollTop + screen.clientHeight >= screen.scrollHeight - 4;
  if (session) screen.replaceChildren(session.screen.render(document, { showCursor: document.activeElement === screen }));
  else screen.textContent = "";
  if (atBottom) screen.scrollTop = screen.scrollHeight;
}

// Rows and columns that fit the screen's box.
function size() {
  const screen = $("terminal-screen");
  const probe = document.createElement("span");
  probe.textContent = "M";
  screen.append(probe);
  const cell = probe.getBoundingClientRect();
  probe.remove();
  const cols = Math.max(20, Math.floor((screen.clientWidth - 16) / (cell.width || 8)));
  const rows = Math.max(5, Math.floor((screen.clientHeight - 16) / (cell.height || 16)));
  return { rows: Math.min(rows, 500), cols: Math.min(cols, 500) };
}

async function start(project) {
  const mine = ++serial;
  setState("starting", "Starting the shell…");
  $("terminal-error").hidden = true;
  const dims = size();
  const screen = new TerminalScreen(dims.rows, dims.cols);
  const decoder = new TextDecoder();
  const channel = await openChannel((message) => {
    if (!session || session.channel !== channel) return;
    if (message.type === "output") {
      session.screen.write(decoder.decode(new Uint8Array(message.data), { stream: true }));
      draw();
    } else if (message.type === "exited") {
      setState("exited", "The shell ended.");
      $("terminal-restart").hidden = false;
      channel.close();
    }
  });
  session = { projectId: project.id, screen, channel };
  draw();
  try {
    await invoke("terminal_open", { projectId: project.id, channel: channel.id, ...dims });
  } catch (error) {
    if (mine !== serial) return;
    channel.close();
    session = null;
    showError(error);
    setState("failed", "");
    $("terminal-restart").hidden = false;
    return;
  }
  if (mine !== serial) return;
  setState("running", "");
  $("terminal-restart").hidden = true;
}

function showError(error) {
  $("terminal-error").textContent = `The terminal: ${errorText(error)}`;
  $("terminal-error").hidden = false;
}

async function stop() {
  if (!session) return;
  const { projectId, channel } = session;
  session = null;
  serial++;
  channel.close();
  await invoke("terminal_close", { projectId }).catch(() => {});
}

// Writes go one at a time, in the order typed: the commands may run side by
// side. What is typed meanwhile goes with the next write.
let unsent = "";
let writing = false;
async function send(data) {
  if (!session || $("tab-terminal").dataset.state !== "running") return;
  unsent += data;
  if (writing) return;
  writing = true;
  try {
    while (unsent && session) {
      const chunk = unsent;
      unsent = "";
      await invoke("terminal_write", { projectId: session.projectId, data: chunk }).catch(showError);
    }
  } finally {
    writing = false;
    unsent = "";
  }
}

export function startTerminal() {
  registerTab("terminal", {
    // Another project's shell ends with its view.
    open: async (project) => {
      if (session && session.projectId !== project.id) await stop();
      draw();
    },
    show: async (project) => {
      // A second look at the tab while the shell starts waits for that start.
      if (!session && !starting) starting = start(project).finally(() => { starting = null; });
      if (starting) await starting;
      $("terminal-screen").focus();
    },
  });
  const screen = $("terminal-screen");
  screen.addEventListener("keydown", (event) => {
    const bytes = keyBytes(event, session ? session.screen.applicationKeys : false);
    if (bytes === null) return;
    // Copying a selection stays the window's.
    if (event.ctrlKey && event.shiftKey) return;
    event.preventDefault();
    send(bytes);
  });
  screen.addEventListener("focus", draw);
  screen.addEventListener("blur", draw);
  screen.addEventListener("paste", (event) => {
    event.preventDefault();
    send(event.clipboardData.getData("text/plain"));
  });
  $("terminal-restart").addEventListener("click", () => {
    const project = currentProject();
    if (project) stop().then(() => start(project)).then(() => $("terminal-screen").focus()).catch(showError);
  });
  new ResizeObserver(() => {
    if (!session || $("tab-terminal").hidden || $("tab-terminal").dataset.state !== "running") return;
    const now = size();
    session.screen.resize(now.rows, now.cols);
    draw();
    invoke("terminal_resize", { projectId: session.projectId, ...now }).catch(() => {});
  }).observe(screen);
}
