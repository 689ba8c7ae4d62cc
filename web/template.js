// One template: its versions, the files of the selected version with sizes and digests, the
// command that pulls it, and revert and delete behind a confirmation.
import { can, get, query, remove, reportErrors } from "./api.js";
import { confirmRemoval } from "./dialog.js";
import { announce, copyButton, el, formatBytes, heading, shellWord, show, timeElement } from "./dom.js";

// The creation date of a version whose configuration names none.
const noDate = -62135596800;

const kinds = {
  config: "configuration", nvram: "NVRAM", vm_file: "VM file", image: "image",
  state_file: "state file",
};

function link(id, number) {
  return `#/t/${encodeURIComponent(id)}/v/${number}`;
}

function fact(label, value) {
  return [el("dt", { text: label }), el("dd", {}, value)];
}

export async function templatePage(main, perms, id, number) {
  const vm = await get(`/registry/v2/vm?${query({ id })}`);
  const versions = vm.versions || [];
  const selected = versions.find((v) => v.number === number) || versions[versions.length - 1];
  const now = Date.now();

  const actions = el("div", { class: "actions" });
  if (can(perms, "delete_vm")) {
    actions.append(el("button", {
      type: "button", class: "danger", text: "Delete template",
      onclick: () => reportErrors(deleteTemplate(vm)),
    }));
  }
  const parts = [
    el("p", { class: "crumbs" }, el("a", { href: "#/", text: "Templates" }), " / ", vm.id),
    heading(vm.name),
    el("dl", { class: "facts" },
      ...fact("ID", vm.id), ...fact("Architecture", vm.arch), ...fact("Size", formatBytes(vm.size)),
      ...fact("Last push", timeElement(vm.last_push, now)),
      ...fact("Last pull", timeElement(vm.last_pull, now))),
    actions,
    el("h2", { text: "Versions" }),
    versionsTable(vm, versions, selected, now),
  ];
  const files = el("section", { id: "version", "aria-labelledby": "version-title" });
  parts.push(files);
  show(main, ...parts);
  if (selected) await versionSection(files, perms, vm, versions, selected);
}

function versionsTable(vm, versions, selected, now) {
  if (versions.length === 0) return el("p", { class: "empty", text: "No committed version." });
  const rows = versions.map((v) => el("tr", { "aria-current": v === selected ? "true" : false },
    el("td", { "data-label": "Version" },
      el("a", { href: link(vm.id, v.number), text: `#${v.number}` })),
    el("td", { "data-label": "Tag", text: v.tag }),
    el("td", { "data-label": "Size", text: formatBytes(v.size) }),
    el("td", { "data-label": "Created" },
      v.creation_date === noDate ? el("span", { class: "muted", text: "unknown" })
        : timeElement(v.creation_date, now)),
    el("td", { "data-label": "Last pull" }, timeElement(v.last_pull, now))));
  return el("div", { class: "scroll" }, el("table", { class: "cards", id: "versions" },
    el("thead", {}, el("tr", {}, ...["Version", "Tag", "Size", "Created", "Last pull"].map(
      (label) => el("th", { scope: "col", text: label })))),
    el("tbody", {}, ...rows)));
}

async function versionSection(section, perms, vm, versions, v) {
  const command = `kivo --url ${shellWord(location.origin)} pull ${shellWord(vm.id)} ` +
    `${shellWord(`./${vm.id}`)} --version ${v.number}`;
  const actions = el("div", { class: "actions" });
  if (can(perms, "revert")) {
    actions.append(el("button", {
      type: "button", class: "danger", text: `Revert version #${v.number}`,
      onclick: () => reportErrors(revert(vm, versions, v)),
    }));
  }
  show(section,
    el("h2", { id: "version-title", text: `Version #${v.number}` + (v.tag ? ` (${v.tag})` : "") }),
    v.description ? el("p", { text: v.description }) : null,
    el("div", { class: "command" },
      el("label", { for: "pull-command", text: "Pull it with" }),
      el("input", { id: "pull-command", readonly: true, value: command }),
      copyButton(command, "Copy the pull command")),
    actions,
    el("h3", { text: "Files" }),
    can(perms, "vm_info") ? await filesTable(perms, vm, v)
      : el("p", { class: "muted", text: 'Listing the files needs the permission "vm_info".' }));
}

async function filesTable(perms, vm, v) {
  const files = await get(`/registry/vm/files?${query({ id: vm.id, version: v.number })}`);
  const downloads = can(perms, "pull_vm");
  const rows = files.map((f) => el("tr", {},
    el("td", { "data-label": "Name" },
      downloads && f.path ? el("a", { href: f.path, download: f.name, text: f.name }) : f.name),
    el("td", { "data-label": "Kind", text: kinds[f.kind] || f.kind }),
    el("td", { "data-label": "Size", text: formatBytes(f.size) }),
    el("td", { "data-label": "Digest" },
      f.digest ? el("code", { class: "digest", text: f.digest })
        : el("span", { class: "muted", text: "not recorded" }))));
  return el("div", { class: "scroll" }, el("table", { class: "cards", id: "files" },
    el("thead", {}, el("tr", {}, ...["Name", "Kind", "Size", "Digest"].map(
      (label) => el("th", { scope: "col", text: label })))),
    el("tbody", {}, ...rows)));
}

function describe(v) {
  return `#${v.number}` + (v.tag ? ` (${v.tag})` : "");
}

async function revert(vm, versions, v) {
  const going = versions.filter((x) => x.number >= v.number);
  const ok = await confirmRemoval(`Revert ${vm.name}?`, [
    `This removes ${going.length === 1 ? "version" : `${going.length} versions`} of ` +
      `template ${vm.id}: ${going.map(describe).join(", ")}.`,
    "Image and state files that no remaining version uses are deleted.",
  ], `Remove ${going.length === 1 ? "1 version" : `${going.length} versions`}`);
  if (!ok) return;
  await remove(`/registry/revert?${query({ id: vm.id, version: v.number })}`);
  announce(`Removed ${going.map(describe).join(", ")} of ${vm.id}.`);
  const left = versions.filter((x) => x.number < v.number);
  location.hash = left.length ? link(vm.id, left[left.length - 1].number) : "#/";
}

async function deleteTemplate(vm) {
  const versions = vm.versions || [];
  const ok = await confirmRemoval(`Delete ${vm.name}?`, [
    `This deletes template ${vm.id} with its ${versions.length} ` +
      `version${versions.length === 1 ? "" : "s"}` +
      (versions.length ? `: ${versions.map(describe).join(", ")}.` : "."),
    "Image and state files that no other template uses are deleted.",
  ], `Delete ${vm.id}`);
  if (!ok) return;
  await remove(`/registry/vm?${query({ id: vm.id })}`);
  announce(`Deleted template ${vm.id}.`);
  location.hash = "#/";
}
