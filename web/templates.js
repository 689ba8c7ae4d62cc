// The templates page: one listing call, a table sortable by every column, the registry's own
// search, and what to do when there is nothing yet.
import { get, query } from "./api.js";
import { el, formatBytes, heading, shellWord, show, timeElement } from "./dom.js";

const columns = [
  { key: "name", label: "Name", text: true },
  { key: "id", label: "ID", text: true },
  { key: "arch", label: "Architecture", text: true },
  { key: "size", label: "Size" },
  { key: "version_count", label: "Versions" },
  { key: "last_push", label: "Last push" },
  { key: "last_pull", label: "Last pull" },
];

const state = { search: "", sort: "name", descending: false };

function compare(a, b) {
  const column = columns.find((c) => c.key === state.sort);
  const x = a[state.sort];
  const y = b[state.sort];
  const order = column.text ? String(x).localeCompare(String(y)) : x - y;
  return (state.descending ? -order : order) || a.id.localeCompare(b.id);
}

// A row with a labelled cell per column; rows are cloned from it, which is several times faster
// than building each cell, and a table of thousands of templates shows in well under a second.
let prototypeRow;

function row(item, now) {
  if (!prototypeRow) {
    prototypeRow = el("tr", {}, ...columns.map((c) => el("td", { "data-label": c.label })));
  }
  const tr = prototypeRow.cloneNode(true);
  const cells = tr.cells;
  const name = document.createElement("a");
  name.href = `#/t/${encodeURIComponent(item.id)}`;
  name.textContent = item.name;
  cells[0].append(name);
  cells[1].textContent = item.id;
  cells[2].textContent = item.arch;
  cells[3].textContent = formatBytes(item.size);
  cells[4].textContent = String(item.version_count);
  cells[5].append(timeElement(item.last_push, now));
  cells[6].append(timeElement(item.last_pull, now));
  return tr;
}

function emptyState(search) {
  if (search) return el("p", { class: "empty", text: `No template matches "${search}".` });
  const command = `kivo --url ${shellWord(location.origin)} push ./my-template --id my-template --tag v1 --arch amd64`;
  return el("div", { class: "empty" },
    el("p", { text: "This registry holds no template yet. Push a first one with the kivo client:" }),
    el("pre", {}, el("code", { text: command })));
}

export async function templatesPage(main) {
  const results = el("div", { id: "results" });
  const input = el("input", {
    id: "search", type: "search", name: "search", value: state.search, autocomplete: "off",
    placeholder: "name, tag or description",
  });
  let pending;
  const form = el("form", { role: "search", class: "search" },
    el("label", { for: "search", text: "Search" }), input,
    el("button", { type: "submit", text: "Search" }));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    clearTimeout(pending);
    state.search = input.value;
    load(results);
  });
  input.addEventListener("input", () => {
    clearTimeout(pending);
    pending = setTimeout(() => {
      state.search = input.value;
      load(results);
    }, 250);
  });
  show(main, heading("Templates"), form, results);
  await load(results);
}

let latest = 0;

async function load(results) {
  const ticket = ++latest;
  performance.mark("templates-requested");
  const params = { version_count: "" };
  if (state.search) params.search = state.search;
  const items = await get(`/registry/v2/vm?${query(params)}`);
  if (ticket !== latest) return;  // a newer search has been sent
  render(results, items);
  performance.mark("templates-rendered");
}

function render(results, items) {
  if (items.length === 0) {
    show(results, emptyState(state.search));
    return;
  }
  const tbody = el("tbody");
  const head = el("tr");
  const table = el("table", { class: "cards sortable", id: "templates" },
    el("caption", { text: `${items.length} template${items.length === 1 ? "" : "s"}` }),
    el("thead", {}, head), tbody);
  const fill = () => {
    const now = Date.now();
    const rows = document.createDocumentFragment();
    for (const item of [...items].sort(compare)) rows.append(row(item, now));
    tbody.replaceChildren(rows);
    for (const th of head.children) {
      const sorted = th.dataset.key === state.sort;
      th.setAttribute("aria-sort", sorted ? (state.descending ? "descending" : "ascending") : "none");
    }
  };
  for (const column of columns) {
    const button = el("button", { type: "button", class: "sort", text: column.label });
    button.addEventListener("click", () => {
      state.descending = state.sort === column.key ? !state.descending : false;
      state.sort = column.key;
      fill();
    });
    head.append(el("th", { scope: "col", "data-key": column.key }, button));
  }
  fill();
  show(results, el("div", { class: "scroll" }, table));
}
