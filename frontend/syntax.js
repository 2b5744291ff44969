// Syntax colours of text previews and diffs. The file-content commands give
// the text only, so the page colours it by the file's extension: comments,
// strings, numbers and the language's keywords. A line is coloured with what
// the lines before it left open (a block comment), so a diff's lines can be
// coloured one at a time.

const C_LIKE = {
  line: ["//"], block: ["/*", "*/"], quotes: ['"', "'"],
  keywords: "auto break case catch char class const constexpr continue default delete do double else enum explicit export extern false final float for friend goto if import inline int let long namespace new null nullptr operator override private protected public return short signed sizeof static struct switch template this throw true try typedef typename union unsigned using var virtual void volatile while function async await yield of in instanceof typeof undefined interface implements extends package fn mut pub impl trait match mod use crate self Self func go chan defer range type map string bool uniform varying attribute vec2 vec3 vec4 mat3 mat4 float2 float3 float4 half sampler2D",
};
const LANGUAGES = {
  c: C_LIKE,
  py: {
    line: ["#"], quotes: ['"', "'"],
    keywords: "and as assert async await break class continue def del elif else except False finally for from global if import in is lambda None nonlocal not or pass raise return True try while with yield self",
  },
  lua: {
    line: ["--"], quotes: ['"', "'"],
    keywords: "and break do else elseif end false for function goto if in local nil not or repeat return then true until while",
  },
  sh: {
    line: ["#"], quotes: ['"', "'"],
    keywords: "if then else elif fi case esac for while until do done in function return local export set unset echo exit",
  },
  ini: { line: [";", "#"], quotes: ['"'], keywords: "true false yes no on off" },
  xml: { block: ["<!--", "-->"], quotes: ['"', "'"], keywords: "", tags: true },
  yaml: { line: ["#"], quotes: ['"', "'"], keywords: "true false null yes no" },
  json: { quotes: ['"'], keywords: "true false null" },
  sql: { line: ["--"], block: ["/*", "*/"], quotes: ["'"], keywords: "select from where insert into values update set delete create table index and or not null primary key join left right on group by order limit as" },
};
const BY_EXTENSION = {
  c: "c", h: "c", cc: "c", cpp: "c", cxx: "c", hpp: "c", hh: "c", cs: "c", java: "c", js: "c", mjs: "c", ts: "c",
  tsx: "c", jsx: "c", go: "c", rs: "c", swift: "c", kt: "c", glsl: "c", vert: "c", frag: "c", hlsl: "c", shader: "c",
  usf: "c", ush: "c", gd: "py", py: "py", lua: "lua", sh: "sh", bash: "sh", zsh: "sh", ini: "ini", cfg: "ini",
  toml: "ini", conf: "ini", xml: "xml", html: "xml", htm: "xml", svg: "xml", usda: "c", dae: "xml", yaml: "yaml",
  yml: "yaml", json: "json", gltf: "json", sql: "sql",
};
const keywordSets = new Map();

// The language of a file by its extension; null for plain text.
export function languageOf(path) {
  const name = String(path).split("/").pop();
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  return BY_EXTENSION[ext] || null;
}

function keywordsOf(name) {
  if (!keywordSets.has(name)) keywordSets.set(name, new Set(LANGUAGES[name].keywords.split(" ").filter(Boolean)));
  return keywordSets.get(name);
}

// One line's tokens: [[kind, text]], kind "" for plain text; `state` holds
// an open block comment between lines and is updated.
export function lineTokens(line, name, state) {
  const lang = LANGUAGES[name];
  if (!lang) return [["", line]];
  const out = [];
  const push = (kind, text) => {
    if (!text) return;
    const last = out[out.length - 1];
    if (last && last[0] === kind) last[1] += text;
    else out.push([kind, text]);
  };
  let i = 0;
  if (state.inBlock) {
    const end = line.indexOf(lang.block[1]);
    if (end < 0) return [["comment", line]];
    push("comment", line.slice(0, end + lang.block[1].length));
    i = end + lang.block[1].length;
    state.inBlock = false;
  }
  const keywords = keywordsOf(name);
  while (i < line.length) {
    const rest = line.slice(i);
    if (lang.line && lang.line.some((mark) => rest.startsWith(mark))) {
      push("comment", rest);
      break;
    }
    if (lang.block && rest.startsWith(lang.block[0])) {
      const end = rest.indexOf(lang.block[1], lang.block[0].length);
      if (end < 0) {
        push("comment", rest);
        state.inBlock = true;
        break;
      }
      push("comment", rest.slice(0, end + lang.block[1].length));
      i += end + lang.block[1].length;
      continue;
    }
    const ch = line[i];
    if (lang.quotes.includes(ch)) {
      let j = i + 1;
      while (j < line.length && line[j] !== ch) j += line[j] === "\\" ? 2 : 1;
      push("string", line.slice(i, Math.min(j + 1, line.length)));
      i = j + 1;
      continue;
    }
    if (lang.tags && ch === "<") {
      const tag = /^<\/?[A-Za-z_][\w:.-]*/.exec(rest);
      if (tag) {
        push("keyword", tag[0]);
        i += tag[0].length;
        continue;
      }
    }
    const number = /^(0x[0-9a-fA-F]+|\d+(\.\d+)?([eE][+-]?\d+)?)[fFuUlL]*/.exec(rest);
    if (number && !/[\w$]/.test(line[i - 1] || "")) {
      push("number", number[0]);
      i += number[0].length;
      continue;
    }
    const word = /^[A-Za-z_$][\w$]*/.exec(rest);
    if (word) {
      push(keywords.has(word[0]) ? "keyword" : "", word[0]);
      i += word[0].length;
      continue;
    }
    push("", ch);
    i += 1;
  }
  return out;
}

// `line` as coloured spans appended to `parent`.
export function appendColoured(parent, line, name, state) {
  for (const [kind, text] of lineTokens(line, name, state)) {
    if (!kind) parent.append(document.createTextNode(text));
    else {
      const span = document.createElement("span");
      span.className = `syn-${kind}`;
      span.textContent = text;
      parent.append(span);
    }
  }
}
