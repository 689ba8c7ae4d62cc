// Small helpers to build the page: every text goes in as text, never as markup.

// el("a", {href: "#/", class: "x", onclick: fn}, "text", child...): an element. Keys starting
// with "on" add listeners, "text" sets textContent, "class" the class, others are attributes
// (false and null leave the attribute out, true sets it empty).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "text") node.textContent = value;
    else if (key === "class") node.className = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Replaces everything in parent by the children.
export function show(parent, ...children) {
  parent.replaceChildren(...children.filter((c) => c !== null && c !== undefined && c !== false));
}

const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

// 1536 -> "1.5 KiB"; a negative size is a file the store lacks.
export function formatBytes(n) {
  if (n < 0) return "missing";
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

const relative = new Intl.RelativeTimeFormat("en", { numeric: "auto" });
const steps = [
  [60, "second"], [60, "minute"], [24, "hour"], [30, "day"], [12, "month"], [Infinity, "year"],
];

// A <time> element for Unix seconds: relative text, the exact time on hover. Zero or less is
// "never" (no pull or push recorded).
export function timeElement(seconds, now = Date.now()) {
  if (!seconds || seconds <= 0) return el("span", { class: "muted", text: "never" });
  const date = new Date(seconds * 1000);
  let delta = (seconds * 1000 - now) / 1000;
  const time = document.createElement("time");
  for (const [size, unit] of steps) {
    if (Math.abs(delta) < size) {
      time.textContent = relative.format(Math.round(delta), unit);
      break;
    }
    delta /= size;
  }
  time.dateTime = date.toISOString();
  time.title = date.toString();
  return time;
}

// The text as one shell word.
export function shellWord(text) {
  return /^[A-Za-z0-9_.,:@%+=/-]+$/.test(text) ? text : `'${text.replaceAll("'", `'\\''`)}'`;
}

let clearStatus;

// A status line for screen readers and everyone else, gone after a few seconds.
export function announce(text) {
  const status = document.getElementById("status");
  status.textContent = text;
  clearTimeout(clearStatus);
  clearStatus = setTimeout(() => (status.textContent = ""), 6000);
}

// A heading that takes the focus when a page is shown.
export function heading(text) {
  return el("h1", { tabindex: "-1", text });
}

// A button that copies text to the clipboard and says so.
export function copyButton(text, label) {
  const button = el("button", { type: "button", "aria-label": label, text: "Copy" });
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
      announce("Copied to the clipboard.");
    } catch {
      announce("Copying is not allowed here; select the text instead.");
    }
  });
  return button;
}
