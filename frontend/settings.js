// The settings page: the application's and the user's settings as a form.
// The commands save a record whole (an absent key is removed from the file),
// so Save sends the record as loaded with the changed fields over it; keys the
// form does not show survive.
import { invoke, errorText } from "./ipc.js";

// The record each form was filled from, by form id.
const loaded = new Map();

// A stored whole number past 2^53 does not survive as a JavaScript number,
// and Save sends the record back whole: such a number is kept as its own
// digits, so a setting the user did not touch is written back as it was and
// one the user typed is sent as typed.
const wholeNumber = /^(0|[1-9][0-9]*)$/;
function exactNumber(text) {
  const n = Number(text);
  return JSON.rawJSON && wholeNumber.test(text) && !Number.isSafeInteger(n) ? JSON.rawJSON(text) : n;
}
function keepDigits(key, value, context) {
  const digits = typeof value === "number" && typeof context?.source === "string";
  return digits ? exactNumber(context.source) : value;
}
const shown = (value) => (JSON.isRawJSON && JSON.isRawJSON(value) ? value.rawJSON : value);

const APPLICATION = [
  ["vossel_user_name", "text", "Name on your submits"],
  ["show_hidden_files", "bool", "Show hidden files"],
  ["show_changed_files_page", "bool", "Show the changed files page"],
  ["enable_single_click_folder_navigation", "bool", "Open folders with one click"],
  ["enable_single_click_file_open", "bool", "Open files with one click"],
  ["vossel_sync_after_submit", "bool", "Sync after each submit"],
  ["vossel_server_merge_on_push", "bool", "Let the server merge on push"],
  ["link_submodules", "bool", "Commit and sync nested repositories together"],
  ["performance_optimizations", "bool", "Performance optimizations"],
  ["show_notifications", "bool", "Show notifications"],
  ["notification_style", ["system", "tarnwick"], "Notification style"],
  ["keep_in_background", "bool", "Keep running in the background"],
  ["open_on_startup", ["no", "yes", "minimized"], "Open when you log in"],
  ["auto_clear_cache", ["always", "older_than_one_week", "never"], "Clear the preview cache"],
  ["video_auto_convert_max_mb", "number", "Convert videos up to (MB)"],
  ["ffmpeg_path", "text", "ffmpeg program"],
  ["crash_reports", "bool", "Send crash reports"],
  ["telemetry", "bool", "Send usage statistics"],
];
const USER = [["pull_merge_operation", ["merge", "rebase", "rebase_if_possible"], "When pulling"]];

function field(form, [key, type, label], value) {
  const row = document.createElement("label");
  row.className = "setting";
  const name = document.createElement("span");
  name.textContent = label;
  let input;
  if (type === "bool") {
    input = document.createElement("input");
    input.type = "checkbox";
    input.checked = value === true;
  } else if (Array.isArray(type)) {
    input = document.createElement("select");
    for (const option of ["", ...type]) {
      const o = document.createElement("option");
      o.value = option;
      o.textContent = option === "" ? "(default)" : option.replaceAll("_", " ");
      input.append(o);
    }
    input.value = value ?? "";
  } else {
    input = document.createElement("input");
    input.type = type === "number" ? "number" : "text";
    input.value = shown(value) ?? "";
  }
  input.dataset.key = key;
  input.dataset.kind = Array.isArray(type) ? "choice" : type;
  input.dataset.initial = JSON.stringify(value ?? null);
  row.append(name, input);
  form.append(row);
}

function changes(form) {
  const out = {};
  for (const input of form.querySelectorAll("[data-key]")) {
    let value;
    if (input.dataset.kind === "bool") {
      // An unset switch stays unset until the user turns it on.
      if (input.dataset.initial === "null" && !input.checked) continue;
      value = input.checked;
    }
    else if (input.dataset.kind === "number") value = input.value === "" ? null : exactNumber(input.value);
    else value = input.value === "" ? null : input.value;
    if (JSON.stringify(value) !== input.dataset.initial) out[input.dataset.key] = value;
  }
  return out;
}

async function fill(formId, getter, fields) {
  const form = document.getElementById(formId);
  form.replaceChildren();
  const values = (await invoke(getter, {}, keepDigits)) || {};
  loaded.set(formId, values);
  for (const f of fields) field(form, f, values[f[0]]);
}

export async function showSettings() {
  const status = document.getElementById("settings-status");
  status.textContent = "";
  try {
    await fill("application-settings", "get_application_settings", APPLICATION);
    await fill("user-settings", "get_user_settings", USER);
  } catch (error) {
    status.textContent = errorText(error);
  }
}

export function startSettings() {
  document.getElementById("settings-save").addEventListener("click", async () => {
    const status = document.getElementById("settings-status");
    try {
      const app = changes(document.getElementById("application-settings"));
      const user = changes(document.getElementById("user-settings"));
      const whole = (formId, changed) => ({ ...loaded.get(formId), ...changed });
      // Submodule linking has its own command; the settings record keeps the stored value.
      if ("link_submodules" in app) {
        await invoke("set_link_submodules", { on: app.link_submodules === true });
        delete app.link_submodules;
      }
      if (Object.keys(app).length)
        await invoke("set_application_settings", { settings: whole("application-settings", app) });
      if (Object.keys(user).length) await invoke("set_user_settings", { settings: whole("user-settings", user) });
      await showSettings();
      status.textContent = "Saved.";
    } catch (error) {
      status.textContent = errorText(error);
    }
  });
}
