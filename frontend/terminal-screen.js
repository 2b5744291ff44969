// The terminal's screen: a grid of `rows` × `cols` cells under the lines that
// scrolled off its top, with a cursor, the colours and weights of the SGR
// sequences, scroll regions, line and character insertion and deletion, and
// the alternate screen that full-screen programs draw on. The lines a
// program's text wrapped at the right edge are marked, so the page shows
// them (and reads them back) as one line.

const KEEP_LINES = 5000;

// A cell's look: foreground, background (palette index 0-255, a "#rrggbb"
// text or null), bold, dim, italic, underline, inverse.
const PLAIN = Object.freeze({ fg: null, bg: null, bold: false, dim: false, italic: false, underline: false, inverse: false });

function blankLine() {
  return { chars: [], styles: [], wrapped: false };
}

function sameStyle(a, b) {
  return a === b || (a.fg === b.fg && a.bg === b.bg && a.bold === b.bold && a.dim === b.dim && a.italic === b.italic &&
                     a.underline === b.underline && a.inverse === b.inverse);
}

// The 256-colour palette's entry as a CSS colour.
export function paletteColour(n) {
  const base = ["#000000", "#cd3131", "#0dbc79", "#e5e510", "#2472c8", "#bc3fbc", "#11a8cd", "#e5e5e5",
                "#666666", "#f14c4c", "#23d18b", "#f5f543", "#3b8eea", "#d670d6", "#29b8db", "#ffffff"];
  if (n < 16) return base[n];
  if (n < 232) {
    const v = [0, 95, 135, 175, 215, 255];
    const i = n - 16;
    const hex = (x) => x.toString(16).padStart(2, "0");
    return `#${hex(v[Math.floor(i / 36)])}${hex(v[Math.floor(i / 6) % 6])}${hex(v[i % 6])}`;
  }
  const g = (8 + (n - 232) * 10).toString(16).padStart(2, "0");
  return `#${g}${g}${g}`;
}

function colourOf(c) {
  return c === null ? null : typeof c === "number" ? paletteColour(c) : c;
}

class Buffer {
  constructor(rows, scrollback) {
    this.lines = [];
    for (let i = 0; i < rows; i++) this.lines.push(blankLine());
    this.scrollback = scrollback;
    this.row = 0; // the cursor's row within the screen (0 = top)
    this.col = 0;
    this.saved = null;
  }
  top(rows) {
    return this.lines.length - rows;
  }
}

export class TerminalScreen {
  constructor(rows = 24, cols = 80) {
    this.rows = rows;
    this.cols = cols;
    this.normal = new Buffer(rows, true);
    this.alternate = null;
    this.buffer = this.normal;
    this.style = PLAIN;
    this.scrollTop = 0;
    this.scrollBottom = rows - 1;
    this.pending = ""; // an escape sequence cut between two messages
    this.pendingWrap = false; // the cursor stands past the last column
    this.applicationKeys = false;
    this.cursorVisible = true;
    this.version = 0; // grows with every change the page has to draw
  }

  get onAlternate() {
    return this.buffer !== this.normal;
  }

  line(row) {
    const b = this.buffer;
    return b.lines[b.top(this.rows) + row];
  }

  // The screen's new size; the lines keep their text and the cursor's line
  // stays in view (blank lines below it go first when the screen shrinks).
  resize(rows, cols) {
    rows = Math.max(1, rows | 0);
    cols = Math.max(1, cols | 0);
    for (const b of [this.normal, this.alternate]) {
      if (!b) continue;
      let cursor = b.top(this.rows) + b.row;
      if (rows > this.rows) {
        for (let i = this.rows; i < rows; i++) b.lines.push(blankLine());
      } else {
        let drop = this.rows - rows;
        while (drop > 0 && b.lines.length - 1 > cursor && b.lines[b.lines.length - 1].chars.length === 0) {
          b.lines.pop();
          drop--;
        }
      }
      if (!b.scrollback && b.lines.length > rows) {
        const cut = b.lines.length - rows;
        b.lines.splice(0, cut);
        cursor -= cut;
      }
      while (b.lines.length < rows) {
        b.lines.unshift(blankLine());
        cursor++;
      }
      b.row = Math.max(0, Math.min(rows - 1, cursor - (b.lines.length - rows)));
      b.col = Math.min(b.col, cols - 1);
    }
    this.rows = rows;
    this.cols = cols;
    this.scrollTop = 0;
    this.scrollBottom = rows - 1;
    this.pendingWrap = false;
    this.version++;
  }

