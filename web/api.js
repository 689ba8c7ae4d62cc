// The registry's API as the console uses it, with the visitor's credentials: the "basic" cookie
// of the root user, or a session token kept in sessionStorage and sent as a bearer token.

const tokenKey = "kivo.session-token";

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function headers() {
  const h = { Accept: "application/json" };
  const token = sessionStorage.getItem(tokenKey);
  if (token) h.Authorization = `Bearer ${token}`;
  return h;
}

// The payload ("body") of a JSON answer; an ApiError with the answer's message otherwise.
export async function call(method, path) {
  let answer;
  try {
    answer = await fetch(path, { method, headers: headers(), credentials: "same-origin" });
  } catch (err) {
    throw new ApiError(0, `The registry cannot be reached (${err.message}).`);
  }
  let envelope = null;
  try {
    envelope = await answer.json();
  } catch {
    // 404 of the router and 405 are not JSON.
  }
  if (!answer.ok) {
    const message = envelope && envelope.message ? envelope.message : answer.statusText;
    throw new ApiError(answer.status, message || `HTTP ${answer.status}`);
  }
  return envelope ? envelope.body : null;
}

export const get = (path) => call("GET", path);
export const remove = (path) => call("DELETE", path);

// A query string from an object; entries whose value is undefined are left out.
export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined) q.set(k, v);
  return q.toString();
}

let granted;

// The names of the permissions the visitor may use, or null when the registry checks none
// (authentication off: the route that answers them is not mounted).
export async function permissions() {
  if (granted === undefined) {
    try {
      granted = await get("/admin/v1/api/permission/user");
    } catch (err) {
      if (err.status !== 404) throw err;
      granted = null;
    }
  }
  return granted;
}

export function can(perms, name) {
  return perms === null || perms.includes(name);
}

function base64(text) {
  return btoa(String.fromCharCode(...new TextEncoder().encode(text)));
}

// Signs in as root: the cookie carries what an Authorization header would.
export async function signInAsRoot(token) {
  signOut();
  const secure = location.protocol === "https:" ? "; Secure" : "";
  document.cookie =
    `basic=${encodeURIComponent(base64(`root:${token}`))}; path=/; SameSite=Strict${secure}`;
  await check();
}

// Uses a session token (from the key exchange, `kivo login`) for this tab.
export async function useSessionToken(token) {
  signOut();
  sessionStorage.setItem(tokenKey, token.trim());
  await check();
}

// Whether the stored credentials are accepted; they are forgotten when they are not.
async function check() {
  try {
    await get("/registry/status");
  } catch (err) {
    signOut();
    throw err;
  }
}

export function signedIn() {
  return sessionStorage.getItem(tokenKey) !== null || /(^|;\s*)basic=/.test(document.cookie);
}

export function signOut() {
  sessionStorage.removeItem(tokenKey);
  document.cookie = "basic=; path=/; max-age=0; SameSite=Strict";
  granted = undefined;
}

// Hands the failure of an action started outside a page load (a button) to the page's error
// display.
export function reportErrors(promise) {
  promise.catch((err) => window.dispatchEvent(new CustomEvent("kivo:error", { detail: err })));
}
