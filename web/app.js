// The console: a page per address after "#" (#/, #/t/ID, #/t/ID/v/N, #/storage, #/logs), each
// built from the registry's API. A refused request shows the sign-in (401) or the missing
// permission (403).
import { permissions, signOut, signedIn } from "./api.js";
import { el, heading, show } from "./dom.js";
import { loginPage } from "./login.js";
import { logsPage } from "./logs.js";
import { storagePage } from "./storage.js";
import { templatePage } from "./template.js";
import { templatesPage } from "./templates.js";

const main = document.getElementById("main");
const signOutButton = document.getElementById("sign-out");

function route() {
  const hash = location.hash.replace(/^#/, "") || "/";
  let m;
  if ((m = hash.match(/^\/t\/([^/]+)(?:\/v\/(\d+))?$/))) {
    const id = decodeURIComponent(m[1]);
    const number = m[2] === undefined ? undefined : Number(m[2]);
    return { section: "templates", show: (perms) => templatePage(main, perms, id, number) };
  }
  if (hash === "/storage") return { section: "storage", show: (perms) => storagePage(main, perms) };
  if (hash === "/logs") return { section: "logs", show: (perms) => logsPage(main, perms) };
  return { section: "templates", show: () => templatesPage(main) };
}

function showError(err) {
  if (err.status === 401) {
    const message = signedIn() ? "The registry no longer accepts your credentials."
      : "This registry needs credentials.";
    signOut();
    loginPage(main, message, () => render());
    signOutButton.hidden = true;
  } else if (err.status === 403) {
    show(main, heading("Not allowed"),
      el("p", { class: "error", role: "alert", text: `Permission missing: ${err.message}` }),
      el("p", {}, el("a", { href: "#/", text: "Back to the templates" })));
  } else {
    show(main, heading("Something went wrong"), el("p", { class: "error", role: "alert", text: err.message }));
  }
  main.querySelector("h1").focus();
}

async function render() {
  const page = route();
  for (const link of document.querySelectorAll("nav a")) {
    link.setAttribute("aria-current", link.dataset.section === page.section ? "page" : "false");
  }
  show(main, el("p", { class: "muted", text: "Loading…" }));
  try {
    const perms = await permissions();
    signOutButton.hidden = !signedIn();
    await page.show(perms);
    main.querySelector("h1")?.focus();
  } catch (err) {
    showError(err);
  }
}

signOutButton.addEventListener("click", () => {
  signOut();
  render();
});
window.addEventListener("kivo:error", (event) => showError(event.detail));
window.addEventListener("hashchange", render);
render();
