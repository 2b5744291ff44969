// Signing in to a Vossel server. Whatever starts it (the toolbar's Sign in,
// or creating and cloning a project on a server, whose command signs in when
// the server asks), the program announces the login page with
// "vossel-login-url" and the end with "vossel-login-done": the page shows
// the address and the device code to approve there until the end. When the
// command that asked for the sign-in succeeds, the header says so.
import { invoke, listen } from "./ipc.js";
import { inWords, element } from "./words.js";

const $ = (id) => document.getElementById(id);

// The code to type on the login page: the event's own when it carries one,
// else the one in the address's query.
function deviceCode(payload) {
  for (const key of ["userCode", "user_code", "code"]) if (typeof payload[key] === "string" && payload[key]) return payload[key];
  try {
    const url = new URL(payload.url);
    for (const key of ["user_code", "userCode", "code"]) {
      const v = url.searchParams.get(key);
      if (v) return v;
    }
  } catch {
    // Not an address a browser would take; shown as it is.
  }
  return "";
}

function dialog() {
  let d = $("signin");
  if (d) return d;
  d = element("div", "dialog");
  d.id = "signin";
  d.hidden = true;
  d.append(
    element("h2", "", "Sign in to the server"),
    element("p", "", "Your browser opens the server's login page. Approve the sign-in there; this window goes on by itself."),
  );
  // Text, not a link: the program opens the page in the browser itself, and
  // a link would take this window away from the program's pages.
  const link = element("code", "");
  link.id = "signin-url";
  const code = element("p", "");
  code.id = "signin-code";
  const close = element("button", "", "Hide");
  close.type = "button";
  close.id = "signin-hide";
  close.addEventListener("click", () => (d.hidden = true));
  d.append(link, code, close);
  $("root").append(d);
  return d;
}

let pagesShown = 0;

// How many login pages were announced so far: a command that saw the count
// grow while it ran had the person sign in.
export function loginPagesShown() {
  return pagesShown;
}

function statusLine() {
  let el = $("signin-status");
  if (!el) {
    el = element("span", "");
    el.id = "signin-status";
    document.querySelector("header").append(el);
  }
  return el;
}

// The command that ran the sign-in succeeded: the header shows it for the
// server it was for.
export function noteSignedIn(server) {
  const el = statusLine();
  el.textContent = server ? `Signed in to ${server}` : "Signed in";
  el.dataset.state = "signed-in";
}

function showLoginPage(payload) {
  pagesShown += 1;
  const d = dialog();
  const url = payload && typeof payload.url === "string" ? payload.url : "";
  const link = $("signin-url");
  link.textContent = url || "(the server gave no address)";
  const code = deviceCode(payload || {});
  $("signin-code").textContent = code ? `Code: ${code}` : "";
  $("signin-code").dataset.code = code;
  d.dataset.state = "waiting";
  d.hidden = false;
}

function loginDone() {
  const d = dialog();
  d.dataset.state = "done";
  d.hidden = true;
}

// Runs the sign-in for a project's server: {signedIn} (false when none was
// needed), or {error} in words.
export async function signIn(project) {
  try {
    return { signedIn: Boolean(await invoke("vossel_login", { projectId: project.id })) };
  } catch (error) {
    return { error: inWords(error) };
  }
}

export async function startSignin() {
  dialog();
  statusLine();
  await listen("vossel-login-url", ({ payload }) => showLoginPage(payload));
  await listen("vossel-login-done", () => loginDone());
}
