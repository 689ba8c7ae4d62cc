// Sign-in: the root token (kept as the "basic" cookie), or a session token from the key
// exchange (kept for this tab only).
import { signInAsRoot, useSessionToken } from "./api.js";
import { el, heading, show } from "./dom.js";

function tokenForm(id, legend, hint, submit, use, done) {
  const input = el("input", { id, type: "password", required: true, autocomplete: "off" });
  const error = el("p", { class: "error", role: "alert" });
  const form = el("form", { class: "login" },
    el("fieldset", {}, el("legend", { text: legend }),
      el("label", { for: id, text: hint }), input, el("button", { type: "submit", text: submit }), error));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    error.textContent = "";
    try {
      await use(input.value);
      done();
    } catch (err) {
      error.textContent = err.status === 401 ? "The registry refused this token." : err.message;
    }
  });
  return form;
}

export function loginPage(main, message, done) {
  show(main, heading("Sign in"),
    el("p", { text: message }),
    tokenForm("root-token", "Root", "Root token", "Sign in as root", signInAsRoot, done),
    tokenForm("session-token", "Session", "Session token (from kivo login or the key exchange)",
      "Use session token", useSessionToken, done));
}
