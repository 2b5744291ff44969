// A command's error as a sentence for the page. Replies carry their error as
// plain text, as the runner's error record written as JSON text
// ({message, category, ...}), or as an object ({type, message} of the
// in-progress commands); each comes out as its words.
import { errorText } from "./ipc.js";

export function inWords(error) {
  if (typeof error === "string") {
    const text = error.trim();
    if (text.startsWith("{") || text.startsWith('"')) {
      try {
        const value = JSON.parse(text);
        if (typeof value === "string") return value;
        if (value && typeof value === "object") return inWords(value);
      } catch {
        // Not JSON after all: the text is the sentence.
      }
    }
    return error;
  }
  if (error && typeof error === "object") {
    if (typeof error.message === "string" && error.message) return error.message;
    if (typeof error.text === "string" && error.text) return error.text;
    if (error.error !== undefined) return inWords(error.error);
  }
  return errorText(error);
}

// Shows `error` in the element with id `id` (hidden again by `clearError`).
export function showError(id, error) {
  const el = document.getElementById(id);
  if (!el) return;
  el.textContent = inWords(error);
  el.hidden = false;
}

export function clearError(id) {
  const el = document.getElementById(id);
  if (!el) return;
  el.textContent = "";
  el.hidden = true;
}

// A small element with a class and text, for lists built by the pages.
export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// A time in seconds since 1970, as both back ends give commit and branch
// times, in the page's words. Reading large values as milliseconds would put
// a far-future commit in this century; 0 is how the back ends say "unknown";
// a time past what a Date holds gets no text rather than "Invalid Date".
export function timeInWords(seconds) {
  if (typeof seconds !== "number" || !seconds) return "";
  const date = new Date(seconds * 1000);
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleString();
}