  // One line up inside the scroll region: the top line goes (into the
  // scrollback when the region is the whole normal screen).
  scrollUp(n = 1) {
    const b = this.buffer;
    for (let k = 0; k < n; k++) {
      const top = b.top(this.rows);
      if (this.scrollTop === 0 && this.scrollBottom === this.rows - 1 && b.scrollback) {
        b.lines.push(blankLine());
        if (b.lines.length > KEEP_LINES) b.lines.splice(0, b.lines.length - KEEP_LINES);
      } else {
        b.lines.splice(top + this.scrollTop, 1);
        b.lines.splice(top + this.scrollBottom, 0, blankLine());
      }
    }
  }

  scrollDown(n = 1) {
    const b = this.buffer;
    for (let k = 0; k < n; k++) {
      const top = b.top(this.rows);
      b.lines.splice(top + this.scrollBottom, 1);
      b.lines.splice(top + this.scrollTop, 0, blankLine());
    }
  }

  lineFeed() {
    const b = this.buffer;
    this.pendingWrap = false;
    if (b.row === this.scrollBottom) this.scrollUp();
    else if (b.row < this.rows - 1) b.row++;
  }

  put(ch) {
    const b = this.buffer;
    if (this.pendingWrap) {
      this.line(b.row).wrapped = true;
      b.col = 0;
      this.lineFeed();
    }
    const line = this.line(b.row);
    while (line.chars.length < b.col) {
      line.chars.push(" ");
      line.styles.push(PLAIN);
    }
    line.chars[b.col] = ch;
    line.styles[b.col] = this.style;
    if (b.col === this.cols - 1) this.pendingWrap = true;
    else b.col++;
  }

  // Clears columns [from, to) of a screen row (to past the end: the rest).
  erase(row, from, to) {
    const line = this.line(row);
    if (to >= line.chars.length && this.style.bg === null) {
      line.chars.length = Math.min(line.chars.length, from);
      line.styles.length = line.chars.length;
    } else {
      for (let c = from; c < Math.min(to, this.cols); c++) {
        while (line.chars.length <= c) {
          line.chars.push(" ");
          line.styles.push(PLAIN);
        }
        line.chars[c] = " ";
        line.styles[c] = this.style.bg === null ? PLAIN : { ...PLAIN, bg: this.style.bg };
      }
    }
    if (to >= this.cols) line.wrapped = false;
  }

  moveTo(row, col) {
    const b = this.buffer;
    b.row = Math.max(0, Math.min(this.rows - 1, row));
    b.col = Math.max(0, Math.min(this.cols - 1, col));
    this.pendingWrap = false;
  }

  enterAlternate() {
    if (this.onAlternate) return;
    this.normal.saved = { row: this.normal.row, col: this.normal.col, style: this.style };
    this.alternate = new Buffer(this.rows, false);
    this.buffer = this.alternate;
    this.scrollTop = 0;
    this.scrollBottom = this.rows - 1;
  }

  leaveAlternate() {
    if (!this.onAlternate) return;
    this.buffer = this.normal;
    this.alternate = null;
    const s = this.normal.saved;
    if (s) {
      this.normal.row = s.row;
      this.normal.col = s.col;
      this.style = s.style;
    }
    this.scrollTop = 0;
    this.scrollBottom = this.rows - 1;
    this.pendingWrap = false;
  }

