// The storage page: used and free space of the template store, and the largest templates.
import { can, get, query } from "./api.js";
import { el, formatBytes, heading, show } from "./dom.js";

const largest = 10;

export async function storagePage(main, perms) {
  const parts = [heading("Storage")];
  if (can(perms, "get_disk_info")) {
    const disk = await get("/registry/disk");
    const used = Math.max(0, disk.total - disk.free);
    const share = disk.total > 0 ? (100 * used) / disk.total : 0;
    parts.push(el("section", { "aria-labelledby": "space-title" },
      el("h2", { id: "space-title", text: "Space" }),
      el("meter", {
        id: "disk-meter", min: 0, max: disk.total, value: used, low: disk.total * 0.7,
        high: disk.total * 0.9, optimum: 0, "aria-label": "Space used",
      }),
      el("dl", { class: "facts", id: "disk-figures" },
        el("dt", { text: "Used" }), el("dd", { text: `${formatBytes(used)} (${share.toFixed(1)} %)` }),
        el("dt", { text: "Free" }), el("dd", { text: formatBytes(disk.free) }),
        el("dt", { text: "Total" }), el("dd", { text: formatBytes(disk.total) }))));
  } else {
    parts.push(el("p", { class: "muted", text: 'The space figures need the permission "get_disk_info".' }));
  }
  const items = await get(`/registry/v2/vm?${query({ version_count: "" })}`);
  const total = items.reduce((sum, item) => sum + item.size, 0);
  const top = [...items].sort((a, b) => b.size - a.size).slice(0, largest);
  parts.push(el("section", { "aria-labelledby": "largest-title" },
    el("h2", { id: "largest-title", text: "Largest templates" }),
    el("p", { text: `${items.length} templates hold ${formatBytes(total)} (shared files counted with each template).` }),
    top.length === 0 ? el("p", { class: "empty", text: "No template yet." })
      : el("div", { class: "scroll" }, el("table", { class: "cards", id: "largest" },
        el("thead", {}, el("tr", {}, ...["Template", "Size", "Versions", "Share"].map(
          (label) => el("th", { scope: "col", text: label })))),
        el("tbody", {}, ...top.map((item) => el("tr", {},
          el("td", { "data-label": "Template" },
            el("a", { href: `#/t/${encodeURIComponent(item.id)}`, text: item.name })),
          el("td", { "data-label": "Size", text: formatBytes(item.size) }),
          el("td", { "data-label": "Versions", text: String(item.version_count) }),
          el("td", { "data-label": "Share" },
            el("meter", { min: 0, max: total || 1, value: item.size, "aria-label": `Share of ${item.name}` }))))))),
  ));
  show(main, ...parts);
}
