// The logs page: a link to the live log viewer, and the archive, of every service with logs.
import { can, get, query } from "./api.js";
import { el, heading, show } from "./dom.js";

export async function logsPage(main, perms) {
  if (!can(perms, "stream_log")) {
    show(main, heading("Logs"),
      el("p", { class: "muted", text: 'Following logs needs the permission "stream_log".' }));
    return;
  }
  let services;
  try {
    services = await get("/log");
  } catch (err) {
    if (err.status !== 404) throw err;
    show(main, heading("Logs"), el("p", { class: "empty", text: "This registry keeps no service logs." }));
    return;
  }
  const archive = can(perms, "get_log_archive");
  show(main, heading("Logs"),
    services.length === 0 ? el("p", { class: "empty", text: "No service has sent logs yet." })
      : el("ul", { class: "services", id: "services" }, ...services.map((service) => el("li", {},
        el("a", { href: `/log/streamer?${query({ service })}`, text: `${service}: live log` }),
        archive ? el("a", { href: `/log/archive?${query({ service })}`, text: "archive (.tar.gz)" }) : null))));
}