  sgr(params) {
    const p = params === "" ? [0] : params.split(/[;:]/).map((x) => (x === "" ? 0 : Number.parseInt(x, 10)));
    let s = { ...this.style };
    for (let i = 0; i < p.length; i++) {
      const n = p[i];
      if (n === 0) s = { ...PLAIN };
      else if (n === 1) s.bold = true;
      else if (n === 2) s.dim = true;
      else if (n === 3) s.italic = true;
      else if (n === 4) s.underline = true;
      else if (n === 7) s.inverse = true;
      else if (n === 22) s.bold = s.dim = false;
      else if (n === 23) s.italic = false;
      else if (n === 24) s.underline = false;
      else if (n === 27) s.inverse = false;
      else if (n >= 30 && n <= 37) s.fg = n - 30;
      else if (n === 39) s.fg = null;
      else if (n >= 40 && n <= 47) s.bg = n - 40;
      else if (n === 49) s.bg = null;
      else if (n >= 90 && n <= 97) s.fg = n - 90 + 8;
      else if (n >= 100 && n <= 107) s.bg = n - 100 + 8;
      else if (n === 38 || n === 48) {
        let c = null;
        if (p[i + 1] === 5 && i + 2 < p.length) {
          c = Math.max(0, Math.min(255, p[i + 2]));
          i += 2;
        } else if (p[i + 1] === 2 && i + 4 < p.length) {
          const hex = (x) => Math.max(0, Math.min(255, x)).toString(16).padStart(2, "0");
          c = `#${hex(p[i + 2])}${hex(p[i + 3])}${hex(p[i + 4])}`;
          i += 4;
        } else break;
        if (n === 38) s.fg = c;
        else s.bg = c;
      }
    }
    this.style = Object.freeze(s);
  }

  mode(params, on) {
    for (const m of params.split(";")) {
      if (!params.startsWith("?")) continue;
      const n = Number.parseInt(m.replace("?", ""), 10);
      if (n === 1) this.applicationKeys = on;
      else if (n === 25) this.cursorVisible = on;
      else if (n === 47 || n === 1047 || n === 1049) {
        if (on) {
          if (n === 1049) this.saveCursor();
          this.enterAlternate();
        } else {
          this.leaveAlternate();
          if (n === 1049) this.restoreCursor();
        }
      }
    }
  }

  saveCursor() {
    const b = this.buffer;
    b.saved = { row: b.row, col: b.col, style: this.style };
  }

  restoreCursor() {
    const s = this.buffer.saved;
    if (!s) return;
    this.moveTo(s.row, s.col);
    this.style = s.style;
  }

