// The confirmation dialog: says what will be removed, and answers whether to go on. Cancel has
// the focus; Escape cancels.
import { el, show } from "./dom.js";

export function confirmRemoval(title, lines, confirmLabel) {
  const dialog = document.getElementById("confirm");
  document.getElementById("confirm-title").textContent = title;
  show(document.getElementById("confirm-body"), ...lines.map((line) => el("p", { text: line })));
  document.getElementById("confirm-ok").textContent = confirmLabel;
  dialog.returnValue = "cancel";
  dialog.showModal();
  return new Promise((resolve) => {
    const closed = () => {
      if (dialog.open) return;  // the late close event of an earlier opening
      dialog.removeEventListener("close", closed);
      resolve(dialog.returnValue === "ok");
    };
    dialog.addEventListener("close", closed);
  });
}
