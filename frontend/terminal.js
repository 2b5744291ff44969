// The Terminal tab: a shell in the project's folder (the terminal commands
// run it on a pseudo-terminal). Its output arrives on a channel as bytes;
// the screen keeps plain text lines, taking carriage returns, backspaces and
// line or screen erasing from the escape sequences and dropping the rest
// (colours, titles, the shell's own marks). Keys typed on the screen go to
// the shell as a terminal sends them; pasted text goes as it is.
import { invoke, errorText } from "./ipc.js";
import { openChannel } from "./channels.js";
import { registerTab, currentProject } from "./project.js";

const $ = (id) => document.getElementById(id);
const KEEP_LINES = 5000;

// The screen: lines of text and the cursor's place in the last ones.
export class TerminalScreen {
  constructor() {
    this.lines = [""];
    this.row = 0;
    this.col = 0;
    this.pending = ""; // an escape sequence cut between two messages
  }

  put(ch) {
    let line = this.lines[this.row];
    if (this.col > line.length) line += " ".repeat(this.col - line.length);
    this.lines[this.row] = line.slice(0, this.col) + ch + line.slice(this.col + 1);
    this.col += 1;
  }

  newline() {
    this.row += 1;
    if (this.row === this.lines.length) this.lines.push("");
    if (this.lines.length > KEEP_LINES) {
      const drop = this.lines.length - KEEP_LINES;
      this.lines.splice(0, drop);
      this.row -= drop;
    }
  }

  // A control sequence: ESC [ params final.
  control(params, final) {
    const n = Number.parseInt(params.replace(/^[<=>?]/, ""), 10);
    switch (final) {
      case "K": { // erase in line
        const line = this.lines[this.row];
        if (!n) this.lines[this.row] = line.slice(0, this.col);
        else if (n === 2) this.lines[this.row] = "";
        break;
      }
      case "J": // erase in display
        if (n === 2 || n === 3) {
          this.lines = [""];
          this.row = 0;
          this.col = 0;
        } else if (!n) {
          this.lines.length = this.row + 1;
          this.lines[this.row] = this.lines[this.row].slice(0, this.col);
        }
        break;
      case "C": this.col += n || 1; break;
      case "D": this.col = Math.max(0, this.col - (n || 1)); break;
      case "G": this.col = Math.max(0, (n || 1) - 1); break;
      case "H": case "f":
        if (!params) {
          this.row = Math.max(0, this.lines.length - 1);
          this.col = 0;
        }
        break;
      default: break; // colours, modes and the rest change no text
    }
  }

  write(text) {
    text = this.pending + text;
    this.pending = "";
    for (let i = 0; i < text.length; i++) {
      const ch = text[i];
      if (ch === "\x1b") {
        const rest = text.slice(i);
        const csi = /^\x1b\[([0-?]*)[ -\/]*([@-~])/.exec(rest);
        const osc = /^\x1b\][^\x07\x1b]*(\x07|\x1b\\)/.exec(rest);
        const two = /^\x1b[()*+][0-9A-Za-z]|^\x1b[=>78DEMc]/.exec(rest);
        const match = csi || osc || two;
        if (!match) {
          // Cut at the message's end: kept for the next one; a malformed
          // one is dropped.
          if (rest.length < 4096 && /^\x1b(\[[0-?]*[ -\/]*|\][^\x07\x1b]*\x1b?|[()*+])?$/.test(rest)) {
            this.pending = rest;
            return;
          }
          continue;
        }
        if (csi) this.control(csi[1], csi[2]);
        i += match[0].length - 1;
      } else if (ch === "\n") {
        this.newline();
      } else if (ch === "\r") {
        this.col = 0;
      } else if (ch === "\b") {
        this.col = Math.max(0, this.col - 1);
      } else if (ch === "\t") {
        this.col = (Math.floor(this.col / 8) + 1) * 8;
      } else if (ch >= " " && ch !== "\x7f") {
        this.put(ch);
      }
    }
  }

  text() {
    return this.lines.join("\n");
  }
}

// What a terminal sends for a key; null for keys it sends nothing for.
export function keyBytes(event) {
  const special = {
    Enter: "\r", Backspace: "\x7f", Tab: "\t", Escape: "\x1b",
    ArrowUp: "\x1b[A", ArrowDown: "\x1b[B", ArrowRight: "\x1b[C", ArrowLeft: "\x1b[D",
    Home: "\x1b[H", End: "\x1b[F", Delete: "\x1b[3~", PageUp: "\x1b[5~", PageDown: "\x1b[6~",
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
  screen.textContent = session ? session.screen.text() : "";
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
  const screen = new TerminalScreen();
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
    await invoke("terminal_open", { projectId: project.id, channel: channel.id, ...size() });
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
    const bytes = keyBytes(event);
    if (bytes === null) return;
    // Copying a selection stays the window's.
    if (event.ctrlKey && event.shiftKey) return;
    event.preventDefault();
    send(bytes);
  });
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
    invoke("terminal_resize", { projectId: session.projectId, ...size() }).catch(() => {});
  }).observe(screen);
}