  // A control sequence: ESC [ params intermediates final.
  control(params, final) {
    const b = this.buffer;
    const args = params.replace(/^[<=>?]/, "").split(";").map((x) => Number.parseInt(x, 10));
    const n = Number.isNaN(args[0]) ? 0 : args[0];
    const one = n || 1;
    const privateMark = /^[<=>?]/.test(params);
    switch (final) {
      case "A": this.moveTo(Math.max(b.row - one, b.row >= this.scrollTop ? this.scrollTop : 0), b.col); break;
      case "B": case "e": this.moveTo(Math.min(b.row + one, b.row <= this.scrollBottom ? this.scrollBottom : this.rows - 1), b.col); break;
      case "C": case "a": this.moveTo(b.row, b.col + one); break;
      case "D": this.moveTo(b.row, b.col - one); break;
      case "E": this.moveTo(b.row + one, 0); break;
      case "F": this.moveTo(b.row - one, 0); break;
      case "G": case "`": this.moveTo(b.row, one - 1); break;
      case "d": this.moveTo(one - 1, b.col); break;
      case "H": case "f": {
        const col = Number.isNaN(args[1]) || args[1] === undefined ? 1 : args[1] || 1;
        this.moveTo(one - 1, col - 1);
        break;
      }
      case "J":
        if (n === 0) {
          this.erase(b.row, b.col, Infinity);
          for (let r = b.row + 1; r < this.rows; r++) this.erase(r, 0, Infinity);
        } else if (n === 1) {
          for (let r = 0; r < b.row; r++) this.erase(r, 0, Infinity);
          this.erase(b.row, 0, b.col + 1);
        } else if (n === 2 || n === 3) {
          for (let r = 0; r < this.rows; r++) this.erase(r, 0, Infinity);
          if (n === 3 && b.scrollback) b.lines.splice(0, b.top(this.rows));
        }
        break;
      case "K":
        if (n === 0) this.erase(b.row, b.col, Infinity);
        else if (n === 1) this.erase(b.row, 0, b.col + 1);
        else if (n === 2) this.erase(b.row, 0, Infinity);
        break;
      case "X": this.erase(b.row, b.col, b.col + one); break;
      case "P": {
        const line = this.line(b.row);
        line.chars.splice(b.col, one);
        line.styles.splice(b.col, one);
        break;
      }
      case "@": {
        const line = this.line(b.row);
        if (b.col < line.chars.length) {
          line.chars.splice(b.col, 0, ...Array(one).fill(" "));
          line.styles.splice(b.col, 0, ...Array(one).fill(PLAIN));
          line.chars.length = Math.min(line.chars.length, this.cols);
          line.styles.length = line.chars.length;
        }
        break;
      }
      case "L": case "M":
        if (b.row >= this.scrollTop && b.row <= this.scrollBottom) {
          const keepTop = this.scrollTop;
          this.scrollTop = b.row;
          if (final === "L") this.scrollDown(Math.min(one, this.scrollBottom - b.row + 1));
          else {
            // Deleting lines never feeds the scrollback.
            const whole = this.scrollBottom === this.rows - 1 && keepTop === 0 && b.row === 0;
            const scrollback = b.scrollback;
            if (whole) b.scrollback = false;
            this.scrollUp(Math.min(one, this.scrollBottom - b.row + 1));
            b.scrollback = scrollback;
          }
          this.scrollTop = keepTop;
          b.col = 0;
        }
        break;
      case "S": this.scrollUp(one); break;
      case "T": if (!privateMark) this.scrollDown(one); break;
      case "r": {
        const top = (n || 1) - 1;
        const bottom = (Number.isNaN(args[1]) || args[1] === undefined ? this.rows : args[1] || this.rows) - 1;
        if (top < bottom && bottom < this.rows) {
          this.scrollTop = top;
          this.scrollBottom = bottom;
          this.moveTo(0, 0);
        }
        break;
      }
      case "m": if (!privateMark) this.sgr(params); break;
      case "h": this.mode(params, true); break;
      case "l": this.mode(params, false); break;
      case "s": if (!privateMark) this.saveCursor(); break;
      case "u": if (!privateMark) this.restoreCursor(); break;
      default: break; // reports, tabs stops and the rest change no text
    }
  }

  write(text) {
    text = this.pending + text;
    this.pending = "";
    const b = () => this.buffer;
    for (let i = 0; i < text.length; i++) {
      const ch = text[i];
      if (ch === "\x1b") {
        const rest = text.slice(i, i + 4096);
        const csi = /^\x1b\[([0-?]*)[ -\/]*([@-~])/.exec(rest);
        const osc = /^\x1b\][^\x07\x1b]*(\x07|\x1b\\)/.exec(rest);
        const two = /^\x1b[()*+][0-9A-Za-z]|^\x1b[=>78DEMc]/.exec(rest);
        const match = csi || osc || two;
        if (!match) {
          // Cut at the message's end: kept for the next one; a malformed
          // one is dropped.
          const tail = text.slice(i);
          if (tail.length < 4096 && /^\x1b(\[[0-?]*[ -\/]*|\][^\x07\x1b]*\x1b?|[()*+])?$/.test(tail)) {
            this.pending = tail;
            break;
          }
          continue;
        }
        if (csi) this.control(csi[1], csi[2]);
        else if (two) {
          const c = match[0][1];
          if (c === "7") this.saveCursor();
          else if (c === "8") this.restoreCursor();
          else if (c === "D") this.lineFeed();
          else if (c === "E") {
            this.lineFeed();
            b().col = 0;
          } else if (c === "M") {
            if (b().row === this.scrollTop) this.scrollDown();
            else this.moveTo(b().row - 1, b().col);
          } else if (c === "=") this.applicationKeys = true;
          else if (c === ">") this.applicationKeys = false;
          else if (c === "c") {
            this.leaveAlternate();
            this.style = PLAIN;
            for (let r = 0; r < this.rows; r++) this.erase(r, 0, Infinity);
            this.moveTo(0, 0);
          }
        }
        i += match[0].length - 1;
      } else if (ch === "\n" || ch === "\v" || ch === "\f") {
        this.lineFeed();
      } else if (ch === "\r") {
        b().col = 0;
        this.pendingWrap = false;
      } else if (ch === "\b") {
        this.moveTo(b().row, b().col - 1);
      } else if (ch === "\t") {
        this.moveTo(b().row, Math.min(this.cols - 1, (Math.floor(b().col / 8) + 1) * 8));
      } else if (ch >= " " && ch !== "\x7f") {
        const code = ch.charCodeAt(0);
        if (code >= 0xd800 && code < 0xdc00 && i + 1 < text.length) {
          this.put(ch + text[i + 1]);
          i++;
        } else this.put(ch);
      }
    }
    this.version++;
  }

  // The lines from the scrollback's first to the screen's last (trailing
  // blank lines below the cursor left out), each with the index of the line
  // that follows it on the page: on the normal screen a line the text wrapped
  // at the edge goes on without a break; the alternate screen is a grid.
  shownLines() {
    const lines = this.buffer.lines;
    const cursor = this.buffer.top(this.rows) + this.buffer.row;
    let end = lines.length;
    while (end > cursor + 1 && lines[end - 1].chars.length === 0) end--;
    return { lines: lines.slice(0, end), cursor, grid: this.onAlternate };
  }

  text() {
    const { lines, grid } = this.shownLines();
    let out = "";
    lines.forEach((line, i) => {
      out += line.chars.join("");
      if (i < lines.length - 1 && (grid || !line.wrapped)) out += "\n";
    });
    return out;
  }

  // The screen as DOM nodes: plain text where the look is plain, spans with
  // inline colours where it is not, and the cursor as a span of its own.
  render(document, { showCursor = true } = {}) {
    const fragment = document.createDocumentFragment();
    const { lines, cursor, grid } = this.shownLines();
    const col = this.pendingWrap ? this.cols - 1 : this.buffer.col;
    const span = (text, look, className) => {
      const e = document.createElement("span");
      e.textContent = text;
      if (className) e.className = className;
      let fg = colourOf(look.fg), bg = colourOf(look.bg);
      if (look.bold && typeof look.fg === "number" && look.fg < 8) fg = paletteColour(look.fg + 8);
      if (look.inverse) [fg, bg] = [bg || "#111214", fg || "#e0e0e0"];
      if (fg) e.style.color = fg;
      if (bg) e.style.backgroundColor = bg;
      if (look.bold) e.style.fontWeight = "bold";
      if (look.dim) e.style.opacity = "0.7";
      if (look.italic) e.style.fontStyle = "italic";
      if (look.underline) e.style.textDecoration = "underline";
      return e;
    };
    lines.forEach((line, index) => {
      let run = "";
      let look = PLAIN;
      const flush = () => {
        if (run) fragment.append(sameStyle(look, PLAIN) ? document.createTextNode(run) : span(run, look));
        run = "";
      };
      const here = showCursor && this.cursorVisible && index === cursor;
      const width = here ? Math.max(line.chars.length, col + 1) : line.chars.length;
      for (let c = 0; c < width; c++) {
        const ch = c < line.chars.length ? line.chars[c] : " ";
        const style = c < line.styles.length ? line.styles[c] : PLAIN;
        if (here && c === col) {
          flush();
          fragment.append(span(ch, style, "terminal-cursor"));
          look = style;
          continue;
        }
        if (!sameStyle(style, look)) {
          flush();
          look = style;
        }
        run += ch;
      }
      flush();
      if (index < lines.length - 1 && (grid || !line.wrapped)) fragment.append("\n");
    });
    return fragment;
  }
}
